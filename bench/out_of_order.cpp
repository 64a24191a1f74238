// Out of order: 50 streams of 50,000 timestamped lines each, interleaved chunk by chunk the way a multi-pod
// previous-logs load delivers them, against the same lines in time order; lines per second and their ratio.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "bench_common.h"

using namespace bench;

namespace {

struct Line {
  int64_t ns;
  std::string pod;
  std::string text;
};

double run(const std::vector<Line>& lines) {
  runtime::Runtime rt(4);
  Tab tab = start_tab(rt);
  auto start = std::chrono::steady_clock::now();
  rt.spawn([](kube_svc::WorkerSender tx, const std::vector<Line>* lines) -> asio::awaitable<void> {
    for (auto& l : *lines) {
      kube_svc::WorkerMsg msg = kube_svc::WorkerMsg::LogLine{l.text, l.pod, "app"};
      (void)co_await tx.send(msg);
    }
  }(tab.tx, &lines));
  wait_rows(tab, lines.size());
  double s = seconds_since(start);
  {
    auto rows = tab.rows->read();
    std::optional<int64_t> prev;
    for (auto& r : *rows) {
      if (prev && r->sort_key() < prev) {
        fmt::print("rows out of order!\n");
        break;
      }
      prev = r->sort_key();
    }
  }
  stop_tab(tab);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kStreams = 50, kLines = 50'000;
  const int64_t t0 = 1'714'557'600'000'000'000;
  std::mt19937_64 rng(42);
  // Each previous container ran for about 40 minutes, starting somewhere in the same hour.
  std::vector<std::vector<Line>> streams(kStreams);
  for (int s = 0; s < kStreams; ++s) {
    int64_t t = t0 + static_cast<int64_t>(rng() % 3'600'000) * 1'000'000;
    std::string pod = fmt::format("api-7d9f8c-pod{:02}", s);
    for (int i = 0; i < kLines; ++i) {
      t += 10'000'000 + static_cast<int64_t>(rng() % 80'000'000);
      streams[s].push_back({t, pod, make_line(t, static_cast<uint64_t>(s) * kLines + i)});
    }
  }
  // Delivery: the streams' bodies arrive in chunks of 100 to 600 lines, from whichever stream is next.
  std::vector<Line> interleaved;
  std::vector<size_t> pos(kStreams, 0);
  size_t left = kStreams;
  while (left) {
    int s = static_cast<int>(rng() % kStreams);
    if (pos[s] == streams[s].size()) continue;
    size_t chunk = 100 + rng() % 500;
    for (size_t k = 0; k < chunk && pos[s] < streams[s].size(); ++k) interleaved.push_back(streams[s][pos[s]++]);
    if (pos[s] == streams[s].size()) --left;
  }
  std::vector<Line> ordered = interleaved;
  std::stable_sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.ns < b.ns; });

  fmt::print("cores: {}, {} streams x {} lines\n", std::thread::hardware_concurrency(), kStreams, kLines);
  // With an argument only one of the two runs, for profiling: "in" or "out".
  const std::string only = argc > 1 ? argv[1] : "";
  // Best of three alternating runs each, so that other load on the machine affects both sides alike.
  double in_order = 1e9, out_of_order = 1e9;
  for (int round = 0; round < (only.empty() ? 3 : 1); ++round) {
    if (only != "out") in_order = std::min(in_order, run(ordered));
    if (only != "in") out_of_order = std::min(out_of_order, run(interleaved));
  }
  double n = static_cast<double>(ordered.size());
  fmt::print("in order (best of 3):     {:.0f} lines/s ({:.3f} s)\n", n / in_order, in_order);
  fmt::print("out of order (best of 3): {:.0f} lines/s ({:.3f} s), ratio {:.2f}\n", n / out_of_order, out_of_order,
             in_order / out_of_order);
  return 0;
}
