// The tile tree's non-template parts: container edits, the tab item's sensing and the plain tab.
#include "platform/ui/tiles.h"

#include <imgui_internal.h>

namespace tiles {

float Container::share(TileId id) const {
  auto it = shares.find(id);
  return it == shares.end() ? 1.0f : it->second;
}

std::optional<size_t> Container::index_of(TileId id) const {
  auto it = std::find(children.begin(), children.end(), id);
  if (it == children.end()) return std::nullopt;
  return static_cast<size_t>(it - children.begin());
}

void Container::insert_child(size_t index, TileId id) {
  // The index is clamped to the child count, so any index past the end appends; in a tab container
  // the inserted child also becomes the shown tab.
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(std::min(index, children.size())), id);
  if (kind == ContainerKind::Tabs) active = id;
}

void Container::remove_child(TileId id) {
  const std::optional<size_t> index = index_of(id);
  // An id the container does not list leaves it unchanged.
  if (!index) return;
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(*index));
  shares.erase(id);
  // An active tab hands over to the tab that takes its place, else to the one before it.
  if (active == id)
    active = children.empty() ? std::nullopt : std::optional<TileId>(children[std::min(*index, children.size() - 1)]);
}

void Container::replace_child(TileId child, TileId with) {
  // Every occurrence of `child` is replaced, not only the first.
  std::replace(children.begin(), children.end(), child, with);
  // The share moves to the new id; a child without an entry passes none on, so `with` then falls
  // back to its own entry or 1.0.
  if (auto it = shares.find(child); it != shares.end()) {
    const float s = it->second;
    shares.erase(it);
    shares[with] = s;
  }
  if (active == child) active = with;
}

const char* container_title(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Tabs: return "Tabs";
    case ContainerKind::Horizontal: return "Horizontal";
    case ContainerKind::Vertical: return "Vertical";
    case ContainerKind::Grid: return "Grid";
  }
  // Reached only for a value outside the four kinds.
  return "Tabs";
}

TabResponse sense_tab(ImGuiID id, ImVec2 size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size);
  TabResponse r;
  r.rect = Rect{bb.Min, bb.Max};
  // When the item is clipped or cannot be added, the rectangle is still reported but every pointer
  // flag stays false.
  if (!ImGui::ItemAdd(bb, id)) return r;
  bool hovered = false, held = false;
  // Pressed on the click itself, so a tab is active before a drag starts from it.
  r.pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
  r.hovered = hovered;
  r.held = held;
  return r;
}

GapState sense_gap(ImGuiID id, Rect grab, bool vertical) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  GapState s;
  // Hovered only while no other item is active or this gap itself is, so a drag from elsewhere
  // does not light up the gap it crosses.
  s.hovered = (g.ActiveId == 0 || g.ActiveId == id) && grab.contains(ImGui::GetIO().MousePos) &&
              ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows);
  if (s.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) ImGui::SetActiveID(id, ImGui::GetCurrentWindow());
  // No ItemAdd registers the gap, so KeepAliveID keeps its active id from being dropped while the
  // button is held; the release clears it.
  if (g.ActiveId == id) {
    if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
      ImGui::KeepAliveID(id);
      s.held = true;
    } else {
      ImGui::ClearActiveID();
    }
  }
  if (s.hovered || s.held) ImGui::SetMouseCursor(vertical ? ImGuiMouseCursor_ResizeNS : ImGuiMouseCursor_ResizeEW);
  return s;
}

void draw_plain_tab(const TabResponse& r, const std::string& title, look::Color32 bg, look::Stroke outline,
                    bool active) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.rect.min, r.rect.max, bg.u32());
  // The outline is skipped when it has zero width or a fully transparent color.
  if (outline.width > 0 && outline.color.a > 0)
    dl->AddRect(r.rect.min, r.rect.max, outline.color.u32(), 0, 0, outline.width);
  const ImVec2 size = ImGui::CalcTextSize(title.c_str());
  // The title sits 8 pixels from the left edge and is centred vertically: a 24-pixel tab with
  // 14-pixel text starts it 5 pixels down.
  const ImVec2 at(r.rect.min.x + 8, r.rect.min.y + (r.rect.height() - size.y) / 2);
  dl->AddText(at, ImGui::GetColorU32(active || r.hovered ? ImGuiCol_Text : ImGuiCol_TextDisabled), title.c_str());
}

}  // namespace tiles
