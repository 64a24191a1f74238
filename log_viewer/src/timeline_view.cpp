// The timeline chart: its axis rules (label step, labels, major and minor marks), the counts read into the chart
// when they change, the bars of each frame, and the chart's frame with its click result.
#include "timeline_view.h"

#include <imgui.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <unordered_set>

#include "style.h"
#include "util.h"
#include "util_ui.h"

namespace timeline_view {

namespace {

constexpr double kBarWidth = 40;  // seconds; the bars stand 60 seconds apart
constexpr double kMajorStep = 1500, kMinorStep = 50, kYStep = 500;
// Bounds the marks of one axis, so that no visible range can make a frame endless.
constexpr size_t kMaxMarks = 1'000'000;

// The shortest decimal text that reads back as `v` ("12", "2.5").
std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The non-negative remainder of a by b, rounded down.
double floor_mod(double a, double b) {
  double r = std::fmod(a, b);
  if (r < 0) r += b;
  return std::floor(r);
}

// Whether the mark at `x` seconds lies on the step: its minute of the hour a multiple of a step up to 60; for the
// longer steps, every 2nd, 4th or 12th full hour of the day.
bool on_step(double x, double step) {
  double m, h;
  if (x == std::trunc(x) && std::abs(x) < 9e15) {
    // Whole seconds (every mark): integer arithmetic, as a week of marks is made in every frame.
    const int64_t t = static_cast<int64_t>(x);
    const int64_t minute = t / 60 - (t % 60 < 0 ? 1 : 0);
    m = static_cast<double>((minute % 60 + 60) % 60);
    h = static_cast<double>((minute % 1440 + 1440) % 1440 / 60);
  } else {
    m = floor_mod(x / 60, 60);
    h = std::floor(floor_mod(x / 60, 1440) / 60);
  }
  if (step <= 60) return std::fmod(m, step) == 0;
  return m == 0 && std::fmod(h, step / 60) == 0;
}

// "%H:%M" or "%H:%M:%S" of a UTC time.
std::string clock_text(datetime::DateTime t, bool seconds) {
  using namespace std::chrono;
  const auto since_midnight = floor<std::chrono::seconds>(t - floor<days>(t)).count();
  char buf[32];
  if (seconds)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(since_midnight / 3600), int(since_midnight / 60 % 60),
                  int(since_midnight % 60));
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", int(since_midnight / 3600), int(since_midnight / 60 % 60));
  return buf;
}

plot::Color to_plot(kube_svc::Rgba c) { return plot::Color{c.r, c.g, c.b, c.a}; }

// "Errors: 12 (13:45 UTC)"; empty where the bar's position is no time.
std::string bar_text(const plot::Bar& bar, const plot::BarChart&) {
  const std::optional<datetime::DateTime> t = time_at(bar.argument);
  if (!t) return {};
  return bar.name + ": " + shortest(bar.value) + " (" + clock_text(*t, false) + " UTC)";
}

// Where a click at `x` seconds points. A bar stands for its whole minute and is drawn centred on it, so a click
// anywhere across a bar (at any height) names the bar's minute; elsewhere it is the time under the pointer.
double click_position(double x, const kube_svc::TimelineData& tl) {
  if (!std::isfinite(x)) return x;
  const double minute = std::round(x / 60) * 60;
  constexpr double kLimit = 9.2e18;  // inside int64
  if (std::abs(x - minute) <= kBarWidth / 2 && std::abs(minute) < kLimit &&
      tl.minutes.count(static_cast<int64_t>(minute)))
    return minute;
  return x;
}

}  // namespace

// =============================================================================================================
// Axis rules
// =============================================================================================================

std::optional<datetime::DateTime> time_at(double x) {
  if (std::isnan(x)) x = 0;
  x = std::trunc(x);
  constexpr double kLimit = 9.2e18;  // inside int64; anything beyond has no date-time anyway
  if (x > kLimit || x < -kLimit) return std::nullopt;
  return util::datetime_from_timestamp(static_cast<int64_t>(x));
}

double get_time_div(double lower, double upper) {
  double span = upper - lower;
  span = (span > 0) ? std::floor(span) : 0;  // a negative span, or not a number, counts as 0
  if (span < 960) return 1;
  if (span < 3660) return 5;
  if (span < 7260) return 10;
  if (span < 14460) return 30;
  if (span < 43260) return 60;
  if (span < 86460) return 120;
  if (span < 172860) return 240;
  return 720;
}

std::string x_label(double x, plot::Range visible) {
  const double step = get_time_div(visible.min, visible.max);
  if (!std::isfinite(x) || floor_mod(x, 60) != 0 || !on_step(x, step)) return {};
  const int h = static_cast<int>(std::floor(floor_mod(x / 60, 1440) / 60));
  const int m = static_cast<int>(floor_mod(x / 60, 60));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d", h, m);
  return buf;
}

std::vector<plot::GridMark> x_marks(plot::Range visible, double min_step) {
  std::vector<plot::GridMark> out;
  if (!std::isfinite(visible.min) || !std::isfinite(visible.max)) return out;
  const double step = get_time_div(visible.min, visible.max);
  const double first = std::floor(visible.min / 60) * 60;
  auto mark = [&](double v) { return plot::GridMark{v, on_step(v, step) ? kMajorStep : kMinorStep}; };
  out.push_back(mark(first));
  if (kMajorStep <= min_step) return out;
  // Every minute; or, where minor marks cannot show, only those of the step: every multiple of the step counted
  // from midnight, which is every multiple of it since 1970.
  const double stride = kMinorStep <= min_step ? step * 60 : 60;
  for (double k = std::floor(first / stride) + 1; out.size() < kMaxMarks; ++k) {
    const double v = k * stride;
    if (!(v < visible.max)) break;
    out.push_back(mark(v));
  }
  return out;
}

std::vector<plot::GridMark> y_marks(plot::Range visible) {
  const double upper = visible.max;
  const double n = std::isnan(upper) ? 0 : std::trunc(upper);
  double step = 500;
  if (n >= 0) {
    if (n <= 10) step = 1;
    else if (n <= 20) step = 2;
    else if (n <= 100) step = 10;
    else if (n <= 200) step = 20;
    else if (n <= 500) step = 50;
    else if (n <= 1000) step = 100;
    else if (n <= 2000) step = 200;
  }
  std::vector<plot::GridMark> out{plot::GridMark{0, kYStep}};
  for (size_t k = 1; k < kMaxMarks && static_cast<double>(k) * step < upper; ++k)
    out.push_back(plot::GridMark{static_cast<double>(k) * step, kYStep});
  return out;
}

// =============================================================================================================
// Series and the frame
// =============================================================================================================

size_t Chart::Series::better(size_t a, size_t b) const {
  return counts[b] > counts[a] || (counts[b] == counts[a] && b < a) ? b : a;
}

size_t Chart::Series::peak(size_t from, size_t to) const {
  const size_t n = counts.size();
  size_t out = from;
  for (size_t l = from + n, r = to + n; l < r; l /= 2, r /= 2) {
    if (l & 1) out = better(out, best[l++]);
    if (r & 1) out = better(out, best[--r]);
  }
  return out;
}

void Chart::update(const kube_svc::SearchSvc& svc) {
  const kube_svc::TimelineData& tl = svc.timeline;
  // The searches that have counts, in the order of the tab's searches, each once.
  std::vector<Series> wanted;
  std::unordered_set<uuid::Uuid> seen;
  for (const std::shared_ptr<kube_svc::Search>& search : svc.searches) {
    if (!tl.histograms.count(search->id) || !seen.insert(search->id).second) continue;
    const kube_svc::Search::Display d = search->display();  // under the search's own lock
    wanted.push_back(Series{search->id, d.name, d.color, {}, {}});
  }
  const bool same_searches = std::equal(wanted.begin(), wanted.end(), series_.begin(), series_.end(),
                                        [](const Series& a, const Series& b) {
                                          return a.id == b.id && a.name == b.name && a.color == b.color;
                                        });
  if (same_searches && revision_ == tl.revision() && builds_ > 0) return;

  ++builds_;
  revision_ = tl.revision();
  minutes_.assign(tl.minutes.begin(), tl.minutes.end());
  std::sort(minutes_.begin(), minutes_.end());
  const size_t n = minutes_.size();
  std::vector<double> stack(n, 0);
  for (Series& s : wanted) {
    // Only the counted minutes have bars; counts of other minutes are not drawn.
    s.counts.assign(n, 0);
    for (const auto& [minute, count] : tl.histograms.at(s.id)) {
      const auto at = std::lower_bound(minutes_.begin(), minutes_.end(), minute);
      if (at != minutes_.end() && *at == minute) s.counts[at - minutes_.begin()] = count;
    }
    s.best.assign(2 * n, 0);
    for (size_t i = 0; i < n; ++i) {
      s.best[n + i] = static_cast<uint32_t>(i);
      stack[i] += s.counts[i];
    }
    for (size_t p = n - 1; p >= 1 && p < n; --p)
      s.best[p] = static_cast<uint32_t>(s.better(s.best[2 * p], s.best[2 * p + 1]));
  }
  series_ = std::move(wanted);
  highest_ = stack.empty() ? 0 : *std::max_element(stack.begin(), stack.end());
}

void Chart::emit(size_t from, size_t to, std::optional<plot::View> columns) {
  drawn_.resize(series_.size());
  for (size_t k = 0; k < series_.size(); ++k) {
    const Series& s = series_[k];
    plot::BarChart& chart = drawn_[k];
    chart.name = s.name;
    chart.bars.clear();
    chart.element_formatter = bar_text;
    const plot::Color color = to_plot(s.color);
    auto add = [&](size_t i) {
      plot::Bar bar;
      bar.argument = static_cast<double>(minutes_[i]);
      bar.width = kBarWidth;
      bar.name = s.name;
      bar.outline_width = 1;
      if (s.counts[i] != 0) {
        bar.value = s.counts[i];
        bar.fill = color;
      }
      chart.bars.push_back(std::move(bar));
    };
    if (!columns) {
      for (size_t i = from; i < to; ++i) add(i);
    } else {
      // One bar per point column (by the column that holds a minute's middle, as the plot places narrow bars):
      // the minute with this search's most matches there, or the first minute of the column without any.
      const double origin = columns->column_origin, width = columns->units_per_point;
      for (size_t i = from; i < to;) {
        const double column = std::floor((static_cast<double>(minutes_[i]) - origin) / width);
        const double end = origin + (column + 1) * width;
        size_t next = std::lower_bound(minutes_.begin() + i, minutes_.begin() + to, end, [](int64_t m, double e) {
          return static_cast<double>(m) < e;
        }) - minutes_.begin();
        next = std::max(next, i + 1);
        add(s.peak(i, next));
        i = next;
      }
    }
    chart.set_color(color);
    chart.stack_on(std::span<const plot::BarChart>(drawn_.data(), k));
  }
}

const std::vector<plot::BarChart>& Chart::bars(const plot::View& view) {
  if (!(view.units_per_point > 0) || !std::isfinite(view.units_per_point)) {  // a plot area without width
    emit(0, 0, std::nullopt);
    return drawn_;
  }
  // The minutes whose bars reach into the visible range.
  const auto from = std::lower_bound(minutes_.begin(), minutes_.end(), view.visible.min - kBarWidth / 2,
                                     [](int64_t m, double v) { return static_cast<double>(m) < v; });
  const auto to = std::upper_bound(from, minutes_.end(), view.visible.max + kBarWidth / 2,
                                   [](double v, int64_t m) { return v < static_cast<double>(m); });
  const bool narrow = !(kBarWidth >= view.units_per_point);  // a bar less than a point wide
  emit(from - minutes_.begin(), to - minutes_.begin(), narrow ? std::optional(view) : std::nullopt);
  return drawn_;
}

const std::vector<plot::BarChart>& Chart::all_bars() {
  emit(0, minutes_.size(), std::nullopt);
  return drawn_;
}

plot::BarSource Chart::source() {
  plot::BarSource out;
  out.any = !minutes_.empty() && !series_.empty();
  if (out.any) {
    out.x = plot::Range{minutes_.front() - kBarWidth / 2, minutes_.back() + kBarWidth / 2};
    out.y = plot::Range{0, highest_};
  }
  out.charts = [this](const plot::View& view) -> const std::vector<plot::BarChart>& { return bars(view); };
  return out;
}

std::vector<plot::BarChart> build_series(const kube_svc::SearchSvc& svc) {
  Chart chart;
  chart.update(svc);
  return chart.all_bars();
}

std::optional<datetime::DateTime> show(const kube_svc::SearchSvc& svc, Chart& chart) {
  if (svc.timeline.histograms.empty()) {
    chart = Chart{};  // nothing to keep
    ImGui::Separator();
    ImGui::PushFont(style::font(style::TextStyle::Heading));
    util::centered_text("No data to display.");
    ImGui::PopFont();
    util::centered_text("Search results will be displayed here.");
    ImGui::Separator();
    return std::nullopt;
  }

  chart.update(svc);
  const float z = style::zoom_factor();
  plot::Plot p;
  p.id = "Timeline";
  p.width = ImGui::GetContentRegionAvail().x;
  p.height = 160 * z;
  p.margin_x = 0.005f;
  p.margin_y = 0.15f;
  p.x_formatter = x_label;
  p.y_formatter = [](double v, plot::Range) { return shortest(v); };
  p.label_spacing = plot::Range{0.5 * z, 5 * z};
  p.x_grid = x_marks;
  p.y_grid = [](plot::Range visible, double) { return y_marks(visible); };
  p.label_formatter = [](double x, double) {
    const std::optional<datetime::DateTime> t = time_at(x);
    return t ? clock_text(*t, true) + " UTC" : std::string();
  };
  p.background = style::visuals().dark_mode ? plot::Color{0, 0, 0, 255} : plot::Color{255, 255, 255, 255};
  const plot::Response r = plot::show(p, chart.source());
  ImGui::Separator();
  if (r.clicked && r.pointer_x) return time_at(click_position(*r.pointer_x, svc.timeline));
  return std::nullopt;
}

}  // namespace timeline_view
