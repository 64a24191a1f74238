// A tab behind a full worker queue.
// The window: a file tab followed while a writer keeps appending to it, its worker slowed to a few thousand rows a
// second by a search of nested repetitions, so that the queue runs full; then a search is typed and sent with Enter.
// Prints the Enter frame and the frames after it next to the idle frames of the same view, and next to a
// blocking send made at the same moment (how the window sent its messages before), in the same run.
// The memory: a file of 256 KiB lines followed by a reader whose worker takes nothing. Prints the lines queued
// and the growth of the resident memory once the reader waits, next to the same reader behind a queue bounded
// in messages only (22,000, the bound alone before the queue counted bytes), in the same run.
#include <SDL.h>
#include <fmt/format.h>
#include <imgui.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_common.h"
#include "bench_ui.h"
#include "config.h"
#include "kube_svc.h"
#include "log_stream.h"
#include "log_view.h"
#include "style.h"

using namespace bench;

namespace {

struct Times {
  double median = 0, longest = 0;
};

Times summary(const std::vector<double>& v) { return {median(v), v.empty() ? 0 : *std::max_element(v.begin(), v.end())}; }

// Appends generated lines to `path` until `stop`: a burst at first, then a thousand every ten milliseconds.
void grow_file(const std::string& path, const std::atomic<bool>& stop) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  const int64_t t0 = 1'714'557'600'000'000'000;
  uint64_t i = 0;
  auto write = [&](size_t n) {
    std::string buf;
    for (size_t k = 0; k < n; ++k, ++i) buf += make_line(t0 + int64_t(i) * 1'000'000, i) + "\n";
    f << buf;
    f.flush();
  };
  write(50'000);
  while (!stop) {
    write(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void window_behind_a_full_queue(const std::string& dir) {
  start_headless_ui(style::QuilletTheme::Dark);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(4)));
  auto [ltx, lrx] = log_view::log_view_channel();
  log_view::LogView view(ctx, extract_custom_columns::LogType::File, ltx);
  const std::string path = dir + "/quillet-bench-growing.log";
  std::ofstream(path, std::ios::trunc).close();
  view.load_file_logs(ctx.kube_svc->runtime(), path, {});
  auto frame = [&] { return timed_frame([&] { view.show(ctx); }) / 1e3; };

  // Nested repetitions over the words of a line without the ";" they ask for, tried at every position (the
  // start-up optimisations that would see the missing ";" are off): about a millisecond a line. Started
  // before the file has lines, so that no pass over stored rows comes first.
  const kube_svc::Status slow = kube_svc::SearchSvc::search(view.stream->search_svc, std::nullopt, "slow",
                                                            R"((*NO_START_OPT)(\w+\s?){1,4};)", std::nullopt);
  if (!slow) fmt::print("slow search not started: {}\n", slow.error());
  while (view.stream->search_svc->read()->searches.empty()) frame();
  std::vector<double> idle;
  for (int i = 0; i < 120; ++i) idle.push_back(frame());

  std::atomic<bool> stop{false};
  std::thread writer(grow_file, path, std::cref(stop));
  const kube_svc::WorkerSender tx = kube_svc::worker_sender(view.stream->search_svc);
  const auto w0 = std::chrono::steady_clock::now();
  std::vector<double> filling;
  while (tx.len() < kube_svc::kQueueHighWater && seconds_since(w0) < 120) filling.push_back(frame());
  const size_t queued = tx.len();
  const size_t rows_before = log_view::LogView::get_row_count(view.stream);

  view.focus_search_field = true;
  frame();
  frame();
  io.AddInputCharactersUTF8("latency");
  frame();
  // The same search sent blocking from a thread of its own at the same moment, as the window did before.
  std::atomic<double> blocking_wait{-1};
  std::thread old_way([&] {
    const auto b0 = std::chrono::steady_clock::now();
    auto search = std::make_shared<kube_svc::Search>(*regex::Regex::compile("latency"), uuid::new_v4(), "latency",
                                                     kube_svc::kSearchIcon, kube_svc::Rgba{255, 0, 0, 255});
    (void)kube_svc::WorkerSender(tx).blocking_send(kube_svc::WorkerMsg::AddSearch{std::move(search)});
    blocking_wait = seconds_since(b0);
  });
  io.KeysDown[SDL_SCANCODE_RETURN] = true;
  const double enter = frame();
  io.KeysDown[SDL_SCANCODE_RETURN] = false;
  std::vector<double> after;
  const auto a0 = std::chrono::steady_clock::now();
  while (seconds_since(a0) < 2 || (blocking_wait < 0 && seconds_since(a0) < 300)) after.push_back(frame());
  const double after_s = seconds_since(a0);
  const size_t rows_after = log_view::LogView::get_row_count(view.stream);
  const double worker_rate = double(rows_after - rows_before) / after_s;
  old_way.join();

  const Times i = summary(idle), f = summary(filling), a = summary(after);
  fmt::print("queue when the search was sent: {} messages; worker meanwhile: {:.0f} rows/s\n", queued, worker_rate);
  fmt::print("frame with Enter behind the full queue: {:.2f} ms\n", enter);
  fmt::print("frames after it:                        median {:.2f} ms, longest {:.2f} ms ({} frames in {:.1f} s)\n",
             a.median, a.longest, after.size(), after_s);
  fmt::print("a blocking send at the same moment:     waited {:.2f} s for room\n", blocking_wait.load());
  fmt::print("frames while the queue filled:          median {:.2f} ms, longest {:.2f} ms ({} frames)\n", f.median,
             f.longest, filling.size());
  fmt::print("idle frames of the same view, no rows:  median {:.2f} ms, longest {:.2f} ms ({} frames)\n", i.median,
             i.longest, idle.size());
  stop = true;
  writer.join();
  view.stream.reset();
  ImGui::DestroyContext();
  std::filesystem::remove(path);
}

// Follows `path` into the sending end of `channel` while nothing takes from it, until the reader waits for room
// or has queued all `lines`; prints what it queued and how much the resident memory grew.
void follow_behind_a_stalled_worker(const char* label, const std::string& path, size_t lines,
                                    std::pair<kube_svc::WorkerSender, kube_svc::WorkerReceiver> channel,
                                    runtime::Runtime& rt) {
  malloc_trim(0);
  const long rss0 = status_kib("VmRSS");
  auto [stop_tx, stop_rx] = kube_svc::stop_signal();
  kube_svc::WorkerSender tx = channel.first;
  const auto t0 = std::chrono::steady_clock::now();
  kube_svc::get_file_log_stream(rt, path, std::move(stop_rx), std::move(channel.first));
  while (!tx.sender_waiting() && tx.len() < lines && seconds_since(t0) < 120)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double took = seconds_since(t0);
  const long rss1 = status_kib("VmRSS");
  fmt::print("{}: {} of {} lines queued after {:.2f} s, resident memory +{:.0f} MiB\n", label, tx.len(), lines,
             took, (rss1 - rss0) / 1024.0);
  stop_tx = kube_svc::StopSender{};
  channel.second = kube_svc::WorkerReceiver{};  // frees the queue and fails the reader's waiting send
  while (!tx.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void memory_behind_a_stalled_worker(const std::string& dir) {
  constexpr size_t kLine = 256u << 10, kLines = 2048;  // 512 MiB
  const std::string path = dir + "/quillet-bench-long-lines.log";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string l;
    for (size_t i = 0; i < kLines; ++i) {
      l = make_line(1'714'557'600'000'000'000 + int64_t(i) * 1'000'000, i);
      l.resize(kLine - 1, 'x');
      f << l << '\n';
    }
  }
  runtime::Runtime rt(4);
  follow_behind_a_stalled_worker("queue bounded in messages and bytes", path, kLines, kube_svc::worker_channel(), rt);
  follow_behind_a_stalled_worker("queue bounded in messages only     ", path, kLines,
                                 channel::bounded<kube_svc::WorkerMsg>(kube_svc::kWorkerQueueCapacity), rt);
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  setenv("KUBECONFIG", "/nonexistent/quillet-bench-kubeconfig", 1);
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  window_behind_a_full_queue(dir);
  memory_behind_a_stalled_worker(dir);
}
