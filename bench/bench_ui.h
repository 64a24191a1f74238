// Helpers of the benchmarks that draw frames: a headless ImGui context with Quillet's theme and fonts, and the
// median of a list of times.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "style.h"

namespace bench {

// Creates the context (1600 x 800) and builds the font atlas, as the window would; draw lists may pass 65,536
// vertices, as with the window's OpenGL 3 renderer.
inline void start_headless_ui(style::QuilletTheme theme = style::QuilletTheme::Dark) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1600, 800);
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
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

// One frame (NewFrame, a full-size window with `body`, Render); its time in microseconds.
inline double timed_frame(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  style::prepare_frame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(1600, 800));
  ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
  ImGui::Render();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
