// The search service: colour memory, compile errors, sends to the worker queue and their failure, the starting
// state, findings of a worker run, search identity and searches made from saved searches.
#include <gtest/gtest.h>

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

}  // namespace
