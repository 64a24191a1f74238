// Helpers of the benchmarks that draw frames: a headless ImGui context with Quillet's theme and fonts, and the
// median of a list of times.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <vector>

#include "style.h"

namespace bench {

// Creates the context (1600 x 800) and builds the font atlas, as the window would.
inline void start_headless_ui(style::QuilletTheme theme = style::QuilletTheme::Dark) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1600, 800);
  io.DeltaTime = 1.0f / 60.0f;
  style::apply_theme(theme);
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
