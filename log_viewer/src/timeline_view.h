// The timeline chart above a pod tab's table: per counted minute one bar per search, stacked in the order of the
// tab's searches, with time labels, and a click that names the time to scroll the table to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/datetime.h"
#include "platform/ui/plot.h"
#include "search_svc.h"

namespace timeline_view {

// What the chart keeps from frame to frame: the counts in the form its frames draw from, read again only when
// the counts or the searches change, and the bars of the last frame. A frame hands the plot only the bars it can
// show: every visible minute while a bar is at least a point wide, otherwise one bar per search and point
// column, that of the minute with the most matches of that search among those the column covers.
class Chart {
 public:
  // How often the counts were read into the chart.
  size_t builds() const { return builds_; }
  // The bars that the last frame handed to the plot, one chart per search.
  const std::vector<plot::BarChart>& drawn() const { return drawn_; }

  // Reads the counts again when they or the searches changed since the last call.
  void update(const kube_svc::SearchSvc& svc);
  // The bars of a frame that shows `view`.
  const std::vector<plot::BarChart>& bars(const plot::View& view);
  // The extent of all bars and the bars of each frame, for the plot.
  plot::BarSource source();
  // Every bar of every counted minute.
  const std::vector<plot::BarChart>& all_bars();

 private:
  struct Series {
    uuid::Uuid id;
    std::string name;
    kube_svc::Rgba color;
    std::vector<int32_t> counts;  // per counted minute
    // A tree over `counts` for the minute with the most matches in a run of minutes: node p holds the best of
    // nodes 2p and 2p + 1, leaf n + i is minute i.
    std::vector<uint32_t> best;
    // The minute in [from, to) with the most matches, the first of equals.
    size_t peak(size_t from, size_t to) const;
    size_t better(size_t a, size_t b) const;  // of two minutes, the one with more matches (the first of equals)
  };
  // The bars of minutes `from` to `to`: one per minute, or one per point column of `columns` when given.
  void emit(size_t from, size_t to, std::optional<plot::View> columns);

  uint64_t revision_ = 0;
  std::vector<int64_t> minutes_;  // ascending
  std::vector<Series> series_;
  double highest_ = 0;  // the highest stack of one minute
  size_t builds_ = 0;
  std::vector<plot::BarChart> drawn_;
};

// Draws the chart (or, without counts, the empty text) from the service, which the caller holds under its read
// lock for the whole call. Returns the time under the pointer when the chart was clicked in this frame.
std::optional<datetime::DateTime> show(const kube_svc::SearchSvc& svc, Chart& chart);

// The label step in minutes for the visible time range (seconds).
double get_time_div(double lower, double upper);

// The x axis label of a mark at `x` seconds: "9:05" at the marks of the step, empty elsewhere.
std::string x_label(double x, plot::Range visible);
// A mark every minute of the visible range; those of the step are major. Marks whose step size is at most
// `min_step` are left out, except the first.
std::vector<plot::GridMark> x_marks(plot::Range visible, double min_step = 0);
// Marks from 0 up to the top of the visible range, at a step that grows with it.
std::vector<plot::GridMark> y_marks(plot::Range visible);

// The bar series of every counted minute: one per search that has counts, in the order of the tab's searches,
// each with one bar per counted minute and stacked on the series before it.
std::vector<plot::BarChart> build_series(const kube_svc::SearchSvc& svc);

// The UTC time at a position of the time axis: seconds truncated towards zero (not a number counts as 0); none
// where no date-time exists.
std::optional<datetime::DateTime> time_at(double x);

}  // namespace timeline_view
