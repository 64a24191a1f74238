// The search service: colour memory, compile errors, sends to the worker queue and their failure, the starting
// state, findings of a worker run, search identity, searches made from saved searches, and the operations that
// keep findings and counts in agreement (removing a search, emptying, growing the findings lists).
#include <gtest/gtest.h>

#include <functional>

#include "search_svc.h"
#include "util.h"

using kube_svc::Rgba;
using kube_svc::Search;
using kube_svc::SearchSvc;
using kube_svc::WorkerMsg;

namespace {

struct Svc {
  Svc() {
    auto [t, r] = kube_svc::worker_channel();
    rx = std::move(r);
    svc = SearchSvc::make({}, t);
  }
  // The searches the service has sent so far.
  std::vector<std::shared_ptr<Search>> sent() {
    std::vector<WorkerMsg> msgs;
    (void)rx.try_recv_batch(msgs, 100);
    std::vector<std::shared_ptr<Search>> out;
    for (auto& m : msgs)
      if (auto* a = std::get_if<WorkerMsg::AddSearch>(&m.value)) out.push_back(a->search);
    return out;
  }
  kube_svc::WorkerReceiver rx;
  kube_svc::SharedSearchSvc svc;
};

TEST(SearchSvc, ColourMemory) {
  Svc tab1, tab2;
  ASSERT_TRUE(SearchSvc::search(tab1.svc, std::nullopt, "a", "colour-test-1", std::nullopt).ok());
  ASSERT_TRUE(SearchSvc::search(tab2.svc, std::nullopt, "b", "colour-test-1", std::nullopt).ok());
  ASSERT_TRUE(SearchSvc::search(tab1.svc, std::nullopt, "c", "colour-test-1", std::nullopt).ok());
  auto s1 = tab1.sent(), s2 = tab2.sent();
  ASSERT_EQ(s1.size(), 2u);
  ASSERT_EQ(s2.size(), 1u);
  // Same pattern, same colour, in one tab and across tabs; always opaque; the search icon.
  EXPECT_EQ(s1[0]->color(), s2[0]->color());
  EXPECT_EQ(s1[1]->color(), s1[0]->color());
  EXPECT_EQ(s1[0]->color().a, 255);
  EXPECT_EQ(s1[0]->icon(), "\xe2\x8f\xba");
  EXPECT_EQ(util::COLORS.get("colour-test-1"), s1[0]->color());

  // A given colour is used and never stored.
  Rgba given{1, 2, 3, 4};
  ASSERT_TRUE(SearchSvc::search(tab1.svc, std::nullopt, "d", "colour-test-2", given).ok());
  EXPECT_EQ(tab1.sent().at(0)->color(), given);
  EXPECT_EQ(util::COLORS.get("colour-test-2"), std::nullopt);
  ASSERT_TRUE(SearchSvc::search(tab1.svc, std::nullopt, "e", "colour-test-1", given).ok());
  EXPECT_EQ(util::COLORS.get("colour-test-1"), s1[0]->color());

  for (int i = 0; i < 200; ++i) EXPECT_EQ(kube_svc::random_color().a, 255);
}

TEST(SearchSvc, InvalidPatternChangesNothing) {
  Svc tab;
  size_t colours = util::COLORS.size();
  auto r = SearchSvc::search(tab.svc, std::nullopt, "bad", "(", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("missing closing parenthesis"), std::string::npos) << r.error();
  EXPECT_EQ(util::COLORS.size(), colours);
  EXPECT_TRUE(tab.sent().empty());
  EXPECT_TRUE(tab.svc->read()->searches.empty());
}

TEST(SearchSvc, IdsAreKeptOrMade) {
  Svc tab;
  uuid::Uuid id = uuid::new_v4();
  ASSERT_TRUE(SearchSvc::search(tab.svc, id, "kept", "x", std::nullopt).ok());
  ASSERT_TRUE(SearchSvc::search(tab.svc, std::nullopt, "made", "x", std::nullopt).ok());
  auto s = tab.sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0]->id, id);
  EXPECT_NE(s[1]->id, id);
  EXPECT_EQ(s[1]->id.bytes[6] >> 4, 4);  // version 4
}

TEST(SearchSvc, SendsFailOnceTheWorkerHasEnded) {
  Svc tab;
  tab.rx = kube_svc::WorkerReceiver{};
  auto s = std::make_shared<Search>(*regex::Regex::compile("x"), uuid::new_v4(), "n", "*", Rgba{});
  for (auto r : {SearchSvc::search(tab.svc, std::nullopt, "n", "valid", std::nullopt), SearchSvc::add_search(tab.svc, s),
                 SearchSvc::remove_search(tab.svc, s)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "sending on a closed channel");
  }
  EXPECT_TRUE(tab.svc->read()->searches.empty());
}

TEST(SearchSvc, StartingStateAndFindings) {
  kube_svc::SavedSearch saved{uuid::new_v4(), "Errors", *regex::Regex::compile("error"), {200, 0, 0, 255}, "!", true};
  auto a = Search::from_saved(saved), b = Search::from_saved(saved);
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->id, saved.id);
  EXPECT_EQ(a->name(), "Errors");
  EXPECT_EQ(a->regex.pattern(), "error");
  EXPECT_EQ(a->color(), saved.color);
  EXPECT_EQ(a->icon(), "!");

  auto [tx, rx] = kube_svc::worker_channel();
  SearchSvc svc({a}, tx);
  EXPECT_EQ(svc.searches.size(), 1u);
  EXPECT_TRUE(svc.findings.at(a->id).empty());
  EXPECT_FALSE(svc.filter_active);
  EXPECT_TRUE(svc.timeline.minutes.empty());
  EXPECT_EQ(rx.len(), 0u);  // nothing is sent for the starting searches

  SearchSvc empty({}, tx);
  EXPECT_TRUE(empty.searches.empty());
  EXPECT_TRUE(empty.findings.empty());

  // Findings of an id that already has an entry are replaced, and the search is appended again.
  auto row = log_processor::make_record(1, true, "r", log_processor::Fields());
  svc.add_search_with_findings(a, {row, row});
  EXPECT_EQ(svc.searches.size(), 2u);
  EXPECT_EQ(svc.findings.at(a->id).size(), 2u);
  EXPECT_EQ(svc.findings.size(), 1u);
}

TEST(Search, IdentityIsTheId) {
  auto id = uuid::new_v4();
  Search a(*regex::Regex::compile("one"), id, "a", "*", Rgba{});
  Search b(*regex::Regex::compile("two"), id, "b", "*", Rgba{});
  Search c(*regex::Regex::compile("one"), uuid::new_v4(), "a", "*", Rgba{});
  EXPECT_TRUE(a == b);
  EXPECT_EQ(std::hash<Search>{}(a), std::hash<Search>{}(b));
  EXPECT_FALSE(a == c);
  // Display fields are edited in place.
  a.set_name("renamed");
  a.set_color({9, 9, 9, 255});
  EXPECT_EQ(a.display().name, "renamed");
  EXPECT_EQ(a.color(), (Rgba{9, 9, 9, 255}));
}

TEST(WorkerChannel, BoundedAt22000) {
  auto [tx, rx] = kube_svc::worker_channel();
  EXPECT_EQ(tx.capacity(), 22000u);
  for (int i = 0; i < 22000; ++i) {
    WorkerMsg m = WorkerMsg::Stop{};
    ASSERT_TRUE(tx.try_push(m).has_value());
  }
  WorkerMsg m = WorkerMsg::Stop{};
  EXPECT_FALSE(tx.try_push(m).has_value());  // full: a sender would wait
  std::vector<WorkerMsg> batch;
  EXPECT_EQ(rx.try_recv_batch(batch, 5000), std::optional<bool>(true));
  EXPECT_EQ(batch.size(), 5000u);
  EXPECT_TRUE(tx.try_push(m).has_value());
}

// ---------------------------------------------------------------------------------------------------------------
// Findings and counts

using log_processor::Row;
using Found = SearchSvc::Found;

constexpr int64_t kMinuteNs = 60'000'000'000;
// 2024-05-01T10:00:00Z, and the minute keys (whole seconds) of it and of the next minute.
constexpr int64_t kT0 = 1'714'557'600'000'000'000;
constexpr int64_t kM0 = kT0 / 1'000'000'000, kM1 = kM0 + 60;

std::shared_ptr<Search> search_with(const std::string& pattern, uuid::Uuid id = uuid::new_v4()) {
  return std::make_shared<Search>(*regex::Regex::compile(pattern), id, pattern, "*", Rgba{});
}

Row record_at(std::optional<int64_t> ns, std::string text) {
  return log_processor::make_record(ns, ns.has_value(), text, log_processor::Fields());
}

// A service over searches a and b with findings and counts in two minutes, a facet count and an active filter.
struct Counted {
  Counted() : a(search_with("a")), b(search_with("b")) {
    auto [t, r] = kube_svc::worker_channel();
    rx = std::move(r);
    svc = SearchSvc::make({a, b}, t);
    r0 = record_at(kT0, "a and b");
    r1 = record_at(kT0 + kMinuteNs, "a");
    r2 = record_at(std::nullopt, "a, no time");
    r3 = record_at(kT0 + kMinuteNs + 1, "none");
    r0->write_fields([](log_processor::Fields& f) { f.set("level", "INFO"); });
    const std::shared_ptr<Search> both[] = {a, b};
    const std::vector<Found> found = {{&r0, kM0, both}, {&r1, kM1, {both, 1}}, {&r2, std::nullopt, {both, 1}},
                                      {&r3, kM1, {}}};
    auto w = svc->write();
    w->start_filter(true);
    w->add_findings(found);
    w->count_facet_values(std::span<const Row>(&r0, 1), {"level"});
  }
  std::vector<std::string> findings_of(const std::shared_ptr<Search>& s) {
    std::vector<std::string> out;
    for (const Row& r : svc->read()->findings.at(s->id)) out.emplace_back(r->content());
    return out;
  }
  std::shared_ptr<Search> a, b;
  Row r0, r1, r2, r3;
  kube_svc::WorkerReceiver rx;
  kube_svc::SharedSearchSvc svc;
};

using Counts = kube_svc::TimelineData::MinuteCounts;

TEST(SearchSvc, FindingsAndTheTimelineCountTheSameRecords) {
  Counted c;
  EXPECT_EQ(c.findings_of(c.a), (std::vector<std::string>{"a and b", "a", "a, no time"}));
  EXPECT_EQ(c.findings_of(c.b), (std::vector<std::string>{"a and b"}));
  const auto svc = c.svc->read();
  // Only records with a timestamp are counted, each once per search; the minutes are those of every counted
  // record, one matching no search included.
  EXPECT_EQ(svc->timeline.histograms.at(c.a->id), (Counts{{kM0, 1}, {kM1, 1}}));
  EXPECT_EQ(svc->timeline.histograms.at(c.b->id), (Counts{{kM0, 1}}));
  EXPECT_EQ(svc->timeline.minutes, (std::unordered_set<int64_t>{kM0, kM1}));
  EXPECT_EQ(svc->facets.read()->columns.at("level").at("INFO"), 1u);
}

TEST(SearchSvc, RemovingASearchRemovesEveryTraceOfItsIdAndOnlyThat) {
  Counted c;
  // An edited search takes the id of a: listed again, with findings and counts of its own run.
  auto edited = search_with("a|x", c.a->id);
  c.svc->write()->add_search_with_findings(edited, {c.r0}, Counts{{kM0, 7}});
  EXPECT_EQ(c.svc->read()->timeline.histograms.at(c.a->id), (Counts{{kM0, 7}}));
  const uint64_t revision = c.svc->read()->timeline.revision();

  c.svc->write()->remove_search_traces(c.a->id);
  {
    const auto svc = c.svc->read();
    EXPECT_FALSE(svc->findings.count(c.a->id));
    EXPECT_FALSE(svc->timeline.histograms.count(c.a->id));
    EXPECT_NE(svc->timeline.revision(), revision);  // the chart drops the series
    // The first search with the id goes; the other searches, their findings, counts and the minutes stay.
    EXPECT_EQ(svc->searches, (std::vector<std::shared_ptr<Search>>{c.b, edited}));
    EXPECT_EQ(svc->timeline.histograms.at(c.b->id), (Counts{{kM0, 1}}));
    EXPECT_EQ(svc->timeline.minutes, (std::unordered_set<int64_t>{kM0, kM1}));
    EXPECT_TRUE(svc->filter_active);
  }
  EXPECT_EQ(c.findings_of(c.b), (std::vector<std::string>{"a and b"}));
  c.svc->write()->remove_search_traces(c.a->id);
  EXPECT_EQ(c.svc->read()->searches, (std::vector<std::shared_ptr<Search>>{c.b}));
  c.svc->write()->remove_search_traces(uuid::new_v4());  // an unknown id
  EXPECT_EQ(c.svc->read()->findings.size(), 1u);
}

TEST(SearchSvc, EmptyingFindingsAndCountsKeepsWhatEachCallerNeeds) {
  struct Case {
    const char* name;
    std::function<void(const kube_svc::SharedSearchSvc&)> empty;
    bool filter_active;
    bool keeps_minutes;  // and every search's entry in the chart, its counts emptied
    bool keeps_facets;
  };
  const Case cases[] = {
      {"Clear log data", [](auto& svc) { SearchSvc::clear_log_data(svc); }, true, true, false},
      {"a filter applied", [](auto& svc) { svc->write()->start_filter(false); }, false, false, true},
      {"an active filter applied", [](auto& svc) { svc->write()->start_filter(true); }, true, false, true},
      {"rows cleared while refiltering",
       [](auto& svc) { svc->write()->empty_findings_and_counts(SearchSvc::Timeline::start_over); }, true, false,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Counted c;
    const uint64_t revision = c.svc->read()->timeline.revision();
    k.empty(c.svc);
    const auto svc = c.svc->read();
    EXPECT_EQ(svc->searches, (std::vector<std::shared_ptr<Search>>{c.a, c.b}));
    EXPECT_EQ(svc->findings.size(), 2u);
    for (const auto& [id, list] : svc->findings) EXPECT_TRUE(list.empty());
    EXPECT_EQ(svc->filter_active, k.filter_active);
    EXPECT_NE(svc->timeline.revision(), revision);  // the chart is built again
    if (k.keeps_minutes) {
      EXPECT_EQ(svc->timeline.minutes, (std::unordered_set<int64_t>{kM0, kM1}));
      EXPECT_EQ(svc->timeline.histograms, (std::unordered_map<uuid::Uuid, Counts>{{c.a->id, {}}, {c.b->id, {}}}));
    } else {
      EXPECT_TRUE(svc->timeline.minutes.empty());
      EXPECT_TRUE(svc->timeline.histograms.empty());
    }
    EXPECT_EQ(svc->facets.read()->columns.empty(), !k.keeps_facets);
  }
  // Counting starts again from nothing.
  Counted c;
  SearchSvc::clear_log_data(c.svc);
  const std::shared_ptr<Search> a[] = {c.a};
  c.svc->write()->add_findings(std::vector<Found>{{&c.r1, kM1, a}});
  EXPECT_EQ(c.findings_of(c.a), std::vector<std::string>{"a"});
  EXPECT_EQ(c.svc->read()->timeline.histograms.at(c.a->id), (Counts{{kM1, 1}}));
}

TEST(SearchSvc, GrownFindingsListsKeepTheirRowsAndNeverBringBackEmptiedOnes) {
  for (const bool cleared_meanwhile : {false, true}) {
    SCOPED_TRACE(cleared_meanwhile ? "cleared meanwhile" : "not cleared");
    Counted c;
    SearchSvc::GrownFindings grown;
    c.svc->read()->copy_findings_to_grow(1000, grown);
    ASSERT_EQ(grown.size(), 2u);  // neither list has room for 1000 more
    if (cleared_meanwhile) SearchSvc::clear_log_data(c.svc);
    c.svc->write()->swap_in_grown_findings(grown);
    if (cleared_meanwhile) {
      EXPECT_TRUE(c.findings_of(c.a).empty());
      EXPECT_TRUE(c.findings_of(c.b).empty());
    } else {
      EXPECT_EQ(c.findings_of(c.a), (std::vector<std::string>{"a and b", "a", "a, no time"}));
      EXPECT_EQ(c.findings_of(c.b), (std::vector<std::string>{"a and b"}));
      for (const auto& [id, list] : c.svc->read()->findings) EXPECT_GE(list.capacity(), list.size() + 1000);
      // The old lists are handed back to be let go outside the hold; lists with room are not copied.
      for (const auto& [id, old] : grown) EXPECT_LT(old.capacity(), old.size() + 1000);
      grown.clear();
      c.svc->read()->copy_findings_to_grow(1000, grown);
      EXPECT_TRUE(grown.empty());
    }
  }
}

}  // namespace
