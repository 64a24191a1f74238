// Captures the application's log records in a test.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    lines_.emplace_back(buf.data(), buf.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Installs a capture sink for the scope and sets every logger to `level` (trace by default).
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::trace);
  ~LogCapture();
  std::vector<std::string> lines() { return sink_->lines(); }
  // Lines that contain `needle`.
  std::vector<std::string> matching(const std::string& needle);
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace test_support
