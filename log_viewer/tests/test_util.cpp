// The shared helpers: record placement, time helpers, and the user-interface helpers in a headless frame.
#include <gtest/gtest.h>

#include <random>

#include "log_processor.h"
#include "support/imgui_fixture.h"
#include "util.h"
#include "style.h"
#include "util_ui.h"

using log_processor::LogData;
using log_processor::Row;

namespace {

// Builds a record with content "x" and no fields; it has a timestamp exactly when a key is given,
// so a nullopt key gives a row without key.
Row rec(std::optional<int64_t> key) {
  return log_processor::make_record(key, key.has_value(), "x", log_processor::Fields());
}

// Each case lists the rows' keys in order, the key of the record to place and the offset
// search_offset must return for it.
TEST(SearchOffset, Cases) {
  using K = std::optional<int64_t>;
  struct Case {
    const char* what;
    std::vector<K> rows;
    K record;
    size_t want;
  };
  // Rows without key count as lying before every keyed row: with {none, none, 10, 20}, key 15
  // lands at 3 (after 10) and key 5 at 2 (after the two keyless rows).
  const std::vector<Case> cases = {
      {"empty list", {}, 5, 0},
      {"empty list, no key", {}, std::nullopt, 0},
      {"equal to the only row goes before it", {10}, 10, 0},
      {"after the only row", {10}, 11, 1},
      {"before the first row", {10, 20, 30, 40}, 5, 0},
      {"equal to the last row goes after it", {10, 20, 30, 40}, 40, 4},
      {"between 20 and 30", {10, 20, 30, 40}, 25, 2},
      {"between 30 and 40", {10, 20, 30, 40}, 35, 3},
      {"equal to a middle row goes in front of it", {10, 20, 30, 40}, 20, 1},
      {"no key goes in front", {10, 20, 30, 40}, std::nullopt, 0},
      {"equal keys at the front", {10, 10, 10, 20, 30}, 10, 0},
      {"equal keys in the middle: the first one met", {10, 20, 20, 20, 30, 40, 50}, 20, 3},
      {"equal keys at the end", {10, 20, 30, 30, 30}, 30, 5},
      {"after rows without key", {std::nullopt, std::nullopt, 10, 20}, 15, 3},
      {"among rows without key", {std::nullopt, std::nullopt, 10, 20}, 5, 2},
  };
  // The same Row objects go into a plain vector and a RowList, so both forms of search_offset are
  // held to one expected offset.
  for (const auto& c : cases) {
    std::vector<Row> vec;
    log_processor::RowList list;
    for (auto k : c.rows) {
      vec.push_back(rec(k));
      list.push_back(vec.back());
    }
    auto r = rec(c.record);
    EXPECT_EQ(util::search_offset(vec, *r), c.want) << c.what;
    EXPECT_EQ(util::search_offset(list, *r), c.want) << c.what << " (row list)";
  }
}

// insertion_index places a record after every row with an equal key: 20 among {10, 20, 20, 20, 30}
// goes to 4, past all three 20s. A record without key goes to the end, 5.
TEST(SearchOffset, WorkerPlacesAfterEqualKeys) {
  log_processor::RowList list;
  for (int64_t k : {10, 20, 20, 20, 30}) list.push_back(rec(k));
  EXPECT_EQ(log_processor::insertion_index(list, *rec(20)), 4u);
  EXPECT_EQ(log_processor::insertion_index(list, *rec(10)), 1u);
  EXPECT_EQ(log_processor::insertion_index(list, *rec(std::nullopt)), 5u);
}

// The worker's direct search for its insertion index gives what search_offset and the step past equal keys
// give, on lists with runs of equal keys, rows without key in front and the lowest key value.
TEST(SearchOffset, WorkerIndexAgreesWithSearchOffset) {
  // A fixed seed makes the key sequence repeat from run to run, so a failure at index i can be
  // reproduced.
  std::mt19937 rng(5);
  log_processor::RowList list;
  for (int i = 0; i < 300; ++i) list.push_back(rec(std::nullopt));
  for (int i = 0; i < 30000; ++i) {
    // Rows without key only come before the first timestamp, so they stay in front.
    int64_t key = (i % 97 == 0) ? INT64_MIN : static_cast<int64_t>(rng() % 400) * 1000;
    auto r = rec(key);
    size_t fast = log_processor::insertion_index(list, *r);
    // Each insertion is checked against insertion_index_by_offset before it is made. The record is
    // then inserted at the found index, so the list stays ordered for the next search.
    ASSERT_EQ(fast, log_processor::insertion_index_by_offset(list, *r)) << i;
    list.insert(fast, r);
  }
  // Afterwards the keyed rows must be in non-decreasing order; rows without key are passed over.
  std::optional<int64_t> prev;
  bool seen_key = false;
  for (auto& r : list) {
    if (r->sort_key()) {
      ASSERT_TRUE(!prev || *prev <= *r->sort_key());
      prev = r->sort_key();
      seen_key = true;
    }
  }
  // Without this, a list holding no keyed rows would pass the order check vacuously.
  EXPECT_TRUE(seen_key);
}

TEST(TimeHelpers, Cases) {
  using namespace std::chrono;
  using datetime::DateTime;
  // Builds a DateTime from calendar date, time of day and extra nanoseconds.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns) {
    return DateTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
  };
  EXPECT_EQ(util::timestamp_without_seconds(at(2024, 5, 1, 13, 45, 59, 999'999'999)), at(2024, 5, 1, 13, 45, 0, 0));
  // Before the epoch, seconds are dropped toward the earlier minute: 23:59:30.000000005 on
  // 1969-12-31 becomes 23:59:00, not midnight of 1970.
  EXPECT_EQ(util::timestamp_without_seconds(at(1969, 12, 31, 23, 59, 30, 5)), at(1969, 12, 31, 23, 59, 0, 0));
  // The argument is in seconds since the epoch: -1 is the last second of 1969, and 1'714'571'100
  // is 2024-05-01 13:45:00.
  EXPECT_EQ(util::datetime_from_timestamp(-1), at(1969, 12, 31, 23, 59, 59, 0));
  EXPECT_EQ(util::datetime_from_timestamp(0), at(1970, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(util::datetime_from_timestamp(1'714'571'100), at(2024, 5, 1, 13, 45, 0, 0));
  // The extremes of int64 seconds give nullopt instead of a date-time.
  EXPECT_EQ(util::datetime_from_timestamp(INT64_MAX), std::nullopt);
  EXPECT_EQ(util::datetime_from_timestamp(INT64_MIN), std::nullopt);
  // Beyond what a nanosecond date-time holds (the year 2263).
  EXPECT_EQ(util::datetime_from_timestamp(9'246'000'000), std::nullopt);
}

TEST(UiHelpers, SizesAndCentring) {
  test_support::HeadlessUi ui(1600, 800);
  // The expected row height is 12.0 × 1.4 = 16.8.
  EXPECT_FLOAT_EQ(util::get_row_height(), 12.0f * 1.4f);
  util::SizePos wnd{}, rect{};
  ui.frame([&] {
    // Over the 1600×800 display, a 400×100 window is centred at ((1600-400)/2, (800-100)/2) =
    // (600, 350).
    wnd = util::get_wnd_center_pos(400, 100);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1600, 800));
    // With zero padding the window's area is the full 1600×800, so the expected 900×400 rectangle
    // sits at (350, 200).
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("area", nullptr, ImGuiWindowFlags_NoDecoration);
    rect = util::get_rect_center_pos(900);
    ImGui::End();
    ImGui::PopStyleVar();
  });
  EXPECT_EQ(wnd.size.x, 400);
  EXPECT_EQ(wnd.pos.x, 600);
  EXPECT_EQ(wnd.pos.y, 350);
  EXPECT_EQ(rect.size.x, 900);
  EXPECT_EQ(rect.size.y, 400);
  EXPECT_EQ(rect.pos.x, 350);
  EXPECT_EQ(rect.pos.y, 200);
}

TEST(UiHelpers, PointerInsideTheRegion) {
  test_support::HeadlessUi ui(1600, 800);
  bool inside = false;
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("region", nullptr, ImGuiWindowFlags_NoDecoration);
    inside = util::ui_contains_pointer();
    ImGui::End();
  };
  // Each position is read on the second of two frames: the first frame creates the window, and the
  // second can then test the pointer against its rectangle.
  ui.mouse_move(ImVec2(200, 200));
  ui.frame(body);
  ui.frame(body);
  EXPECT_TRUE(inside);
  // (900, 600) lies outside the window's 100–500 by 100–400 area.
  ui.mouse_move(ImVec2(900, 600));
  ui.frame(body);
  ui.frame(body);
  EXPECT_FALSE(inside);
}

TEST(UiHelpers, IconUsesTheIconFont) {
  test_support::HeadlessUi ui(800, 600);
  util::Icon icon;
  // The glyph string is returned unchanged, together with size 14 and the font of the Phosphor
  // family.
  ui.frame([&] { icon = util::icon("\xee\x82\x94"); });
  EXPECT_EQ(icon.glyph, "\xee\x82\x94");
  EXPECT_EQ(icon.size, 14.0f);
  EXPECT_NE(icon.font, nullptr);
  EXPECT_EQ(icon.font, style::font(style::FontFamily::Phosphor));
}

}  // namespace

namespace {

// On success expect_valid_regex hands back the compiled regex. On failure the process stops with a
// message holding the compiler's error and the name of the calling file.
TEST(ExpectValidRegexDeathTest, StopsWithTheErrorAndThePlace) {
  EXPECT_EQ(expect_valid_regex(regex::Regex::compile("a+")).pattern(), "a+");
  EXPECT_DEATH(expect_valid_regex(regex::Regex::compile("(")), "Invalid regex: .*missing closing parenthesis.*test_util");
}

}  // namespace
