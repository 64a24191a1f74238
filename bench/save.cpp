// Save: writing 1,000,000 rows of a pod tab to a file the way the "Save log to disk" click does, the time until
// the file is complete next to `cp` of a file of the same size, the longest frame of the log view meanwhile, and
// the longest wait for the rows' write lock meanwhile (what an insert of the worker or "Clear log data" waits).
#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_common.h"
#include "bench_ui.h"
#include "config.h"
#include "log_view.h"
#include "platform/core/logging.h"
#include "save_log_data_view.h"
#include "style.h"

using namespace bench;

namespace {

// Notes when the save thread reports its end.
class EndSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<bool> done{false};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("Done saving to file") || text.find("stopped") != std::string_view::npos) done = true;
  }
  void flush_() override {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  start_headless_ui();
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  auto sink = std::make_shared<EndSink>();
  logging::add_sink(sink);

  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(4)));
  auto [ltx, lrx] = log_view::log_view_channel();
  log_view::LogView view(ctx, log_view::LogType::K8s, ltx);
  view.start_stream(ctx.kube_svc->runtime(), ctx.config->saved_searches,
                    [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, true);
  constexpr size_t kRows = 1'000'000;
  fill_view(view, kRows, "api-1", "web");

  auto frame = [&] { return timed_frame([&] { view.show(ctx); }) / 1e3; };
  double idle_max = 0;
  for (int i = 0; i < 60; ++i) idle_max = std::max(idle_max, frame());

  const std::string path = dir + "/quillet-bench-save.log";
  const auto s0 = std::chrono::steady_clock::now();
  save_log_data_view::save_log_data(view.stream->rows, {}, [&](save_log_data_view::ExportFlags&) {
    return std::optional<std::string>(path);
  });
  std::atomic<double> longest_write_wait{0};
  std::thread writer([&] {
    while (!sink->done) {
      const auto w0 = std::chrono::steady_clock::now();
      { auto hold = view.stream->rows->write(); }
      longest_write_wait = std::max(longest_write_wait.load(), seconds_since(w0) * 1e3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  double longest = 0;
  int frames = 0;
  while (!sink->done) {
    longest = std::max(longest, frame());
    ++frames;
  }
  const double save_s = seconds_since(s0);
  writer.join();
  const auto bytes = std::filesystem::file_size(path);

  // The peer: cp of a file of the same size (the saved file itself), in the same folder.
  const std::string copy = dir + "/quillet-bench-copy.log";
  const auto c0 = std::chrono::steady_clock::now();
  const int rc = std::system(fmt::format("cp '{}' '{}'", path, copy).c_str());
  const double cp_s = seconds_since(c0);
  fmt::print("save of {} rows ({:.1f} MB) into {}: {:.3f} s; cp of the same size: {:.3f} s (rc {})\n", kRows,
             bytes / 1e6, dir, save_s, cp_s, rc);
  fmt::print("log view frames meanwhile: {}, longest {:.2f} ms (longest idle frame before: {:.2f} ms)\n", frames,
             longest, idle_max);
  fmt::print("longest wait for the rows' write lock meanwhile: {:.2f} ms\n", longest_write_wait.load());
  std::filesystem::remove(path);
  std::filesystem::remove(copy);
  ImGui::DestroyContext();
}
