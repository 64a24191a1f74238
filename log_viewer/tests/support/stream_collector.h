// Reads a tab's worker queue in place of the worker, for tests of the stream readers: the lines in the order
// they were sent, with their pod and container names.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_stream.h"
#include "search_svc.h"

namespace test_support {

struct SentLine {
  std::string line, pod, container;
  bool operator==(const SentLine&) const = default;
};

class StreamCollector {
 public:
  StreamCollector() {
    auto [tx, rx] = kube_svc::worker_channel();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // A sending end for a reader.
  kube_svc::WorkerSender sender() const { return tx_; }
  // Drops the collector's own sending end, so the queue closes once the readers are gone.
  void drop_sender() { tx_ = kube_svc::WorkerSender{}; }

  // Takes what is queued now.
  void poll() {
    std::vector<kube_svc::WorkerMsg> batch;
    if (!rx_.try_recv_batch(batch, 100000)) return;
    for (auto& m : batch) {
      ++messages_;
      if (auto* l = std::get_if<kube_svc::WorkerMsg::LogLine>(&m.value)) {
        lines_.push_back({l->line, l->pod, l->container});
      } else if (auto* block = std::get_if<kube_svc::WorkerMsg::LogLines>(&m.value)) {
        for (size_t i = 0; i < block->size(); ++i)
          lines_.push_back({std::string(block->line(i)), block->pod, block->container});
      } else {
        ++others_;
      }
    }
  }

  // Waits until at least `n` lines arrived or the time is up; returns every line so far.
  const std::vector<SentLine>& wait_lines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      poll();
      if (lines_.size() >= n || std::chrono::steady_clock::now() > deadline) return lines_;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Collects for a while.
  const std::vector<SentLine>& collect_for(std::chrono::milliseconds d) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
      poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    poll();
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.line);
    return out;
  }
  const std::vector<SentLine>& lines() const { return lines_; }
  // Messages taken so far (a block of lines is one).
  size_t messages() const { return messages_; }

  kube_svc::WorkerReceiver& receiver() { return rx_; }

 private:
  kube_svc::WorkerSender tx_;
  kube_svc::WorkerReceiver rx_;
  std::vector<SentLine> lines_;
  size_t others_ = 0;
  size_t messages_ = 0;
};

// Shortens every wait of the stream readers for the scope (see kube_svc::set_wait_scale).
struct ScopedWaitScale {
  explicit ScopedWaitScale(double factor) { kube_svc::set_wait_scale(factor); }
  ~ScopedWaitScale() { kube_svc::set_wait_scale(1.0); }
  ScopedWaitScale(const ScopedWaitScale&) = delete;
  ScopedWaitScale& operator=(const ScopedWaitScale&) = delete;
};

}  // namespace test_support
