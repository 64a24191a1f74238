// The log tabs: closing tiles, the custom tab with its close button, tooltip and context menu.
#include "log_pane_behavior.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "platform/ui/icons.h"
#include "platform/core/logging.h"
#include "style.h"

namespace log_pane_behavior {

namespace {
constexpr const char* kTarget = "quillet::log_pane_behavior";
constexpr float kMaxTitleWidth = 200.0f;
constexpr float kTabMargin = 8.0f;  // each side of the title; the close button sits this far from the right
}  // namespace

void close_tile(LogTiles& tiles, tiles::TileId id, app_view::AppCtx& ctx) {
  std::optional<tiles::Tile<LogPane>> tile = tiles.remove(id);
  if (!tile) return;
  if (auto* pane = std::get_if<LogPane>(&*tile); pane && pane->view) pane->view->on_close(ctx);
}

void close_all(LogTiles& tiles, app_view::AppCtx& ctx) {
  for (tiles::TileId id : tiles.ids()) close_tile(tiles, id, ctx);
}

void close_others(LogTiles& tiles, tiles::TileId keep, app_view::AppCtx& ctx) {
  for (tiles::TileId id : tiles.ids())
    if (id != keep && tiles.pane(id)) close_tile(tiles, id, ctx);
}

std::string elide(const std::string& text, float max_width) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  if (font->CalcTextSizeA(size, FLT_MAX, 0, text.c_str()).x <= max_width) return text;
  static constexpr const char* kEllipsis = "\xe2\x80\xa6";  // …
  const float budget = max_width - font->CalcTextSizeA(size, FLT_MAX, 0, kEllipsis).x;
  const float scale = size / font->FontSize;
  const char* s = text.c_str();
  const char* end = s + text.size();
  float width = 0;
  while (s < end) {
    unsigned int c = 0;
    const int len = ImTextCharFromUtf8(&c, s, end);
    if (len <= 0) break;
    const float advance = font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
    if (width + advance > budget) break;
    width += advance;
    s += len;
  }
  return std::string(text.c_str(), s) + kEllipsis;
}

tiles::UiResponse TabBehavior::pane_ui(LogPane& pane, tiles::TileId) {
  // No margin, fill or stroke: the tree's child region is the frame.
  pane.view->show(ctx);
  return tiles::UiResponse::None;
}

tiles::SimplificationOptions TabBehavior::simplification_options() {
  tiles::SimplificationOptions o;
  o.prune_empty_tabs = true;
  o.prune_empty_containers = true;
  o.prune_single_child_tabs = true;
  o.prune_single_child_containers = true;
  o.all_panes_must_have_tabs = true;
  o.join_nested_linear_containers = true;
  return o;
}

tiles::TabResponse TabBehavior::tab_ui(LogTiles& tiles, ImGuiID tab_id, tiles::TileId tile_id,
                                       const tiles::TabState& state) {
  const style::Visuals& vis = style::visuals();
  ImGui::PushFont(style::font(style::TextStyle::Button));

  // 1-2. The title cut at 200, the close button's side s, and the tab's extent; every length in points, scaled
  // by the zoom as the fonts are.
  const float zoom = style::zoom_factor();
  const float margin = kTabMargin * zoom;
  const std::string title = elide(tab_title_for_tile(tiles, tile_id), kMaxTitleWidth * zoom);
  const ImVec2 title_size = ImGui::CalcTextSize(title.c_str());
  const float s = title_size.y / 1.3f;
  const float close_area = margin + s + ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(title_size.x + 2 * margin + close_area, ImGui::GetContentRegionAvail().y);
  const ImRect tab(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  const bool visible = ImGui::IsRectVisible(tab.Min, tab.Max);
  const bool paint = visible && !state.is_being_dragged;

  // 5. The close button is submitted before the tab so that it keeps the pointer over its square.
  const ImVec2 close_center(tab.Max.x - (margin + s / 2), (tab.Min.y + tab.Max.y) / 2);
  const ImRect close(ImVec2(close_center.x - s / 2, close_center.y - s / 2),
                     ImVec2(close_center.x + s / 2, close_center.y + s / 2));
  bool close_hovered = false, close_clicked = false;
  if (paint) {
    const ImGuiID close_id = ImHashStr("close_button", 0, tab_id);
    if (ImGui::ItemAdd(close, close_id)) {
      bool held = false;
      close_clicked = ImGui::ButtonBehavior(close, close_id, &close_hovered, &held);
      // Kept alive by hand while held: with the tab item laid over it, the toolkit forgot the press one frame
      // later, so a click whose release came more than a frame after its press did nothing.
      if (held) ImGui::KeepAliveID(close_id);
      if (close_hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
  }

  // 2. The tab senses clicks and drags for the tree.
  ImGui::SetCursorScreenPos(pos);
  tiles::TabResponse r = tiles::sense_tab(tab_id, size);

  // 3. Tooltip from the view's details (not over the close button, which holds the pointer then).
  if (r.hovered) {
    if (LogPane* pane = tiles.pane(tile_id); pane && pane->view) {
      if (std::optional<std::string> details = pane->view->details()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(details->c_str());
        ImGui::EndTooltip();
      }
    }
  }

  // 5-6. Background, title and close glyph.
  if (paint) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const style::Color32 bg = tab_bg_color(vis, tiles, tile_id, state);
    if (bg.a > 0) dl->AddRectFilled(ImVec2(tab.Min.x + 0.5f, tab.Min.y + 0.5f), ImVec2(tab.Max.x - 0.5f, tab.Max.y - 0.5f),
                                    bg.u32());
    const style::Color32 text = !state.active && !vis.dark_mode ? style::Color32{41, 41, 41, 255}
                                                                : style::Color32{255, 255, 255, 255};
    const float title_right = tab.Max.x - close_area;
    dl->AddText(ImVec2(tab.Min.x + (title_right - tab.Min.x - title_size.x) / 2,
                       tab.Min.y + (tab.GetHeight() - title_size.y) / 2),
                text.u32(), title.c_str());
    const float grow = 4 * zoom;
    if (close_hovered)
      dl->AddRectFilled(ImVec2(close.Min.x - grow, close.Min.y - grow), ImVec2(close.Max.x + grow, close.Max.y + grow),
                        vis.active.bg_fill.u32(), grow);
    if (state.active || close_hovered) {
      const ImVec2 glyph = ImGui::CalcTextSize(icons::x);
      dl->AddText(ImVec2(close_center.x - glyph.x / 2, close_center.y - glyph.y / 2), text.u32(), icons::x);
    }
  }
  ImGui::PopFont();

  // 7. The log area removes the tab once the tree is drawn.
  if (close_clicked) {
    LOG_INFO(kTarget, "Close tab: #{}", tile_id);
    close_request = tile_id;
  }

  // 4. Context menu on the tab (still the last item).
  tab_context_menu(tiles, tile_id);
  return r;
}

void TabBehavior::tab_context_menu(LogTiles& tiles, tiles::TileId tile_id) {
  const float margin = 5.0f * style::zoom_factor();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  const bool open = ImGui::BeginPopupContextItem();
  ImGui::PopStyleVar();
  if (!open) return;
  if (ImGui::MenuItem("Close all")) close_all(tiles, ctx);
  if (ImGui::MenuItem("Close others")) close_others(tiles, tile_id, ctx);
  ImGui::EndPopup();
}

}  // namespace log_pane_behavior
