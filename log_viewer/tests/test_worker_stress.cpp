// Stress: 1,000,000 lines from 8 producer tasks through the bounded worker queue while the user-interface
// thread adds and removes searches and applies facet filters; every line is stored once, in order, no deadlock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unordered_map>

#include "facet_filters.h"
#include "worker_fixture.h"

using namespace worker_test;

namespace {

TEST(WorkerStress, EightProducersWhileSearchesAndFiltersChange) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 125'000;
  Tab tab({make_search("7 "), make_search(R"(\s(?i)err)")});
  std::atomic<int> done{0};
  for (int p = 0; p < kProducers; ++p) {
    // Every producer covers the same times, so lines of different producers share keys and interleave.
    tab.rt.spawn([](kube_svc::WorkerSender tx, int p, std::atomic<int>* done) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        int64_t ms = 1'714'557'600'000 + i / 4;
        std::string ts = fmt::format("2024-05-01T10:{:02}:{:02}.{:03}000000Z", (ms / 60000) % 60, (ms / 1000) % 60,
                                     ms % 1000);
        WorkerMsg msg = WorkerMsg::LogLine{fmt::format("{} p{} n{} {}", ts, p, i, i % 10 == 0 ? "ERR" : "ok"),
                                           fmt::format("pod-{}", p % 3), "c"};
        auto r = co_await tx.send(msg);
        if (!r) break;
      }
      ++*done;
    }(tab.tx, p, &done));
  }
  // Meanwhile: searches come and go, filters change.
  std::vector<std::shared_ptr<Search>> added;
  for (int round = 0; done.load() < kProducers && round < 40; ++round) {
    auto s = make_search(fmt::format("n{}\\b", round % 50));
    ASSERT_TRUE(kube_svc::SearchSvc::add_search(tab.svc, s).ok());
    added.push_back(s);
    if (added.size() > 3) {
      ASSERT_TRUE(kube_svc::SearchSvc::remove_search(tab.svc, added.front()).ok());
      added.erase(added.begin());
    }
    log_view::FacetFilters f;
    f.filters["Pod"] = {{fmt::format("pod-{}", round % 3), true}};
    f.enabled_count = round % 4 == 3 ? 0 : 1;
    tab.send(WorkerMsg::FacetFilter{f});
    ASSERT_TRUE(kube_svc::SearchSvc::search(tab.svc, std::nullopt, "typed", "ERR", std::nullopt).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The view's side: read the rows and counts under their locks as a frame would.
    {
      auto svc = tab.svc->read();
      bool active = svc->filter_active;
      svc.unlock();
      auto rows = active ? tab.filtered->read() : tab.rows->read();
      if (!rows->empty()) (void)(*rows)[rows->size() / 2]->live_searches();
    }
  }
  while (done.load() < kProducers) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  tab.sync();

  auto rows = tab.all_rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kProducers * kPerProducer));
  std::vector<int> next(kProducers, 0);
  std::optional<int64_t> prev;
  for (auto& r : rows) {
    ASSERT_TRUE(r->sort_key().has_value());
    ASSERT_TRUE(!prev || *prev <= *r->sort_key());
    prev = r->sort_key();
    int p = 0, n = 0;
    ASSERT_EQ(std::sscanf(std::string(r->content()).c_str(), "p%d n%d", &p, &n), 2) << r->content();
    // Each producer's lines appear once each and in the order it sent them.
    ASSERT_EQ(n, next[p]) << "producer " << p;
    ++next[p];
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

}  // namespace
