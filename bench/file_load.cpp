// File load: a realistic log file of N lines (1,000,000 unless given; 8,000,000 for the large run), generated
// deterministically, opened through the log view's own file path until every row is stored with both built-in
// searches on; then a search added over the stored rows while the view draws frames. Printed next to
// `grep -cE` of the Errors pattern, `grep -ciE 'error|warn'`, `cat` (to /dev/null) and `grep -cP` of the added
// search over the same file (wall time, CPU time and peak memory), all in this one run.
#include <fmt/format.h>
#include <imgui.h>
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_view.h"
#include "bench_common.h"
#include "bench_ui.h"
#include "config.h"
#include "kube_svc.h"
#include "log_view.h"
#include "style.h"

extern char** environ;

using namespace bench;

namespace {

// A line of a service's log file: mostly timestamped lines of 90 to 150 bytes with levels, now and then a
// stack trace whose lines carry no timestamp.
std::string file_line(uint64_t i, int64_t& ns) {
  ns += 1'000'000 + static_cast<int64_t>((i * 7919) % 2'000'000);
  if (i % 61 == 13 || i % 61 == 14) return "    at com.example.Handler.process(Handler.java:" + std::to_string(i % 997) + ")";
  std::string s = make_line(ns, i);
  s.resize(90 + (i * 31) % 60, 'x');
  return s;
}

size_t write_file(const std::string& path, size_t n, size_t& text_bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  int64_t ns = 1'714'557'600'000'000'000;
  text_bytes = 0;
  std::string buf;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string l = file_line(i, ns);
    text_bytes += l.size();
    buf += l;
    buf += '\n';
    if (buf.size() > (1 << 20)) {
      f << buf;
      buf.clear();
    }
  }
  f << buf;
  return n;
}

// User and system time of a resource report, in seconds.
double cpu_seconds(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU time this process has used so far, all threads.
double own_cpu_seconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return cpu_seconds(ru);
}

struct Child {
  double seconds = 0;
  double cpu_seconds = 0;
  long max_rss_kb = 0;
  int status = -1;
  std::string out;
};

// Runs argv with its output in a file (or in `out` without keeping it); wall time and peak memory from wait4.
Child run(const std::vector<std::string>& args, const char* out = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out ? out : "/tmp/quillet_bench_child.out", O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    fmt::print("could not start {}\n", args[0]);
    return c;
  }
  struct rusage ru {};
  wait4(pid, &c.status, 0, &ru);
  c.seconds = seconds_since(t0);
  c.max_rss_kb = ru.ru_maxrss;
  c.cpu_seconds = cpu_seconds(ru);
  posix_spawn_file_actions_destroy(&fa);
  if (out) return c;
  std::ifstream f("/tmp/quillet_bench_child.out");
  std::stringstream ss;
  ss << f.rdbuf();
  c.out = ss.str();
  return c;
}

void frame(app_view::AppCtx& ctx, log_view::LogView& view) {
  style::prepare_frame();
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(1600, 800));
  ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  view.show(ctx);
  ImGui::End();
  ImGui::Render();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::string path = argc > 2 ? argv[2] : "/tmp/quillet_bench_file_load.log";
  const char* added_pattern = R"(session \w+ token)";

  size_t text_bytes = 0;
  write_file(path, n, text_bytes);
  fmt::print("cores: {}, load average at start: {:.1f}, lines: {}, file: {:.0f} MB, average line {:.1f} bytes\n",
             std::thread::hardware_concurrency(), load_average(), n, (text_bytes + n) / 1e6,
             static_cast<double>(text_bytes) / n);

  // Peers, same file, same run.
  const Child grep = run({"grep", "-cE", kErrorsEre, path});
  const Child grep_added = run({"grep", "-cP", added_pattern, path});
  const Child grep_levels = run({"grep", "-ciE", "error|warn", path});
  const Child cat = run({"cat", path}, "/dev/null");

  // Quillet: the log view's own file path, both built-in searches.
  start_headless_ui();

  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>()));
  auto [tx, rx] = log_view::log_view_channel();
  auto view = std::make_unique<log_view::LogView>(ctx, extract_custom_columns::LogType::File, std::move(tx));
  const size_t rss0 = static_cast<size_t>(status_kib("VmRSS"));
  const size_t heap0 = mallinfo2().uordblks + mallinfo2().hblkhd;
  const double cpu0 = own_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  view->load_file_logs(ctx.kube_svc->runtime(), path, config::default_saved_searches());
  while (log_view::LogView::get_row_count(view->stream) < n) std::this_thread::sleep_for(std::chrono::microseconds(500));
  const double quillet_s = seconds_since(t0);
  const double quillet_cpu_s = own_cpu_seconds() - cpu0;
  const size_t rss1 = static_cast<size_t>(status_kib("VmRSS"));
  const size_t hwm = static_cast<size_t>(status_kib("VmHWM"));
  const size_t heap1 = mallinfo2().uordblks + mallinfo2().hblkhd;
  size_t errors_found = 0, warnings_found = 0, findings_rows = 0;
  {
    auto svc = view->stream->search_svc->read();
    errors_found = svc->findings.at(svc->searches[0]->id).size();
    warnings_found = svc->findings.at(svc->searches[1]->id).size();
    for (auto& [id, list] : svc->findings) findings_rows += list.size();
  }
  const double per_row = (static_cast<double>(rss1 - rss0) * 1024 - static_cast<double>(text_bytes)) / n;
  // The row structures alone: records and texts in their chunks, both row lists, the findings lists.
  const double list_per_row =
      static_cast<double>(view->stream->rows->read()->allocated_bytes() +
                          view->stream->filtered_rows->read()->allocated_bytes()) / n;
  const double mapped_per_row =
      (static_cast<double>(log_processor::RowArena::mapped_bytes()) - static_cast<double>(text_bytes)) / n;
  // Full chunks are packed behind the worker: the memory once the packing has caught up, everything included.
  const auto p0 = std::chrono::steady_clock::now();
  log_processor::RowArena::wait_for_packing();
  const double packing_lag_s = seconds_since(p0);
  const size_t rss2 = static_cast<size_t>(status_kib("VmRSS"));
  const log_processor::RowArena::PackingTotals packing = log_processor::RowArena::packing_totals();
  const double held_per_row = static_cast<double>(log_processor::RowArena::held_bytes()) / n;

  // A search added over every stored row while the view draws: the longest frame and the time to complete.
  for (int i = 0; i < 5; ++i) frame(ctx, *view);
  // The same frames with nothing running beside them: on a loaded machine the longest frame is the
  // scheduler's, not the program's.
  double idle_longest_ms = 0;
  {
    const auto i0 = std::chrono::steady_clock::now();
    while (seconds_since(i0) < 1.0) {
      const auto f0 = std::chrono::steady_clock::now();
      frame(ctx, *view);
      idle_longest_ms = std::max(idle_longest_ms, seconds_since(f0) * 1e3);
    }
  }
  double longest_ms = 0, sum_ms = 0;
  int frames = 0;
  const auto s0 = std::chrono::steady_clock::now();
  (void)kube_svc::SearchSvc::search(view->stream->search_svc, std::nullopt, "added", added_pattern, std::nullopt);
  double longest_wait_ms = 0, longest_cpu_ms = 0;
  auto thread_cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  for (;;) {
    const auto f0 = std::chrono::steady_clock::now();
    const double c0 = thread_cpu();
    {
      // The locks the frame needs, taken as the view takes them and in the worker's order (rows, then the
      // service): the longest wait for them.
      auto rows = view->stream->rows->read();
      auto svc = view->stream->search_svc->read();
    }
    longest_wait_ms = std::max(longest_wait_ms, seconds_since(f0) * 1e3);
    frame(ctx, *view);
    const double ms = seconds_since(f0) * 1e3;
    if (ms > longest_ms) longest_cpu_ms = thread_cpu() - c0;
    longest_ms = std::max(longest_ms, ms);
    sum_ms += ms;
    ++frames;
    if (view->stream->search_svc->read()->searches.size() == 3) break;
  }
  const double search_s = seconds_since(s0);
  size_t added_found = 0;
  {
    auto svc = view->stream->search_svc->read();
    added_found = svc->findings.at(svc->searches[2]->id).size();
  }

  fmt::print("load average now: {:.1f} (other builds on the machine)\n", load_average());
  fmt::print("quillet file road:   {:.3f} s  {:.0f} lines/s  (Errors {}, Warnings {}); {:.3f} s on the CPUs, all "
             "threads\n",
             quillet_s, n / quillet_s, errors_found, warnings_found, quillet_cpu_s);
  fmt::print("grep -cE Errors:     {:.3f} s  ratio quillet/grep {:.2f}; {:.3f} s on the CPU; count {}", grep.seconds,
             quillet_s / grep.seconds, grep.cpu_seconds, grep.out);
  fmt::print("grep -ciE error|warn: {:.3f} s  ratio quillet/grep {:.2f}; {:.3f} s on the CPU; count {}",
             grep_levels.seconds, quillet_s / grep_levels.seconds, grep_levels.cpu_seconds, grep_levels.out);
  fmt::print("cat > /dev/null:     {:.3f} s  ratio quillet/cat {:.1f}; {:.3f} s on the CPU\n", cat.seconds,
             quillet_s / cat.seconds, cat.cpu_seconds);
  fmt::print("memory: quillet peak {:.0f} MB (resident growth {:.0f} MB), grep peak {:.0f} MB\n", hwm / 1024.0,
             (rss1 - rss0) / 1024.0, grep.max_rss_kb / 1024.0);
  fmt::print("        bytes per row beyond the text: {:.1f} of resident growth; structures {:.1f} (records {:.1f} "
             "in the chunks, row lists {:.1f}, findings {:.1f})\n",
             per_row, mapped_per_row + list_per_row + 8.0 * findings_rows / n, mapped_per_row, list_per_row,
             8.0 * findings_rows / n);
  fmt::print("        in all, text included: {:.1f} bytes per row of resident growth once packed ({:.1f} at the last "
             "row, packing done {:.3f} s later); structures {:.1f} (chunks {:.1f}, of which packed texts {:.1f}); "
             "texts packed {:.1f}x in {} chunks; file {:.1f} bytes per line\n",
             (static_cast<double>(rss2) - static_cast<double>(rss0)) * 1024 / n,
             (static_cast<double>(rss1) - static_cast<double>(rss0)) * 1024 / n, packing_lag_s,
             held_per_row + list_per_row + 8.0 * findings_rows / n, held_per_row,
             static_cast<double>(packing.packed_bytes) / n,
             packing.packed_bytes ? static_cast<double>(packing.text_bytes) / packing.packed_bytes : 0.0,
             packing.chunks, static_cast<double>(text_bytes + n) / n);
  fmt::print("        heap growth {:.1f} bytes per row (the worker queue, reader buffers, search marks)\n",
             (static_cast<double>(heap1) - static_cast<double>(heap0)) / n);
  fmt::print("added search over {} rows: {:.3f} s to complete ({} found), longest frame {:.2f} ms, mean {:.2f} ms "
             "over {} frames; grep -cP of the same pattern {:.3f} s (count {})\n",
             n, search_s, added_found, longest_ms, sum_ms / frames, frames, grep_added.seconds,
             std::string_view(grep_added.out).substr(0, grep_added.out.find('\n')));
  fmt::print("        of the longest frame {:.2f} ms on the CPU (the rest: waiting for the CPU or a lock); longest "
             "wait for the frame's locks {:.2f} ms; longest frame of a second without a search {:.2f} ms\n",
             longest_cpu_ms, longest_wait_ms, idle_longest_ms);
  view.reset();
  ImGui::DestroyContext();
  if (argc <= 2) std::remove(path.c_str());
  return 0;
}
