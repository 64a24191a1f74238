// Timeline: the frame time of the chart over a week of counted minutes (10,080) with five searches, rebuilt in
// every frame as the log view draws it, next to the idle frame time of the same run.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <random>

#include "bench_common.h"
#include "bench_ui.h"
#include "style.h"
#include "timeline_view.h"

using namespace bench;

namespace {

// Frame times in microseconds of `frames` frames of `body`, after five to settle.
std::vector<double> time_frames(const std::function<void()>& body, int frames) {
  std::vector<double> out;
  for (int f = 0; f < frames + 5; ++f) {
    const double us = timed_frame(body);
    if (f >= 5) out.push_back(us);
  }
  return out;
}

}  // namespace

int main() {
  start_headless_ui();
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());

  constexpr int64_t kStart = 1'714'521'600;  // 2024-05-01 00:00 UTC
  constexpr int kMinutes = 10'080;
  std::mt19937 rng(7);
  auto [tx, rx] = kube_svc::worker_channel();
  for (int searches : {1, 5}) {
    kube_svc::SearchSvc svc({}, tx);
    for (int m = 0; m < kMinutes; ++m) svc.timeline.minutes.insert(kStart + 60 * m);
    for (int s = 0; s < searches; ++s) {
      auto search = make_search(("search " + std::to_string(s)).c_str(), "x");
      svc.searches.push_back(search);
      auto& counts = svc.timeline.histograms[search->id];
      // Most minutes have matches; every 5th has none and draws the faint empty bar.
      for (int m = 0; m < kMinutes; ++m)
        if (m % 5 != s) counts[kStart + 60 * m] = static_cast<int32_t>(rng() % 40);
    }
    const std::vector<double> idle = time_frames([] { ImGui::TextUnformatted("idle"); }, 200);
    const std::vector<double> chart = time_frames([&] { (void)timeline_view::show(svc); }, 200);
    std::vector<double> sorted = chart;
    std::sort(sorted.begin(), sorted.end());
    fmt::print("{} minutes, {} searches: chart frame {:.0f} us (median of {}, p95 {:.0f} us), idle frame {:.0f} us\n",
               kMinutes, searches, median(chart), chart.size(), sorted[sorted.size() * 95 / 100], median(idle));
  }
  ImGui::DestroyContext();
}
