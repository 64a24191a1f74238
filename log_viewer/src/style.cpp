// Themes and fonts.
//
// ImGui has no one-to-one counterpart for every role of Quillet's looks. This is where each role lands:
//
//   role                                   ImGui
//   ------------------------------------   ------------------------------------------------------------------
//   window fill                            ImGuiCol_WindowBg, ImGuiCol_PopupBg, ImGuiCol_TitleBg*, ImGuiCol_ChildBg(none)
//   window outline (0.5)                   ImGuiCol_Border, WindowBorderSize / PopupBorderSize 0.5
//   panel fill                             pushed as WindowBg by the main window's panels; ImGuiCol_MenuBarBg
//   extreme background                     pushed as ImGuiCol_FrameBg by the text fields; Visuals::extreme_bg for
//                                          plots and tabs
//   non-interactive text (fg stroke)       ImGuiCol_Text; ImGuiCol_TextDisabled is it at 50 % alpha
//   non-interactive bg stroke              ImGuiCol_Separator, ImGuiCol_TableBorderStrong/Light
//   inactive weak bg                       ImGuiCol_Button, ImGuiCol_Tab, ImGuiCol_TableHeaderBg
//   inactive bg                            ImGuiCol_SliderGrab; the pod list's slider draws its handle in the
//                                          state's bg with a text-coloured outline, narrow (GrabMinSize is the
//                                          scroll bars' 40), and its trailing fill in the selection colour
//   inactive weak bg (combo boxes)         pushed as ImGuiCol_FrameBg by the context selector: a combo looks
//                                          like a button
//   inactive text                          ImGuiCol_CheckMark
//   hovered weak bg                        ImGuiCol_ButtonHovered, ImGuiCol_HeaderHovered, ImGuiCol_TabHovered
//   inactive bg                            ImGuiCol_FrameBg: check boxes, radio buttons, slider rails
//   hovered bg                             ImGuiCol_FrameBgHovered
//   active weak bg / bg                    ImGuiCol_ButtonActive, ImGuiCol_HeaderActive / ImGuiCol_FrameBgActive,
//                                          ImGuiCol_SliderGrabActive
//   open weak bg                           ImGuiCol_TabUnfocused*, ImGuiCol_MenuBarBg stays panel fill
//   selection background                   ImGuiCol_TextSelectedBg, ImGuiCol_Header, ImGuiCol_TabActive,
//                                          ImGuiCol_DragDropTarget
//   selection stroke (1, white)            ImGuiCol_NavHighlight
//   scroll bar: width 8, handle min 40     ScrollbarSize 8, GrabMinSize 40
//   scroll bar bg opacity 0                ImGuiCol_ScrollbarBg transparent
//   handle opacity .4 / .6 / .7            ImGuiCol_ScrollbarGrab / Hovered / Active: text colour at that alpha
//   window and menu corners 4              WindowRounding, PopupRounding, ChildRounding 4
//   widget corners 2 (hovered 3)           FrameRounding, GrabRounding, TabRounding, ScrollbarRounding 2
//   resize corner 0                        ImGuiCol_ResizeGrip* transparent
//   menu margin 5                          pushed as WindowPadding by the menu bar around its menus, by the
//                                          tab and row context menus and by the context selector's list
//   text cursor colour, width 1.5, blink   ImGui draws the cursor in the text colour, 1 pixel wide; blink is
//                                          io.ConfigInputTextCursorBlink (on). Colour and width have no counterpart.
//   shadows, clip margin, expansion,       no counterpart in ImGui; kept in Visuals for views that draw their own
//   scroll bar margins, hovered rounding 3
//   labels not selectable                  ImGui's labels are never selectable
//   hyperlink, warning, error, code bg,    Visuals (drawn by the views that use them)
//   faint bg, dark-mode flag
#include "style.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/assets.h"
#include "platform/ui/font_lookup.h"
#include "platform/core/repaint.h"

// Set by the toolkit's build of Quillet: ImFont::FindGlyph reports here every code point it has no glyph for.
extern void (*ImFontMissingGlyphHook)(const ImFont* font, ImWchar c);

namespace style {

namespace {

struct FontSet {
  ImFont* small = nullptr;
  ImFont* body = nullptr;  // also Button
  ImFont* mono = nullptr;
  ImFont* heading = nullptr;
  ImFont* phosphor = nullptr;
  ImFont* phosphor_fill = nullptr;

  // Indexed by Slot.
  std::array<ImFont*, 6> all() const { return {small, body, mono, heading, phosphor, phosphor_fill}; }
};
// The place of each font of the set in FontSet::all, by which its extra code points are kept.
enum Slot : size_t { kSmallSlot, kBodySlot, kMonoSlot, kHeadingSlot, kPhosphorSlot, kPhosphorFillSlot, kSlots };

using WantedGlyphs = std::array<std::set<ImWchar>, kSlots>;  // per font slot: code points beyond the fixed ranges
// The glyph ranges an atlas was built from, which it reads again whenever it is built.
using GlyphRanges = std::deque<std::vector<ImWchar>>;

// Glyphs beyond the fonts' fixed ranges, added when text first needs them. Each font of the set keeps its own
// code points, so a CJK line in the table adds its glyphs to the body font only.
struct ExtraGlyphs {
  WantedGlyphs wanted;                     // code points to have in the atlas
  std::array<std::set<ImWchar>, kSlots> seen;  // code points already reported (found or not)
  bool pending = false;                    // code points wanted since the last build began
};

// An atlas of the font set built off the interface thread, with what it was built from.
struct BuiltAtlas {
  ImFontAtlas* atlas = nullptr;  // made with IM_NEW, as the context's own atlas
  FontSet fonts;
  GlyphRanges ranges;
  int serial = 0;  // the number of builds installed when it began: a build installed since makes it stale
};

struct State {
  Visuals visuals = make_visuals(QuilletTheme::Light);
  float zoom = 1.0f;
  float installed_zoom = -1.0f;  // zoom of the installed atlas; -1: none
  ImFontAtlas* installed_atlas = nullptr;
  bool pending = false;
  int builds = 0;
  FontSet fonts;
  GlyphRanges ranges;  // of the installed atlas
  ExtraGlyphs extra;
  std::thread builder;                // builds an atlas with the code points wanted last
  std::future<BuiltAtlas> building;  // its atlas, ready before it asks for the frame that installs it

  ~State() {
    if (building.valid()) IM_DELETE(building.get().atlas);
    if (builder.joinable()) builder.join();
  }
};

State& state() {
  static State s;
  return s;
}

// Glyph ranges of the text fonts: Latin, Greek, Cyrillic, punctuation, arrows, box drawing, the marks from
// Symbola, the replacement character.
const ImWchar kTextRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x052F, 0x2000, 0x27BF,
                               0x2B00, 0x2BFF, 0xFFFD, 0xFFFD, 0};
const ImWchar kMarkRanges[] = {0x2000, 0x27BF, 0xFFFD, 0xFFFD, 0};
const ImWchar kIconRanges[] = {0xE000, 0xF8FF, 0};

// `face` picks the face of a collection. The bytes stay where they are: embedded in the program, or an installed
// file mapped for the life of the process.
ImFont* add_font(ImFontAtlas* atlas, std::span<const uint8_t> data, float size, const ImWchar* ranges, bool merge,
                 int face = 0) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;
  cfg.FontNo = face;
  cfg.MergeMode = merge;
  cfg.OversampleH = 1;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  return atlas->AddFontFromMemoryTTF(const_cast<uint8_t*>(data.data()), static_cast<int>(data.size()), size, &cfg,
                                     ranges);
}

// Code points that no font draws as a glyph of its own: controls and the replacement character itself.
bool drawable(ImWchar c) {
  return c >= 0x20 && !(c >= 0x7F && c < 0xA0) && c != 0xFFFD && !(c >= 0xD800 && c <= 0xDFFF) &&
         c <= IM_UNICODE_CODEPOINT_MAX;
}

// True on the thread that builds an atlas in the background: the fonts it makes are not the set's yet.
thread_local bool t_building_off_thread = false;

// Called by the toolkit while a frame draws text that a font has no glyph for: the code point is remembered
// for the font's slot, and a new atlas with it is built (add_wanted_glyphs).
void on_missing_glyph(const ImFont* font, ImWchar c) {
  if (t_building_off_thread || !drawable(c)) return;
  State& s = state();
  const auto all = s.fonts.all();
  auto it = std::find(all.begin(), all.end(), font);
  if (it == all.end()) return;
  const auto slot = static_cast<Slot>(it - all.begin());
  if (!s.extra.seen[slot].insert(c).second) return;
  s.extra.wanted[slot].insert(c);
  if (!s.extra.pending) {
    s.extra.pending = true;
    repaint::request();
  }
}

// Zero-terminated glyph ranges: the fixed ranges followed by one range per run of consecutive code points.
const ImWchar* keep_ranges(GlyphRanges& ranges, const ImWchar* fixed, const std::set<ImWchar>& points) {
  std::vector<ImWchar>& r = ranges.emplace_back();
  for (const ImWchar* p = fixed; p != nullptr && *p != 0; ++p) r.push_back(*p);
  for (auto it = points.begin(); it != points.end();) {
    ImWchar first = *it, last = *it;
    for (++it; it != points.end() && *it == last + 1; ++it) last = *it;
    r.push_back(first);
    r.push_back(last);
  }
  r.push_back(0);
  return r.data();
}

// Merges, after the embedded fonts, the installed faces that fontconfig finds for the slot's extra code points.
void add_installed_faces(ImFontAtlas* atlas, GlyphRanges& ranges, const std::set<ImWchar>& wanted, float size,
                         Slot slot) {
  const auto family = slot == kMonoSlot ? font_lookup::Family::Monospace : font_lookup::Family::Proportional;
  std::map<font_lookup::FontFace, std::set<ImWchar>> by_face;
  for (ImWchar c : wanted)
    if (auto face = font_lookup::find_face(c, family)) by_face[*face].insert(c);
  for (const auto& [face, points] : by_face) {
    const std::span<const uint8_t> bytes = font_lookup::file_bytes(face.path);
    if (!bytes.empty()) add_font(atlas, bytes, size, keep_ranges(ranges, nullptr, points), true, face.index);
  }
}

// The blocks of combining marks. The toolkit does not shape text: a mark is drawn as a glyph of its own at the
// pen position, so a mark that advances the pen (as monospace fonts draw them, a cell each) is moved back over
// the middle of the character before it and advances nothing.
bool combining_mark(ImWchar c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

void overlay_combining_marks(ImFont* font) {
  for (ImFontGlyph& g : font->Glyphs) {
    const auto c = static_cast<ImWchar>(g.Codepoint);
    if (!combining_mark(c) || g.AdvanceX <= 0) continue;
    const float ink = g.X1 - g.X0;
    g.X0 = std::floor(-g.AdvanceX / 2 - ink / 2);
    g.X1 = g.X0 + ink;
    g.AdvanceX = 0;
    if (c < static_cast<ImWchar>(font->IndexAdvanceX.Size)) font->IndexAdvanceX[static_cast<int>(c)] = 0;
  }
}

// A font of the set: its embedded face, then the marks, then (optionally) an icon font, then installed fonts for
// the code points the embedded ones lack.
ImFont* add_text_font(ImFontAtlas* atlas, GlyphRanges& ranges, const WantedGlyphs& wanted, Slot slot, float size,
                      std::span<const uint8_t> face, std::span<const uint8_t> icons = {}) {
  const std::set<ImWchar>& points = wanted[slot];
  ImFont* f = add_font(atlas, face, size, keep_ranges(ranges, kTextRanges, points), false);
  add_font(atlas, assets::symbola(), size, keep_ranges(ranges, kMarkRanges, points), true);
  if (!icons.empty()) add_font(atlas, icons, size, kIconRanges, true);
  add_installed_faces(atlas, ranges, points, size, slot);
  return f;
}

// Builds the font set at `zoom` with the wanted code points into an empty atlas, with its texture's pixels.
// Touches no ImGui context, so any thread may build an atlas of its own.
FontSet fill_atlas(ImFontAtlas* atlas, float zoom, const WantedGlyphs& wanted, GlyphRanges& ranges) {
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  const float z = zoom;
  FontSet f;
  const auto inter = assets::inter_medium();
  const auto icons = assets::phosphor();
  f.body = add_text_font(atlas, ranges, wanted, kBodySlot, text_size(TextStyle::Body) * z, inter, icons);
  f.small = add_text_font(atlas, ranges, wanted, kSmallSlot, text_size(TextStyle::Small) * z, inter, icons);
  f.mono = add_text_font(atlas, ranges, wanted, kMonoSlot, text_size(TextStyle::Monospace) * z, assets::roboto_mono());
  f.heading = add_text_font(atlas, ranges, wanted, kHeadingSlot, text_size(TextStyle::Heading) * z, inter, icons);
  f.phosphor = add_text_font(atlas, ranges, wanted, kPhosphorSlot, 14.0f * z, inter, icons);
  f.phosphor_fill =
      add_text_font(atlas, ranges, wanted, kPhosphorFillSlot, 14.0f * z, inter, assets::phosphor_fill());
  atlas->Build();
  for (ImFont* font : f.all()) overlay_combining_marks(font);
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &w, &h);  // what the renderer uploads
  return f;
}

// Makes `fonts`, built into the context's atlas at the current zoom, the set the frames draw with.
void install(State& s, const FontSet& fonts) {
  ImGuiIO& io = ImGui::GetIO();
  s.fonts = fonts;
  // Set once, before any atlas is built off the thread (which reads it).
  if (ImFontMissingGlyphHook != on_missing_glyph) ImFontMissingGlyphHook = on_missing_glyph;
  io.FontDefault = fonts.body;
  s.installed_zoom = s.zoom;
  s.installed_atlas = io.Fonts;
  s.pending = false;
  ++s.builds;
}

void build_fonts(State& s) {
  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas* atlas = io.Fonts;
  // A new context starts with the fixed ranges only (its atlas may sit where an earlier one was: it is new
  // while it holds no font).
  if (s.installed_atlas != atlas || atlas->Fonts.empty()) s.extra = ExtraGlyphs{};
  atlas->Clear();
  s.ranges.clear();
  const FontSet fonts = fill_atlas(atlas, s.zoom, s.extra.wanted, s.ranges);
  s.extra.pending = false;  // every wanted code point is in; a build still running off the thread is stale
  install(s, fonts);
}

bool fonts_current(const State& s) {
  return s.installed_atlas == ImGui::GetIO().Fonts && s.installed_zoom == s.zoom && ImGui::GetIO().Fonts->IsBuilt();
}

// Code points that text asked for are built into a new atlas off the interface thread, while frames go on with
// the installed one (its fallback glyph stands in meanwhile): a rebuild of every font takes a good part of a
// second, too long for a window that shows a log in a new script line by line. The new atlas replaces the
// installed one before the first frame after it is done; code points asked for meanwhile start the next build.
// True when an atlas was installed. A context that does not own its atlas has them built at once.
bool add_wanted_glyphs(State& s) {
  ImGuiIO& io = ImGui::GetIO();
  if (s.building.valid()) {
    if (s.building.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    BuiltAtlas built = s.building.get();
    s.builder.join();  // it only asks for a frame after its answer
    if (built.serial != s.builds) {  // a zoom, a theme or a new context built everything since
      IM_DELETE(built.atlas);
      return false;
    }
    ImFontAtlas* old = io.Fonts;
    io.Fonts = built.atlas;  // the context owns it from here on, as it owned the old one
    IM_DELETE(old);
    s.ranges = std::move(built.ranges);
    install(s, built.fonts);
    return true;
  }
  if (!s.extra.pending) return false;
  if (!ImGui::GetCurrentContext()->FontAtlasOwnedByContext) {
    build_fonts(s);
    return true;
  }
  s.extra.pending = false;
  std::promise<BuiltAtlas> answer;
  s.building = answer.get_future();
  s.builder = std::thread([answer = std::move(answer), wanted = s.extra.wanted, zoom = s.zoom,
                           serial = s.builds]() mutable {
    t_building_off_thread = true;
    BuiltAtlas built;
    built.atlas = IM_NEW(ImFontAtlas)();
    built.fonts = fill_atlas(built.atlas, zoom, wanted, built.ranges);
    built.serial = serial;
    answer.set_value(std::move(built));
    repaint::request();  // the frame that installs it
  });
  return false;
}

ImVec4 with_alpha(Color32 c, float a) {
  ImVec4 v = c.vec4();
  v.w = a;
  return v;
}

}  // namespace

float text_size(TextStyle s) {
  switch (s) {
    case TextStyle::Small: return 9.0f;  // the toolkit's default small size
    case TextStyle::Body: return 12.0f;
    case TextStyle::Button: return 12.0f;
    case TextStyle::Monospace: return 13.0f;
    case TextStyle::Heading: return 16.0f;
  }
  return 12.0f;
}

Visuals make_visuals(QuilletTheme theme) {
  Visuals v;
  v.theme = theme;
  const bool dark = theme == QuilletTheme::Dark;
  v.dark_mode = dark;
  v.text_cursor = dark ? Color32{255, 255, 255, 255} : Color32{0, 0, 0, 255};
  v.hyperlink = dark ? Color32{70, 141, 198, 255} : Color32{0, 71, 128, 255};
  v.extreme_bg = dark ? Color32{28, 27, 27, 255} : gray(239);
  v.code_bg = dark ? gray(64) : gray(230);
  v.warn_fg = dark ? Color32{255, 143, 0, 255} : Color32{255, 100, 0, 255};
  v.window_fill = dark ? gray(26) : gray(248);
  v.window_stroke = {0.5f, dark ? gray(60) : gray(190)};
  v.panel_fill = dark ? Color32{22, 21, 21, 255} : gray(248);
  v.shadow_alpha = dark ? 96 : 25;
  v.collapsing_header_frame = dark;
  const Color32 text = dark ? gray(200) : gray(41);
  const Color32 none{0, 0, 0, 0};
  v.noninteractive = {dark ? gray(27) : gray(248), dark ? gray(27) : gray(248), {1, dark ? gray(60) : gray(190)},
                      {1, text}, 2, 0};
  v.inactive = {dark ? gray(60) : gray(230), dark ? Color32{28, 27, 27, 255} : gray(230), {0, none}, {1, text}, 2, 0};
  v.hovered = {dark ? gray(71) : gray(210), dark ? gray(71) : gray(210), {0, dark ? gray(90) : gray(105)},
               {1.5f, text}, 3, 1};
  v.active = {dark ? gray(55) : gray(165), dark ? gray(30) : gray(165), {1, dark ? gray(90) : gray(0)}, {2, text}, 2, 1};
  v.open = {dark ? gray(27) : gray(220), dark ? gray(45) : gray(220), {1, dark ? gray(60) : gray(160)}, {1, text}, 2, 0};
  return v;
}

const Visuals& visuals() { return state().visuals; }

void apply_theme(QuilletTheme theme) {
  State& s = state();
  s.visuals = make_visuals(theme);
  const Visuals& v = s.visuals;
  look::set_current(v, s.zoom);

  ImGuiStyle st;  // the toolkit's default style
  if (v.dark_mode)
    ImGui::StyleColorsDark(&st);
  else
    ImGui::StyleColorsLight(&st);

  st.WindowRounding = 4;
  st.ChildRounding = 4;
  st.PopupRounding = 4;
  st.FrameRounding = 2;
  st.GrabRounding = 2;
  st.TabRounding = 2;
  st.ScrollbarRounding = 2;
  st.WindowBorderSize = v.window_stroke.width;
  st.PopupBorderSize = v.window_stroke.width;
  st.FrameBorderSize = v.inactive.bg_stroke.width;
  st.ScrollbarSize = 8;
  st.GrabMinSize = 40;

  ImVec4* c = st.Colors;
  const ImVec4 transparent(0, 0, 0, 0);
  c[ImGuiCol_Text] = v.noninteractive.fg_stroke.color.vec4();
  c[ImGuiCol_TextDisabled] = with_alpha(v.noninteractive.fg_stroke.color, 0.5f);
  c[ImGuiCol_WindowBg] = v.window_fill.vec4();
  c[ImGuiCol_ChildBg] = transparent;
  c[ImGuiCol_PopupBg] = v.window_fill.vec4();
  c[ImGuiCol_Border] = v.window_stroke.color.vec4();
  c[ImGuiCol_BorderShadow] = transparent;
  c[ImGuiCol_FrameBg] = v.inactive.bg_fill.vec4();
  c[ImGuiCol_FrameBgHovered] = v.hovered.bg_fill.vec4();
  c[ImGuiCol_FrameBgActive] = v.active.bg_fill.vec4();
  c[ImGuiCol_TitleBg] = v.window_fill.vec4();
  c[ImGuiCol_TitleBgActive] = v.window_fill.vec4();
  c[ImGuiCol_TitleBgCollapsed] = v.window_fill.vec4();
  c[ImGuiCol_MenuBarBg] = v.panel_fill.vec4();
  c[ImGuiCol_ScrollbarBg] = transparent;
  c[ImGuiCol_ScrollbarGrab] = with_alpha(v.noninteractive.fg_stroke.color, 0.4f);
  c[ImGuiCol_ScrollbarGrabHovered] = with_alpha(v.noninteractive.fg_stroke.color, 0.6f);
  c[ImGuiCol_ScrollbarGrabActive] = with_alpha(v.noninteractive.fg_stroke.color, 0.7f);
  c[ImGuiCol_CheckMark] = v.inactive.fg_stroke.color.vec4();
  c[ImGuiCol_SliderGrab] = v.inactive.bg_fill.vec4();
  c[ImGuiCol_SliderGrabActive] = v.active.bg_fill.vec4();
  c[ImGuiCol_Button] = v.inactive.weak_bg_fill.vec4();
  c[ImGuiCol_ButtonHovered] = v.hovered.weak_bg_fill.vec4();
  c[ImGuiCol_ButtonActive] = v.active.weak_bg_fill.vec4();
  c[ImGuiCol_Header] = v.selection_bg.vec4();
  c[ImGuiCol_HeaderHovered] = v.hovered.weak_bg_fill.vec4();
  c[ImGuiCol_HeaderActive] = v.active.weak_bg_fill.vec4();
  c[ImGuiCol_Separator] = v.noninteractive.bg_stroke.color.vec4();
  c[ImGuiCol_SeparatorHovered] = v.hovered.bg_stroke.color.vec4();
  c[ImGuiCol_SeparatorActive] = v.active.bg_stroke.color.vec4();
  c[ImGuiCol_ResizeGrip] = transparent;
  c[ImGuiCol_ResizeGripHovered] = transparent;
  c[ImGuiCol_ResizeGripActive] = transparent;
  c[ImGuiCol_Tab] = v.inactive.weak_bg_fill.vec4();
  c[ImGuiCol_TabHovered] = v.hovered.weak_bg_fill.vec4();
  c[ImGuiCol_TabActive] = v.selection_bg.vec4();
  c[ImGuiCol_TabUnfocused] = v.open.weak_bg_fill.vec4();
  c[ImGuiCol_TabUnfocusedActive] = v.selection_bg.vec4();
  c[ImGuiCol_TableHeaderBg] = v.inactive.weak_bg_fill.vec4();
  c[ImGuiCol_TableBorderStrong] = v.noninteractive.bg_stroke.color.vec4();
  c[ImGuiCol_TableBorderLight] = v.noninteractive.bg_stroke.color.vec4();
  c[ImGuiCol_TableRowBg] = transparent;
  c[ImGuiCol_TableRowBgAlt] = transparent;  // striped rows off
  c[ImGuiCol_TextSelectedBg] = v.selection_bg.vec4();
  c[ImGuiCol_DragDropTarget] = v.selection_bg.vec4();
  c[ImGuiCol_NavHighlight] = v.selection_stroke.color.vec4();

  apply_fonts();
  // Sizes scale with the zoom factor, like the fonts.
  st.ScaleAllSizes(s.zoom);
  ImGui::GetStyle() = st;
  ImGui::GetIO().ConfigInputTextCursorBlink = true;
}

void apply_fonts() {
  State& s = state();
  if (fonts_current(s)) return;
  ImGuiContext* g = ImGui::GetCurrentContext();
  if (g->WithinFrameScope) {
    s.pending = true;  // the atlas is locked during a frame
    return;
  }
  build_fonts(s);
}

float zoom_factor() { return state().zoom; }

void set_zoom_factor(float zoom) {
  State& s = state();
  zoom = std::clamp(zoom, 0.2f, 5.0f);
  zoom = std::round(zoom * 10.0f) / 10.0f;
  if (zoom == s.zoom) return;
  s.zoom = zoom;
  apply_theme(s.visuals.theme);
}

bool prepare_frame() {
  State& s = state();
  if (s.pending || !fonts_current(s)) {
    build_fonts(s);
    return true;
  }
  return add_wanted_glyphs(s);
}

int font_build_count() { return state().builds; }

bool fonts_building() { return state().building.valid(); }

ImFont* font(TextStyle t) {
  const FontSet& f = state().fonts;
  switch (t) {
    case TextStyle::Small: return f.small;
    case TextStyle::Monospace: return f.mono;
    case TextStyle::Heading: return f.heading;
    default: return f.body;
  }
}

ImFont* font(FontFamily fam) {
  const FontSet& f = state().fonts;
  switch (fam) {
    case FontFamily::Monospace: return f.mono;
    case FontFamily::Phosphor: return f.phosphor;
    case FontFamily::PhosphorFill: return f.phosphor_fill;
    default: return f.body;
  }
}

}  // namespace style
