// Shared helpers of the user interface: text sizes and row height, window and region centring, the pointer
// test of a region, centred texts, icon glyphs in the icon font, and the busy spinner.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

namespace util {

// Size of the current style's Body text (12 points with the program's styles).
float get_body_font_size();
// get_body_font_size() times 1.4, scaled by the zoom factor: the row height of the namespace, pod and
// saved-searches tables, in pixels.
float get_row_height();

struct SizePos {
  ImVec2 size;
  ImVec2 pos;
};
// A rectangle of width x height centred in the application window.
SizePos get_wnd_center_pos(float width, float height);
// A rectangle `width` wide and 400 high centred in the available area of the current region.
SizePos get_rect_center_pos(float width);
// The same computation for a given available rectangle (min, max).
SizePos center_in(ImVec2 min, ImVec2 max, float width, float height);

// Moves the cursor so that an item `width` wide is centred across the content width.
void center_next(float width);
// Text centred across the current window's content width.
void centered_text(std::string_view text);
// Text centred both ways in the rest of the current content region, in the current font.
void text_in_middle(std::string_view text);

// Whether the pointer is over the available area of the current region (its window hovered, clipping applied).
bool ui_contains_pointer();

// A glyph of the icon font ("phosphor" family) at 14 points.
struct Icon {
  std::string_view glyph;
  ImFont* font = nullptr;
  float size = 14.0f;
  // Draws the glyph as text in its font.
  void show() const;
  // A button labelled with the glyph; `id` keeps buttons with the same glyph apart.
  bool button(const char* id) const;
  // The width of that button, in pixels.
  float button_width() const;
};
Icon icon(std::string_view glyph);

// Shows `text` as the tooltip of the last item while it is hovered.
void hover_text(const char* text);

}  // namespace util

// The content shown while a background result is pending: a spinner of the height of an interactive widget,
// centred at the top of the available area.
void loading_spinner();
