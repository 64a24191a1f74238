// The timeline chart: its axis rules as tables, and headless frames of the chart itself (the empty chart, bars of
// counted minutes, stacking, the hover text, a click) and of a pod view that scrolls to the clicked minute.
//
// Index
//   - Axis rules
//   - The chart in headless frames
//   - A pod view with its timeline on scrolls to the clicked minute
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>

#include "config.h"
#include "log_view.h"
#include "platform/ui/plot.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "support/shown_text.h"
#include "timeline_view.h"

namespace {

using plot::Range;

// 2024-05-02 00:00:00 UTC in seconds, and a time of that day.
constexpr int64_t kDay = 1714608000;
constexpr int64_t at(int h, int m, int s = 0) { return kDay + h * 3600 + m * 60 + s; }
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string utc(datetime::DateTime t) { return datetime::to_rfc3339(t); }

// ---------------------------------------------------------------------------------------------------------------
// Axis rules

TEST(TimelineRules, LabelStepOverTheSpans) {
  struct Case {
    double lower, upper, step;
  } cases[] = {
      {0, 0, 1},         {0, 959.99, 1},    {0, 960, 5},       {0, 3659.5, 5},        {0, 3660, 10},
      {0, 7259, 10},     {0, 7260, 30},     {0, 14459, 30},    {0, 14460, 60},        {0, 43259, 60},
      {0, 43260, 120},   {0, 86459.9, 120}, {0, 86460, 240},   {0, 172859, 240},      {0, 172860, 720},
      {0, 1e300, 720},   {500, 100, 1},     {kNaN, 10, 1},     {1e9, 1e9 + 1200, 5},  {1e9, 1e9 + 3 * 3600, 30},
  };
  for (const Case& c : cases)
    EXPECT_EQ(timeline_view::get_time_div(c.lower, c.upper), c.step) << c.lower << " .. " << c.upper;
}

TEST(TimelineRules, XLabelsAtTheMarksOfTheStep) {
  const Range twenty_min{double(at(9, 0)), double(at(9, 20))};      // step 5
  const Range three_hours{double(at(9, 0)), double(at(12, 0))};     // step 30
  const Range ten_min{double(at(9, 0)), double(at(9, 10))};         // step 1
  const Range thirteen_hours{double(at(0, 0)), double(at(13, 0))};  // step 120: every 2nd hour
  const Range two_days{double(at(0, 0)), double(at(36, 0))};        // step 240: every 4th hour
  const Range three_days{double(at(0, 0)), double(at(72, 0))};      // step 720: every 12th hour
  struct Case {
    double x;
    Range visible;
    const char* label;
  } cases[] = {
      {double(at(9, 5)), twenty_min, "9:05"},      {double(at(9, 3)), twenty_min, ""},
      {double(at(13, 0)), twenty_min, "13:00"},    {double(at(24, 0)), twenty_min, "0:00"},
      {double(at(9, 5, 30)), twenty_min, ""},      {double(at(9, 3)), ten_min, "9:03"},
      {double(at(10, 30)), three_hours, "10:30"},  {double(at(10, 20)), three_hours, ""},
      {double(at(2, 0)), thirteen_hours, "2:00"},  {double(at(3, 0)), thirteen_hours, ""},
      {double(at(4, 0)), two_days, "4:00"},        {double(at(2, 0)), two_days, ""},
      {double(at(12, 0)), three_days, "12:00"},    {double(at(24, 0)), three_days, "0:00"},
      {double(at(4, 0)), three_days, ""},          {-60.0, ten_min, "23:59"},
      {kNaN, ten_min, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timeline_view::x_label(c.x, c.visible), c.label) << std::fixed << c.x;
}

TEST(TimelineRules, XMarksEveryMinuteWithTheStepsMajor) {
  struct Case {
    Range visible;
    double first, count;
    std::vector<double> majors;  // every other mark is minor
  } cases[] = {
      // 19.5 minutes: step 5, the first mark at the minute below the lower end.
      {{double(at(10, 0, 30)), double(at(10, 20))}, double(at(10, 0)), 20,
       {double(at(10, 0)), double(at(10, 5)), double(at(10, 10)), double(at(10, 15))}},
      // An empty range still gets its first mark.
      {{double(at(10, 0, 30)), double(at(10, 0, 30))}, double(at(10, 0)), 1, {double(at(10, 0))}},
      // 13 hours: step 120, the even hours.
      {{double(at(0, 0)), double(at(13, 0))}, double(at(0, 0)), 780,
       {double(at(0, 0)), double(at(2, 0)), double(at(4, 0)), double(at(6, 0)), double(at(8, 0)), double(at(10, 0)),
        double(at(12, 0))}},
  };
  for (const Case& c : cases) {
    const std::vector<plot::GridMark> marks = timeline_view::x_marks(c.visible);
    ASSERT_EQ(marks.size(), c.count);
    EXPECT_EQ(marks.front().value, c.first);
    std::vector<double> majors;
    for (size_t i = 0; i < marks.size(); ++i) {
      EXPECT_EQ(marks[i].value, c.first + 60.0 * i);
      if (marks[i].step_size == 1500)
        majors.push_back(marks[i].value);
      else
        EXPECT_EQ(marks[i].step_size, 50);
    }
    EXPECT_EQ(majors, c.majors);
  }
}

// Where marks are too dense to show (their step size at most `min_step`), they are left out: what remains is
// exactly the marks that can show, and over years only the marks of the step are made.
TEST(TimelineRules, XMarksLeaveOutOnlyTheMarksTooDenseToShow) {
  const double five_years = 5 * 365 * 86400.0;
  struct Case {
    Range visible;
    double min_step;
  } cases[] = {
      {{double(at(10, 0, 30)), double(at(10, 20))}, 0},  {{double(at(10, 0, 30)), double(at(10, 20))}, 50},
      {{double(at(0, 0)), double(at(13, 0))}, 49.9},      {{double(at(0, 0)), double(at(13, 0))}, 50},
      {{double(at(0, 0)), double(at(72, 0))}, 1000},      {{double(at(0, 0)), double(at(72, 0))}, 1500},
      {{-86400.0 * 3 - 30, 86400.0 * 2}, 60},             {{double(kDay), kDay + 9 * 86400.0}, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.visible.span()) + " s from " + std::to_string(c.visible.min) + ", min step " +
                 std::to_string(c.min_step));
    const std::vector<plot::GridMark> all = timeline_view::x_marks(c.visible);
    std::vector<std::pair<double, double>> want{{all[0].value, all[0].step_size}}, got;
    for (size_t i = 1; i < all.size(); ++i)
      if (all[i].step_size > c.min_step) want.emplace_back(all[i].value, all[i].step_size);
    for (const plot::GridMark& m : timeline_view::x_marks(c.visible, c.min_step))
      got.emplace_back(m.value, m.step_size);
    EXPECT_EQ(got, want);
  }
  // Five years: every 12th hour, and nothing but the first mark where even those cannot show.
  const Range years{double(kDay), kDay + five_years};
  const std::vector<plot::GridMark> majors = timeline_view::x_marks(years, 50);
  ASSERT_EQ(majors.size(), 5u * 365 * 2);
  for (const plot::GridMark& m : majors) ASSERT_EQ(std::fmod(m.value, 43200), 0) << std::fixed << m.value;
  EXPECT_EQ(timeline_view::x_marks(years, 1500).size(), 1u);
}

TEST(TimelineRules, YMarksFromZeroAtAStepThatGrowsWithTheRange) {
  struct Case {
    double upper;
    std::vector<double> marks;
  } cases[] = {
      {15, {0, 2, 4, 6, 8, 10, 12, 14}},
      {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {10.5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {21, {0, 10, 20}},
      {2500, {0, 500, 1000, 1500, 2000}},
      {0, {0}},
      {-3, {0}},
      {kNaN, {0}},
  };
  for (const Case& c : cases) {
    std::vector<double> got;
    for (const plot::GridMark& m : timeline_view::y_marks(Range{-1, c.upper})) {
      got.push_back(m.value);
      EXPECT_EQ(m.step_size, 500);
    }
    EXPECT_EQ(got, c.marks) << c.upper;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The chart in headless frames

class TimelineChart : public ::testing::Test {
 protected:
  TimelineChart() : svc_({}, kube_svc::worker_channel().first) {}

  std::shared_ptr<kube_svc::Search> add_search(const char* name, kube_svc::Rgba color,
                                               std::vector<std::pair<int64_t, int32_t>> counts) {
    auto s = std::make_shared<kube_svc::Search>(*regex::Regex::compile(name), uuid::new_v4(), name,
                                                kube_svc::kSearchIcon, color);
    svc_.searches.push_back(s);
    auto& h = svc_.timeline.histograms[s->id];
    for (auto [minute, n] : counts) h[minute] = n;
    svc_.timeline.changed();
    return s;
  }
  void count_minutes(std::initializer_list<int64_t> minutes) {
    svc_.timeline.minutes.insert(minutes);
    svc_.timeline.changed();
  }

  // One frame of the chart in a host window; `text` receives what the frame wrote as text (tooltips included).
  std::optional<datetime::DateTime> frame(std::string* text = nullptr, float dt = 1.0f / 60.0f) {
    std::optional<datetime::DateTime> out;
    auto body = [&] { test_support::in_host_window(1000, 400, [&] { out = timeline_view::show(svc_, chart_); }); };
    if (text)
      *text = test_support::shown_text(ui_, body);
    else
      ui_.frame(body, dt);
    return out;
  }

  // Half a second without input, so that the next press starts a new click.
  void pause() { frame(nullptr, 0.5f); }

  // Moves the pointer along the row y, left to right, until the frame's text holds `wanted`; the position.
  std::optional<ImVec2> sweep_for(float y, const std::string& wanted) {
    for (float x = 0; x < 1000; x += 1) {
      ui_.mouse_move(ImVec2(x, y));
      std::string text;
      frame(&text);
      if (text.find(wanted) != std::string::npos) return ImVec2(x, y);
    }
    return std::nullopt;
  }

  // A press and a release in two frames at `p`; the results of both frames.
  std::pair<std::optional<datetime::DateTime>, std::optional<datetime::DateTime>> click(ImVec2 p) {
    ui_.mouse_move(p);
    ui_.mouse_button(0, true);
    auto pressed = frame();
    ui_.mouse_button(0, false);
    auto released = frame();
    return {pressed, released};
  }

  test_support::HeadlessUi ui_;
  kube_svc::SearchSvc svc_;
  timeline_view::Chart chart_;
};

TEST_F(TimelineChart, WithoutCountsTheEmptyTextAndNoClickResult) {
  count_minutes({at(10, 0)});  // minutes alone draw no chart
  std::string text;
  frame(&text);
  EXPECT_NE(text.find("No data to display."), std::string::npos) << text;
  EXPECT_NE(text.find("Search results will be displayed here."), std::string::npos) << text;
  for (float y : {10.f, 30.f, 60.f}) {
    auto [pressed, released] = click(ImVec2(500, y));
    EXPECT_FALSE(pressed);
    EXPECT_FALSE(released);
  }
}

TEST_F(TimelineChart, EveryCountedMinuteHasABarAndAMinuteWithoutMatchesOnlyItsOutline) {
  const kube_svc::Rgba red{220, 40, 40, 255};
  add_search("Errors", red, {{at(10, 0), 3}, {at(10, 2), 5}});
  count_minutes({at(10, 2), at(10, 0), at(10, 1)});
  const std::vector<plot::BarChart> series = timeline_view::build_series(svc_);
  ASSERT_EQ(series.size(), 1u);
  ASSERT_EQ(series[0].bars.size(), 3u);
  const plot::Color full{220, 40, 40, 255};
  const plot::Color faint = plot::linear_multiply(full, 0.2f);
  EXPECT_EQ(faint.a, 51);
  struct Want {
    int64_t x;
    double value;
    plot::Color fill, outline;
  } want[] = {{at(10, 0), 3, full, plot::kTransparent}, {at(10, 1), 0, faint, full}, {at(10, 2), 5, full, plot::kTransparent}};
  for (size_t i = 0; i < 3; ++i) {
    const plot::Bar& b = series[0].bars[i];
    EXPECT_EQ(b.argument, double(want[i].x));
    EXPECT_EQ(b.value, want[i].value);
    EXPECT_EQ(b.base, 0);
    EXPECT_EQ(b.width, 40);
    EXPECT_EQ(b.name, "Errors");
    EXPECT_EQ(b.fill, want[i].fill) << i;
    EXPECT_EQ(b.outline, want[i].outline) << i;
    EXPECT_EQ(b.outline_width, 1);
  }
  // The bar of 10:01 is drawn (its faint fill only there) and answers the pointer at the chart's floor.
  frame();
  bool faint_drawn = false;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) faint_drawn |= v.col == faint.u32();
  EXPECT_TRUE(faint_drawn);
  std::optional<ImVec2> found;
  for (float y = 20; y < 170 && !found; y += 2) {
    for (float x = 330; x < 670 && !found; x += 6) {
      ui_.mouse_move(ImVec2(x, y));
      std::string text;
      frame(&text);
      if (text.find("Errors: 0 (10:01 UTC)") != std::string::npos) found = ImVec2(x, y);
    }
  }
  EXPECT_TRUE(found) << "the empty minute's bar was never hovered";
}

TEST_F(TimelineChart, SeriesStandOnEachOtherInTheOrderOfTheSearches) {
  for (bool reversed : {false, true}) {
    svc_.searches.clear();
    svc_.timeline.clear();
    count_minutes({at(10, 0), at(10, 1), at(10, 2)});
    auto a = add_search("A", {255, 0, 0, 255}, {{at(10, 0), 2}, {at(10, 1), 4}});
    auto b = add_search("B", {0, 0, 255, 255}, {{at(10, 0), 3}, {at(10, 2), 1}});
    if (reversed) std::swap(svc_.searches[0], svc_.searches[1]);
    svc_.searches.push_back(a);  // a search listed twice is one series
    const std::vector<plot::BarChart> series = timeline_view::build_series(svc_);
    ASSERT_EQ(series.size(), 2u);
    const plot::BarChart& bottom = series[0];
    const plot::BarChart& top = series[1];
    EXPECT_EQ(bottom.name, reversed ? "B" : "A");
    std::vector<double> bottom_tops, top_bases, top_tops;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(bottom.bars[i].base, 0);
      bottom_tops.push_back(bottom.bars[i].top());
      top_bases.push_back(top.bars[i].base);
      top_tops.push_back(top.bars[i].top());
    }
    EXPECT_EQ(top_bases, bottom_tops);
    EXPECT_EQ(top_tops, (std::vector<double>{5, 4, 1}));
  }
}

TEST_F(TimelineChart, HoveringABarShowsItsNameCountAndMinute) {
  add_search("Errors", {220, 40, 40, 255}, {{at(13, 45), 12}});
  count_minutes({at(13, 45)});
  EXPECT_TRUE(sweep_for(90, "Errors: 12 (13:45 UTC)"));
}

TEST_F(TimelineChart, AClickReturnsTheTimeUnderThePointer) {
  add_search("Errors", {220, 40, 40, 255}, {{at(10, 0), 1}, {at(10, 2), 1}});
  count_minutes({at(10, 0), at(10, 1), at(10, 2)});
  // Above the bars the hover label tells the time under the pointer.
  const std::optional<ImVec2> p = sweep_for(14, "10:01:37 UTC");
  ASSERT_TRUE(p);
  auto [pressed, released] = click(*p);
  EXPECT_FALSE(pressed);
  ASSERT_TRUE(released);
  EXPECT_EQ(utc(*released), "2024-05-02T10:01:37.000000000Z");
  EXPECT_FALSE(frame());  // one result per click

  // A press that drags pans the chart and is no click.
  pause();
  ui_.mouse_move(*p);
  ui_.mouse_button(0, true);
  frame();
  ui_.mouse_move(ImVec2(p->x + 80, p->y));
  frame();
  ui_.mouse_button(0, false);
  EXPECT_FALSE(frame());
  ui_.mouse_move(*p);
  std::string text;
  frame(&text);
  EXPECT_EQ(text.find("10:01:37 UTC"), std::string::npos) << "the chart did not pan";
  // A double click brings the data's bounds back.
  pause();
  for (int i = 0; i < 2; ++i) {
    ui_.mouse_button(0, true);
    frame();
    ui_.mouse_button(0, false);
    frame();
  }
  frame(&text);
  EXPECT_NE(text.find("10:01:37 UTC"), std::string::npos) << text;

  // A press that arrives together with a pointer move (no frame drawn in between) is a click, not a pan.
  pause();
  ui_.mouse_move(ImVec2(p->x - 150, p->y));
  ui_.mouse_button(0, true);
  frame();
  ui_.mouse_button(0, false);
  EXPECT_TRUE(frame());
  ui_.mouse_move(*p);
  frame(&text);
  EXPECT_NE(text.find("10:01:37 UTC"), std::string::npos) << "the press moved the chart: " << text;
}

// A bar stands for its whole minute, drawn centred on it: a click anywhere across a bar, left or right of its
// middle, names that minute, the first bar's left half included.
TEST_F(TimelineChart, AClickAnywhereAcrossABarNamesItsMinute) {
  add_search("Errors", {220, 40, 40, 255}, {{at(10, 0), 4}, {at(10, 1), 4}, {at(10, 2), 4}});
  count_minutes({at(10, 0), at(10, 1), at(10, 2)});
  // The extent of each bar along a line through the bars, from their hover texts.
  const float y = 90;
  std::map<int, std::pair<float, float>> extent;  // minute -> first and last x over the bar
  for (float x = 0; x < 1000; x += 1) {
    ui_.mouse_move(ImVec2(x, y));
    std::string text;
    frame(&text);
    for (int m = 0; m < 3; ++m)
      if (text.find("Errors: 4 (10:0" + std::to_string(m) + " UTC)") != std::string::npos) {
        auto [it, fresh] = extent.try_emplace(m, x, x);
        it->second.second = x;
      }
  }
  ASSERT_EQ(extent.size(), 3u);
  for (const auto& [m, e] : extent) {
    ASSERT_GT(e.second - e.first, 20) << "bar of 10:0" << m;
    const float mid = (e.first + e.second) / 2;
    for (const float x : {e.first + 2, mid - 3, mid + 3, e.second - 2}) {
      SCOPED_TRACE("10:0" + std::to_string(m) + " at x " + std::to_string(x - mid) + " from the middle");
      pause();
      auto [pressed, released] = click(ImVec2(x, y));
      EXPECT_FALSE(pressed);
      ASSERT_TRUE(released);
      EXPECT_EQ(utc(*released), "2024-05-02T10:0" + std::to_string(m) + ":00.000000000Z");
    }
  }
}

TEST_F(TimelineChart, TheWheelZoomsAroundThePointerButNoFurtherOutThanTheData) {
  add_search("Errors", {220, 40, 40, 255}, {{at(10, 0), 1}, {at(10, 2), 1}});
  count_minutes({at(10, 0), at(10, 1), at(10, 2)});
  const std::optional<ImVec2> p = sweep_for(14, "10:01:37 UTC");
  ASSERT_TRUE(p);
  auto label_at = [&](float x) {
    ui_.mouse_move(ImVec2(x, p->y));
    std::string text;
    frame(&text);
    return text;
  };
  auto wheel = [&](float notches) {
    ui_.mouse_move(*p);
    ImGui::GetIO().MouseWheel = notches;
    frame();
    ImGui::GetIO().MouseWheel = 0;
  };
  const std::string right_before = label_at(p->x + 100);
  wheel(2);
  EXPECT_NE(label_at(p->x).find("10:01:37 UTC"), std::string::npos);
  const std::string right_zoomed = label_at(p->x + 100);
  EXPECT_NE(right_zoomed, right_before) << "the wheel did not zoom";
  wheel(-20);
  EXPECT_EQ(label_at(p->x + 100), right_before) << "zoomed out past the data's bounds";
}

// Bars as comparable values: minute, value, base, fill, outline, name.
using BarKey = std::tuple<double, double, double, uint32_t, uint32_t, std::string>;
std::vector<std::vector<BarKey>> keys_of(const std::vector<plot::BarChart>& charts) {
  std::vector<std::vector<BarKey>> out;
  for (const plot::BarChart& c : charts) {
    out.emplace_back();
    for (const plot::Bar& b : c.bars)
      out.back().emplace_back(b.argument, b.value, b.base, b.fill.u32(), b.outline.u32(), b.name);
  }
  return out;
}

// The CPU time of the calling thread, in milliseconds.
double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// While a bar is at least a point wide, a frame hands the plot the bars of every visible minute, exactly those
// of the whole series; zoomed in, a run of them.
TEST_F(TimelineChart, AtFineZoomAFrameDrawsTheBarsOfEveryVisibleMinute) {
  add_search("A", {255, 0, 0, 255}, {{at(10, 0), 2}, {at(10, 1), 4}, {at(10, 5), 1}});
  add_search("B", {0, 0, 255, 255}, {{at(10, 0), 3}, {at(10, 2), 1}, {at(10, 5), 6}});
  add_search("C", {0, 160, 0, 255}, {{at(10, 3), 9}});
  count_minutes({at(10, 0), at(10, 1), at(10, 2), at(10, 3), at(10, 4), at(10, 5)});
  const auto whole = keys_of(timeline_view::build_series(svc_));
  frame();
  EXPECT_EQ(keys_of(chart_.drawn()), whole);
  // The third minute stands as B on A's 0 and C on B's 1.
  EXPECT_EQ(std::get<2>(whole[2][2]), 1);
  EXPECT_EQ(std::get<1>(whole[2][3]), 9);

  ui_.mouse_move(ImVec2(500, 90));
  ImGui::GetIO().MouseWheel = 6;
  frame();
  ImGui::GetIO().MouseWheel = 0;
  frame();
  const auto zoomed = keys_of(chart_.drawn());
  ASSERT_EQ(zoomed.size(), whole.size());
  ASSERT_FALSE(zoomed[0].empty());
  ASSERT_LT(zoomed[0].size(), whole[0].size()) << "the wheel did not zoom in";
  for (size_t k = 0; k < whole.size(); ++k) {
    const auto first = std::find(whole[k].begin(), whole[k].end(), zoomed[k].front());
    ASSERT_NE(first, whole[k].end());
    EXPECT_TRUE(std::equal(zoomed[k].begin(), zoomed[k].end(), first)) << "series " << k;
  }
}

// Over five years a bar is far narrower than a point: a point column shows, per search, its minute with the most
// matches among those the column covers, stacked in the order of the searches, so that no search's matches hide
// under another's; a column of counted minutes without matches shows the searches' empty bars.
TEST_F(TimelineChart, AtCoarseZoomAColumnShowsEverySearchAtItsBusiestMinute) {
  const int64_t busy = at(0, 0) + 900 * 86400;  // about halfway
  const int64_t quiet = at(0, 0) + 1400 * 86400;
  const int64_t end = at(0, 0) + 5 * 365 * 86400;
  add_search("A", {255, 0, 0, 255}, {{at(0, 0), 1}, {busy, 5}, {busy + 60, 1}, {end, 1}});
  add_search("B", {0, 0, 255, 255}, {{at(0, 0), 1}, {busy + 60, 7}, {end, 1}});
  count_minutes({at(0, 0), busy, busy + 60, busy + 120, quiet, quiet + 60, end});
  frame();
  const plot::Color red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  auto near = [&](size_t k, int64_t minute) {
    std::vector<BarKey> out;
    const auto drawn = keys_of(chart_.drawn());
    for (const BarKey& b : drawn.at(k))
      if (std::abs(std::get<0>(b) - double(minute)) < 3600) out.push_back(b);
    return out;
  };
  using V = std::vector<BarKey>;
  EXPECT_EQ(near(0, busy), (V{{double(busy), 5, 0, red.u32(), 0, "A"}}));
  EXPECT_EQ(near(1, busy), (V{{double(busy + 60), 7, 5, blue.u32(), 0, "B"}}));
  EXPECT_EQ(near(0, quiet), (V{{double(quiet), 0, 0, plot::linear_multiply(red, 0.2f).u32(), red.u32(), "A"}}));
  EXPECT_EQ(near(1, quiet), (V{{double(quiet), 0, 0, plot::linear_multiply(blue, 0.2f).u32(), blue.u32(), "B"}}));
  // The hover text names the search's busiest minute of the column.
  const std::string when = datetime::to_rfc3339(*timeline_view::time_at(double(busy + 60))).substr(11, 5);
  EXPECT_TRUE(sweep_for(50, "B: 7 (" + when + " UTC)")) << "B's bar of the busy column was never hovered";
}

// Five years of sparse counts: a frame hands the plot at most one bar per search and point column and takes a
// few milliseconds, however many minutes the span holds; the counts are read once, not in every frame.
TEST_F(TimelineChart, FiveYearsOfSparseMinutesCostAFrameLittleAndAtMostABarPerColumn) {
  const int64_t start = at(0, 0);
  std::mt19937_64 rng(11);
  auto a = add_search("Errors", {220, 40, 40, 255}, {});
  auto b = add_search("Warnings", {220, 200, 40, 255}, {});
  for (int burst = 0; burst < 2000; ++burst) {
    const int64_t from = start + 60 * int64_t(rng() % (5 * 365 * 1440));
    for (int m = 0; m < 20; ++m) {
      svc_.timeline.minutes.insert(from + 60 * m);
      if (m % 3 == 0) svc_.timeline.histograms[a->id][from + 60 * m] = 1 + int32_t(rng() % 50);
      if (m % 4 == 1) svc_.timeline.histograms[b->id][from + 60 * m] = 1 + int32_t(rng() % 50);
    }
  }
  svc_.timeline.changed();
  frame();
  ASSERT_EQ(chart_.builds(), 1u);
  std::vector<double> costs;
  for (int f = 0; f < 5; ++f) {
    ui_.mouse_move(ImVec2(200 + 150.0f * f, 90));
    const double t0 = thread_cpu_ms();
    frame();
    costs.push_back(thread_cpu_ms() - t0);
  }
  std::sort(costs.begin(), costs.end());
  EXPECT_LT(costs[2], 60) << "milliseconds of CPU time for a frame";
  EXPECT_EQ(chart_.builds(), 1u) << "the counts were read again while unchanged";
  ASSERT_EQ(chart_.drawn().size(), 2u);
  for (const plot::BarChart& c : chart_.drawn()) {
    EXPECT_GT(c.bars.size(), 100u) << c.name;
    EXPECT_LE(c.bars.size(), 1000u) << c.name << ": more bars than the window has point columns";
  }
}

// The counts are read into the chart again exactly when they change, or when a search is renamed, recoloured,
// added or removed; pointer moves, zoom and pan draw from what was read.
TEST_F(TimelineChart, TheCountsAreReadAgainOnlyWhenTheyOrTheSearchesChange) {
  auto errors = add_search("Errors", {220, 40, 40, 255}, {{at(10, 0), 3}, {at(10, 2), 5}});
  count_minutes({at(10, 0), at(10, 1), at(10, 2)});
  frame();
  ASSERT_EQ(chart_.builds(), 1u);
  // Looking around: hover, wheel, drag.
  ui_.mouse_move(ImVec2(300, 90));
  frame();
  ImGui::GetIO().MouseWheel = 2;
  frame();
  ImGui::GetIO().MouseWheel = 0;
  ui_.mouse_button(0, true);
  frame();
  ui_.mouse_move(ImVec2(380, 90));
  frame();
  ui_.mouse_button(0, false);
  frame();
  EXPECT_EQ(chart_.builds(), 1u);

  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<bool()> shown;  // the change is in the bars drawn
  } changes[] = {
      {"a count", [&] { svc_.timeline.histograms[errors->id][at(10, 1)] = 4; svc_.timeline.changed(); },
       [&] { return chart_.drawn()[0].bars[1].value == 4; }},
      {"a minute", [&] { svc_.timeline.minutes.insert(at(10, 3)); svc_.timeline.changed(); },
       [&] { return chart_.drawn()[0].bars.size() == 4; }},
      {"a name", [&] { errors->set_name("Fehler"); }, [&] { return chart_.drawn()[0].name == "Fehler"; }},
      {"a colour", [&] { errors->set_color({10, 200, 10, 255}); },
       [&] { return chart_.drawn()[0].bars[0].fill == plot::Color{10, 200, 10, 255}; }},
      {"a search", [&] { add_search("Warnings", {220, 200, 40, 255}, {{at(10, 3), 2}}); },
       [&] { return chart_.drawn().size() == 2; }},
  };
  size_t builds = chart_.builds();
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    frame(nullptr, 0.5f);  // after a pause, so that the double click below starts afresh
    for (int i = 0; i < 2; ++i) {  // a double click shows the whole series again
      ui_.mouse_button(0, true);
      frame();
      ui_.mouse_button(0, false);
      frame();
    }
    c.make();
    frame();
    EXPECT_EQ(chart_.builds(), ++builds);
    EXPECT_TRUE(c.shown());
    frame();
    EXPECT_EQ(chart_.builds(), builds);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// A pod view with its timeline on scrolls to the clicked minute

// A pod view whose worker takes the lines that a test sends, as a stream would deliver them.
class TimelineInLogView : public ::testing::Test {
 protected:
  void start(const std::vector<kube_svc::SavedSearch>& searches) {
    view.start_stream(ctx.kube_svc->runtime(), searches,
                      [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, true);
  }

  test_support::HeadlessUi ui;
  app_view::AppCtx ctx{std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))};
  std::pair<log_view::LogViewSender, log_view::LogViewReceiver> channel = log_view::log_view_channel();
  log_view::LogView view{ctx, log_view::LogType::K8s, channel.first};
};

TEST_F(TimelineInLogView, AClickScrollsTheTableToTheFirstRowOfThatMinute) {
  start(ctx.config->saved_searches);
  // 60 rows in each of 10:00, 10:01 and 10:02; every 10th is an error.
  kube_svc::WorkerSender sender = kube_svc::worker_sender(view.stream->search_svc);
  for (int i = 0; i < 180; ++i) {
    char ts[64];
    std::snprintf(ts, sizeof ts, "2024-05-02T10:%02d:%02d.000000000Z", i / 60, i % 60);
    const std::string text = std::string(ts) + (i % 10 == 0 ? " ERROR failed " : " INFO fine ") + std::to_string(i);
    ASSERT_TRUE(sender.blocking_send(kube_svc::WorkerMsg::LogLine{text, "pod", "c"}));
  }
  view.show_timeline = true;
  auto draw = [&] { test_support::in_host_window(1000, 600, [&] { view.show(ctx); }); };
  auto frame = [&](std::string* text = nullptr) {
    if (text)
      *text = test_support::shown_text(ui, draw);
    else
      ui.frame(draw);
  };
  ASSERT_TRUE(ui.frames_until(draw, [&] {
    return log_view::LogView::get_row_count(view.stream) == 180 &&
           view.stream->search_svc->read()->timeline.minutes.size() == 3;
  }));
  // The last rows may have arrived after the frame that saw them counted; the table then reaches the bottom one
  // frame after it first shows them.
  ASSERT_TRUE(view.follow_tail);
  ASSERT_TRUE(ui.frames_until(draw, [&] { return view.first_shown_row > 60u; }))
      << "the table should follow the newest rows before the click";

  // The chart's upper edge (where no bar is) shows the time under the pointer; find 10:01:37 along it, then
  // press and release there.
  float top = -1;
  for (float y = 0; y < 400 && top < 0; y += 2) {
    ui.mouse_move(ImVec2(500, y));
    std::string text;
    frame(&text);
    if (text.find(" UTC") != std::string::npos) top = y;
  }
  ASSERT_GE(top, 0) << "no chart under the pointer";
  std::optional<ImVec2> p;
  for (float y = top + 3; y < top + 8 && !p; y += 4) {
    for (float x = 0; x < 1000 && !p; x += 1) {
      ui.mouse_move(ImVec2(x, y));
      std::string text;
      frame(&text);
      if (text.find("10:01:37 UTC") != std::string::npos) p = ImVec2(x, y);
    }
  }
  ASSERT_TRUE(p) << "no hover label 10:01:37 UTC over the chart";
  ui.mouse_button(0, true);
  frame();
  ui.mouse_button(0, false);
  frame();
  ui.mouse_move(ImVec2(2000, 2000));
  frame();
  frame();
  EXPECT_FALSE(view.follow_tail);
  EXPECT_LE(view.first_shown_row, 60u);
  EXPECT_GE(view.last_shown_row, 60u);
  const auto rows = view.stream->rows->read();
  EXPECT_EQ(utc(*(*rows)[60]->timestamp()), "2024-05-02T10:01:00.000000000Z");
  EXPECT_EQ(utc(*(*rows)[59]->timestamp()), "2024-05-02T10:00:59.000000000Z");
}

// What the worker changes reaches the chart that the view keeps: lines of a new minute, a search started over the
// stored rows, a removed search, "Clear log data".
TEST_F(TimelineInLogView, TheChartFollowsEveryChangeOfTheCounts) {
  start({});
  view.show_timeline = true;
  auto draw = [&] { test_support::in_host_window(1000, 600, [&] { view.show(ctx); }); };
  const kube_svc::SharedSearchSvc svc = view.stream->search_svc;
  kube_svc::WorkerSender sender = kube_svc::worker_sender(svc);
  auto send = [&](int minute, const char* text) {
    char line[128];
    std::snprintf(line, sizeof line, "2024-05-02T10:%02d:07.000000000Z %s", minute, text);
    ASSERT_TRUE(sender.blocking_send(kube_svc::WorkerMsg::LogLine{line, "pod", "c"}));
  };
  // Per drawn chart: its name and its bars' (minute of the hour, value).
  using Drawn = std::map<std::string, std::vector<std::pair<int, double>>>;
  auto drawn = [&] {
    Drawn out;
    for (const plot::BarChart& c : view.timeline_chart.drawn())
      for (const plot::Bar& b : c.bars) out[c.name].emplace_back(int(b.argument - at(10, 0)) / 60, b.value);
    return out;
  };
  auto shows = [&](const Drawn& want) {
    return ui.frames_until(draw, [&] { return drawn() == want; });
  };
  ASSERT_TRUE(kube_svc::SearchSvc::search(svc, std::nullopt, "boom", "boom", kube_svc::Rgba{200, 0, 0, 255}).ok());
  send(0, "boom one");
  send(1, "quiet");
  EXPECT_TRUE(shows({{"boom", {{0, 1}, {1, 0}}}}));
  send(2, "boom two boom");
  EXPECT_TRUE(shows({{"boom", {{0, 1}, {1, 0}, {2, 1}}}}));
  ASSERT_TRUE(kube_svc::SearchSvc::search(svc, std::nullopt, "quiet", "quiet", kube_svc::Rgba{0, 0, 200, 255}).ok());
  EXPECT_TRUE(shows({{"boom", {{0, 1}, {1, 0}, {2, 1}}}, {"quiet", {{0, 0}, {1, 1}, {2, 0}}}}));
  std::shared_ptr<kube_svc::Search> boom = svc->read()->searches[0];
  ASSERT_EQ(boom->name(), "boom");
  ASSERT_TRUE(kube_svc::SearchSvc::remove_search(svc, boom).ok());
  EXPECT_TRUE(shows({{"quiet", {{0, 0}, {1, 1}, {2, 0}}}}));
  // An empty table draws no chart until rows come again.
  view.clear_log_data();
  send(3, "quiet again");
  EXPECT_TRUE(shows({{"quiet", {{0, 0}, {1, 0}, {2, 0}, {3, 1}}}}));
}

}  // namespace
