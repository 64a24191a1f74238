// Timeline: the frame time of the chart as the log view draws it, next to the idle frame time of the same run,
// over a week of counted minutes (10,080) and over five years with few minutes counted (sparse) or every minute
// counted (dense); the time to read the counts into the chart (once per change of the counts); and the memory
// the chart and its frames take beyond the counts themselves (peak resident size while drawing minus the
// resident size before).
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "bench_common.h"
#include "bench_ui.h"
#include "style.h"
#include "timeline_view.h"

using namespace bench;

namespace {

// Frame times in microseconds of `frames` frames of `body`, after `settle` more.
std::vector<double> time_frames(const std::function<void()>& body, int frames, int settle = 5) {
  std::vector<double> out;
  for (int f = 0; f < frames + settle; ++f) {
    const double us = timed_frame(body);
    if (f >= settle) out.push_back(us);
  }
  return out;
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

// Starts a new peak of the resident size from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Case {
  const char* what;
  int64_t span_minutes;  // the time the counted minutes lie in
  int64_t minutes;       // how many of them are counted
  int searches;
  int frames;
};

}  // namespace

int main() {
  start_headless_ui();
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());

  constexpr int64_t kStart = 1'714'521'600;  // 2024-05-01 00:00 UTC
  constexpr int64_t kFiveYears = 5 * 365 * 1440;
  const Case cases[] = {
      {"one week, every minute", 10'080, 10'080, 1, 200},
      {"one week, every minute", 10'080, 10'080, 5, 200},
      {"five years, sparse", kFiveYears, 20'000, 1, 200},
      {"five years, sparse", kFiveYears, 20'000, 5, 200},
      {"five years, every minute", kFiveYears, kFiveYears, 1, 100},
  };
  auto [tx, rx] = kube_svc::worker_channel();
  const std::vector<double> idle = time_frames([] { ImGui::TextUnformatted("idle"); }, 200);
  for (const Case& c : cases) {
    std::mt19937_64 rng(7);
    kube_svc::SearchSvc svc({}, tx);
    std::vector<int64_t> minutes;
    if (c.minutes == c.span_minutes) {
      for (int64_t m = 0; m < c.minutes; ++m) minutes.push_back(kStart + 60 * m);
    } else {
      // Bursts: runs of up to 30 minutes at random times.
      while (static_cast<int64_t>(minutes.size()) < c.minutes) {
        const int64_t at = static_cast<int64_t>(rng() % uint64_t(c.span_minutes));
        for (int64_t k = 0, run = 1 + int64_t(rng() % 30); k < run && int64_t(minutes.size()) < c.minutes; ++k)
          minutes.push_back(kStart + 60 * (at + k));
      }
    }
    svc.timeline.minutes.insert(minutes.begin(), minutes.end());
    for (int s = 0; s < c.searches; ++s) {
      auto search = make_search(("search " + std::to_string(s)).c_str(), "x");
      svc.searches.push_back(search);
      auto& counts = svc.timeline.histograms[search->id];
      // Most minutes have matches; every 5th has none and draws the faint empty bar.
      for (size_t i = 0; i < minutes.size(); ++i)
        if (int(i % 5) != s) counts[minutes[i]] = static_cast<int32_t>(rng() % 40);
    }
    const double rss_counts = status_mib("VmRSS");
    reset_peak();
    timeline_view::Chart kept;
    const auto built = std::chrono::steady_clock::now();
    kept.update(svc);
    const double build_ms = seconds_since(built) * 1000;
    const std::vector<double> chart = time_frames([&] { (void)timeline_view::show(svc, kept); }, c.frames);
    const double peak = status_mib("VmHWM");
    std::vector<double> sorted = chart;
    std::sort(sorted.begin(), sorted.end());
    fmt::print(
        "{}: {} of {} minutes counted, {} searches: chart frame {:.0f} us (median of {}, p95 {:.0f} us), idle "
        "frame {:.0f} us; reading the counts into the chart {:.1f} ms; resident {:.0f} MiB with the counts, the chart "
        "and its frames added {:.0f} MiB\n",
        c.what, minutes.size(), c.span_minutes, c.searches, median(chart), chart.size(),
        sorted[sorted.size() * 95 / 100], median(idle), build_ms, rss_counts, peak - rss_counts);
  }
  ImGui::DestroyContext();
}
