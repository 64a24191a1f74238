// Fonts: the start-up atlas of a Latin log, the first frame that draws a line in CJK, Korean and emoji (its
// glyphs are found and the atlas rebuilt before the next frame) and the following frames, next to the peer of
// the same run: the same atlas built at start-up with the toolkit's own full Chinese, Japanese and Korean glyph
// ranges from the same installed font, as a program without on-demand glyphs has to. Times are medians of
// several runs; the atlas is given as its texture size.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_freetype.h>

#include <chrono>
#include <vector>

#include "bench_ui.h"
#include "platform/assets.h"
#include "platform/font_lookup.h"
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
  double first_frame_ms = 0; // the first frame that draws the line, and the rebuild it asks for
  double next_frame_ms = 0;  // a frame after that
  int tex_w = 0, tex_h = 0;  // the atlas at the end
};

void draw_line(const char* line) { ImGui::TextUnformatted(line); }

Figures quillet_run(const char* line) {
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  start_headless_ui();
  f.start_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  timed_frame([&] { draw_line(line); });
  unsigned char* pixels;
  if (style::prepare_frame()) ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &f.tex_w, &f.tex_h);
  f.first_frame_ms = ms_since(t0);
  f.next_frame_ms = timed_frame([&] { draw_line(line); }) / 1000.0;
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

Figures median_of(Figures (*run)(const char*), const char* line) {
  std::vector<double> s, ff, nf;
  Figures last;
  for (int i = 0; i < kRuns; ++i) {
    last = run(line);
    s.push_back(last.start_ms);
    ff.push_back(last.first_frame_ms);
    nf.push_back(last.next_frame_ms);
  }
  last.start_ms = median(s);
  last.first_frame_ms = median(ff);
  last.next_frame_ms = median(nf);
  return last;
}

void print(const char* name, const Figures& f) {
  fmt::print("{:<44} {:>10.1f} {:>13.1f} {:>12.2f} {:>6} x {:<6}\n", name, f.start_ms, f.first_frame_ms,
             f.next_frame_ms, f.tex_w, f.tex_h);
}

}  // namespace

int main() {
  // Warm the font lookup and the page cache once, so that every run below measures the same thing.
  quillet_run(kWorldLine);
  preloaded_run(kWorldLine);
  fmt::print("{:<44} {:>10} {:>13} {:>12} {:>15}\n", "run (median of 5)", "start ms", "1st frame ms", "next ms",
             "atlas");
  print("Quillet, Latin line", median_of(quillet_run, kLatinLine));
  print("Quillet, CJK/Korean/emoji line", median_of(quillet_run, kWorldLine));
  print("peer: full CJK ranges at start, CJK line", median_of(preloaded_run, kWorldLine));
  return 0;
}
