// The drag-and-drop list: the handle of each row starts a drag once the pointer has moved past the toolkit's
// drag threshold, the dragged row is drawn faded in place and as a floating copy at the pointer, a line marks
// where it would land, and releasing the button over the list reports the move.
#include "platform/ui/dnd_list.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>

namespace dnd {

namespace {

// Drag state of a list between frames, in the storage of the window that draws it.
ImGuiID key_dragged(ImGuiID id) { return id; }
ImGuiID key_from(ImGuiID id) { return id + 1; }
ImGuiID key_grab_x(ImGuiID id) { return id + 2; }
ImGuiID key_grab_y(ImGuiID id) { return id + 3; }

}  // namespace

List::List(std::string_view id) {
  ImGui::PushID(id.data(), id.data() + id.size());
  id_ = ImGui::GetID("##dnd_state");
  ImGuiStorage* st = ImGui::GetStateStorage();
  dragged_ = static_cast<ImGuiID>(st->GetInt(key_dragged(id_), 0));
  from_ = static_cast<size_t>(st->GetInt(key_from(id_), 0));
  left_ = FLT_MAX;
  right_ = -FLT_MAX;
}

List::~List() {
  if (!ended_) (void)end();
}

void List::row(std::string_view key, size_t index, std::string_view handle_glyph, ImFont* handle_font,
               const std::function<void(bool)>& body) {
  const ImGuiID key_id = ImGui::GetID(key.data(), key.data() + key.size());
  ImGui::PushID(static_cast<int>(key_id));
  const bool is_dragged = dragged_ != 0 && dragged_ == key_id;
  ImGuiStorage* st = ImGui::GetStateStorage();

  ImGui::BeginGroup();
  const ImVec2 row_min = ImGui::GetCursorScreenPos();
  if (is_dragged) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.35f);

  // The handle: its glyph, and an item that takes the press.
  if (handle_font) ImGui::PushFont(handle_font);
  const ImVec2 glyph = ImGui::CalcTextSize(handle_glyph.data(), handle_glyph.data() + handle_glyph.size());
  const float h = std::max(glyph.y, ImGui::GetFrameHeight());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, ImVec2(pos.x + glyph.x, pos.y + h));
  const ImGuiID handle_id = ImGui::GetID("##handle");
  ImGui::ItemSize(bb);
  if (ImGui::ItemAdd(bb, handle_id)) {
    bool hovered = false, held = false;
    ImGui::ButtonBehavior(bb, handle_id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
    if (hovered || held) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
    if (held && dragged_ == 0 && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
      // The drag starts: remember the row, its index and where the pointer holds it.
      dragged_ = key_id;
      from_ = index;
      const ImVec2 grab(ImGui::GetIO().MouseClickedPos[0].x - row_min.x, ImGui::GetIO().MouseClickedPos[0].y - row_min.y);
      st->SetFloat(key_grab_x(id_), grab.x);
      st->SetFloat(key_grab_y(id_), grab.y);
    }
    const ImU32 col = ImGui::GetColorU32(held || hovered ? ImGuiCol_Text : ImGuiCol_TextDisabled);
    ImGui::GetWindowDrawList()->AddText(ImVec2(pos.x, pos.y + (h - glyph.y) / 2.0f), col, handle_glyph.data(),
                                        handle_glyph.data() + handle_glyph.size());
  }
  if (handle_font) ImGui::PopFont();

  ImGui::SameLine();
  body(false);
  if (is_dragged) ImGui::PopStyleVar();
  ImGui::EndGroup();
  const ImVec2 rmin = ImGui::GetItemRectMin(), rmax = ImGui::GetItemRectMax();
  rows_.push_back({index, rmin.y, rmax.y});
  left_ = std::min(left_, rmin.x);
  right_ = std::max(right_, rmax.x);

  if (dragged_ != 0 && dragged_ == key_id) {
    dragged_seen_ = true;
    // The floating copy, above every window and taking no input.
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    ImGui::SetNextWindowPos(ImVec2(mouse.x - st->GetFloat(key_grab_x(id_)), mouse.y - st->GetFloat(key_grab_y(id_))));
    char name[40];
    std::snprintf(name, sizeof name, "##dnd_floating_%08X", id_);
    constexpr ImGuiWindowFlags kFloating = ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_NoInputs |
                                           ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                           ImGuiWindowFlags_NoNav;
    ImGui::Begin(name, nullptr, kFloating);
    if (handle_font) ImGui::PushFont(handle_font);
    ImGui::TextUnformatted(handle_glyph.data(), handle_glyph.data() + handle_glyph.size());
    if (handle_font) ImGui::PopFont();
    ImGui::SameLine();
    body(true);
    ImGui::End();
  }
  ImGui::PopID();
}

std::optional<Move> List::end() {
  if (ended_) return std::nullopt;
  ended_ = true;
  std::optional<Move> move;
  ImGuiStorage* st = ImGui::GetStateStorage();
  if (dragged_ != 0) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // The row under the pointer; above the first row the first, below the last the last.
    std::optional<RowRect> target;
    for (const RowRect& r : rows_) {
      target = r;
      if (mouse.y < r.bottom) break;
    }
    const bool released = !ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (target && dragged_seen_) {
      // Where the row would land: above the target when moving up, below it when moving down.
      const float y = target->index < from_ ? target->top : target->bottom;
      ImGui::GetWindowDrawList()->AddLine(ImVec2(left_, y), ImVec2(right_, y), ImGui::GetColorU32(ImGuiCol_DragDropTarget),
                                          2.0f);
      if (released) {
        const float slack = ImGui::GetFrameHeight();
        const bool over = mouse.x >= left_ - slack && mouse.x <= right_ + slack &&
                          mouse.y >= rows_.front().top - slack && mouse.y <= rows_.back().bottom + slack;
        if (over && target->index != from_) move = Move{from_, target->index};
      }
    }
    if (released || !dragged_seen_) dragged_ = 0;
  }
  st->SetInt(key_dragged(id_), static_cast<int>(dragged_));
  st->SetInt(key_from(id_), static_cast<int>(from_));
  ImGui::PopID();
  return move;
}

}  // namespace dnd
