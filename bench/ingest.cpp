// Ingest: lines per second through one tab's worker into its row store with the two built-in searches, bytes per
// record beyond its text, and grep -cE of the "Errors" pattern over the same lines as the scan limit.
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "bench_common.h"
#include "bench_heap_counter.h"
#include "platform/core/multi_matcher.h"

using namespace bench;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2'000'000;
  const int64_t t0 = 1'714'557'600'000'000'000;  // 2024-05-01T10:00:00Z
  fmt::print("cores: {}, lines: {}, line length: 120\n", std::thread::hardware_concurrency(), n);

  size_t heap0 = heap_in_use();
  std::vector<std::string> lines;
  lines.reserve(n);
  for (size_t i = 0; i < n; ++i) lines.push_back(make_line(t0 + static_cast<int64_t>(i) * 1'000'000, i));
  size_t content_bytes = 0;
  for (auto& l : lines) content_bytes += l.size();  // a record keeps the whole line as its text

  // Peer: grep over the same lines in a file.
  const std::string path = "/tmp/quillet_bench_ingest.log";
  {
    std::ofstream f(path, std::ios::binary);
    for (auto& l : lines) f << l << '\n';
  }
  auto g0 = std::chrono::steady_clock::now();
  std::string cmd = fmt::format("LC_ALL=C grep -cE '{}' {} > /tmp/quillet_bench_grep.txt", kErrorsEre, path);
  int rc = std::system(cmd.c_str());
  double grep_s = seconds_since(g0);
  std::ifstream gr("/tmp/quillet_bench_grep.txt");
  size_t grep_count = 0;
  gr >> grep_count;

  runtime::Runtime rt(4);
  Tab tab = start_tab(rt);
  auto start = std::chrono::steady_clock::now();
  // One reader task, as a followed file delivers its lines.
  rt.spawn([](kube_svc::WorkerSender tx, std::vector<std::string>* lines) -> asio::awaitable<void> {
    for (auto& l : *lines) {
      kube_svc::WorkerMsg msg = kube_svc::WorkerMsg::LogLine{std::move(l), "", ""};
      (void)co_await tx.send(msg);
    }
  }(tab.tx, &lines));
  wait_rows(tab, n);
  double ingest_s = seconds_since(start);
  lines.clear();
  lines.shrink_to_fit();

  size_t errors = 0, warnings = 0;
  {
    auto svc = tab.svc->read();
    errors = svc->findings.at(svc->searches[0]->id).size();
    warnings = svc->findings.at(svc->searches[1]->id).size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t heap1 = heap_in_use();
  // Line text counted at its exact length; everything else (records, ids, locks, fields, searches, row list,
  // findings, minute counts, allocator headers and rounding of the text blocks) counts as overhead.
  double per_record = (static_cast<double>(heap1) - static_cast<double>(heap0)) / static_cast<double>(n);
  size_t list_bytes = tab.rows->read()->allocated_bytes();
  const double chunk_per_record =
      (static_cast<double>(log_processor::RowArena::mapped_bytes()) - static_cast<double>(content_bytes)) / n;

  log_processor::RowArena::wait_for_packing();
  const double held_per_record = static_cast<double>(log_processor::RowArena::held_bytes()) / n;
  fmt::print("ingest:  {:.0f} lines/s ({:.3f} s), Errors {} Warnings {}\n", n / ingest_s, ingest_s, errors, warnings);
  fmt::print("grep -cE Errors: {:.0f} lines/s ({:.3f} s), count {}{}\n", n / grep_s, grep_s, grep_count,
             rc == 0 ? "" : " (grep failed)");
  fmt::print("memory:  {:.1f} bytes per record beyond its text: {:.1f} in the record chunks, {:.1f} on the heap "
             "(of which row list {:.1f}); sizeof(LogData) {}\n",
             chunk_per_record + per_record, chunk_per_record, per_record, static_cast<double>(list_bytes) / n,
             sizeof(log_processor::LogData));
  fmt::print("         in all, text included, once the full chunks are packed: {:.1f} bytes per record in the chunks, "
             "{:.1f} with the heap\n",
             held_per_record, held_per_record + per_record);

  // Matching alone: both searches in one Vectorscan scan, against PCRE2 JIT one by one.
  std::vector<std::string> sample;
  for (size_t i = 0; i < 200'000; ++i) sample.push_back(make_line(t0 + static_cast<int64_t>(i), i));
  auto e = *regex::Regex::compile(kErrorsPattern);
  auto w = *regex::Regex::compile(kWarningsPattern);
  multi_matcher::MultiMatcher mm({e, w});
  std::vector<uint8_t> matched;
  size_t hits = 0;
  auto m0 = std::chrono::steady_clock::now();
  for (auto& s : sample) {
    mm.match(s, matched);
    hits += matched[0] + matched[1];
  }
  double vs_s = seconds_since(m0);
  size_t hits2 = 0;
  auto p0 = std::chrono::steady_clock::now();
  for (auto& s : sample) hits2 += e.is_match(s) + w.is_match(s);
  double pc_s = seconds_since(p0);
  fmt::print("matching both searches: Vectorscan {:.0f} lines/s, PCRE2 JIT {:.0f} lines/s (hits {} / {})\n",
             sample.size() / vs_s, sample.size() / pc_s, hits, hits2);

  stop_tab(tab);
  std::remove(path.c_str());
  return 0;
}
