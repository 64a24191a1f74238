// User-interface helpers over ImGui and the program's style.
#include "util_ui.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cctype>
#include <cmath>
#include <string>

#include "platform/core/repaint.h"
#include "style.h"

namespace util {

// The style's Body text size, the base of get_row_height.
float get_body_font_size() { return style::text_size(style::TextStyle::Body); }

// In pixels at the current zoom, like every size the table widgets are given: the fonts are built at the zoomed
// size, so a row of body text at zoom 2 is twice as tall.
float get_row_height() { return get_body_font_size() * 1.4f * style::zoom_factor(); }

// Size is passed through and pos is the top-left corner: for min (0,0), max (800,600), width 300
// and height 80, pos is (250,260). A rectangle larger than the area gets a position left of or
// above min.
SizePos center_in(ImVec2 min, ImVec2 max, float width, float height) {
  return {ImVec2(width, height),
          ImVec2((min.x + max.x) / 2.0f - width / 2.0f, (min.y + max.y) / 2.0f - height / 2.0f)};
}

SizePos get_wnd_center_pos(float width, float height) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The main viewport is in screen coordinates, so the result suits SetNextWindowPos.
  return center_in(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), width, height);
}

namespace {
// The rest of the content region from the cursor onwards, in screen coordinates.
std::pair<ImVec2, ImVec2> available_rect() {
  ImVec2 min = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  return {min, ImVec2(min.x + avail.x, min.y + avail.y)};
}
}  // namespace

SizePos get_rect_center_pos(float width) {
  auto [min, max] = available_rect();
  // The height is fixed at 400 whatever the available height.
  return center_in(min, max, width, 400.0f);
}

bool ui_contains_pointer() {
  auto [min, max] = available_rect();
  // The child-windows flag counts a hovered child as hovering, and the clip argument also limits
  // the rectangle to the current clip rectangle.
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) && ImGui::IsMouseHoveringRect(min, max, true);
}

void center_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Clamped at 0 so that an item wider than the content width starts at the cursor rather than to
  // its left.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2.0f));
}

void centered_text(std::string_view text) {
  // Both ends are passed so the view need not be null-terminated.
  center_next(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void text_in_middle(std::string_view text) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 cursor = ImGui::GetCursorPos();
  // Each axis is centred separately and clamped at 0, so a text larger than the area starts at the
  // cursor.
  ImGui::SetCursorPos(ImVec2(cursor.x + std::max(0.0f, (avail.x - size.x) / 2),
                             cursor.y + std::max(0.0f, (avail.y - size.y) / 2)));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

void hover_text(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

// The icon font may be null; show and button then draw in the current font.
Icon icon(std::string_view glyph) { return Icon{glyph, style::font(style::FontFamily::Phosphor), 14.0f}; }

void Icon::show() const {
  if (font) ImGui::PushFont(font);
  ImGui::TextUnformatted(glyph.data(), glyph.data() + glyph.size());
  if (font) ImGui::PopFont();
}

bool Icon::button(const char* id) const {
  std::string label(glyph);
  // The part after "##" is hidden from the label but makes the ImGui ID unique, so two buttons
  // with the same glyph do not clash.
  label += "##";
  label += id;
  if (font) ImGui::PushFont(font);
  bool pressed = ImGui::Button(label.c_str());
  if (font) ImGui::PopFont();
  return pressed;
}

float Icon::button_width() const {
  // Measured in the same font the button draws in: the icon font, or the current one when none is
  // set.
  ImFont* f = font ? font : ImGui::GetFont();
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, glyph.data(), glyph.data() + glyph.size()).x +
         2 * ImGui::GetStyle().FramePadding.x;
}

}  // namespace util

void loading_spinner() {
  const float size = ImGui::GetFrameHeight();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImVec2 pos = ImGui::GetCursorScreenPos();
  pos.x += std::max(0.0f, (avail - size) / 2.0f);
  ImGui::SetCursorScreenPos(pos);
  // The Dummy reserves the square so the layout moves past the spinner; the arc is drawn over that
  // space.
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(pos.x + size / 2.0f, pos.y + size / 2.0f);
  const float r = size / 2.0f - 2.0f;
  const float t = static_cast<float>(ImGui::GetTime());
  const float start = t * 6.0f;
  // Three quarters of a circle turning at 6 radians a second; the radius is 2 pixels short of half
  // the size, so the 2-pixel stroke stays inside the square.
  dl->PathArcTo(c, r, start, start + IM_PI * 1.5f, 24);
  dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
  repaint::request();  // keep turning while the result is pending
}
