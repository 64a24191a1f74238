// The look the widgets draw with: colours, strokes and the visuals of a theme, and the look in force with the
// interface's zoom factor. The application's theme fills it in; the widgets only read it.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace look {

// 8-bit RGBA.
struct Color32 {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color32&) const = default;
  ImU32 u32() const { return IM_COL32(r, g, b, a); }
  ImVec4 vec4() const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f); }
};

constexpr Color32 gray(uint8_t n) { return {n, n, n, 255}; }

// A stroke: width and colour.
struct Stroke {
  float width = 0;
  Color32 color{0, 0, 0, 0};
  bool operator==(const Stroke&) const = default;
};

// The look of widgets in one interaction state.
struct WidgetVisuals {
  Color32 bg_fill;       // check boxes, sliders and similar
  Color32 weak_bg_fill;  // buttons and other large surfaces
  Stroke bg_stroke;
  Stroke fg_stroke;  // text
  float rounding = 2;
  float expansion = 0;
  bool operator==(const WidgetVisuals&) const = default;
};

// Everything of a look that widgets and views need beyond ImGui's own style.
struct Visuals {
  bool dark_mode = false;
  Color32 text_cursor;
  float text_cursor_width = 1.5f;
  Color32 hyperlink;
  Color32 extreme_bg;
  Color32 code_bg;
  Color32 warn_fg;
  Color32 error_fg{255, 0, 0, 255};
  Color32 faint_bg{5, 5, 5, 0};
  Color32 window_fill;
  Stroke window_stroke;
  Color32 panel_fill;
  Color32 selection_bg{0, 71, 128, 255};
  Stroke selection_stroke{1, {255, 255, 255, 255}};
  uint8_t shadow_alpha = 25;
  bool collapsing_header_frame = false;
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  bool operator==(const Visuals&) const = default;
};

// The look in force and the zoom factor of the whole interface, as the theme last set them (UI thread only).
const Visuals& current();
float zoom_factor();
void set_current(const Visuals& visuals, float zoom);

}  // namespace look
