// The log tab's readers: the stop signal, the stream handle, the container log tasks with their line splitting
// and re-attach, and the file reader that follows a growing file.
#include "log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kube_svc.h"
#include "platform/logging.h"
#include "platform/utf8.h"

namespace kube_svc {

namespace {
constexpr const char* kTarget = "quillet::kube_svc";
constexpr auto kRetryWait = std::chrono::seconds(2);
constexpr auto kQueueFullWait = std::chrono::milliseconds(200);
constexpr auto kFileWait = std::chrono::milliseconds(500);
constexpr int64_t kReattachSeconds = 5;
constexpr int64_t kPreviousTailLines = 50000;
}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Stop signal

namespace detail {

// Each waiting receiver has a signal of its own in the list; the sender raises them all.
struct StopState {
  std::mutex mutex;
  bool value = false;
  std::atomic<uint64_t> version{0};
  std::atomic<bool> sender_gone{false};
  size_t receivers = 0;
  uint64_t next_id = 0;
  std::vector<std::pair<uint64_t, runtime::RemoteSignal>> waiters;

  bool changed_since(uint64_t seen) const {
    return version.load(std::memory_order_acquire) != seen || sender_gone.load(std::memory_order_acquire);
  }
  // Raises every waiting receiver; call with the lock held (a signal only posts to its waiter's loop).
  void wake_all() {
    for (auto& [id, signal] : waiters) signal.notify();
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [id](const auto& w) { return w.first == id; });
  }
};

asio::awaitable<void> wait_changed(std::shared_ptr<StopState> st, uint64_t seen) {
  if (!st) co_return;  // an end without a sender: its sender is gone
  runtime::RemoteSignal signal;
  uint64_t id;
  {
    std::lock_guard lock(st->mutex);
    if (st->changed_since(seen)) co_return;
    id = ++st->next_id;
    st->waiters.emplace_back(id, signal);
  }
  // Leaves the list however the wait ends: raised, cancelled or destroyed with its task.
  struct Leave {
    StopState& st;
    uint64_t id;
    ~Leave() { st.remove(id); }
  } leave{*st, id};
  co_await signal.async_wait(asio::use_awaitable);
}

}  // namespace detail

std::pair<StopSender, StopReceiver> stop_signal() {
  auto s = std::make_shared<detail::StopState>();
  return {StopSender(s), StopReceiver(s)};
}

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

StopSender::~StopSender() { release(); }

void StopSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone.store(true, std::memory_order_release);
    state_->wake_all();
  }
  state_.reset();
}

Result<std::monostate> StopSender::send(bool value) {
  if (!state_) return Result<std::monostate>::err(kStopClosed);
  std::lock_guard lock(state_->mutex);
  if (state_->receivers == 0) return Result<std::monostate>::err(kStopClosed);
  state_->value = value;
  state_->version.fetch_add(1, std::memory_order_acq_rel);
  state_->wake_all();
  return std::monostate{};
}

StopReceiver StopSender::subscribe() const {
  StopReceiver rx(state_);
  rx.borrow_and_update();
  return rx;
}

size_t StopSender::receiver_count() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopState> s) : state_(std::move(s)) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  seen_ = state_->version.load(std::memory_order_acquire);
}

StopReceiver::StopReceiver(const StopReceiver& o) : state_(o.state_), seen_(o.seen_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
}

StopReceiver::StopReceiver(StopReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}

StopReceiver& StopReceiver::operator=(StopReceiver o) noexcept {
  std::swap(state_, o.state_);
  std::swap(seen_, o.seen_);
  return *this;
}

StopReceiver::~StopReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

bool StopReceiver::borrow() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool StopReceiver::has_changed() const { return !state_ || state_->changed_since(seen_); }

bool StopReceiver::borrow_and_update() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  seen_ = state_->version.load(std::memory_order_acquire);
  return state_->value;
}

asio::awaitable<void> StopReceiver::changed() const { return detail::wait_changed(state_, seen_); }

asio::awaitable<bool> sleep_unless_stopped(const StopReceiver& stop, std::chrono::steady_clock::duration d) {
  auto op = [](std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
    co_await runtime::sleep_for(d);
    co_return true;
  }(d);
  auto r = co_await until_stopped(stop, std::move(op));
  co_return r.has_value();
}

// ---------------------------------------------------------------------------------------------------------------
// LogStreamData

LogStreamData& LogStreamData::operator=(LogStreamData&& o) noexcept {
  if (this != &o) {
    stop();
    stop_tx = std::move(o.stop_tx);
    closed = std::move(o.closed);
    rows = std::move(o.rows);
    filtered_rows = std::move(o.filtered_rows);
    search_svc = std::move(o.search_svc);
  }
  return *this;
}

void LogStreamData::stop() {
  if (!stop_tx.valid() && !closed && !search_svc) return;  // moved from
  if (auto r = stop_tx.send(true); !r) LOG_ERROR(kTarget, "Failed to stop log stream: {}", r.error());
  if (closed) set_closed(closed);
  if (search_svc) {
    // The sending end is copied under a short read hold; the send, which may wait for room, comes after it.
    WorkerSender tx = worker_sender(search_svc);
    if (tx.valid()) {
      if (auto r = tx.blocking_send(WorkerMsg::Stop{}); !r)
        LOG_ERROR(kTarget, "Failed to stop search svc: {}", r.error());
    }
  }
  stop_tx = StopSender{};
  closed.reset();
  rows.reset();
  filtered_rows.reset();
  search_svc.reset();
}

// ---------------------------------------------------------------------------------------------------------------
// LineSplitter

std::optional<std::string_view> LineSplitter::next_line() {
  size_t lf = buf_.find('\n', pos_);
  if (lf == std::string::npos) return std::nullopt;
  std::string_view line(buf_.data() + pos_, lf - pos_);
  pos_ = lf + 1;
  return line;
}

void LineSplitter::consume() {
  buf_.erase(0, pos_);
  pos_ = 0;
}

// ---------------------------------------------------------------------------------------------------------------
// ResumePoint

bool ResumePoint::skip(std::optional<int64_t> ts, std::string_view ts_text) {
  if (skipping_) {
    bool skip;
    if (!ts) skip = last_skipped_;  // a line without a timestamp goes with the line before it
    else if (*ts < *last_) skip = true;
    else if (*ts == *last_ && skipped_same_ < count_) {
      ++skipped_same_;
      skip = true;
    } else {
      skip = false;
    }
    last_skipped_ = skip;
    if (skip) return true;
    skipping_ = false;
  }
  if (ts) {
    if (last_ && *last_ == *ts) ++count_;
    else {
      last_ = ts;
      text_.emplace(ts_text);
      count_ = 1;
    }
  }
  return false;
}

void ResumePoint::rearm() {
  skipping_ = last_.has_value();
  skipped_same_ = 0;
  last_skipped_ = true;
}

// ---------------------------------------------------------------------------------------------------------------
// Container log task

namespace {

// Sends one line, waiting while the queue is full; a failed send is logged and the line dropped.
asio::awaitable<void> send_line(WorkerSender& tx, std::string line, const std::string& pod,
                                const std::string& container) {
  WorkerMsg msg(WorkerMsg::LogLine{std::move(line), pod, container});
  auto r = tx.try_push(msg);
  if (!r) r = co_await tx.send(std::move(msg));
  if (!*r) LOG_ERROR(kTarget, "Could not send data: {}", r->error());
}

void log_task_error(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG_ERROR(kTarget, "Log stream task failed: {}", ex.what());
  } catch (...) {
    LOG_ERROR(kTarget, "Log stream task failed");
  }
}

// Each reader runs on a strand of its own, so its raced operations never run at the same time.
void spawn_reader(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(io), std::move(task), log_task_error);
}

}  // namespace

asio::awaitable<void> container_log_task(std::string pod, std::string container, PodAccess access,
                                         StopReceiver stop_rx, WorkerSender tx, ClosedFlag closed,
                                         int64_t since_seconds, bool load_previous_logs) {
  bool reattach = false;
  ResumePoint resume;
  LineSplitter splitter;
  auto close = [&] {
    set_closed(closed);
    LOG_INFO(kTarget, "Closing stream for pod/container: {}/{}", pod, container);
  };

  for (;;) {
    kube_client::LogParams params;
    params.container = container;
    params.follow = true;
    params.timestamps = true;
    if (load_previous_logs) {
      params.previous = true;
      params.tail_lines = kPreviousTailLines;
    } else if (resume.since_time()) {
      // Lines already received: ask from the last one on; the re-sent ones are skipped below.
      params.since_time = resume.since_time();
    } else {
      params.since_seconds = reattach ? kReattachSeconds : since_seconds;
    }

    auto request = access.client.stream_pod_log(access.namespace_, pod, params);
    auto req = co_await until_stopped(stop_rx, std::move(request));
    if (!req) co_return;  // the handle has set the closed flag
    if (!*req) {
      LOG_ERROR(kTarget, "Failed to load stream {}", req->error());
      if (!co_await sleep_unless_stopped(stop_rx, kRetryWait) || is_closed(closed)) co_return;
      auto read_pod = access.client.get_pod(access.namespace_, pod);
      auto p = co_await until_stopped(stop_rx, std::move(read_pod));
      if (!p) co_return;
      if (*p && from_phase(p->value().status) == PodState::Pending) {
        LOG_DEBUG(kTarget, "Pod is in a pending state, waiting before trying to reattach..");
        if (!co_await sleep_unless_stopped(stop_rx, kRetryWait)) co_return;
      }
      reattach = true;
      continue;
    }

    std::shared_ptr<http::Stream> stream = std::move(req->value());
    LOG_INFO(kTarget, "Starting stream for pod/container: {}/{}", pod, container);
    splitter.clear();
    resume.rearm();
    for (;;) {
      auto chunk = stream->next();
      auto next = co_await until_stopped(stop_rx, std::move(chunk));
      if (!next) {
        close();
        co_return;
      }
      if (!*next) {
        LOG_ERROR(kTarget, "Could not get log data: {}", next->error());
        break;
      }
      if (!next->value()) {
        // The end of the body: bytes after its last line feed are not a line.
        if (load_previous_logs) {
          close();
          co_return;
        }
        LOG_DEBUG(kTarget, "Stream for pod/container {}/{} ended", pod, container);
        break;
      }
      splitter.append(*next->value());
      while (auto raw = splitter.next_line()) {
        if (stop_rx.has_changed()) {
          close();
          co_return;
        }
        std::string line = utf8::is_valid(*raw) ? std::string(*raw) : utf8::lossy(*raw);
        std::optional<int64_t> ts;
        std::string_view ts_text;
        if (auto parts = log_processor::split_line(line)) {
          ts = log_processor::parse_rfc3339(parts->timestamp);
          ts_text = parts->timestamp;
        }
        if (resume.skip(ts, ts_text)) continue;
        co_await send_line(tx, std::move(line), pod, container);
        if (tx.len() > kQueueHighWater) {
          LOG_TRACE(kTarget, "Queue is running full, waiting..");
          co_await runtime::sleep_for(kQueueFullWait);
        }
      }
      splitter.consume();
    }

    // A followed body that ended or failed: ask again from the last line received.
    stream.reset();
    if (!co_await sleep_unless_stopped(stop_rx, kRetryWait)) {
      close();
      co_return;
    }
    if (is_closed(closed)) co_return;
    reattach = true;
  }
}

void get_k8s_log_stream(runtime::Runtime& rt, std::string context, std::vector<PodData> pods, StopReceiver stop_rx,
                        WorkerSender tx, ClosedFlag closed, int64_t since_seconds, bool load_previous_logs) {
  auto task = [](asio::io_context& io, std::string context, std::vector<PodData> pods, StopReceiver stop_rx,
                 WorkerSender tx, ClosedFlag closed, int64_t since_seconds,
                 bool load_previous_logs) -> asio::awaitable<void> {
    auto client = co_await get_kube_client(context, std::nullopt);
    if (!client) co_return;
    for (const auto& pod : pods) {
      for (const auto& container : pod.containers) {
        spawn_reader(io, container_log_task(pod.name, container, PodAccess{*client, pod.namespace_}, stop_rx, tx,
                                            closed, since_seconds, load_previous_logs));
      }
    }
  };
  spawn_reader(rt.io(), task(rt.io(), std::move(context), std::move(pods), std::move(stop_rx), std::move(tx),
                             std::move(closed), since_seconds, load_previous_logs));
}

// ---------------------------------------------------------------------------------------------------------------
// File reader

namespace {

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// A job on the runtime's blocking pool whose value a coroutine awaits. The job is handed over by a plain
// function and the coroutine only holds the shared state, so no callable lives in a coroutine frame.
template <class T>
struct BlockingCall {
  runtime::RemoteSignal done;
  std::mutex mutex;
  std::optional<T> value;
};

template <class T, class F>
std::shared_ptr<BlockingCall<T>> start_blocking(const asio::any_io_executor& ex, F fn) {
  auto call = std::make_shared<BlockingCall<T>>();
  runtime::post_blocking(ex, [call, fn = std::move(fn)]() mutable {
    T v = fn();
    {
      std::lock_guard lock(call->mutex);
      call->value.emplace(std::move(v));
    }
    call->done.notify();
  });
  return call;
}

template <class T>
asio::awaitable<T> finish_blocking(std::shared_ptr<BlockingCall<T>> call) {
  co_await call->done.async_wait(asio::use_awaitable);
  std::lock_guard lock(call->mutex);
  co_return std::move(*call->value);
}

// A file read through the blocking pool. Only one blocking job touches it at a time.
class FileSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  struct Line {
    std::string text;
    bool was_valid = true;  // false: invalid sequences were replaced by U+FFFD
  };
  struct Batch {
    std::vector<Line> lines;
    bool nothing_read = false;  // the end of the file, nothing new
    bool has_partial = false;   // text after the last line feed is held back
    std::optional<std::string> error;
  };

  // Reads what is there (at most a few megabytes) and cuts it into lines. Text after the last line feed is
  // held back while the file grows, since a writer may finish that line with its next write; with
  // `release_partial` and nothing new, it is handed out as a line of its own.
  Batch read_more(bool release_partial) {
    Batch b;
    constexpr size_t kChunk = 1 << 20, kBudget = 4 << 20;
    size_t total = 0;
    while (total < kBudget) {
      size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
      if (n < 0) {
        buf_.resize(old);
        if (errno == EINTR) continue;
        b.error = std::strerror(errno);
        break;
      }
      buf_.resize(old + static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      if (n == 0) break;
    }
    size_t pos = 0;
    for (;;) {
      size_t lf = buf_.find('\n', pos);
      if (lf == std::string::npos) break;
      size_t end = lf;
      if (end > pos && buf_[end - 1] == '\r') --end;
      b.lines.push_back(make_line(std::string_view(buf_).substr(pos, end - pos)));
      pos = lf + 1;
    }
    buf_.erase(0, pos);
    if (total == 0 && !b.error) {
      if (release_partial && !buf_.empty()) {
        b.lines.push_back(make_line(buf_));
        buf_.clear();
      } else {
        b.nothing_read = true;
      }
    }
    b.has_partial = !buf_.empty();
    return b;
  }

 private:
  static Line make_line(std::string_view bytes) {
    if (utf8::is_valid(bytes)) return Line{std::string(bytes), true};
    return Line{utf8::lossy(bytes), false};
  }

  int fd_;
  std::string buf_;
};

std::shared_ptr<FileSource> open_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FileSource>(fd);
}

}  // namespace

asio::awaitable<void> file_log_task(std::string path, StopReceiver stop_rx, WorkerSender tx) {
  LOG_INFO(kTarget, "Starting file stream");
  auto closing = [] { LOG_INFO(kTarget, "Closing file stream"); };
  auto ex = co_await asio::this_coro::executor;
  auto open_call = start_blocking<std::shared_ptr<FileSource>>(ex, [path] { return open_file(path); });
  auto opened = co_await until_stopped(stop_rx, finish_blocking(std::move(open_call)));
  if (!opened) {
    closing();
    co_return;
  }
  std::shared_ptr<FileSource> file = std::move(*opened);
  if (!file) co_return;  // cannot be opened: the tab stays empty

  const std::string no_name;
  bool eof = false;
  bool release_partial = false;
  for (;;) {
    auto read_call =
        start_blocking<FileSource::Batch>(ex, [file, release_partial] { return file->read_more(release_partial); });
    auto batch = co_await until_stopped(stop_rx, finish_blocking(std::move(read_call)));
    if (!batch) {
      closing();
      co_return;
    }
    for (auto& line : batch->lines) {
      if (stop_rx.has_changed()) {
        closing();
        co_return;
      }
      if (!line.was_valid) LOG_ERROR(kTarget, "Failed to read file: {}", kNotUtf8);
      if (eof && line.text.empty()) {
        eof = false;
        continue;
      }
      co_await send_line(tx, std::move(line.text), no_name, no_name);
    }
    if (batch->error) {
      LOG_ERROR(kTarget, "Failed to read file: {}", *batch->error);
      if (!co_await sleep_unless_stopped(stop_rx, kFileWait)) {
        closing();
        co_return;
      }
      continue;
    }
    // A held-back last line goes out once the file has not grown for one wait.
    release_partial = batch->nothing_read && batch->has_partial;
    if (batch->nothing_read) {
      eof = true;
      if (!co_await sleep_unless_stopped(stop_rx, kFileWait)) {
        closing();
        co_return;
      }
    }
  }
}

void get_file_log_stream(runtime::Runtime& rt, std::string path, StopReceiver stop_rx, WorkerSender tx) {
  spawn_reader(rt.io(), file_log_task(std::move(path), std::move(stop_rx), std::move(tx)));
}

}  // namespace kube_svc
