// Typed search: a search typed into the search field of a log view over 1,000,000 rows and sent with Enter,
// as a user does. Prints the time until its findings list is complete and the longest and median frame time
// while the worker runs it, next to the idle frame time of the same view in the same run.
#include <SDL.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>

#include "app_view.h"
#include "bench_common.h"
#include "bench_ui.h"
#include "config.h"
#include "kube_svc.h"
#include "log_view.h"
#include "style.h"

using namespace bench;

namespace {

struct Times {
  double median = 0, longest = 0;
  size_t frames = 0;
};

Times summary(const std::vector<double>& v) {
  return {median(v), v.empty() ? 0 : *std::max_element(v.begin(), v.end()), v.size()};
}

}  // namespace

int main() {
  start_headless_ui(style::QuilletTheme::Dark);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyMap[ImGuiKey_Enter] = SDL_SCANCODE_RETURN;

  setenv("KUBECONFIG", "/nonexistent/quillet-bench-kubeconfig", 1);
  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(4)));
  auto [tx, rx] = log_view::log_view_channel();
  log_view::LogView view(ctx, extract_custom_columns::LogType::File, tx);
  std::vector<kube_svc::SavedSearch> defaults;
  for (const auto& s : ctx.config->saved_searches)
    if (s.default_) defaults.push_back(s);
  view.start_stream(ctx.kube_svc->runtime(), defaults,
                    [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, false);

  constexpr size_t kRows = 1'000'000;
  fill_view(view, kRows, "", "");

  auto frame = [&] { return timed_frame([&] { view.show(ctx); }) / 1e3; };


  std::vector<double> idle;
  for (int i = 0; i < 305; ++i) {
    const double ms = frame();
    if (i >= 5) idle.push_back(ms);
  }

  // Ctrl+F's road into the field, the text, then Enter.
  view.focus_search_field = true;
  frame();
  frame();
  io.AddInputCharactersUTF8("latency");
  frame();
  const size_t before = view.stream->search_svc->read()->searches.size();
  io.KeysDown[SDL_SCANCODE_RETURN] = true;
  const auto enter = std::chrono::steady_clock::now();
  std::vector<double> busy;
  busy.push_back(frame());
  io.KeysDown[SDL_SCANCODE_RETURN] = false;
  size_t found = 0;
  double complete_s = -1;
  while (seconds_since(enter) < 120) {
    busy.push_back(frame());
    const auto svc = view.stream->search_svc->read();
    if (svc->searches.size() > before) {
      found = svc->findings.at(svc->searches.back()->id).size();
      complete_s = seconds_since(enter);
      break;
    }
  }
  const Times i = summary(idle), b = summary(busy);
  fmt::print("{} rows, typed search \"latency\": findings complete after {:.3f} s ({} rows found)\n", kRows,
             complete_s, found);
  fmt::print("frame while the worker runs it: median {:.2f} ms, longest {:.2f} ms ({} frames)\n", b.median, b.longest,
             b.frames);
  fmt::print("idle frame of the same view:    median {:.2f} ms, longest {:.2f} ms ({} frames)\n", i.median, i.longest,
             i.frames);
  view.stream.reset();
  ImGui::DestroyContext();
}
