// Column set: a log tab of 1,000,000 rows whose lines are "date<TAB>LEVEL<TAB>message" after the timestamp gets a
// column set with one facet column (level), applied the way the editor's "Apply" does it; headless frames of the
// tab (table and facet pane) run meanwhile. Reports the time until every row is re-extracted and the facet counts
// are complete, and the longest and median frame time meanwhile; then the time until the rows of one ticked
// facet value are complete; next to the idle frame time of the same tab.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <numeric>

#include "app_view.h"
#include "bench_common.h"
#include "bench_ui.h"
#include "extract_custom_columns.h"
#include "log_view_wrapper.h"
#include "style.h"

using namespace bench;

namespace {

constexpr size_t kRows = 1'000'000;
const char* kLevels[] = {"INFO", "INFO", "INFO", "WARN", "ERROR", "DEBUG", "INFO", "INFO"};

std::string tab_line(int64_t ns, uint64_t i) {
  std::string s = rfc3339(ns);
  s += " 2024-05-02 14:03:07\t";
  s += kLevels[i % 8];
  s += "\trequest handled for user ";
  s += std::to_string(i % 100000);
  s += " in ";
  s += std::to_string(i % 977);
  s += " ms";
  return s;
}

struct Frames {
  std::vector<double> us;
  double median() const {
    std::vector<double> v = us;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  double longest() const { return us.empty() ? 0 : *std::max_element(us.begin(), us.end()); }
};

double frame(app_view::AppCtx& ctx, app_view::AppView& tab) {
  return timed_frame([&] { tab.show(ctx); });
}

// Frames until `done`, at most one per millisecond; returns the seconds it took and the frame times.
double frames_until(app_view::AppCtx& ctx, app_view::AppView& tab, Frames& frames, const std::function<bool()>& done) {
  const auto t0 = std::chrono::steady_clock::now();
  while (!done()) {
    frames.us.push_back(frame(ctx, tab));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seconds_since(t0);
}

}  // namespace

int main() {
  start_headless_ui(style::QuilletTheme::Dark);

  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(4)));
  log_view_wrapper::LogViewWrapper tab(ctx, extract_custom_columns::LogType::K8s);
  tab.log_view->start_stream(ctx.kube_svc->runtime(), ctx.config->saved_searches,
                             [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, false);
  tab.take_search_svc();
  kube_svc::WorkerSender tx = kube_svc::worker_sender(tab.search_svc);
  const int64_t t0 = 1'714'557'600'000'000'000;
  for (size_t i = 0; i < kRows; ++i)
    (void)tx.blocking_send(kube_svc::WorkerMsg::LogLine{tab_line(t0 + int64_t(i) * 1'000'000, i), "pod", "c"});
  while (log_view::LogView::get_row_count(tab.log_view->stream) < kRows)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Frames idle;
  for (int i = 0; i < 200; ++i) idle.us.push_back(frame(ctx, tab));

  // The set the editor makes for the hint's pattern, with level a visible facet and msg the default column.
  extract_custom_columns::ExtractCustomColumnsView editor;
  editor.open_new("2024-05-02 14:03:07\tINFO\trequest handled");
  editor.config.name = "Tabbed";
  editor.config.regex = "^(?<date>.*)\\t(?<level>.*)\\t(?<msg>.*)$";
  editor.recompile();
  for (auto& c : editor.config.column_data) {
    if (c.ty == components::log_data_table::LogColumn::custom("level")) c.facet = true, c.visible = true;
    if (c.ty == components::log_data_table::LogColumn::custom("msg")) c.is_default = true, c.visible = true;
  }

  auto level_total = [&] {
    const auto svc = tab.search_svc->read();
    const auto f = svc->facets.read();
    const auto it = f->columns.find("level");
    if (it == f->columns.end()) return size_t{0};
    size_t n = 0;
    for (const auto& [v, c] : it->second) n += c;
    return n;
  };
  Frames applying;
  tab.log_view->editor_result = editor.config;  // taken in step 14 of the next frame, as "Apply" does
  const double apply_s = frames_until(ctx, tab, applying, [&] { return level_total() == kRows; });

  // Ticking ERROR in the facet pane: its filter is edited and sent as the pane does.
  const size_t errors = kRows / 8;
  Frames filtering;
  facet_view::FacetView& pane = *tab.facet_view;
  pane.facet_filters.filters["level"]["ERROR"] = true;
  pane.facet_filters.enabled_count = 1;
  const auto tick = std::chrono::steady_clock::now();
  (void)tx.blocking_send(kube_svc::WorkerMsg::FacetFilter{pane.facet_filters});
  frames_until(ctx, tab, filtering, [&] {
    return tab.search_svc->read()->filter_active && tab.log_view->stream->filtered_rows->read()->size() == errors;
  });
  const double filter_s = seconds_since(tick);

  fmt::print("idle frame of the tab ({} rows): median {:.0f} us, longest {:.0f} us\n", kRows, idle.median(),
             idle.longest());
  fmt::print("apply a column set with one facet: {:.2f} s until every row is re-extracted and counted; "
             "{} frames meanwhile, median {:.0f} us, longest {:.0f} us\n",
             apply_s, applying.us.size(), applying.median(), applying.longest());
  fmt::print("tick one facet value ({} rows pass): {:.2f} s until the filtered rows are complete; "
             "{} frames meanwhile, median {:.0f} us, longest {:.0f} us\n",
             errors, filter_s, filtering.us.size(), filtering.median(), filtering.longest());
  (void)tx.blocking_send(kube_svc::WorkerMsg::Stop{});
  tab.log_view->stream.reset();
  ImGui::DestroyContext();
}
