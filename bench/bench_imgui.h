// A headless ImGui context for the benchmarks that time frames: the display size, the program's dark theme and
// its fonts, built once.
#pragma once

#include <imgui.h>

#include "style.h"

namespace bench {

inline void start_headless_imgui() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1600, 800);
  io.DeltaTime = 1.0f / 60.0f;
  style::apply_theme(style::QuilletTheme::Dark);
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

}  // namespace bench
