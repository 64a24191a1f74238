// Regex field: headless frames of the column editor's highlighted pattern field over long patterns (50 KB and
// 200 KB), a run of "[[:" (the scanner's hardest input) and a named-group pattern repeated, while the text
// stays as it is and while a character is typed in every frame; next to the toolkit's own text field over the
// same text in the same run.
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_ui.h"
#include "platform/ui/regex_highlight.h"

using namespace bench;

namespace {

std::string repeated(const std::string& piece, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  s.resize(bytes);
  return s;
}

// The median frame time in milliseconds over `frames` frames of `field`; with `typing`, a character is added
// to the text before each frame, so that every frame sees another text.
double frame_ms(const std::function<void(std::string&)>& field, std::string text, int frames, bool typing) {
  std::vector<double> us;
  for (int i = 0; i < frames; ++i) {
    if (typing) text.push_back('a');
    us.push_back(timed_frame([&] { field(text); }));
  }
  return median(us) / 1000.0;
}

}  // namespace

int main() {
  start_headless_ui(style::QuilletTheme::Dark);
  regex_highlight::RegexField field;
  const std::function<void(std::string&)> highlighted = [&field](std::string& t) {
    field.show("##regex", "hint", t, 1200, regex_highlight::CodeTheme::Dark);
  };
  const std::function<void(std::string&)> plain = [](std::string& t) {
    ImGui::SetNextItemWidth(1200);
    ImGui::InputTextWithHint("##plain", "hint", &t);
  };
  struct Input {
    const char* name;
    std::string piece;
  };
  const std::vector<Input> inputs = {{"\"[[:\" run", "[[:"}, {"named groups", "(?<date>[^\\t]*)\\t[[:alpha:]]+|"}};
  fmt::print("{:<14} {:>7} {:>8} | {:>16} {:>16} | {:>16}\n", "pattern", "size", "frames", "highlighted idle",
             "highlighted typed", "plain field idle");
  for (const Input& in : inputs) {
    for (size_t kb : {50, 200}) {
      const std::string text = repeated(in.piece, kb * 1024);
      const int frames = 21;
      const double idle = frame_ms(highlighted, text, frames, false);
      const double typed = frame_ms(highlighted, text, frames, true);
      const double peer = frame_ms(plain, text, frames, false);
      fmt::print("{:<14} {:>4} KB {:>8} | {:>13.3f} ms {:>13.3f} ms | {:>13.3f} ms\n", in.name, kb, frames, idle,
                 typed, peer);
    }
  }
  ImGui::DestroyContext();
  return 0;
}
