// Themes and fonts: the style of each theme, theme switches, font installation and the icon glyphs.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "app_view.h"
#include "cluster_selector.h"
#include "config.h"
#include "platform/ui/icons.h"
#include "pod_list_view.h"
#include "style.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"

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

// Whether a vertex of colour `c` was drawn inside `r` in the window `name` in the last frame.
bool drawn_in(const char* name, ImRect r, style::Color32 c) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active || std::strncmp(w->Name, name, std::strlen(name)) != 0) continue;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer)
      if (v.col == c.u32() && r.Contains(v.pos)) return true;
  }
  return false;
}

// Every kind of widget the views use draws with the role colour of its state: check boxes and radio buttons
// with the background fill (unticked boxes stay visible on the dark panel), buttons and the context combo box
// with the weak background, text fields with the extreme background.
TEST(Style, EachWidgetKindDrawsWithItsRoleColour) {
  test_support::HeadlessUi ui;
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(), nullptr);
  pod_list_view::PodListView pods(ctx);
  bool unticked = false;
  struct Case {
    const char* what;
    std::function<void()> draw;  // draws the widget as the last item
    bool hover;
    std::function<style::Color32(const style::Visuals&)> colour;
  };
  const std::vector<Case> cases = {
      {"check box", [&] { ImGui::Checkbox("##c", &unticked); }, false,
       [](const style::Visuals& v) { return v.inactive.bg_fill; }},
      {"hovered check box", [&] { ImGui::Checkbox("##c", &unticked); }, true,
       [](const style::Visuals& v) { return v.hovered.bg_fill; }},
      {"radio button", [] { ImGui::RadioButton("r", false); }, false,
       [](const style::Visuals& v) { return v.inactive.bg_fill; }},
      {"button", [] { ImGui::Button("b"); }, false, [](const style::Visuals& v) { return v.inactive.weak_bg_fill; }},
      {"hovered button", [] { ImGui::Button("b"); }, true,
       [](const style::Visuals& v) { return v.hovered.weak_bg_fill; }},
      {"context combo box", [] { cluster_selector::show({"a", "b"}, "a", 200); }, false,
       [](const style::Visuals& v) { return v.inactive.weak_bg_fill; }},
      {"pod filter text field", [&] { pods.show(ctx); }, false, [](const style::Visuals& v) { return v.extreme_bg; }},
  };
  for (style::QuilletTheme theme : {style::QuilletTheme::Dark, style::QuilletTheme::Light}) {
    style::apply_theme(theme);
    const style::Visuals& v = style::visuals();
    ASSERT_NE(v.inactive.bg_fill, v.panel_fill);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (theme == style::QuilletTheme::Dark ? " (dark)" : " (light)"));
      ImRect rect;
      auto body = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        c.draw();
        rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        ImGui::End();
      };
      ui.mouse_move(ImVec2(399, 299));
      ui.frame(body);
      ui.frame(body);
      if (c.hover) {
        ui.mouse_move(ImVec2(rect.Min.x + 3, rect.GetCenter().y));
        ui.frame(body);
        ui.frame(body);
      }
      // The text field is not the pane's last item: the whole pane is searched for its fill.
      const ImRect where = std::string(c.what).find("text field") != std::string::npos ? ImRect(0, 0, 400, 300) : rect;
      EXPECT_TRUE(drawn_in("widgets", where, c.colour(v)));
    }
  }
  // The context selector's list keeps the menu margin of 5 on every side.
  auto combo = [] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    cluster_selector::show({"a", "b"}, "a", 200);
    ImGui::End();
  };
  ui.frame(combo);
  test_support::click(ui, combo, ImVec2(20, ImGui::GetStyle().WindowPadding.y + 5));
  ASSERT_NE(test_support::top_popup(), nullptr);
  EXPECT_EQ(test_support::top_popup()->WindowPadding.x, 5.0f);
  EXPECT_EQ(test_support::top_popup()->WindowPadding.y, 5.0f);
  style::apply_theme(style::QuilletTheme::Light);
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

namespace {

// The code points of a UTF-8 text.
std::vector<ImWchar> code_points(const char* utf8) {
  std::vector<ImWchar> out;
  for (const char* p = utf8; *p != 0;) {
    unsigned int c = 0;
    p += ImTextCharFromUtf8(&c, p, nullptr);
    out.push_back(static_cast<ImWchar>(c));
  }
  return out;
}

// Draws `text` in `font` in a window of its own.
std::function<void()> draw_text(ImFont* (*font)(), const char* text) {
  return [font, text] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(800, 200));
    ImGui::Begin("text", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushFont(font());
    ImGui::TextUnformatted(text);
    ImGui::PopFont();
    ImGui::End();
  };
}

// Chinese, Japanese, Korean, an emoji beyond U+FFFF and an e with a combining acute accent.
constexpr const char* kWorldLine = "東京 订单 한국어 🚚 e\xcc\x81";

TEST(Fonts, EveryScriptOfALineIsDrawnWithARealGlyphOnceTheLineIsShown) {
  struct Case {
    const char* name;
    ImFont* (*font)();
  };
  const Case cases[] = {
      {"proportional", [] { return style::font(style::TextStyle::Body); }},
      {"monospace", [] { return style::font(style::TextStyle::Monospace); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::HeadlessUi ui;
    const auto points = code_points(kWorldLine);
    ASSERT_EQ(points.size(), 14u);
    // A Latin start: the atlas holds none of these glyphs yet.
    EXPECT_EQ(c.font()->FindGlyphNoFallback(0x6771), nullptr);
    EXPECT_EQ(c.font()->FindGlyphNoFallback(0x1F69A), nullptr);
    auto body = draw_text(c.font, kWorldLine);
    auto all_found = [&] {
      for (ImWchar p : points)
        if (c.font()->FindGlyphNoFallback(p) == nullptr) return false;
      return true;
    };
    ASSERT_TRUE(ui.frames_until(body, all_found, std::chrono::seconds(30)));
    for (ImWchar p : points) {
      const ImFontGlyph* g = c.font()->FindGlyphNoFallback(p);
      ASSERT_NE(g, nullptr) << std::hex << p;
      if (p != ' ' && p != 0x0301) {
        EXPECT_TRUE(g->Visible) << std::hex << p;
      }
    }
    // The toolkit does not shape text: the combining accent sits on the e and takes no room of its own.
    const ImFontGlyph* accent = c.font()->FindGlyphNoFallback(0x0301);
    const ImFontGlyph* e = c.font()->FindGlyphNoFallback('e');
    EXPECT_EQ(accent->AdvanceX, 0.0f);
    EXPECT_EQ(c.font()->CalcTextSizeA(c.font()->FontSize, FLT_MAX, 0, "e\xcc\x81").x,
              c.font()->CalcTextSizeA(c.font()->FontSize, FLT_MAX, 0, "e").x);
    EXPECT_LT(accent->X0, 0.0f);
    EXPECT_GT(accent->X1, -e->AdvanceX);
    // Once the glyphs are there, drawing the line again builds nothing.
    const int builds = style::font_build_count();
    for (int i = 0; i < 3; ++i) ui.frame(body);
    EXPECT_EQ(style::font_build_count(), builds);
  }
}

TEST(Fonts, NewGlyphsAreBuiltWhileFramesGoOnAndAZoomMeanwhileKeepsItsSizes) {
  test_support::HeadlessUi ui;
  auto body_font = [] { return style::font(style::TextStyle::Body); };
  auto line = draw_text(body_font, kWorldLine);
  auto has_tokyo = [&] { return body_font()->FindGlyphNoFallback(0x6771) != nullptr; };
  // The frame that first draws the line does not wait for its glyphs: the next one draws with the fallback
  // while a new atlas is built beside the installed one.
  ui.frame(line);
  const ImFontAtlas* first_atlas = ImGui::GetIO().Fonts;
  EXPECT_FALSE(style::prepare_frame());
  EXPECT_FALSE(has_tokyo());
  ASSERT_TRUE(ui.frames_until(line, has_tokyo, std::chrono::seconds(60)));
  EXPECT_NE(ImGui::GetIO().Fonts, first_atlas) << "the glyphs came in a new atlas";

  // A zoom while the next glyphs are built: the build for the old size is dropped, the zoom's fonts have them.
  const char* more = "\xe5\xa4\xa7\xe9\x98\xaa";  // "大阪"
  ui.frame(draw_text(body_font, more));
  ui.frame([] { style::set_zoom_factor(1.5f); });
  auto has_osaka = [&] { return body_font()->FindGlyphNoFallback(0x5927) != nullptr; };
  ASSERT_TRUE(ui.frames_until(draw_text(body_font, more), has_osaka, std::chrono::seconds(60)));
  ASSERT_TRUE(ui.frames_until(draw_text(body_font, more), [] { return !style::fonts_building(); },
                              std::chrono::seconds(60)));
  ui.frame(draw_text(body_font, more));
  EXPECT_EQ(body_font()->FontSize, 18.0f);
  EXPECT_TRUE(has_osaka());
  EXPECT_TRUE(has_tokyo());
  style::set_zoom_factor(1.0f);
  ui.frame([] {});
}

TEST(Fonts, LatinTextAndCodePointsNoFontHasLeaveTheAtlasAlone) {
  test_support::HeadlessUi ui;
  auto body_font = [] { return style::font(style::TextStyle::Body); };
  const int start_builds = style::font_build_count();
  const int start_height = ImGui::GetIO().Fonts->TexHeight;
  // Latin text, accented letters and controls need nothing new.
  for (int i = 0; i < 3; ++i) ui.frame(draw_text(body_font, "GET /api/v1/pods 200 \xc3\xa9t\xc3\xa9 \x01\x7f"));
  EXPECT_EQ(style::font_build_count(), start_builds);
  EXPECT_EQ(ImGui::GetIO().Fonts->TexHeight, start_height);
  // A code point that no installed font has (a noncharacter in plane 5) costs one rebuild, not one per frame.
  auto unknown = draw_text(body_font, "\xf1\x8f\xbf\xbf");
  for (int i = 0; i < 5; ++i) ui.frame(unknown);
  EXPECT_LE(style::font_build_count(), start_builds + 1);
  EXPECT_EQ(body_font()->FindGlyphNoFallback(0x4FFFF), nullptr);
}

}  // namespace
