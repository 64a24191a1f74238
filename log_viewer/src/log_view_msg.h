// What a log view tells its tab's facet view (LogViewMsg, over an unbounded queue on the user-interface
// thread), and the choice made in the view's "Custom columns" menu (CustomColumnAction).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "custom_columns.h"
#include "platform/core/channel.h"
#include "platform/core/result.h"

namespace log_view {

// The column set the log view has just applied.
struct ColumnConfig {
  extract_custom_columns::CustomColumnConfig config;
};
using LogViewMsg = std::variant<ColumnConfig>;

struct Apply {
  extract_custom_columns::CustomColumnConfig config;
};
struct Edit {
  std::string id;
  extract_custom_columns::CustomColumnConfig config;
};
using CustomColumnAction = std::variant<Apply, Edit>;

// ---------------------------------------------------------------------------------------------------------------
// The queue between the two views of one tab. Both ends live on the user-interface thread.

struct LogViewQueue {
  std::deque<LogViewMsg> messages;
  bool receiver_alive = true;
};

class LogViewSender {
 public:
  LogViewSender() = default;
  explicit LogViewSender(std::shared_ptr<LogViewQueue> q) : q_(std::move(q)) {}
  // Fails with "sending on a closed channel" once the receiving end is gone.
  Result<std::monostate> send(LogViewMsg msg) {
    if (!q_ || !q_->receiver_alive) return Result<std::monostate>::err(channel::kSendClosed);
    q_->messages.push_back(std::move(msg));
    return std::monostate{};
  }

 private:
  std::shared_ptr<LogViewQueue> q_;
};

class LogViewReceiver {
 public:
  LogViewReceiver() = default;
  explicit LogViewReceiver(std::shared_ptr<LogViewQueue> q) : q_(std::move(q)) {}
  LogViewReceiver(LogViewReceiver&&) noexcept = default;
  LogViewReceiver& operator=(LogViewReceiver&& o) noexcept {
    close();
    q_ = std::move(o.q_);
    return *this;
  }
  ~LogViewReceiver() { close(); }
  // The oldest message, without waiting.
  std::optional<LogViewMsg> try_recv() {
    if (!q_ || q_->messages.empty()) return std::nullopt;
    LogViewMsg m = std::move(q_->messages.front());
    q_->messages.pop_front();
    return m;
  }

 private:
  void close() {
    if (q_) q_->receiver_alive = false;
  }
  std::shared_ptr<LogViewQueue> q_;
};

inline std::pair<LogViewSender, LogViewReceiver> log_view_channel() {
  auto q = std::make_shared<LogViewQueue>();
  return {LogViewSender(q), LogViewReceiver(q)};
}

}  // namespace log_view
