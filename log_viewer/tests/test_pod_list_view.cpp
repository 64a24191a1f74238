// The duration text of the pod list's since slider and the reading of a typed duration, as tables of cases.
#include <gtest/gtest.h>

#include "pod_list_view.h"

using namespace std::chrono_literals;
using pod_list_view::clamp_since;
using pod_list_view::format_duration;
using pod_list_view::parse_since;

TEST(FormatDuration, Cases) {
  struct Case {
    std::chrono::seconds span;
    const char* text;
  };
  const Case cases[] = {
      {1800s, "30m"},
      {5400s, "1h 30m"},
      {86400s, "1d"},
      {86400s + 3600s + 60s, "1d 1h 1m"},
      {2 * 86400s + 3600s + 60s, "2d 1h 1m"},
      {2 * 86400s + 3 * 3600s + 5 * 60s, "2d 3h 5m"},
      {2678400s, "31d"},
      {3600s, "1h"},
      {86400s + 5 * 60s, "1d 5m"},
      {60s, "1m"},
      {119s, "1m"},       // seconds are dropped, not rounded
      {3659s, "1h"},      // 60 minutes and 59 seconds: no "0m"
      {59s, ""},
      {0s, ""},
      {-3600s, ""},       // a creation time in the future
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.span), c.text) << c.span.count();
  EXPECT_EQ(pod_list_view::format_since(pod_list_view::kSinceDefault), "30m");
}

// What the slider ends up with after a typed text: the parsed seconds, clamped to 60..31 days and rounded to
// whole minutes.
TEST(ParseSince, TypedTextToSliderValue) {
  struct Case {
    const char* text;
    int64_t parsed;
    int64_t slider;
  };
  const Case cases[] = {
      {"1d 2h 30m", 95400, 95400},
      {"90m", 5400, 5400},
      {"2h", 7200, 7200},
      {"1h30m", 5400, 5400},
      {"abc", 0, 60},             // matches with no part at all
      {"", 0, 60},
      {"40d", 40 * 86400, 2678400},
      {"99999999999d", 0, 60},    // does not fit a 32-bit number: that part counts 0
      {"1d 1d", 0, 60},           // "1 1" after removing the unit is no number
      {"31d", 2678400, 2678400},
      {"3d 5x", 3 * 86400, 3 * 86400},
  };
  for (const auto& c : cases) {
    auto parsed = parse_since(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.parsed) << c.text;
    EXPECT_EQ(clamp_since(*parsed), c.slider) << c.text;
  }
}

TEST(ClampSince, RoundsToMinutesWithinRange) {
  const std::pair<int64_t, int64_t> cases[] = {{59, 60},       {60, 60},           {89, 60},
                                               {90, 120},      {1799, 1800},       {2678399, 2678400},
                                               {INT64_MAX, 2678400}, {INT64_MIN, 60}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clamp_since(in), out) << in;
}
