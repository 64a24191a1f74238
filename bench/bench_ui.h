// Helpers of the benchmarks that draw frames: a headless ImGui context with Quillet's theme and fonts, the
// median of a list of times, one timed frame, and a log view filled with generated rows.
#pragma once

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kube_svc.h"
#include "log_view.h"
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

// Sends `n` generated lines (one millisecond apart, under `pod` and `container`) into the view's own worker and
// waits until every one is stored.
inline void fill_view(log_view::LogView& view, size_t n, const char* pod, const char* container) {
  const int64_t t0 = 1'714'557'600'000'000'000;
  kube_svc::WorkerSender tx = kube_svc::worker_sender(view.stream->search_svc);
  for (size_t i = 0; i < n; ++i)
    (void)tx.blocking_send(kube_svc::WorkerMsg::LogLine{make_line(t0 + int64_t(i) * 1'000'000, i), pod, container});
  while (log_view::LogView::get_row_count(view.stream) < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace bench
