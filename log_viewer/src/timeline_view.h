// The timeline chart above a pod tab's table: per counted minute one bar per search, stacked in the order of the
// tab's searches, with time labels, and a click that names the time to scroll the table to.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/plot.h"
#include "search_svc.h"

namespace timeline_view {

// Draws the chart (or, without counts, the empty text) from the service, which the caller holds under its read
// lock for the whole call. Returns the time under the pointer when the chart was clicked in this frame.
std::optional<datetime::DateTime> show(const kube_svc::SearchSvc& svc);

// The label step in minutes for the visible time range (seconds).
double get_time_div(double lower, double upper);

// The x axis label of a mark at `x` seconds: "9:05" at the marks of the step, empty elsewhere.
std::string x_label(double x, plot::Range visible);
// A mark every minute of the visible range; those of the step are major.
std::vector<plot::GridMark> x_marks(plot::Range visible);
// Marks from 0 up to the top of the visible range, at a step that grows with it.
std::vector<plot::GridMark> y_marks(plot::Range visible);

// The bar series of this frame: one per search that has counts, in the order of the tab's searches, each with
// one bar per counted minute and stacked on the series before it.
std::vector<plot::BarChart> build_series(const kube_svc::SearchSvc& svc);

// The UTC time at a position of the time axis: seconds truncated towards zero (not a number counts as 0); none
// where no date-time exists.
std::optional<datetime::DateTime> time_at(double x);

}  // namespace timeline_view
