// Custom column sets applied through the worker's queue over rows it already stores: a pattern that backtracks
// without end on them costs little, rows whose match hits a limit get no column values and are logged once per
// pass, and a pass ends as soon as the tab closes, is cleared or gets another set.
#include <gtest/gtest.h>

#include <functional>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "worker_fixture.h"

using namespace worker_test;

namespace {

const std::string kTs = "2024-05-01T10:00:00.000000000Z ";

// A back-reference keeps this pattern from the accelerator, and on `kStuck` its nested repetition backtracks
// until PCRE2's match limit stops it; other rows it matches at once.
constexpr const char* kBacktracking = R"(id=(?<id>\d+)|(?<k>((a+)+)\4?b))";
const std::string kStuck = std::string(40, 'a') + "cb";

WorkerMsg column_set(const std::string& pattern, std::unordered_set<std::string> facets = {}) {
  auto re = regex::Regex::compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  return WorkerMsg::CustomColumns{*re, std::move(facets)};
}

// The time one row costs PCRE2 at its match limit, times these rows, is minutes; the passes here end in seconds.
constexpr auto kBound = std::chrono::seconds(20);

TEST(WorkerColumns, APatternBacktrackingOnEveryRowEndsSoonAndKeepsEveryRow) {
  Tab tab;
  const std::string stuck = std::string(40, 'a') + "!";
  std::vector<std::string> sent;
  for (int i = 0; i < 30'000; ++i) {
    // A few rows the pattern matches, with wide characters, an emoji and a combining mark in front.
    sent.push_back(i % 1000 == 7 ? "日本語 🙂 e\u0301 " + std::string(i % 13 + 1, 'a') : stuck);
    tab.send(line(kTs + sent.back()));
  }
  tab.sync();
  tab.send(column_set(R"((?<x>(a+)+$))"));
  ASSERT_TRUE(test_support::eventually([&] { return tab.tx.receiver_idle(); }, kBound))
      << "the pass was still running after " << kBound.count() << " s";
  ASSERT_EQ(tab.contents(), sent);
  const std::vector<Row> rows = tab.all_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto a = sent[i].find('a');
    if (sent[i] == stuck)
      ASSERT_EQ(rows[i]->field("x"), std::nullopt) << i;
    else
      ASSERT_EQ(rows[i]->field("x"), sent[i].substr(a)) << i;
  }
}

TEST(WorkerColumns, RowsWhoseMatchHitsTheLimitGetNoValuesAndAreLoggedOncePerPass) {
  test_support::LogCapture logs;
  Tab tab;
  for (const std::string& text : {kStuck, std::string("id=1 ✓"), kStuck, std::string("zz aab")})
    tab.send(line(kTs + text));
  tab.sync();
  tab.send(column_set(kBacktracking, {"id"}));
  tab.send(line(kTs + kStuck));  // an arriving row of the same set
  tab.sync();
  const std::vector<Row> rows = tab.all_rows();
  ASSERT_EQ(tab.contents(), (std::vector<std::string>{kStuck, "id=1 ✓", kStuck, "zz aab", kStuck}));
  for (size_t i : {0u, 2u, 4u}) {
    EXPECT_EQ(rows[i]->field("id"), std::nullopt) << i;
    EXPECT_EQ(rows[i]->field("k"), std::nullopt) << i;
    EXPECT_EQ(rows[i]->field("Pod"), "pod") << i;
  }
  EXPECT_EQ(rows[1]->field("id"), "1");
  EXPECT_EQ(rows[3]->field("k"), "aab");
  EXPECT_EQ(logs.matching("hit the regex match limit").size(), 1u);
  EXPECT_EQ(tab.svc->read()->facets.read()->columns.at("id").at("1"), 1u);
  // The same set again is a new pass, logged again.
  tab.send(column_set(kBacktracking, {"id"}));
  tab.sync();
  EXPECT_EQ(logs.matching("hit the regex match limit").size(), 2u);
}

TEST(WorkerColumns, APassEndsWhenTheTabClosesIsClearedOrGetsAnotherSet) {
  struct Case {
    const char* what;
    std::function<void(Tab&)> act;
    std::function<bool(Tab&, const Row& last)> done;  // true once the old pass no longer runs
  };
  const std::string after = "id=99999999";
  const std::vector<Case> cases = {
      {"the tab closes (Stop goes first, as the stream handle sends it)",
       [](Tab& tab) { ASSERT_TRUE(tab.tx.push_front_now(WorkerMsg::Stop{}).ok()); },
       [](Tab& tab, const Row&) { return tab.tx.is_closed(); }},
      {"the rows are cleared: a new line is stored, and only it is counted",
       [&](Tab& tab) {
         clear_log_data(tab);
         tab.send(line(kTs + after));
       },
       [&](Tab& tab, const Row&) {
         if (tab.contents() != std::vector<std::string>{after}) return false;
         auto svc = tab.svc->read();
         auto facets = svc->facets.read();
         return facets->columns.size() == 1 &&
                facets->columns.at("id") == std::map<std::string, uint32_t, std::less<>>{{"99999999", 1}};
       }},
      {"another set comes and is extracted to the last row",
       [](Tab& tab) { tab.send(column_set(R"(id=(?<num>\d+))")); },
       [](Tab&, const Row& last) { return last->field("num") == "40000"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tab tab;
    for (int i = 0; i <= 40'000; ++i) tab.send(line(kTs + (i % 2 ? kStuck : "id=" + std::to_string(i))));
    tab.sync();
    const Row first = tab.rows->read()->front();
    const Row last = tab.rows->read()->back();
    tab.send(column_set(kBacktracking, {"id"}));
    ASSERT_TRUE(test_support::eventually([&] { return first->field("id").has_value(); })) << "no pass began";
    c.act(tab);
    EXPECT_TRUE(test_support::eventually([&] { return c.done(tab, last); }, kBound));
    if (!tab.tx.is_closed()) {
      // The worker is free: a line sent now is stored at once.
      tab.send(line(kTs + "id=123456789"));
      EXPECT_TRUE(test_support::eventually([&] { return tab.rows->read()->back()->content() == "id=123456789"; },
                                           kBound));
    }
  }
}

}  // namespace
