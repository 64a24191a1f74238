// The main window's log area (one tab per opened log, "No logs loaded" without any), its bus dispatch, and the
// menu bar.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "about_view.h"
#include "app_view.h"
#include "log_pane_behavior.h"
#include "platform/ui/shell.h"
#include "platform/ui/tiles.h"
#include "saved_search.h"

namespace log_main_view {

using LogTree = tiles::Tree<log_pane_behavior::LogPane>;

// Makes the views of new log tabs. Each gets the context and the default saved searches, and returns a view
// whose stream has been started; an empty function opens no tab.
struct LogTabFactory {
  std::function<std::unique_ptr<app_view::AppView>(app_view::AppCtx&, const std::string& path,
                                                   const std::vector<kube_svc::SavedSearch>& searches)>
      file_logs;
  std::function<std::unique_ptr<app_view::AppView>(app_view::AppCtx&, const pod_list_view::LoadPodsData& data,
                                                   const std::vector<kube_svc::SavedSearch>& searches)>
      pod_logs;
};

// The log area's state, a part of the application object.
struct LogMainView {
  std::optional<LogTree> log_tree;
  std::optional<app_view::Subscription> log_subscription;
  std::optional<about_view::AboutView> about_view;

  LogTabFactory make_tab;
  // Asks the user for a file to open (modal); the native dialog unless replaced.
  std::function<std::optional<std::string>()> pick_file;

  LogMainView();

  // The central panel's content for one frame: the About window, the tabs (or "No logs loaded"), the tab a close
  // button asked to close, then one message of the log area's subscription.
  void default_central_panel(app_view::AppCtx& ctx);
  // Adds a tab that owns the view: the last and active tab of a tab container root, a new tab container root
  // when there is no root.
  void add_log_pane(std::unique_ptr<app_view::AppView> view);
  // Closes the last active tile met depth-first from the root, then activates a remaining tile.
  void close_active_log(app_view::AppCtx& ctx);

 private:
  void dispatch(app_view::AppCtx& ctx, app_view::AppMsg& msg);
};

// The settings record's saved searches marked default, in stored order.
std::vector<kube_svc::SavedSearch> default_searches(const config::AppConfig& config);

// The three shortcuts the application handles and the menus show.
struct Shortcuts {
  shell::Shortcut open{SDLK_o, "Ctrl+O"};
  shell::Shortcut close_tab{SDLK_w, "Ctrl+W"};
  shell::Shortcut toggle_sidebar{SDLK_1, "Ctrl+1"};
};

// Zoom steps of the View menu: 0.1 up or down, kept within 0.2 .. 5.0, rounded to one decimal.
float zoomed(float factor, float step);

// The menu bar's content: File, View, Help.
void menu_bar(app_view::AppCtx& ctx, LogMainView& log_main, bool& side_panel_expanded, bool side_panel_available,
              const Shortcuts& shortcuts);

}  // namespace log_main_view
