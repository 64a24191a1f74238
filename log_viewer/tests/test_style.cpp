// Themes and fonts: the style of each theme, theme switches, font installation and the icon glyphs.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstring>

#include "platform/icons.h"
#include "style.h"
#include "support/imgui_fixture.h"

namespace {

bool same_color(const ImVec4& a, style::Color32 b) {
  auto v = b.vec4();
  return a.x == v.x && a.y == v.y && a.z == v.z && a.w == v.w;
}

TEST(Style, LightThemeAtStartUp) {
  test_support::HeadlessUi ui;
  style::apply_theme(style::QuilletTheme::Light);
  const ImGuiStyle& s = ImGui::GetStyle();
  EXPECT_TRUE(same_color(s.Colors[ImGuiCol_WindowBg], style::gray(248)));
  EXPECT_TRUE(same_color(s.Colors[ImGuiCol_Text], style::gray(41)));
  EXPECT_EQ(s.WindowRounding, 4);
  EXPECT_EQ(s.FrameRounding, 2);
  EXPECT_EQ(s.ScrollbarSize, 8);
  EXPECT_EQ(s.GrabMinSize, 40);
  EXPECT_FLOAT_EQ(s.Colors[ImGuiCol_ScrollbarGrab].w, 0.4f);
  EXPECT_EQ(s.Colors[ImGuiCol_ScrollbarBg].w, 0.0f);
  EXPECT_EQ(ImGui::GetIO().FontDefault, style::font(style::TextStyle::Body));
  EXPECT_EQ(style::font(style::TextStyle::Body)->FontSize, 12.0f);
  EXPECT_EQ(style::font(style::TextStyle::Monospace)->FontSize, 13.0f);
  EXPECT_EQ(style::font(style::TextStyle::Heading)->FontSize, 16.0f);
  EXPECT_EQ(style::font(style::FontFamily::Phosphor)->FontSize, 14.0f);
}

TEST(Style, ThemeTablesDiffer) {
  auto dark = style::make_visuals(style::QuilletTheme::Dark);
  auto light = style::make_visuals(style::QuilletTheme::Light);
  EXPECT_TRUE(dark.dark_mode);
  EXPECT_FALSE(light.dark_mode);
  EXPECT_EQ(dark.panel_fill, (style::Color32{22, 21, 21, 255}));
  EXPECT_EQ(light.extreme_bg, style::gray(239));
  EXPECT_EQ(dark.active.bg_stroke, (style::Stroke{1, style::gray(90)}));
  EXPECT_EQ(light.active.bg_stroke, (style::Stroke{1, style::gray(0)}));
  EXPECT_EQ(dark.hovered.fg_stroke.width, 1.5f);
  EXPECT_EQ(dark.shadow_alpha, 96);
  EXPECT_EQ(light.shadow_alpha, 25);
  EXPECT_EQ(dark.selection_bg, (style::Color32{0, 71, 128, 255}));
}

TEST(Style, SwitchingThemesEndsWithTheSameStyleAndFontsBuiltOnce) {
  test_support::HeadlessUi ui;
  int builds = style::font_build_count();
  style::apply_theme(style::QuilletTheme::Dark);
  ImGuiStyle first = ImGui::GetStyle();
  ui.frame([] {
    style::apply_theme(style::QuilletTheme::Light);
    style::apply_theme(style::QuilletTheme::Dark);
  });
  const ImGuiStyle& now = ImGui::GetStyle();
  EXPECT_EQ(std::memcmp(first.Colors, now.Colors, sizeof first.Colors), 0);
  EXPECT_EQ(first.WindowRounding, now.WindowRounding);
  EXPECT_EQ(first.FrameRounding, now.FrameRounding);
  EXPECT_EQ(first.ScrollbarSize, now.ScrollbarSize);
  EXPECT_EQ(first.WindowPadding.x, now.WindowPadding.x);
  EXPECT_EQ(style::font_build_count(), builds);
  EXPECT_EQ(style::visuals(), style::make_visuals(style::QuilletTheme::Dark));
}

TEST(Style, ZoomRebuildsFontsBetweenFramesWithinLimits) {
  test_support::HeadlessUi ui;
  int builds = style::font_build_count();
  ui.frame([] { style::set_zoom_factor(1.5f); });
  ui.frame([] {});
  EXPECT_EQ(style::font_build_count(), builds + 1);
  EXPECT_EQ(style::font(style::TextStyle::Body)->FontSize, 18.0f);
  style::set_zoom_factor(9.0f);
  EXPECT_EQ(style::zoom_factor(), 5.0f);
  style::set_zoom_factor(0.01f);
  EXPECT_FLOAT_EQ(style::zoom_factor(), 0.2f);
  style::set_zoom_factor(1.0f);
  ui.frame([] {});
}

TEST(Fonts, LettersIconsAndMarksAllHaveGlyphs) {
  test_support::HeadlessUi ui;
  ImFont* body = style::font(style::TextStyle::Body);
  auto glyph = [](ImFont* f, const char* utf8) {
    unsigned int c = 0;
    ImTextCharFromUtf8(&c, utf8, nullptr);
    const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
    return g;
  };
  // Icons show inside ordinary text, and in both icon families.
  for (const char* icon : {icons::x, icons::gear, icons::magnifying_glass, icons::star, icons::tray}) {
    EXPECT_NE(glyph(body, icon), nullptr);
    EXPECT_NE(glyph(style::font(style::FontFamily::Phosphor), icon), nullptr);
    EXPECT_NE(glyph(style::font(style::FontFamily::PhosphorFill), icon), nullptr);
  }
  // The marks that come from the fallback font, and the ellipsis from the text font.
  for (const char* mark : {"\xe2\x8f\xba", "\xe2\x98\xb0", "\xe2\x9b\xad", "\xe2\x9c\x94", "?", "\xe2\x80\xa6", "A"})
    EXPECT_NE(glyph(body, mark), nullptr) << mark;
  // The filled and the regular star differ.
  EXPECT_NE(glyph(style::font(style::FontFamily::Phosphor), icons::star)->U0,
            glyph(style::font(style::FontFamily::PhosphorFill), icons::star)->U0);
}

}  // namespace
