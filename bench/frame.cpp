// Frame: one headless frame of the log table over 10,000 and over 1,000,000 rows (or the counts given) that the worker filed with the
// two built-in searches marking them; the time per frame must not grow with the row count. Full chunks are packed
// before the frames are timed, so the frames in the middle read packed texts (through the cache of unpacked
// chunks); the longest frame there is the one that first unpacks what the scroll brought into view.
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <numeric>

#include "bench_common.h"
#include "bench_ui.h"
#include "components/log_data_table.h"
#include "constants.h"
#include "style.h"

using namespace bench;
using components::log_data_table::LogDataTable;

namespace {

// Frame times in microseconds over `frames` frames of the table, at the end (following) or scrolled to the middle;
// `longest` gets the longest frame, the first ones after the scroll included.
std::vector<double> time_frames(const log_processor::SharedRows& rows, bool middle, int frames, double& longest) {
  LogDataTable table;
  const auto columns = constants::default_columns();
  const auto hidden = constants::hidden_columns();
  std::vector<double> out;
  longest = 0;
  for (int f = 0; f < frames + 5; ++f) {
    if (middle && f == 2) table.scroll_request = components::log_data_table::ScrollRequest{rows->read()->size() / 2, true};
    table.stick_to_bottom = !middle;
    const double us = timed_frame([&] {
      const auto locked = rows->read();
      table.show(*locked, columns, &hidden);
    });
    longest = std::max(longest, us);
    if (f >= 5) out.push_back(us);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  start_headless_ui(style::QuilletTheme::Dark);

  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  runtime::Runtime rt(4);
  const int64_t t0 = 1'714'557'600'000'000'000;
  std::vector<size_t> counts = {10'000, 1'000'000};
  if (argc > 1) {
    counts.clear();
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  for (size_t n : counts) {
    Tab tab = start_tab(rt);
    for (size_t i = 0; i < n; ++i)
      (void)tab.tx.blocking_send(kube_svc::WorkerMsg::LogLine{make_line(t0 + int64_t(i) * 1'000'000, i), "pod", "c"});
    wait_rows(tab, n);
    log_processor::RowArena::wait_for_packing();
    double end_longest = 0, mid_longest = 0;
    const std::vector<double> end = time_frames(tab.rows, false, 300, end_longest);
    const std::vector<double> mid = time_frames(tab.rows, true, 300, mid_longest);
    fmt::print("{:>9} rows: frame at the end {:.1f} us (median of {}), in the middle {:.1f} us; longest {:.1f} and "
               "{:.1f} us\n",
               n, median(end), end.size(), median(mid), end_longest, mid_longest);
    stop_tab(tab);
  }
  ImGui::DestroyContext();
}
