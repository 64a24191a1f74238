// Search: adding a search to a tab holding 1,000,000 rows, timed from the send until its findings are in, for
// patterns Vectorscan takes and for one that only PCRE2 takes.
#include <fmt/format.h>

#include "bench_common.h"

using namespace bench;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int64_t t0 = 1'714'557'600'000'000'000;
  fmt::print("cores: {}, rows: {}\n", std::thread::hardware_concurrency(), n);
  runtime::Runtime rt(4);
  Tab tab = start_tab(rt);
  // Feeds n lines into the tab's worker, each 1 ms after the previous one (i * 1,000,000 ns after
  // t0), and wait_rows then blocks until all n are rows, so every search runs over the full tab.
  rt.spawn([](kube_svc::WorkerSender tx, size_t n, int64_t t0) -> asio::awaitable<void> {
    for (size_t i = 0; i < n; ++i) {
      kube_svc::WorkerMsg msg = kube_svc::WorkerMsg::LogLine{make_line(t0 + static_cast<int64_t>(i) * 1'000'000, i), "pod", "c"};
      (void)co_await tx.send(msg);
    }
  }(tab.tx, n, t0));
  wait_rows(tab, n);

  struct Case {
    const char* what;
    const char* pattern;
  };
  const Case cases[] = {
      {"plain word", "latency"},
      {"case-insensitive alternation", "(?i)(timeout|refused|upstream)"},
      {"regex with classes", R"(id=\d{3}7\b)"},
      {"built-in Errors", kErrorsPattern},
      {"back-reference (PCRE2 only)", R"((\w+) \1)"},
  };
  for (const auto& c : cases) {
    size_t before = tab.svc->read()->searches.size();
    auto start = std::chrono::steady_clock::now();
    auto r = kube_svc::SearchSvc::search(tab.svc, std::nullopt, c.what, c.pattern, std::nullopt);
    // A search that cannot be added prints its error and the next case runs, untimed.
    if (!r) {
      fmt::print("{}: {}\n", c.what, r.error());
      continue;
    }
    while (tab.svc->read()->searches.size() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
    double ms = seconds_since(start) * 1000;
    size_t found = 0;
    {
      auto svc = tab.svc->read();
      // The newest search is the last in the list; at() throws if no findings are stored under its
      // id.
      found = svc->findings.at(svc->searches.back()->id).size();
    }
    fmt::print("{:32} {:8.1f} ms  ({} matching rows)\n", c.what, ms, found);
  }
  stop_tab(tab);
  return 0;
}
