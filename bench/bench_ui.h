// Headless ImGui for the view benchmarks: a context set up like the window's, and one timed frame of a view.
#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>

#include "style.h"

namespace bench {

// A 1600 x 800 context with the dark theme and its fonts; draw lists may pass 65,536 vertices, as with the
// window's OpenGL 3 renderer.
inline void init_headless_ui() {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1600, 800);
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  style::apply_theme(style::QuilletTheme::Dark);
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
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
