// A log tab's pipeline for tests: row stores, search service, worker queue and the real worker on a runtime.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "log_processor.h"
#include "platform/core/runtime.h"
#include "search_svc.h"

namespace worker_test {

using kube_svc::Search;
using kube_svc::WorkerMsg;
using log_processor::Row;

inline std::shared_ptr<Search> make_search(const std::string& pattern, std::string name = "s") {
  auto re = regex::Regex::compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  return std::make_shared<Search>(*re, uuid::new_v4(), std::move(name), kube_svc::kSearchIcon,
                                  kube_svc::Rgba{1, 2, 3, 255});
}

inline WorkerMsg line(std::string text, std::string pod = "pod", std::string container = "c") {
  return WorkerMsg::LogLine{std::move(text), std::move(pod), std::move(container)};
}

// The contents of rows, in their order.
inline std::vector<std::string> contents_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.emplace_back(r->content());
  return out;
}

struct Tab {
  explicit Tab(std::vector<std::shared_ptr<Search>> searches = {}, bool start = true) : rt(2) {
    auto [t, r] = kube_svc::worker_channel();
    tx = t;
    rx = std::move(r);
    svc = kube_svc::SearchSvc::make(std::move(searches), tx);
    if (start) this->start();
  }
  ~Tab() {
    if (started && !tx.is_closed()) (void)tx.blocking_send(WorkerMsg::Stop{});
    wait_closed();
  }
  void start() {
    started = true;
    log_processor::create_log_stream(rt, rows, filtered, svc, std::move(rx), [this] { ++batches; });
  }
  void send(WorkerMsg m) { ASSERT_TRUE(tx.blocking_send(std::move(m)).ok()); }
  // Waits until the worker has handled everything sent so far.
  void sync() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!tx.receiver_idle() && !tx.is_closed()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "worker did not drain its queue";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void wait_closed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started && !tx.is_closed() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<Row> all_rows() { return rows->read()->to_vector(); }
  std::vector<Row> filtered_rows() { return filtered->read()->to_vector(); }
  std::vector<std::string> contents() { return contents_of(all_rows()); }

  runtime::Runtime rt;
  log_processor::SharedRows rows = log_processor::make_rows();
  log_processor::SharedRows filtered = log_processor::make_rows();
  kube_svc::SharedSearchSvc svc;
  kube_svc::WorkerSender tx;
  kube_svc::WorkerReceiver rx;
  std::atomic<int> batches{0};
  bool started = false;
};

// "Clear log data" as the log view does it: the rows, then the facet counts, then findings and counts.
inline void clear_log_data(Tab& tab) {
  tab.rows->write()->clear();
  kube_svc::SearchSvc::clear_log_data(tab.svc);
}

}  // namespace worker_test
