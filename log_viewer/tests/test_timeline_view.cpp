// The timeline chart: its axis rules as tables, and headless frames of the chart itself (the empty chart, bars of
// counted minutes, stacking, the hover text, a click) and of a pod view that scrolls to the clicked minute.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "config.h"
#include "log_view.h"
#include "platform/plot.h"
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
    return s;
  }
  void count_minutes(std::initializer_list<int64_t> minutes) { svc_.timeline.minutes.insert(minutes); }

  // One frame of the chart in a host window; `text` receives what the frame wrote as text (tooltips included).
  std::optional<datetime::DateTime> frame(std::string* text = nullptr, float dt = 1.0f / 60.0f) {
    std::optional<datetime::DateTime> out;
    auto body = [&] { test_support::in_host_window(1000, 400, [&] { out = timeline_view::show(svc_); }); };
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

// ---------------------------------------------------------------------------------------------------------------
// A pod view with its timeline on scrolls to the clicked minute

TEST(TimelineInLogView, AClickScrollsTheTableToTheFirstRowOfThatMinute) {
  test_support::HeadlessUi ui;
  app_view::AppCtx ctx(std::make_shared<config::AppConfig>(config::default_config()),
                       std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2)));
  auto [tx, rx] = log_view::log_view_channel();
  log_view::LogView view(ctx, log_view::LogType::K8s, tx);
  view.start_stream(ctx.kube_svc->runtime(), ctx.config->saved_searches,
                    [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, true);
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

}  // namespace
