// Quillet's two looks (Dark, Light) mapped onto ImGui's style, and its fonts with their text sizes.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "platform/ui/look.h"
#include "quillet_theme.h"

namespace style {

using look::Color32;
using look::gray;
using look::Stroke;
using look::WidgetVisuals;

// The look of a theme, with the theme it was made for.
struct Visuals : look::Visuals {
  QuilletTheme theme = QuilletTheme::Light;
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
