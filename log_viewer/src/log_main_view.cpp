// The log area (tabs, "No logs loaded", closing tabs, the bus dispatch that opens tabs) and the menu bar.
#include "log_main_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/ui/file_dialog.h"
#include "platform/core/logging.h"
#include "style.h"
#include "util_ui.h"

namespace log_main_view {

namespace {
constexpr const char* kTarget = "quillet::log_main_view";
constexpr float kMenuMinWidth = 100.0f;

// The heading text centred both ways in the rest of the current window's content region.
void centered_heading(const char* text) {
  ImGui::PushFont(style::font(style::TextStyle::Heading));
  util::text_in_middle(text);
  ImGui::PopFont();
}

// A menu whose popup is at least 100 wide.
bool begin_menu(const char* label) {
  ImGui::SetNextWindowSizeConstraints(ImVec2(kMenuMinWidth, 0), ImVec2(FLT_MAX, FLT_MAX));
  return ImGui::BeginMenu(label);
}

// An entry that leaves its menu open when used.
bool menu_item_keep_open(const char* label, const char* shortcut) {
  ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
  const bool used = ImGui::MenuItem(label, shortcut);
  ImGui::PopItemFlag();
  return used;
}
}  // namespace

std::vector<kube_svc::SavedSearch> default_searches(const config::AppConfig& config) {
  std::vector<kube_svc::SavedSearch> out;
  for (const kube_svc::SavedSearch& s : config.saved_searches)
    if (s.default_) out.push_back(s);
  return out;
}

LogMainView::LogMainView() : pick_file(file_dialog::pick_file) {}

// ---------------------------------------------------------------------------------------------------------------
// The central panel

void LogMainView::default_central_panel(app_view::AppCtx& ctx) {
  // 1. The About window, once opened.
  if (about_view) about_view->show();

  // 2. The tabs. A tree that the drawing empties (an empty tab container is pruned, "Close all") shows the
  // heading in the same frame.
  log_pane_behavior::TabBehavior behavior(ctx);
  const ImVec2 start = ImGui::GetCursorPos();
  if (log_tree && !log_tree->tiles().empty()) log_tree->ui(behavior);
  if (!log_tree || log_tree->tiles().empty()) {
    ImGui::SetCursorPos(start);
    centered_heading("No logs loaded");
  }

  // 3. A close button's request.
  if (behavior.close_request && log_tree) log_pane_behavior::close_tile(log_tree->tiles(), *behavior.close_request, ctx);

  // 4. One message of the bus.
  if (log_subscription)
    if (std::optional<app_view::AppMsg> msg = log_subscription->poll()) dispatch(ctx, *msg);
}

void LogMainView::dispatch(app_view::AppCtx& ctx, app_view::AppMsg& msg) {
  if (auto* open_file = std::get_if<app_view::OpenFile>(&msg)) {
    const std::vector<kube_svc::SavedSearch> searches = default_searches(*ctx.config);
    LOG_INFO(kTarget, "Loading log from path: {}", open_file->path);
    if (make_tab.file_logs) add_log_pane(make_tab.file_logs(ctx, open_file->path, searches));
  } else if (std::holds_alternative<app_view::Open>(msg)) {
    const std::vector<kube_svc::SavedSearch> searches = default_searches(*ctx.config);
    std::optional<std::string> path = pick_file ? pick_file() : std::nullopt;
    if (path && make_tab.file_logs) add_log_pane(make_tab.file_logs(ctx, *path, searches));
  } else if (auto* pods = std::get_if<app_view::LoadSelectedPods>(&msg)) {
    if (make_tab.pod_logs) add_log_pane(make_tab.pod_logs(ctx, pods->data, default_searches(*ctx.config)));
  }
}

void LogMainView::add_log_pane(std::unique_ptr<app_view::AppView> view) {
  if (!view) return;
  if (!log_tree) log_tree.emplace("logs");
  LogTree& tree = *log_tree;
  const tiles::TileId id = tree.insert_pane({std::move(view)});
  const std::optional<tiles::TileId> root = tree.root();
  if (root && tree.tiles().contains(*root)) {
    if (tiles::Container* c = tree.tiles().container(*root)) {
      c->children.push_back(id);
      if (c->kind == tiles::ContainerKind::Tabs) c->active = id;
    } else {
      // The tile stays unattached; the tree's clean-up drops it on the next frame.
      LOG_WARN(kTarget, "Expected root tile to be a container");
    }
    return;
  }
  tree.set_root(tree.insert_container({tiles::ContainerKind::Tabs, {id}, id, {}}));
}

void LogMainView::close_active_log(app_view::AppCtx& ctx) {
  if (!log_tree) return;
  LogTree& tree = *log_tree;
  const std::vector<tiles::TileId> active = tree.active_tiles();
  if (active.empty()) return;
  log_pane_behavior::close_tile(tree.tiles(), active.back(), ctx);
  // Another tile becomes active: the last one of the store.
  const std::vector<tiles::TileId> left = tree.tiles().ids();
  if (!left.empty()) tree.make_active(left.back());
}

// ---------------------------------------------------------------------------------------------------------------
// The menu bar

float zoomed(float factor, float step) {
  return std::round(std::clamp(factor + step, 0.2f, 5.0f) * 10.0f) / 10.0f;
}

void menu_bar(app_view::AppCtx& ctx, LogMainView& log_main, bool& side_panel_expanded, bool side_panel_available,
              const Shortcuts& shortcuts) {
  const float margin = 5 * style::zoom_factor();  // the menus' margin
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  bool open = false;  // one of the bar's menus
  if (begin_menu("File")) {
    open = true;
    if (ImGui::MenuItem("Open file", shortcuts.open.text)) ctx.publish(app_view::Open{});
    if (ImGui::MenuItem("Close active tab", shortcuts.close_tab.text)) log_main.close_active_log(ctx);
    if (menu_item_keep_open("Exit", nullptr)) ctx.publish(app_view::Quit{});
    ImGui::EndMenu();
  }
  if (begin_menu("View")) {
    open = true;
    if (side_panel_available && ImGui::MenuItem("Sidebar", shortcuts.toggle_sidebar.text))
      side_panel_expanded = !side_panel_expanded;
    if (menu_item_keep_open("Zoom in", "Ctrl+Plus")) style::set_zoom_factor(zoomed(style::zoom_factor(), 0.1f));
    if (menu_item_keep_open("Zoom out", "Ctrl+Minus")) style::set_zoom_factor(zoomed(style::zoom_factor(), -0.1f));
    if (begin_menu("Theme")) {
      style::QuilletTheme& theme = ctx.config->theme;
      for (auto [name, value] : {std::pair{"Dark", style::QuilletTheme::Dark}, std::pair{"Light", style::QuilletTheme::Light}}) {
        if (ImGui::MenuItem(name, nullptr, theme == value)) {
          theme = value;
          style::apply_theme(value);
        }
      }
      ImGui::EndMenu();
    }
    ImGui::EndMenu();
  }
  if (begin_menu("Help")) {
    open = true;
    if (ImGui::MenuItem("About") && log_main.about_view) log_main.about_view->open(ctx.kube_svc.get());
    ImGui::EndMenu();
  }
  ImGui::PopStyleVar();
  // Escape closes the open menu with its submenus, as in any desktop program; the toolkit itself does so only
  // under keyboard navigation, which the window leaves off.
  if (open && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) ImGui::ClosePopupToLevel(0, true);
}

}  // namespace log_main_view
