// The readers of a log tab: one task per pod container following its log from the API server, or one task
// following a local file, with the tab's stream handle (LogStreamData), its stop signal and its closed flag.
#pragma once

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_processor.h"
#include "platform/kube/kube_client.h"
#include "platform/core/result.h"
#include "platform/core/runtime.h"
#include "platform/core/rw_lock.h"
#include "search_svc.h"

namespace kube_svc {

struct PodData;

// ---------------------------------------------------------------------------------------------------------------
// Stop signal: one flag with one sending end and any number of receiving ends, which wait for a change. The
// disappearance of the sending end counts as a change.

namespace detail {
struct StopState;
}

// ---------------------------------------------------------------------------------------------------------------
// What a tab's readers report to its user: per source (one pod's container, or the file) the last failure,
// removed again once that source works. Shared by the readers and the log view through the stop signal.

class StreamStatus {
 public:
  using Clock = std::chrono::steady_clock;
  struct Failure {
    std::string source;  // "pod/container", or the file's path
    std::string text;
    std::optional<Clock::time_point> retry_at;  // when the source is tried again; none while it is being tried
    bool operator==(const Failure&) const = default;
  };
  void set_failure(const std::string& source, std::string text);
  // When a failed source is tried again (none: it is being tried now); nothing for a source that has not failed.
  void set_retry(const std::string& source, std::optional<Clock::time_point> at);
  void clear(const std::string& source);
  // The current failures, in the order their sources first failed.
  std::vector<Failure> failures() const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Failure> failures_;
};

// Every wait of the readers (retries, re-attaches, the file's poll: sleep_unless_stopped) is this factor times its
// nominal length; 1 in the program. Tests shorten the waits with it.
void set_wait_scale(double factor);

// The whole seconds, in the waits' nominal seconds and at least 1, until a failed source is tried again; none when
// no try is due. The text the tab shows after the failure ("; retrying in 16 s", empty when no try is due), and
// the moment that text next changes.
std::optional<int64_t> retry_seconds_left(const StreamStatus::Failure& f, StreamStatus::Clock::time_point now);
std::string retry_text(const StreamStatus::Failure& f, StreamStatus::Clock::time_point now);
std::optional<StreamStatus::Clock::time_point> retry_text_changes(const StreamStatus::Failure& f,
                                                                  StreamStatus::Clock::time_point now);

inline constexpr const char* kStopClosed = "channel closed";

class StopReceiver;

// A watch of a stop signal (StopReceiver::watch); dropping it ends the watch.
class StopWatch {
 public:
  StopWatch() = default;
  StopWatch(std::shared_ptr<detail::StopState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  StopWatch(StopWatch&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  StopWatch& operator=(StopWatch&& o) noexcept;
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch();

 private:
  std::shared_ptr<detail::StopState> state_;
  uint64_t id_ = 0;
};

class StopSender {
 public:
  StopSender() = default;
  explicit StopSender(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept;
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender();

  bool valid() const { return state_ != nullptr; }
  // Sets the value and wakes every waiting receiver; "channel closed" when no receiving end is left.
  Result<std::monostate> send(bool value);
  // A new receiving end that has seen the current value.
  StopReceiver subscribe() const;
  size_t receiver_count() const;
  // The status the readers of this signal publish; null for a sender that was moved from.
  std::shared_ptr<StreamStatus> status() const;

 private:
  void release();
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  explicit StopReceiver(std::shared_ptr<detail::StopState> s);
  StopReceiver(const StopReceiver& o);
  StopReceiver(StopReceiver&& o) noexcept;
  StopReceiver& operator=(StopReceiver o) noexcept;
  ~StopReceiver();

  // The current value, without marking it seen.
  bool borrow() const;
  // True when the value changed since this end last saw it, or the sender is gone.
  bool has_changed() const;
  // Marks the current value seen and returns it.
  bool borrow_and_update();
  // Completes once has_changed() is true. Leaves the seen value as it is, so it can be raced against other
  // operations without losing the change; cancellable.
  asio::awaitable<void> changed() const;
  // Calls `f` once when has_changed() becomes true, on the thread that changes the signal and under its lock
  // (so `f` only starts something, such as cancelling a transfer), or at once when it is true already; never
  // after the watch is dropped. One watch serves a whole stream where racing every read against changed()
  // would cost a wait and its cancellation per read.
  StopWatch watch(std::function<void()> f) const;
  // The status shared with the sender (see StopSender::status).
  std::shared_ptr<StreamStatus> status() const;

 private:
  std::shared_ptr<detail::StopState> state_;
  uint64_t seen_ = 0;
};

std::pair<StopSender, StopReceiver> stop_signal();

// Runs `op` until it completes or the stop signal changes, whichever comes first; nullopt on the stop (the
// operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> until_stopped(const StopReceiver& stop, asio::awaitable<T> op);
asio::awaitable<bool> sleep_unless_stopped(const StopReceiver& stop, std::chrono::steady_clock::duration d);

// ---------------------------------------------------------------------------------------------------------------
// Closed flag: set by the handle and by a container task that closes; read before a failed request is retried.

using ClosedFlag = std::shared_ptr<RwLocked<bool>>;
inline ClosedFlag make_closed_flag() { return std::make_shared<RwLocked<bool>>(false); }
inline bool is_closed(const ClosedFlag& f) { return *f->read(); }
inline void set_closed(const ClosedFlag& f) { *f->write() = true; }

// ---------------------------------------------------------------------------------------------------------------
// LogStreamData: the handle of a tab's stream, owned by its log view. Dropping it stops the readers and the
// worker.

class LogStreamData {
 public:
  LogStreamData(StopSender stop_tx, ClosedFlag closed, log_processor::SharedRows rows,
                log_processor::SharedRows filtered_rows, SharedSearchSvc search_svc)
      : stop_tx(std::move(stop_tx)),
        closed(std::move(closed)),
        rows(std::move(rows)),
        filtered_rows(std::move(filtered_rows)),
        search_svc(std::move(search_svc)) {
    status = this->stop_tx.status();
  }
  LogStreamData(LogStreamData&&) noexcept = default;
  LogStreamData& operator=(LogStreamData&& o) noexcept;
  LogStreamData(const LogStreamData&) = delete;
  LogStreamData& operator=(const LogStreamData&) = delete;
  ~LogStreamData() { stop(); }

  StopSender stop_tx;
  ClosedFlag closed;
  log_processor::SharedRows rows;
  log_processor::SharedRows filtered_rows;
  SharedSearchSvc search_svc;
  // What the readers report (failures per source), for the view; it is the stop signal's.
  std::shared_ptr<StreamStatus> status;

 private:
  // Stop signal, closed flag, Stop to the worker (sent with no lock held), then the references.
  void stop();
};

// ---------------------------------------------------------------------------------------------------------------
// Splitting a byte stream at line feeds

// A growing byte buffer cut into lines at line feeds; next_line keeps a carriage return before a line feed in
// the line, next_text_line drops it.
// Bytes after the last line feed wait for the next chunk. A line longer than the limit is handed out in rows
// of the limit (cut at a character boundary when the text is UTF-8), so nothing is dropped and the buffer stays
// bounded. Each byte is searched once, however the bytes arrive.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = size_t{8} << 20;

  explicit LineSplitter(size_t max_line = kMaxLine) : max_(max_line) {}
  void append(std::string_view bytes) { buf_.append(bytes); }
  // The next complete line (without its line feed) or the next row of a line longer than the limit; valid
  // until the next call to append, consume or take_rest.
  std::optional<std::string_view> next_line();
  // next_line without the carriage return of a line that ended in CR LF; a row cut from a longer line keeps
  // all its bytes.
  std::optional<std::string_view> next_text_line();
  // Whether the last line handed out was a row cut from a longer line (it then has no line feed of its own).
  bool last_was_cut() const { return cut_; }
  // Lets go of the lines handed out (the buffer's front is reclaimed once it is the larger part).
  void consume();
  void clear() {
    buf_.clear();
    pos_ = scan_ = 0;
  }
  std::string_view pending() const { return std::string_view(buf_).substr(pos_); }
  // Hands out the bytes after the last line feed and forgets them.
  std::string take_rest();
  // Bytes looked at while searching for line feeds, for tests and diagnostics.
  size_t scanned() const { return scanned_; }

 private:
  std::string_view cut_row();

  std::string buf_;
  size_t pos_ = 0;   // start of the bytes not handed out
  size_t scan_ = 0;  // where the search for the next line feed goes on
  size_t scanned_ = 0;
  size_t max_;
  bool cut_ = false;
};

// One stream's errors that repeat (a line after line of bad bytes, a request that keeps failing): each text is
// logged the first time, then with its count at the 10th, 100th, 1000th... time, and its last count when the
// stream ends.
class RepeatedErrors {
 public:
  RepeatedErrors() = default;
  RepeatedErrors(const RepeatedErrors&) = delete;
  RepeatedErrors& operator=(const RepeatedErrors&) = delete;
  ~RepeatedErrors();
  void error(std::string_view text);

 private:
  struct Entry {
    std::string text;
    uint64_t count = 0;
    uint64_t reported = 0;
  };
  std::vector<Entry> entries_;
};

// A wait that doubles each time it is taken, from its first length up to its limit, until reset.
class GrowingWait {
 public:
  GrowingWait(std::chrono::steady_clock::duration first, std::chrono::steady_clock::duration limit)
      : first_(first), limit_(limit), next_(first) {}
  std::chrono::steady_clock::duration take() {
    auto d = next_;
    next_ = std::min(limit_, next_ * 2);
    return d;
  }
  void reset() { next_ = first_; }

 private:
  std::chrono::steady_clock::duration first_, limit_, next_;
};

// The place where a followed log was cut off: the last timestamp received and how many lines carried exactly
// that timestamp. A new request asks from that timestamp; the API server may answer from the start of its
// second, so the lines up to the place are skipped.
class ResumePoint {
 public:
  // Whether a line with this timestamp (none: a line without one) was received before the cut and is to be
  // skipped. Lines that are not skipped move the place forward; `ts_text` is the timestamp as the line has it.
  bool skip(std::optional<int64_t> ts, std::string_view ts_text);
  // Starts skipping on a new body of the same log.
  void rearm();
  // The last timestamp received, as the line had it; none before the first timestamped line.
  const std::optional<std::string>& since_time() const { return text_; }

 private:
  std::optional<int64_t> last_;
  std::optional<std::string> text_;
  uint64_t count_ = 0;       // lines received with timestamp last_
  bool skipping_ = false;
  uint64_t skipped_same_ = 0;  // lines with timestamp last_ skipped on the new body
  bool last_skipped_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Readers

// What a container task needs of the cluster: the client and the namespace of the pod.
struct PodAccess {
  kube_client::Client client;
  std::string namespace_;
};

inline constexpr size_t kQueueHighWater = 20000;

// Follows one container's log until the tab's stop or the end of its own previous-logs body. A failed request
// or a followed body that ended is asked for again after a wait that grows while nothing new comes (2 s
// doubling to 60 s, longer when the server's Retry-After says so); the tab's status tells what failed and when
// the next try is due. A new request asks from the last line received, and before the first line for the window
// of the first request, fixed when that was made, so a wait never costs lines.
asio::awaitable<void> container_log_task(std::string pod, std::string container, PodAccess access,
                                         StopReceiver stop_rx, WorkerSender tx, ClosedFlag closed,
                                         int64_t since_seconds, bool load_previous_logs);

// Builds the client for the context (no timeout) and starts one container task per pod and container, in list
// order; returns at once. When the client cannot be built nothing starts; the tab's status says why.
void get_k8s_log_stream(runtime::Runtime& rt, std::string context, std::vector<PodData> pods, StopReceiver stop_rx,
                        WorkerSender tx, ClosedFlag closed, int64_t since_seconds, bool load_previous_logs);

// The file reader: reads the file through the blocking pool and follows it by name as it grows, until the stop
// signal. A file that became shorter than what was read (or was rewritten) is read again from its start; a new
// file under the name is read from its start after the rest of the old one; while the name is gone the reader
// waits for it. Opening never blocks (a FIFO without writer, a device).
asio::awaitable<void> file_log_task(std::string path, StopReceiver stop_rx, WorkerSender tx);

// Starts the file reader on the runtime; returns at once.
void get_file_log_stream(runtime::Runtime& rt, std::string path, StopReceiver stop_rx, WorkerSender tx);

// ---------------------------------------------------------------------------------------------------------------

template <class T>
asio::awaitable<std::optional<T>> until_stopped(const StopReceiver& stop, asio::awaitable<T> op) {
  if (stop.has_changed()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // The value travels in an optional, since a cancelled operation completes without one.
  auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(o); };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, stop.changed(), asio::experimental::deferred),
      asio::co_spawn(ex, wrapped(std::move(op)), asio::experimental::deferred));
  auto [order, e1, e2, value] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e1;
  if (order[0] == 0) co_return std::nullopt;
  if (e2) std::rethrow_exception(e2);
  co_return std::move(value);
}

}  // namespace kube_svc
