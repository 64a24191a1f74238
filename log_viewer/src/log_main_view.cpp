// The log area and the menu bar.
#include "log_main_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "platform/logging.h"
#include "style.h"

namespace log_main_view {

namespace {
constexpr const char* kTarget = "quillet::log_main_view";

// Text centred both ways in the current window's content region.
void centered_heading(const char* text) {
  ImGui::PushFont(style::font(style::TextStyle::Heading));
  ImVec2 size = ImGui::CalcTextSize(text);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ImVec2 cur = ImGui::GetCursorPos();
  ImGui::SetCursorPos(ImVec2(cur.x + std::max(0.f, (avail.x - size.x) / 2), cur.y + std::max(0.f, (avail.y - size.y) / 2)));
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}
}  // namespace

void LogMainView::default_central_panel(app_view::AppCtx& ctx) {
  if (about_view) about_view->show();
  bool has_pane = false;
  if (log_tree)
    for (auto& [id, tile] : log_tree->tiles()) has_pane = has_pane || std::holds_alternative<log_pane_behavior::LogPane>(tile);
  if (!has_pane) {
    centered_heading("No logs loaded");
  }
  if (log_subscription) {
    if (auto msg = log_subscription->poll()) {
      if (auto* open_file = std::get_if<app_view::OpenFile>(&*msg)) {
        LOG_INFO(kTarget, "Loading log from path: {}", open_file->path);
      }
    }
  }
  (void)ctx;
}

void LogMainView::close_active_log(app_view::AppCtx&) {}

void menu_bar(app_view::AppCtx& ctx, LogMainView& log_main, bool& side_panel_expanded, bool side_panel_available,
              const Shortcuts& shortcuts) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5, 5));
  ImGui::SetNextWindowSizeConstraints(ImVec2(100, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginMenu("File")) {
    if (ImGui::MenuItem("Open file", shortcuts.open.text)) ctx.publish(app_view::Open{});
    if (ImGui::MenuItem("Close active tab", shortcuts.close_tab.text)) log_main.close_active_log(ctx);
    if (ImGui::MenuItem("Exit")) ctx.publish(app_view::Quit{});
    ImGui::EndMenu();
  }
  ImGui::SetNextWindowSizeConstraints(ImVec2(100, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginMenu("View")) {
    if (side_panel_available && ImGui::MenuItem("Sidebar", shortcuts.toggle_sidebar.text))
      side_panel_expanded = !side_panel_expanded;
    // The zoom entries keep the menu open.
    ImGui::PushItemFlag(ImGuiItemFlags_SelectableDontClosePopup, true);
    if (ImGui::MenuItem("Zoom in", "Ctrl+Plus")) style::set_zoom_factor(style::zoom_factor() + 0.1f);
    if (ImGui::MenuItem("Zoom out", "Ctrl+Minus")) style::set_zoom_factor(style::zoom_factor() - 0.1f);
    ImGui::PopItemFlag();
    if (ImGui::BeginMenu("Theme")) {
      auto& theme = ctx.config->theme;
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
  ImGui::SetNextWindowSizeConstraints(ImVec2(100, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginMenu("Help")) {
    if (ImGui::MenuItem("About") && log_main.about_view) log_main.about_view->open();
    ImGui::EndMenu();
  }
  ImGui::PopStyleVar();
}

}  // namespace log_main_view
