// Fonts: the start-up atlas of a Latin log; the frames that draw a line in CJK, Korean and emoji until its
// glyphs are in (they are found, and a new atlas is built off the interface thread while frames go on): the
// longest of those frames and how long until the glyphs show; then a frame after that. Next to the peer of the
// same run: the same atlas built at start-up with the toolkit's own full Chinese, Japanese and Korean glyph
// ranges from the same installed font, as a program without on-demand glyphs has to. Times are medians of
// several runs; the atlas is given as its texture size.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench_ui.h"
#include "platform/core/assets.h"
#include "platform/ui/font_lookup.h"
#include "platform/core/utf8.h"
#include "style.h"

using namespace bench;

namespace {

constexpr const char* kWorldLine = "2024-05-01T10:00:00Z 東京 订单 한국어 🚚 e\xcc\x81 ✓ shipped";
constexpr const char* kLatinLine = "2024-05-01T10:00:00Z GET /api/v1/orders 200 shipped";
constexpr int kRuns = 5;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
  double start_ms = 0;       // context, theme and the first atlas
  double first_frame_ms = 0; // the longest frame from the first that draws the line until its glyphs are in
  double shown_ms = 0;       // from the first frame that draws the line until its glyphs are in
  double next_frame_ms = 0;  // a frame after that
  int tex_w = 0, tex_h = 0;  // the atlas at the end
};

void draw_line(const char* line) { ImGui::TextUnformatted(line); }

// Frames that draw `text` (one every 2 ms, as a window asked for repaints draws them) until the body font has a
// glyph for `c`: the longest frame, with the new texture's upload, and the time until then.
std::pair<double, double> frames_until_glyph(const std::string& text, ImWchar c) {
  const auto t0 = std::chrono::steady_clock::now();
  double longest = 0;
  while (style::font(style::TextStyle::Body)->FindGlyphNoFallback(c) == nullptr && ms_since(t0) < 30000) {
    const auto f0 = std::chrono::steady_clock::now();
    timed_frame([&] { draw_line(text.c_str()); });
    unsigned char* pixels;
    int w, h;
    if (style::prepare_frame()) ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    longest = std::max(longest, ms_since(f0));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {longest, ms_since(t0)};
}

// The first code point of `line` above ASCII, or its first character.
ImWchar first_glyph_beyond_ascii(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    char32_t c = 0;
    if (static_cast<unsigned char>(line[i]) >= 0x80 && utf8::decode_at(line, i, c) > 0) return static_cast<ImWchar>(c);
  }
  return line.empty() ? ImWchar(' ') : static_cast<ImWchar>(line[0]);
}

Figures quillet_run(const char* line) {
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  start_headless_ui();
  f.start_ms = ms_since(t0);
  std::tie(f.first_frame_ms, f.shown_ms) = frames_until_glyph(line, first_glyph_beyond_ascii(line));
  f.next_frame_ms = timed_frame([&] { draw_line(line); }) / 1000.0;
  unsigned char* pixels;
  ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &f.tex_w, &f.tex_h);
  ImGui::DestroyContext();
  return f;
}

// The peer: body, monospace and heading fonts with the full CJK ranges of the installed face merged in at
// start-up.
Figures preloaded_run(const char* line) {
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1600, 800);
  io.DeltaTime = 1.0f / 60.0f;
  ImFontAtlas* atlas = io.Fonts;
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  const auto face = font_lookup::find_face(0x6771, font_lookup::Family::Proportional);
  if (!face) throw std::runtime_error("no installed CJK font");
  const auto cjk = font_lookup::file_bytes(face->path);
  static ImVector<ImWchar> ranges;
  ImFontGlyphRangesBuilder b;
  b.AddRanges(atlas->GetGlyphRangesChineseFull());
  b.AddRanges(atlas->GetGlyphRangesJapanese());
  b.AddRanges(atlas->GetGlyphRangesKorean());
  ranges.clear();
  b.BuildRanges(&ranges);
  for (float size : {12.0f, 13.0f, 16.0f}) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = cfg.OversampleV = 1;
    atlas->AddFontFromMemoryTTF(const_cast<uint8_t*>(assets::inter_medium().data()),
                                static_cast<int>(assets::inter_medium().size()), size, &cfg);
    cfg.MergeMode = true;
    cfg.FontNo = face->index;
    atlas->AddFontFromMemoryTTF(const_cast<uint8_t*>(cjk.data()), static_cast<int>(cjk.size()), size, &cfg,
                                ranges.Data);
  }
  unsigned char* pixels;
  atlas->GetTexDataAsRGBA32(&pixels, &f.tex_w, &f.tex_h);
  f.start_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::Begin("bench");
    draw_line(line);
    ImGui::End();
    ImGui::Render();
  };
  frame();
  f.first_frame_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  frame();
  f.next_frame_ms = ms_since(t0);
  ImGui::DestroyContext();
  return f;
}

// CJK text of `n` distinct ideographs from U+4E00 on, 40 to a line.
std::string ideographs(int first, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    utf8::append(s, static_cast<char32_t>(0x4E00 + first + i));
    if (i % 40 == 39) s += '\n';
  }
  return s;
}

// The frames that show one ideograph more when `known` ones are in the atlas already: what a log in Chinese
// costs each time a character appears for the first time (the longest frame, and the time until it shows).
std::pair<double, double> new_glyph_ms(int known) {
  start_headless_ui();
  if (known > 0) frames_until_glyph(ideographs(0, known), static_cast<ImWchar>(0x4E00 + known - 1));
  const auto figures = frames_until_glyph(ideographs(known, 1), static_cast<ImWchar>(0x4E00 + known));
  ImGui::DestroyContext();
  return figures;
}

Figures median_of(Figures (*run)(const char*), const char* line) {
  std::vector<double> s, ff, sh, nf;
  Figures last;
  for (int i = 0; i < kRuns; ++i) {
    last = run(line);
    s.push_back(last.start_ms);
    ff.push_back(last.first_frame_ms);
    sh.push_back(last.shown_ms);
    nf.push_back(last.next_frame_ms);
  }
  last.start_ms = median(s);
  last.first_frame_ms = median(ff);
  last.shown_ms = median(sh);
  last.next_frame_ms = median(nf);
  return last;
}

void print(const char* name, const Figures& f) {
  fmt::print("{:<44} {:>10.1f} {:>16.1f} {:>13.1f} {:>10.2f} {:>6} x {:<6}\n", name, f.start_ms, f.first_frame_ms,
             f.shown_ms, f.next_frame_ms, f.tex_w, f.tex_h);
}

}  // namespace

int main() {
  // Warm the font lookup and the page cache once, so that every run below measures the same thing.
  quillet_run(kWorldLine);
  preloaded_run(kWorldLine);
  fmt::print("{:<44} {:>10} {:>16} {:>13} {:>10} {:>15}\n", "run (median of 5)", "start ms", "longest frame ms",
             "shown at ms", "next ms", "atlas");
  print("Quillet, Latin line", median_of(quillet_run, kLatinLine));
  print("Quillet, CJK/Korean/emoji line", median_of(quillet_run, kWorldLine));
  print("peer: full CJK ranges at start, CJK line", median_of(preloaded_run, kWorldLine));
  fmt::print("\n{:<44} {:>16} {:>13}\n", "a first-seen ideograph (median of 5)", "longest frame ms", "shown at ms");
  for (int known : {0, 500, 2000, 5000}) {
    std::vector<double> longest, shown;
    for (int i = 0; i < kRuns; ++i) {
      const auto [l, sh] = new_glyph_ms(known);
      longest.push_back(l);
      shown.push_back(sh);
    }
    fmt::print("{:<44} {:>16.1f} {:>13.1f}\n", fmt::format("Quillet, {} in the atlas", known), median(longest),
               median(shown));
  }
  fmt::print("{:<44} {:>16.2f} {:>13.1f}\n", "peer: every ideograph built at start",
             median_of(preloaded_run, kWorldLine).next_frame_ms, 0.0);
  return 0;
}
