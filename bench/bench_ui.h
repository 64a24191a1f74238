// A headless user-interface context for the benchmarks that draw frames: a 1600 x 800 display, the dark
// theme and its fonts.
#pragma once

#include <imgui.h>

#include "style.h"

namespace bench {

inline void start_headless_ui() {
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
