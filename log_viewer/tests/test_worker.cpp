// The stream worker driven through its queue: line parsing and order, searches over stored rows, removal by id,
// stop inside a batch, custom columns with facet counts, facet filters, and readers of the rows while many lines
// are stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <set>
#include <thread>

#include "config.h"
#include "facet_filters.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "util.h"
#include "worker_fixture.h"

using namespace worker_test;

namespace {

constexpr int64_t kT = 1'714'557'600'123'456'789;  // 2024-05-01T10:00:00.123456789Z

struct LineCase {
  const char* what;
  std::vector<std::string> lines;
  // Expected per record, in row order: content, has timestamp, sort key (nullopt: none).
  struct Rec {
    std::string content;
    bool timestamp;
    std::optional<int64_t> key;
  };
  std::vector<Rec> rows;
  bool file = false;  // lines of a file log: empty pod and container names
};

TEST(Worker, LinesBecomeRecordsInOrder) {
  const std::vector<LineCase> cases = {
      {"nine fraction digits", {"2024-05-01T10:00:00.123456789Z hello"}, {{"hello", true, kT}}},
      {"following line without timestamp shares the key and goes after",
       {"2024-05-01T10:00:00.123456789Z a", "  at frame 1", "2024-05-01T10:00:00.123456789Z b"},
       {{"a", true, kT}, {"  at frame 1", false, kT}, {"b", true, kT}}},
      {"first line without timestamp has no key and goes to the end",
       {"no time here", "2024-05-01T10:00:00.123456789Z x"},
       {{"no time here", false, std::nullopt}, {"x", true, kT}}},
      {"six fraction digits", {"2024-05-01T10:00:00.123456Z short"},
       {{"2024-05-01T10:00:00.123456Z short", false, std::nullopt}}},
      {"month 13", {"2024-13-01T10:00:00.123456789Z bad"}, {{"2024-13-01T10:00:00.123456789Z bad", false, std::nullopt}}},
      {"comma before the fraction", {"2024-05-01T10:00:00,123456789Z bad"},
       {{"2024-05-01T10:00:00,123456789Z bad", false, std::nullopt}}},
      {"timestamp in the middle keeps the whole line and its time",
       {"word 2024-05-01T10:00:00.123456789Z further text"},
       {{"word 2024-05-01T10:00:00.123456789Z further text", true, kT}}},
      {"worker line with a time in the text",
       {"[worker-7] job scheduled for 2024-05-01T10:00:00.123456789Z by cron"},
       {{"[worker-7] job scheduled for 2024-05-01T10:00:00.123456789Z by cron", true, kT}}},
      {"file line keeps its timestamp in the content", {"2024-05-01T10:00:00.123456789Z hello"},
       {{"2024-05-01T10:00:00.123456789Z hello", true, kT}}, true},
      {"file line ordered by its timestamp",
       {"2024-05-01T10:00:01.123456789Z later", "2024-05-01T10:00:00.123456789Z earlier", "no time"},
       {{"2024-05-01T10:00:00.123456789Z earlier", true, kT},
        {"no time", false, kT},
        {"2024-05-01T10:00:01.123456789Z later", true, kT + 1'000'000'000}},
       true},
      {"outside 64-bit nanoseconds", {"2263-01-01T00:00:00.000000000Z late"},
       {{"2263-01-01T00:00:00.000000000Z late", false, std::nullopt}}},
      {"older line goes before newer ones, equal keys keep arrival order",
       {"2024-05-01T10:00:02.000000000Z c", "2024-05-01T10:00:01.000000000Z a1", "2024-05-01T10:00:01.000000000Z a2",
        "2024-05-01T10:00:00.000000000Z first", "2024-05-01T10:00:01.000000000Z a3"},
       {{"first", true, kT - 123456789},
        {"a1", true, kT - 123456789 + 1'000'000'000},
        {"a2", true, kT - 123456789 + 1'000'000'000},
        {"a3", true, kT - 123456789 + 1'000'000'000},
        {"c", true, kT - 123456789 + 2'000'000'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tab tab;
    for (auto& l : c.lines) tab.send(c.file ? line(l, "", "") : line(l));
    tab.sync();
    auto rows = tab.all_rows();
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]->content(), c.rows[i].content) << i;
      EXPECT_EQ(rows[i]->timestamp().has_value(), c.rows[i].timestamp) << i;
      EXPECT_EQ(rows[i]->sort_key(), c.rows[i].key) << i;
      EXPECT_EQ(rows[i]->field("Pod"), c.file ? "" : "pod");
      EXPECT_EQ(rows[i]->field("Container"), c.file ? "" : "c");
    }
  }
}

TEST(Worker, NewLinesAreMatchedOnTheWholeLineAndCounted) {
  auto ts = make_search("T10:00");  // only in the timestamp text
  Tab tab({ts});
  tab.send(line("2024-05-01T10:00:00.123456789Z hello"));
  tab.send(line("2024-05-01T11:00:00.000000000Z other"));
  tab.sync();
  auto svc = tab.svc->read();
  ASSERT_EQ(svc->findings.at(ts->id).size(), 1u);
  EXPECT_EQ(svc->findings.at(ts->id)[0]->content(), "hello");
  EXPECT_EQ(svc->timeline.minutes.size(), 2u);
  EXPECT_EQ(svc->timeline.histograms.at(ts->id).at(1'714'557'600), 1);
}

TEST(Worker, AddSearchOverStoredRowsWithAndWithoutFilter) {
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "with facet filter on pod a" : "without filter");
    Tab tab;
    tab.send(line("2024-05-01T10:00:00.000000000Z boom one", "a"));
    tab.send(line("2024-05-01T10:01:00.000000000Z boom two", "b"));
    tab.send(line("2024-05-01T10:01:30.000000000Z quiet", "a"));
    tab.send(line("no timestamp boom", "a"));
    if (filtered) {
      log_view::FacetFilters f;
      f.filters["Pod"] = {{"a", true}, {"b", false}};
      f.enabled_count = 1;
      tab.send(WorkerMsg::FacetFilter{f});
    }
    auto s = make_search("boom");
    tab.send(WorkerMsg::AddSearch{s});
    tab.sync();

    auto rows = tab.all_rows();
    std::vector<bool> marked;
    for (auto& r : rows) marked.push_back(!r->live_searches().empty());
    EXPECT_EQ(marked, (std::vector<bool>{true, true, false, true}));
    auto svc = tab.svc->read();
    ASSERT_EQ(svc->searches.size(), 1u);
    EXPECT_EQ(svc->searches[0]->id, s->id);
    std::vector<std::string> found;
    for (auto& r : svc->findings.at(s->id)) found.emplace_back(r->content());
    if (filtered)
      EXPECT_EQ(found, (std::vector<std::string>{"boom one", "no timestamp boom"}));
    else
      EXPECT_EQ(found, (std::vector<std::string>{"boom one", "boom two", "no timestamp boom"}));
    // The histogram counts the listed matches with a timestamp, as for arriving lines: with the filter, the
    // filtered-out "boom two" is not counted, and every counted minute is one of the timeline's minutes.
    auto& h = svc->timeline.histograms.at(s->id);
    EXPECT_EQ(h.size(), filtered ? 1u : 2u);
    EXPECT_EQ(h.at(1'714'557'600), 1);
    if (!filtered) EXPECT_EQ(h.at(1'714'557'660), 1);
    for (auto& [minute, n] : h) EXPECT_TRUE(svc->timeline.minutes.count(minute)) << minute;
  }
}

TEST(Worker, RemoveSearchGoesById) {
  auto s = make_search("boom");
  Tab tab({s});
  tab.send(line("2024-05-01T10:00:00.000000000Z boom"));
  tab.send(line("2024-05-01T10:00:01.000000000Z boom"));
  tab.sync();
  ASSERT_EQ(tab.svc->read()->findings.at(s->id).size(), 2u);
  // Another Search value with the same id and a different pattern is the same search.
  auto same_id = std::make_shared<Search>(*regex::Regex::compile("other"), s->id, "x", "*", kube_svc::Rgba{});
  tab.send(WorkerMsg::RemoveSearch{same_id});
  tab.sync();
  {
    // The service's hold ends before the rows are read: readers take the locks in the worker's order.
    auto svc = tab.svc->read();
    EXPECT_TRUE(svc->searches.empty());
    EXPECT_FALSE(svc->findings.count(s->id));
    EXPECT_FALSE(svc->timeline.histograms.count(s->id));
  }
  for (auto& r : tab.all_rows()) EXPECT_TRUE(r->read_searches([](auto& refs) { return refs.empty(); }));
}

TEST(Worker, StopInsideABatchEndsAtOnce) {
  test_support::LogCapture logs;
  Tab tab({}, /*start=*/false);
  tab.send(line("2024-05-01T10:00:00.000000000Z first"));
  tab.send(WorkerMsg::Stop{});
  tab.send(line("2024-05-01T10:00:01.000000000Z second"));
  tab.start();  // the three messages are waiting: one batch
  tab.wait_closed();
  EXPECT_TRUE(tab.tx.is_closed());
  EXPECT_EQ(tab.contents(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(logs.matching("Closing stream").size(), 1u);
  // Later sends fail with the queue's error text.
  auto r = tab.tx.blocking_send(line("late"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sending on a closed channel");
}

TEST(Worker, CustomColumnsReextractAndRecountFacets) {
  Tab tab;
  tab.send(line("2024-05-01T10:00:00.000000000Z user=alice level=info"));
  tab.send(line("2024-05-01T10:00:01.000000000Z user=bob level=warn"));
  tab.send(line("2024-05-01T10:00:02.000000000Z nothing to see"));
  tab.send(WorkerMsg::CustomColumns{*regex::Regex::compile(R"(user=(?P<user>\w+)(?: level=(?P<level>\w+))?)"),
                                    {"user", "level"}});
  tab.sync();
  {
    auto rows = tab.all_rows();
    EXPECT_EQ(rows[0]->field("user"), "alice");
    EXPECT_EQ(rows[1]->field("level"), "warn");
    EXPECT_EQ(rows[2]->field("user"), std::nullopt);  // no match: fields unchanged
    auto svc = tab.svc->read();
    auto facets = svc->facets.read();
    EXPECT_EQ(facets->columns.at("user").at("alice"), 1u);
    EXPECT_EQ(facets->columns.at("level").size(), 2u);
  }
  // New lines get the columns too; a new set clears and recounts, earlier values stay.
  tab.send(line("2024-05-01T10:00:03.000000000Z user=alice"));
  tab.send(WorkerMsg::CustomColumns{*regex::Regex::compile(R"(level=(?P<level>\w+))"), {"level"}});
  tab.sync();
  auto rows = tab.all_rows();
  EXPECT_EQ(rows[3]->field("user"), "alice");
  EXPECT_EQ(rows[0]->field("user"), "alice");
  auto svc = tab.svc->read();
  auto facets = svc->facets.read();
  EXPECT_FALSE(facets->columns.count("user"));
  EXPECT_EQ(facets->columns.at("level").at("info"), 1u);
}

TEST(Worker, FacetFilterRebuildsFilteredRowsAndCounts) {
  auto s = make_search("boom");
  Tab tab({s});
  tab.send(line("2024-05-01T10:00:00.000000000Z boom a1", "a"));
  tab.send(line("2024-05-01T10:00:01.000000000Z boom b1", "b"));
  tab.send(line("2024-05-01T10:00:02.000000000Z boom a2", "a"));
  log_view::FacetFilters f;
  f.filters["Pod"] = {{"a", true}, {"b", false}};
  f.filters["Other"] = {{"x", false}};  // all off: no longer filters
  f.enabled_count = 1;
  tab.send(WorkerMsg::FacetFilter{f});
  tab.sync();
  EXPECT_EQ(contents_of(tab.filtered_rows()), (std::vector<std::string>{"boom a1", "boom a2"}));
  {
    auto svc = tab.svc->read();
    EXPECT_TRUE(svc->filter_active);
    EXPECT_EQ(contents_of(svc->findings.at(s->id)), (std::vector<std::string>{"boom a1", "boom a2"}));
    EXPECT_EQ(svc->timeline.histograms.at(s->id).at(1'714'557'600), 2);
  }
  // A record that fails the filter is stored but not counted.
  tab.send(line("2024-05-01T10:00:03.000000000Z boom b2", "b"));
  tab.sync();
  EXPECT_EQ(tab.all_rows().size(), 4u);
  EXPECT_EQ(tab.filtered_rows().size(), 2u);
  EXPECT_EQ(tab.svc->read()->findings.at(s->id).size(), 2u);

  // An inactive filter: every record passes and is counted again.
  tab.send(WorkerMsg::FacetFilter{log_view::FacetFilters{}});
  tab.sync();
  EXPECT_EQ(contents_of(tab.filtered_rows()), (std::vector<std::string>{"boom a1", "boom b1", "boom a2", "boom b2"}));
  auto svc = tab.svc->read();
  EXPECT_FALSE(svc->filter_active);
  EXPECT_EQ(svc->findings.at(s->id).size(), 4u);
  EXPECT_EQ(svc->timeline.minutes.size(), 1u);
}

TEST(Worker, ClosedQueueEndsTheWorker) {
  test_support::LogCapture logs;
  runtime::Runtime rt(1);
  auto [tx, rx] = kube_svc::worker_channel();
  auto rows = log_processor::make_rows();
  // A service without a sending end, so that dropping `tx` closes the queue.
  auto svc = kube_svc::SearchSvc::make({}, kube_svc::WorkerSender{});
  ASSERT_TRUE(tx.blocking_send(line("2024-05-01T10:00:00.000000000Z last")).ok());
  log_processor::create_log_stream(rt, rows, log_processor::make_rows(), svc, std::move(rx), [] {});
  tx = kube_svc::WorkerSender{};
  EXPECT_TRUE(test_support::eventually([&] { return !logs.matching("Closing stream").empty(); }));
  EXPECT_EQ(logs.matching("Closing stream").size(), 1u);
  EXPECT_EQ(rows->read()->size(), 1u);
}

}  // namespace

namespace {

TEST(Worker, PatternHittingTheMatchLimitCountsAsNoMatchAndIsLoggedOnce) {
  test_support::LogCapture logs;
  // A back-reference keeps the pattern on PCRE2; nested repetition makes it backtrack past its limit.
  auto slow = make_search(R"(((a+)+)\2?b)", "slow one");
  Tab tab({slow});
  const std::string subject = std::string(40, 'a') + "cb";  // a "b" is there, so no quick refusal
  tab.send(line("2024-05-01T10:00:00.000000000Z " + subject));
  tab.send(line("2024-05-01T10:00:01.000000000Z " + subject));
  tab.send(line("2024-05-01T10:00:02.000000000Z aab"));
  tab.sync();
  auto svc = tab.svc->read();
  ASSERT_EQ(svc->findings.at(slow->id).size(), 1u);
  EXPECT_EQ(svc->findings.at(slow->id)[0]->content(), "aab");
  EXPECT_EQ(logs.matching("hit the regex match limit").size(), 1u);
  EXPECT_EQ(logs.matching("\"slow one\"").size(), 1u);
}

}  // namespace

namespace {

// What a tab shows of one search: the contents of its findings, its counts per minute, which rows it marks,
// and the timeline's minutes.
struct SearchAnswer {
  std::vector<std::string> findings;
  std::map<int64_t, int32_t> histogram;
  std::vector<bool> marks;
  std::set<int64_t> minutes;
  bool operator==(const SearchAnswer&) const = default;
};

SearchAnswer answer_of(Tab& tab, const uuid::Uuid& id) {
  SearchAnswer a;
  for (auto& r : tab.all_rows())
    a.marks.push_back(r->read_searches([&](auto& refs) {
      for (auto& ref : refs)
        if (auto s = ref.lock(); s && s->id == id) return true;
      return false;
    }));
  auto svc = tab.svc->read();
  if (auto it = svc->findings.find(id); it != svc->findings.end())
    for (auto& r : it->second) a.findings.emplace_back(r->content());
  if (auto it = svc->timeline.histograms.find(id); it != svc->timeline.histograms.end())
    a.histogram.insert(it->second.begin(), it->second.end());
  a.minutes.insert(svc->timeline.minutes.begin(), svc->timeline.minutes.end());
  return a;
}

std::string errors_pattern() {
  for (auto& s : config::default_saved_searches())
    if (s.name == "Errors") return s.query.pattern();
  ADD_FAILURE() << "no built-in Errors search";
  return {};
}

TEST(Worker, ASearchGivesOneAnswerWhenStartedBeforeOrAfterTheLines) {
  struct Line {
    std::string text, pod;
  };
  const std::vector<Line> pod_lines = {
      {"2024-05-01T10:00:00.000000000Z ERROR boom", "a"},
      {"2024-05-01T10:01:00.000000000Z info all good", "b"},
      {"ERROR without time", "a"},
      {"2024-05-01T10:02:00.000000000Z worker failed at 2024-05-01T09:00:00.000000000Z twice", "b"},
      {"2024-05-01T10:03:00.000000000Z   boom ERROR ", "a"},
  };
  const std::vector<Line> file_lines = {
      {"2024-05-01T10:00:00.000000000Z ERROR boom", ""},
      {"ERROR at the start", ""},
      {"x 2024-05-01T10:01:00.000000000Z fatal error here", ""},
  };
  struct Case {
    std::string pattern;
    const std::vector<Line>* lines;
  };
  const std::vector<Case> cases = {
      {errors_pattern(), &pod_lines}, {"^ERROR", &pod_lines}, {"T10:01", &pod_lines},
      {"^2024", &pod_lines},          {"boom$", &pod_lines},  {errors_pattern(), &file_lines},
      {"^ERROR", &file_lines},        {"^2024", &file_lines},
  };
  log_view::FacetFilters on_pod_a;
  on_pod_a.filters["Pod"] = {{"a", true}};
  on_pod_a.enabled_count = 1;
  for (const auto& c : cases) {
    for (bool filter : {false, true}) {
      SCOPED_TRACE(c.pattern + (c.lines == &file_lines ? " (file)" : " (pods)") + (filter ? " filtered" : ""));
      if (filter && c.lines == &file_lines) continue;  // file lines have no pod to filter on
      auto send_lines = [&](Tab& tab) {
        for (auto& l : *c.lines) tab.send(line(l.text, l.pod, l.pod.empty() ? "" : "c"));
      };
      auto before = make_search(c.pattern);
      Tab started_first({before});
      if (filter) started_first.send(WorkerMsg::FacetFilter{on_pod_a});
      send_lines(started_first);
      started_first.sync();

      auto after = make_search(c.pattern);
      Tab added_later;
      send_lines(added_later);
      if (filter) added_later.send(WorkerMsg::FacetFilter{on_pod_a});
      added_later.send(WorkerMsg::AddSearch{after});
      added_later.sync();

      const SearchAnswer first = answer_of(started_first, before->id);
      const SearchAnswer later = answer_of(added_later, after->id);
      EXPECT_EQ(first.findings, later.findings);
      EXPECT_EQ(first.histogram, later.histogram);
      EXPECT_EQ(first.marks, later.marks);
      EXPECT_EQ(first.minutes, later.minutes);
      // Counts and minutes agree: every counted minute is on the timeline.
      for (auto& [minute, n] : later.histogram) EXPECT_TRUE(later.minutes.count(minute)) << minute;
    }
  }
  // The built-in "Errors" finds the stored "ERROR boom"; "^ERROR" finds only the lines that start with it.
  auto errors = make_search(errors_pattern());
  auto start = make_search("^ERROR");
  Tab tab;
  for (auto& l : pod_lines) tab.send(line(l.text, l.pod));
  tab.send(WorkerMsg::AddSearch{errors});
  tab.send(WorkerMsg::AddSearch{start});
  tab.sync();
  EXPECT_EQ(answer_of(tab, errors->id).findings,
            (std::vector<std::string>{"ERROR boom", "worker failed at 2024-05-01T09:00:00.000000000Z twice",
                                      "  boom ERROR "}));
  EXPECT_EQ(answer_of(tab, start->id).findings, (std::vector<std::string>{"ERROR without time"}));
}

TEST(Worker, FilteredRowsKeepTimeOrderWithOutOfOrderArrivals) {
  auto s = make_search("boom");
  Tab tab({s});
  log_view::FacetFilters f;
  f.filters["Pod"] = {{"a", true}};
  f.enabled_count = 1;
  tab.send(WorkerMsg::FacetFilter{f});
  const std::vector<std::pair<std::string, std::string>> arrivals = {
      {"2024-05-01T10:00:05.000000000Z boom a5", "a"}, {"2024-05-01T10:00:01.000000000Z boom a1", "a"},
      {"2024-05-01T10:00:03.000000000Z boom b3", "b"}, {"2024-05-01T10:00:03.000000000Z boom a3", "a"},
      {"2024-05-01T10:00:00.000000000Z boom a0", "a"}, {"continued a0", "a"},
      {"2024-05-01T10:00:04.000000000Z boom a4", "a"},
  };
  for (auto& [text, pod] : arrivals) tab.send(line(text, pod));
  tab.sync();
  // The filtered rows are the rows of pod a, in the order of the rows: by time, equal times in arrival order.
  std::vector<Row> expected;
  for (auto& r : tab.all_rows())
    if (r->field("Pod") == "a") expected.push_back(r);
  EXPECT_EQ(contents_of(tab.filtered_rows()), contents_of(expected));
  EXPECT_EQ(contents_of(tab.filtered_rows()),
            (std::vector<std::string>{"boom a0", "continued a0", "boom a1", "boom a3", "boom a4", "boom a5"}));
  // Applying the same filter again rebuilds the same list.
  tab.send(WorkerMsg::FacetFilter{f});
  tab.sync();
  EXPECT_EQ(contents_of(tab.filtered_rows()), contents_of(expected));
}

}  // namespace

namespace {

TEST(Worker, LinesBeyondTheJitStackCountAsNoMatchAndAreLoggedOncePerSearch) {
  test_support::LogCapture logs;
  auto repeated = [](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += "a ";
    return s + "x";
  };
  // A repeated group needs stack in proportion to the line: 1 MiB fits, 4 MiB is more than a thread's stack.
  // The look-ahead keeps the pattern off the accelerator, which has no such stack.
  auto deep = make_search(R"((?:a|\s)+(?=x)x)", "deep");
  Tab tab({deep});
  tab.send(line("2024-05-01T10:00:00.000000000Z " + repeated(1 << 20)));
  tab.send(line("2024-05-01T10:00:01.000000000Z " + repeated(4 << 20)));
  tab.send(line("2024-05-01T10:00:02.000000000Z " + repeated(4 << 20)));
  auto added = make_search(R"((?:a|\s)+(?=x)x)", "added later");
  tab.send(WorkerMsg::AddSearch{added});
  tab.sync();
  auto svc = tab.svc->read();
  for (const auto& s : {deep, added}) {
    SCOPED_TRACE(s->name());
    ASSERT_EQ(svc->findings.at(s->id).size(), 1u);
    EXPECT_EQ(svc->findings.at(s->id)[0]->sort_key(), kT - 123456789);
    EXPECT_EQ(logs.matching("\"" + s->name() + "\" hit the regex match limit").size(), 1u);
  }
}

}  // namespace

namespace {

TEST(Worker, ClearingWhileASearchIsAddedLeavesNoStaleFindings) {
  Tab tab;
  for (int i = 0; i < 300'000; ++i)
    tab.send(line("2024-05-01T10:00:00.000000000Z boom " + std::to_string(i)));
  tab.sync();
  auto s = make_search(R"(boom \d+)");
  const Row first = tab.rows->read()->front();
  const Row middle = (*tab.rows->read())[150'000];
  // The pass stops at the middle row while its marks are read; meanwhile, once the pass has started (the first
  // row is marked), the view clears.
  middle->read_searches([&](auto&) {
    tab.send(WorkerMsg::AddSearch{s});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (first->read_searches([](auto& refs) { return refs.empty(); }))
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    clear_log_data(tab);
  });
  tab.send(line("2024-05-01T10:00:01.000000000Z boom 1000000"));
  tab.sync();
  auto svc = tab.svc->read();
  ASSERT_EQ(svc->searches.size(), 1u);
  // Only the row that came after the clear is a finding and counted.
  ASSERT_EQ(svc->findings.at(s->id).size(), 1u);
  EXPECT_EQ(svc->findings.at(s->id)[0]->content(), "boom 1000000");
  int counted = 0;
  for (auto& [minute, n] : svc->timeline.histograms.at(s->id)) counted += n;
  EXPECT_EQ(counted, 1);
}

}  // namespace

namespace {

// Lines of one batch are stored together; the other messages of the batch take effect exactly between the
// lines sent before and after them. Every line is stored once, in time order (equal times in arrival order),
// with its text, marks, columns and filter place as if the lines had come one by one.
TEST(Worker, MessagesInsideABatchOfLinesTakeEffectBetweenThem) {
  auto boom = make_search("boom", "boom");
  auto fives = make_search(R"(n=\d*5 )", "fives");
  Tab tab({boom}, /*start=*/false);
  struct Sent {
    int n;
    int64_t key;
    std::string pod;
    std::string content;
  };
  std::vector<Sent> sent;
  auto send_lines = [&](int count) {
    for (int k = 0; k < count; ++k) {
      const int n = static_cast<int>(sent.size());
      // Out of order, with runs of equal times.
      const int64_t second = (n * 37) % 97;
      const std::string pod = n % 3 == 1 ? "b" : "a";
      std::string content = "n=" + std::to_string(n) + (n % 4 == 0 ? " boom" : " calm") + std::string(n % 50, 'x');
      char ts[40];
      std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:%02d.000000000Z ", static_cast<int>(second / 60),
                    static_cast<int>(second % 60));
      tab.send(line(ts + content, pod));
      sent.push_back({n, 1'714'557'600'000'000'000 + second * 1'000'000'000, pod, content});
    }
  };
  send_lines(700);
  tab.send(WorkerMsg::AddSearch{fives});
  send_lines(700);
  tab.send(WorkerMsg::CustomColumns{*regex::Regex::compile(R"(n=(?P<n>\d+))"), {"n"}});
  send_lines(700);
  log_view::FacetFilters only_a;
  only_a.filters["Pod"] = {{"a", true}, {"b", false}};
  only_a.enabled_count = 1;
  tab.send(WorkerMsg::FacetFilter{only_a});
  send_lines(700);
  ASSERT_LT(tab.tx.len(), 5000u);  // one batch of the worker
  tab.start();
  tab.sync();

  std::vector<Sent> want = sent;
  std::stable_sort(want.begin(), want.end(), [](const Sent& x, const Sent& y) { return x.key < y.key; });
  const std::vector<Row> rows = tab.all_rows();
  ASSERT_EQ(rows.size(), want.size());
  std::vector<std::string> want_filtered, got_filtered;
  std::multiset<std::string> want_boom, want_fives;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Sent& w = want[i];
    ASSERT_EQ(rows[i]->content(), w.content) << i;
    ASSERT_EQ(rows[i]->sort_key(), w.key) << i;
    ASSERT_EQ(rows[i]->field("Pod"), w.pod) << i;
    ASSERT_EQ(rows[i]->field("n"), std::to_string(w.n)) << i;
    const bool is_boom = w.content.find(" boom") != std::string::npos;
    const bool is_five = w.n % 10 == 5;
    std::set<std::string> marks;
    rows[i]->read_searches([&](const auto& refs) {
      for (auto& r : refs)
        if (auto s = r.lock()) marks.insert(s->name());
    });
    std::set<std::string> want_marks;
    if (is_boom) want_marks.insert("boom");
    if (is_five) want_marks.insert("fives");
    ASSERT_EQ(marks, want_marks) << w.content;
    if (w.pod == "a") {
      want_filtered.push_back(w.content);
      if (is_boom) want_boom.insert(w.content);
      if (is_five) want_fives.insert(w.content);
    }
  }
  for (auto& r : tab.filtered_rows()) got_filtered.emplace_back(r->content());
  EXPECT_EQ(got_filtered, want_filtered);
  auto svc = tab.svc->read();
  auto listed = [&](const std::shared_ptr<Search>& s) {
    std::multiset<std::string> out;
    for (auto& r : svc->findings.at(s->id)) out.emplace(r->content());
    return out;
  };
  EXPECT_EQ(listed(boom), want_boom);
  EXPECT_EQ(listed(fives), want_fives);
  auto facets = svc->facets.read();
  EXPECT_EQ(facets->columns.at("n").size(), sent.size());
}

}  // namespace

namespace {

// 50,000 lines, each matched by many searches and arriving a little out of time order, stored while a reader
// takes the rows' read lock as a frame does (rows, then the service): a reader that must wait waits through one
// short hold of the worker (two when the worker takes the lock again just as the reader asks), a hold places
// few records, whatever it sees is complete (the findings and the filtered rows are those of the stored rows),
// and in the end every line is stored once, in time order, equal times in arrival order. Holds are counted,
// not timed: on a loaded machine the scheduler alone stretches any wait.
struct BigBatchCase {
  const char* what;
  bool filtered;  // a facet filter that passes the lines of pod "a" only
};

TEST(Worker, ReadersNeverWaitLongWhileManyLinesAreStored) {
  constexpr int kLines = 50'000, kSearches = 48;
  for (const BigBatchCase& c : {BigBatchCase{"no filter", false}, BigBatchCase{"filtered", true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<Search>> searches;
    for (int s = 0; s < kSearches; ++s) searches.push_back(make_search("line", "s" + std::to_string(s)));
    Tab tab(searches);
    if (c.filtered) {
      log_view::FacetFilters f;
      f.filters["Pod"] = {{"a", true}};
      f.enabled_count = 1;
      tab.send(WorkerMsg::FacetFilter{f});
      tab.sync();
    }
    // Line i, of pod a or b, is stamped up to 18 ms before the lines sent just ahead of it.
    auto stamp = [](int i) { return kT + (int64_t{i} - (i % 7) * 3) * 1'000'000; };
    auto pod = [](int i) { return i % 3 ? "a" : "b"; };
    std::atomic<bool> sent{false};
    std::thread producer([&] {
      for (int i = 0; i < kLines; ++i)
        tab.send(line(datetime::to_rfc3339(datetime::DateTime(std::chrono::nanoseconds(stamp(i)))) + " line n" +
                          std::to_string(i),
                      pod(i)));
      sent = true;
    });

    const auto holds = [&] { return tab.rows->mutex().exclusive_holds(); };
    uint64_t most_holds_waited = 0, waits = 0, last_holds = 0;
    size_t last_size = 0;
    std::string inconsistent, crowded;
    const auto first = searches.front()->id;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (inconsistent.empty() && crowded.empty() && !(sent && tab.tx.receiver_idle())) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the lines were not stored";
        break;
      }
      const uint64_t asked = holds();
      auto rows = tab.rows->read();
      const uint64_t now = holds();
      most_holds_waited = std::max(most_holds_waited, now - asked);
      waits += now != asked;
      // Every hold since the last read placed at most kMaxRowsPerHold records.
      if (rows->size() - last_size > (now - last_holds) * log_processor::kMaxRowsPerHold)
        crowded = fmt::format("{} rows placed in {} holds", rows->size() - last_size, now - last_holds);
      last_size = rows->size();
      last_holds = now;
      auto svc = tab.svc->read();
      auto filtered = tab.filtered->read();
      const size_t shown = c.filtered ? filtered->size() : rows->size();
      if (svc->findings.at(first).size() != shown)
        inconsistent = fmt::format("{} findings for {} rows shown", svc->findings.at(first).size(), shown);
      rows.unlock();
      svc.unlock();
      filtered.unlock();
      std::this_thread::yield();  // read again as soon as the worker lets go: frames as close as they come
    }
    producer.join();
    tab.sync();
    EXPECT_EQ(inconsistent, "");
    EXPECT_EQ(crowded, "");
    EXPECT_LE(most_holds_waited, 2u) << "over " << waits << " reads that waited";

    // The rows by time, equal times in arrival order; the findings in arrival order.
    std::vector<int> order(kLines);
    std::iota(order.begin(), order.end(), 0);
    auto texts = [&](const std::vector<int>& lines, bool only_shown) {
      std::vector<std::string> out;
      for (int i : lines)
        if (!only_shown || !c.filtered || std::string_view(pod(i)) == "a") out.push_back("line n" + std::to_string(i));
      return out;
    };
    const std::vector<std::string> arrived = texts(order, true);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return stamp(a) < stamp(b); });
    EXPECT_EQ(tab.contents(), texts(order, false));
    if (c.filtered) {
      EXPECT_EQ(contents_of(tab.filtered_rows()), texts(order, true));
    }
    auto svc = tab.svc->read();
    for (auto& s : searches) ASSERT_EQ(contents_of(svc->findings.at(s->id)), arrived) << s->name();
  }
}

}  // namespace
