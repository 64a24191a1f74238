// A TCP listener on 127.0.0.1 that accepts every connection and never sends a byte: a stalled server or proxy.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class StalledListener {
 public:
  // Listens on a free port at once; throws std::runtime_error when it cannot.
  StalledListener();
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<int> held_;  // accepted sockets, kept open until the listener goes (thread only)
};

}  // namespace test_support
