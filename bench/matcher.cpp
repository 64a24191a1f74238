// Matching user searches on the worker's path: the accelerator (every pattern it compiles) against PCRE2 JIT,
// pattern by pattern over the same 120-byte lines, in one run. Prints which engine each pattern ran on.
#include <hs/hs.h>

#include <fmt/format.h>

#include "bench_common.h"
#include "platform/core/multi_matcher.h"

using namespace bench;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300'000;
  const int64_t t0 = 1'714'557'600'000'000'000;
  fmt::print("cores: {}, lines: {}, accelerator: {}\n", std::thread::hardware_concurrency(), n, hs_version());
  std::vector<std::string> lines;
  for (size_t i = 0; i < n; ++i) lines.push_back(make_line(t0 + static_cast<int64_t>(i) * 1'000'000, i));
  const char* patterns[] = {"latency",
                            "(?i)(timeout|refused|upstream)",
                            "(timeout|upstream)",
                            R"(id=\d{3}7\b)",
                            R"(\bshard\b.*\bretry\b)",
                            kErrorsPattern,
                            kWarningsPattern};
  std::vector<regex::Regex> all;
  for (const char* p : patterns) {
    auto re = *regex::Regex::compile(p);
    all.push_back(re);
    multi_matcher::MultiMatcher m({re});
    size_t hits_a = 0, hits_p = 0;
    auto a0 = std::chrono::steady_clock::now();
    for (auto& l : lines) hits_a += m.is_match(l);
    double a_s = seconds_since(a0);
    auto p0 = std::chrono::steady_clock::now();
    for (auto& l : lines) hits_p += re.is_match(l);
    double p_s = seconds_since(p0);
    fmt::print("{:34} {:9} {:>12.0f} lines/s   PCRE2 JIT {:>12.0f} lines/s   hits {} / {}\n", p,
               m.accelerated(0) ? "Hyperscan" : "PCRE2", n / a_s, n / p_s, hits_a, hits_p);
  }
  // All of them at once, as the worker checks every arriving line.
  multi_matcher::MultiMatcher m(all);
  std::vector<uint8_t> matched;
  auto a0 = std::chrono::steady_clock::now();
  for (auto& l : lines) m.match(l, matched);
  double a_s = seconds_since(a0);
  auto p0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (auto& l : lines)
    for (auto& re : all) sink += re.is_match(l);
  double p_s = seconds_since(p0);
  fmt::print("all {} together: accelerator {:.0f} lines/s, PCRE2 JIT one by one {:.0f} lines/s ({})\n", all.size(),
             n / a_s, n / p_s, sink);
  return 0;
}
