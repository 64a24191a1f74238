// The main window's log area (tabs of logs, "No logs loaded"), its bus dispatch, and the menu bar.
#pragma once

#include <memory>
#include <optional>

#include "about_view.h"
#include "app_view.h"
#include "log_pane_behavior.h"
#include "platform/shell.h"
#include "platform/tiles.h"

namespace log_main_view {

using LogTree = tiles::Tree<log_pane_behavior::LogPane>;

// The log area's state, a part of the application object.
struct LogMainView {
  std::optional<LogTree> log_tree;
  std::optional<app_view::Subscription> log_subscription;
  std::optional<about_view::AboutView> about_view;

  // The central panel's content for one frame.
  void default_central_panel(app_view::AppCtx& ctx);
  // Closes the active tab.
  void close_active_log(app_view::AppCtx& ctx);
};

// The three shortcuts the application handles and the menus show.
struct Shortcuts {
  shell::Shortcut open{SDLK_o, "Ctrl+O"};
  shell::Shortcut close_tab{SDLK_w, "Ctrl+W"};
  shell::Shortcut toggle_sidebar{SDLK_1, "Ctrl+1"};
};

// The menu bar's content: File, View, Help.
void menu_bar(app_view::AppCtx& ctx, LogMainView& log_main, bool& side_panel_expanded, bool side_panel_available,
              const Shortcuts& shortcuts);

}  // namespace log_main_view
