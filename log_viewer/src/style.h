// Quillet's two looks (Dark, Light) mapped onto ImGui's style, and its fonts with their text sizes.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "quillet_theme.h"

namespace style {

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

// Everything of a theme that views need beyond ImGui's own style.
struct Visuals {
  QuilletTheme theme = QuilletTheme::Light;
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

// The text styles and their sizes in points (before zoom).
enum class TextStyle { Small, Body, Button, Monospace, Heading };
float text_size(TextStyle s);

// The font families besides the text styles: icons drawn at 14 points.
enum class FontFamily { Proportional, Monospace, Phosphor, PhosphorFill };

// The visuals of a theme (pure: no ImGui context needed).
Visuals make_visuals(QuilletTheme theme);

// Builds the theme's style, installs the fonts and sets both on the current ImGui context.
void apply_theme(QuilletTheme theme);

// Installs the fonts unless the same definitions are already installed. Inside a frame the atlas is rebuilt
// before the next frame (prepare_frame).
void apply_fonts();

// The zoom factor of the whole interface (0.2 .. 5.0); fonts are rebuilt for a new factor.
float zoom_factor();
void set_zoom_factor(float zoom);

// Called by the shell before each frame: rebuilds a pending font atlas, or installs the one built off the
// thread with glyphs that text asked for. Returns true when the renderer must upload a new font texture.
bool prepare_frame();

// How many times the font atlas has been built (tests check that an unchanged set is not rebuilt).
int font_build_count();
// Whether an atlas with newly wanted glyphs is being built off the interface thread, or is built and waits for
// the next frame to take it or, when it was overtaken by a zoom or theme change, to drop it.
bool fonts_building();

// The current theme's visuals.
const Visuals& visuals();

// The font of a text style or an icon family (at the current zoom). Never null once fonts are installed.
ImFont* font(TextStyle s);
ImFont* font(FontFamily f);

}  // namespace style
