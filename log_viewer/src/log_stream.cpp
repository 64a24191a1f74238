// The log tab's readers: the stop signal, the stream handle, the container log tasks with their line splitting
// and re-attach, and the file reader that follows a growing file.
//
// Index
//   - Stop signal
//   - StreamStatus and the waits
//   - LogStreamData
//   - LineSplitter
//   - RepeatedErrors
//   - ResumePoint
//   - Container log task
//   - File reader
#include "log_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "kube_rows.h"
#include "platform/core/datetime.h"
#include "platform/core/logging.h"
#include "platform/core/repaint.h"
#include "platform/core/utf8.h"

namespace kube_svc {

namespace {
constexpr const char* kTarget = "quillet::kube_svc";
constexpr auto kRetryWait = std::chrono::seconds(2);
constexpr auto kRetryLimit = std::chrono::seconds(60);
constexpr auto kRetryAfterLimit = std::chrono::seconds(600);  // a server's Retry-After beyond this is cut to it
constexpr auto kFileWait = std::chrono::milliseconds(500);
constexpr int64_t kPreviousTailLines = 50000;
constexpr const char* kNoPreviousLogs = "No previous logs";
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
  // Watches (StopReceiver::watch), each called once at the first change.
  std::vector<std::pair<uint64_t, std::function<void()>>> watches;
  std::shared_ptr<StreamStatus> status = std::make_shared<StreamStatus>();

  bool changed_since(uint64_t seen) const {
    return version.load(std::memory_order_acquire) != seen || sender_gone.load(std::memory_order_acquire);
  }
  // Raises every waiting receiver and calls every watch; call with the lock held (a signal only posts to its
  // waiter's loop; a watch does as little).
  void wake_all() {
    for (auto& [id, signal] : waiters) signal.notify();
    for (auto& [id, f] : watches) f();
    watches.clear();
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mutex);
    std::erase_if(waiters, [id](const auto& w) { return w.first == id; });
    std::erase_if(watches, [id](const auto& w) { return w.first == id; });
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

std::shared_ptr<StreamStatus> StopSender::status() const { return state_ ? state_->status : nullptr; }

std::shared_ptr<StreamStatus> StopReceiver::status() const { return state_ ? state_->status : nullptr; }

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

StopWatch StopReceiver::watch(std::function<void()> f) const {
  if (!state_) {
    f();
    return StopWatch();
  }
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->changed_since(seen_)) {
      const uint64_t id = ++state_->next_id;
      state_->watches.emplace_back(id, std::move(f));
      return StopWatch(state_, id);
    }
  }
  f();
  return StopWatch();
}

StopWatch& StopWatch::operator=(StopWatch&& o) noexcept {
  if (this != &o) {
    if (state_) state_->remove(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

StopWatch::~StopWatch() {
  if (state_) state_->remove(id_);
}

namespace {
std::atomic<double> g_wait_scale{1.0};

std::chrono::steady_clock::duration scaled_wait(std::chrono::steady_clock::duration nominal) {
  const double f = g_wait_scale.load(std::memory_order_relaxed);
  if (f == 1.0) return nominal;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(nominal * f);
}
}  // namespace

void set_wait_scale(double factor) { g_wait_scale.store(factor, std::memory_order_relaxed); }

asio::awaitable<bool> sleep_unless_stopped(const StopReceiver& stop, std::chrono::steady_clock::duration d) {
  d = scaled_wait(d);
  auto op = [](std::chrono::steady_clock::duration d) -> asio::awaitable<bool> {
    co_await runtime::sleep_for(d);
    co_return true;
  }(d);
  auto r = co_await until_stopped(stop, std::move(op));
  co_return r.has_value();
}

// ---------------------------------------------------------------------------------------------------------------
// StreamStatus and the waits

// A change asks for a frame: a tab that has rows draws no spinner, so without one its failure line would wait for
// the next input. The request is made under the lock, so a frame that finds the change comes after it.
void StreamStatus::set_failure(const std::string& source, std::string text) {
  std::lock_guard lock(mutex_);
  for (auto& f : failures_) {
    if (f.source == source) {
      if (f.text == text) return;
      f.text = std::move(text);
      repaint::request();
      return;
    }
  }
  failures_.push_back(Failure{source, std::move(text)});
  repaint::request();
}

void StreamStatus::set_retry(const std::string& source, std::optional<Clock::time_point> at) {
  std::lock_guard lock(mutex_);
  for (auto& f : failures_) {
    if (f.source != source) continue;
    if (f.retry_at == at) return;
    f.retry_at = at;
    repaint::request();
    return;
  }
}

void StreamStatus::clear(const std::string& source) {
  std::lock_guard lock(mutex_);
  if (std::erase_if(failures_, [&](const Failure& f) { return f.source == source; }) > 0) repaint::request();
}

std::vector<StreamStatus::Failure> StreamStatus::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

bool StreamStatus::empty() const {
  std::lock_guard lock(mutex_);
  return failures_.empty();
}

std::optional<int64_t> retry_seconds_left(const StreamStatus::Failure& f, StreamStatus::Clock::time_point now) {
  if (!f.retry_at) return std::nullopt;
  const double scale = g_wait_scale.load(std::memory_order_relaxed);
  const double left = std::chrono::duration<double>(*f.retry_at - now).count() / (scale > 0 ? scale : 1.0);
  return std::max<int64_t>(1, static_cast<int64_t>(std::ceil(left)));
}

std::string retry_text(const StreamStatus::Failure& f, StreamStatus::Clock::time_point now) {
  const std::optional<int64_t> left = retry_seconds_left(f, now);
  return left ? fmt::format("; retrying in {} s", *left) : std::string();
}

std::optional<StreamStatus::Clock::time_point> retry_text_changes(const StreamStatus::Failure& f,
                                                                  StreamStatus::Clock::time_point now) {
  const std::optional<int64_t> left = retry_seconds_left(f, now);
  if (!left) return std::nullopt;
  // The count shows n while between n - 1 and n nominal seconds are left.
  const double scale = g_wait_scale.load(std::memory_order_relaxed);
  const auto step = std::chrono::duration_cast<StreamStatus::Clock::duration>(
      std::chrono::duration<double>((*left - 1) * (scale > 0 ? scale : 1.0)));
  return *f.retry_at - step;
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
    status = std::move(o.status);
  }
  return *this;
}

void LogStreamData::stop() {
  if (!stop_tx.valid() && !closed && !search_svc) return;  // moved from
  if (auto r = stop_tx.send(true); !r) LOG_ERROR(kTarget, "Failed to stop log stream: {}", r.error());
  if (closed) set_closed(closed);
  if (search_svc) {
    // The sending end is copied under a short read hold and used after it. Stop goes first in the queue
    // without waiting for room: closing a tab never waits on its worker, and a worker behind a full queue of
    // lines ends with its next batch instead of working through them.
    WorkerSender tx = worker_sender(search_svc);
    if (tx.valid()) {
      if (auto r = tx.push_front_now(WorkerMsg::Stop{}); !r)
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
  cut_ = false;
  const size_t from = std::max(scan_, pos_);
  const size_t lf = buf_.find('\n', from);
  scanned_ += (lf == std::string::npos ? buf_.size() : lf) - from;
  if (lf == std::string::npos) {
    scan_ = buf_.size();
    if (buf_.size() - pos_ > max_) return cut_row();
    return std::nullopt;
  }
  if (lf - pos_ > max_) {
    scan_ = lf;  // the line feed found stays known
    return cut_row();
  }
  std::string_view line(buf_.data() + pos_, lf - pos_);
  pos_ = scan_ = lf + 1;
  return line;
}

std::optional<std::string_view> LineSplitter::next_text_line() {
  std::optional<std::string_view> line = next_line();
  if (line && !cut_ && line->ends_with('\r')) line->remove_suffix(1);
  return line;
}

std::string_view LineSplitter::cut_row() {
  size_t end = pos_ + max_;
  // Back up to the start of a UTF-8 character, so that valid text stays valid in both rows.
  size_t e = end;
  for (int i = 0; i < 3 && e > pos_ + 1 && (static_cast<unsigned char>(buf_[e]) & 0xC0) == 0x80; ++i) --e;
  if ((static_cast<unsigned char>(buf_[e]) & 0xC0) != 0x80) end = e;
  std::string_view row(buf_.data() + pos_, end - pos_);
  pos_ = end;
  cut_ = true;
  return row;
}

void LineSplitter::consume() {
  // Moving the waiting bytes to the front only once they are the smaller part keeps the copying linear.
  if (pos_ == 0 || pos_ < buf_.size() - pos_) return;
  buf_.erase(0, pos_);
  scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
  pos_ = 0;
}

std::string LineSplitter::take_rest() {
  std::string rest(pending());
  clear();
  return rest;
}

// ---------------------------------------------------------------------------------------------------------------
// RepeatedErrors

namespace {
bool is_power_of_ten(uint64_t n) {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}
}  // namespace

void RepeatedErrors::error(std::string_view text) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.text == text; });
  if (it == entries_.end()) {
    LOG_ERROR(kTarget, "{}", text);
    entries_.push_back(Entry{std::string(text), 1, 1});
    return;
  }
  ++it->count;
  if (is_power_of_ten(it->count)) {
    LOG_ERROR(kTarget, "{} ({} times so far)", it->text, it->count);
    it->reported = it->count;
  }
}

RepeatedErrors::~RepeatedErrors() {
  for (const auto& e : entries_) {
    if (e.count == e.reported) continue;
    try {
      LOG_ERROR(kTarget, "{} ({} times)", e.text, e.count);
    } catch (...) {
    }
  }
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

// Sends a message, waiting while the queue is full; a failed send is logged once per line and the message
// dropped. The places taken after the send.
asio::awaitable<size_t> send_msg(WorkerSender& tx, WorkerMsg& msg, size_t lines, RepeatedErrors& errors) {
  size_t queued = 0;
  auto r = tx.try_push(msg, &queued);
  if (!r) {
    r = co_await tx.send(msg);
    queued = tx.len();
  }
  if (!*r) {
    const std::string text = fmt::format("Could not send data: {}", r->error());
    for (size_t i = 0; i < lines; ++i) errors.error(text);
  }
  co_return queued;
}

// Sends the lines of `block` (left empty) as one message, waiting while the queue is full. With
// `high_water`, the stream holds back while the queue holds more than kQueueHighWater lines until the worker
// has taken it down to the mark, and sends no more lines at a time than bring the queue just above it, as
// one line after the other would: the last places stay for the user interface's messages.
asio::awaitable<void> send_block(WorkerSender& tx, log_processor::LineBlock& block, bool high_water,
                                 RepeatedErrors& errors) {
  while (!block.empty()) {
    size_t take = block.size();
    if (high_water) {
      const size_t queued = tx.len();
      take = std::min(take, kQueueHighWater + 1 - std::min(queued, kQueueHighWater));
    }
    WorkerMsg msg = block.take_front(take);
    const size_t queued = co_await send_msg(tx, msg, take, errors);
    if (high_water && queued > kQueueHighWater) {
      LOG_TRACE(kTarget, "Queue is running full, waiting..");
      co_await tx.wait_len_at_most(kQueueHighWater);
    }
  }
}

log_processor::LineBlock empty_block(const std::string& pod, const std::string& container) {
  log_processor::LineBlock b;
  b.pod = pod;
  b.container = container;
  return b;
}

// Waits before a failed source is tried again; meanwhile the tab counts down to the try. False on the stop.
asio::awaitable<bool> wait_to_retry(const StopReceiver& stop, StreamStatus* status, const std::string& source,
                                    std::chrono::steady_clock::duration nominal) {
  if (status) status->set_retry(source, std::chrono::steady_clock::now() + scaled_wait(nominal));
  const bool waited = co_await sleep_unless_stopped(stop, nominal);
  if (waited && status) status->set_retry(source, std::nullopt);
  co_return waited;
}

// The API server's answer to a previous-logs request for a container that has not been restarted:
// 'previous terminated container "app" in pod "web" not found'.
bool names_no_previous_instance(std::string_view message) {
  return message.find("previous terminated container") != std::string_view::npos &&
         message.find("not found") != std::string_view::npos;
}

// Each reader runs on a strand of its own, so its raced operations never run at the same time.
void spawn_reader(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(io), std::move(task),
                 [](std::exception_ptr e) { runtime::log_task_failure(kTarget, "Log stream task failed", e); });
}

}  // namespace

asio::awaitable<void> container_log_task(std::string pod, std::string container, PodAccess access,
                                         StopReceiver stop_rx, WorkerSender tx, ClosedFlag closed,
                                         int64_t since_seconds, bool load_previous_logs) {
  bool started = false;
  bool asked = false;                       // the first request has been made
  std::optional<std::string> window_start;  // what it asked from, fixed when it was made; none: the whole log
  bool sent_any = false;
  ResumePoint resume;
  LineSplitter splitter;
  log_processor::LineBlock block = empty_block(pod, container);
  std::string repaired;  // a line whose invalid UTF-8 was replaced
  RepeatedErrors errors;
  GrowingWait wait(kRetryWait, kRetryLimit);
  const std::string source = pod + "/" + container;
  const std::shared_ptr<StreamStatus> status = stop_rx.status();
  auto report = [&](const std::string& text) {
    if (status) status->set_failure(source, text);
  };
  // The closed flag is set when this container's log is done; only the tab's stop ends the others.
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
    } else if (!asked) {
      params.since_seconds = since_seconds;
      const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      window_start = datetime::to_rfc3339(now - std::chrono::seconds(since_seconds));
    } else {
      // Nothing received yet: the same window as the first request, however long the outage, so that what the
      // cluster wrote meanwhile is not lost.
      params.since_time = window_start;
    }
    asked = true;

    auto request = access.client.stream_pod_log(access.namespace_, pod, params);
    auto req = co_await until_stopped(stop_rx, std::move(request));
    if (!req) co_return;  // the handle has set the closed flag
    if (!*req) {
      const std::string text = fmt::format("Failed to load stream {}", req->error());
      errors.error(text);
      const bool no_previous = load_previous_logs && req->status() == 400 && names_no_previous_instance(req->error());
      report(no_previous ? std::string(kNoPreviousLogs) : text);
      // A container that has not started yet (400) is asked for again at the first wait; other refusals, and a
      // container without a previous instance, wait longer each time, and at least as long as the server asks.
      auto d = req->status() == 400 && !no_previous ? kRetryWait : wait.take();
      if (const auto& after = req->retry_after())
        d = std::max<std::chrono::steady_clock::duration>(d, std::min<std::chrono::seconds>(*after, kRetryAfterLimit));
      if (!co_await wait_to_retry(stop_rx, status.get(), source, d)) co_return;
      auto read_pod = access.client.get_pod(access.namespace_, pod);
      auto p = co_await until_stopped(stop_rx, std::move(read_pod));
      if (!p) co_return;
      if (*p && from_phase(p->value().status) == PodState::Pending) {
        LOG_DEBUG(kTarget, "Pod is in a pending state, waiting before trying to reattach..");
        if (!co_await wait_to_retry(stop_rx, status.get(), source, kRetryWait)) co_return;
      }
      continue;
    }

    std::shared_ptr<http::Stream> stream = std::move(req->value());
    if (status) status->clear(source);
    if (!started) LOG_INFO(kTarget, "Starting stream for pod/container: {}/{}", pod, container);
    else LOG_DEBUG(kTarget, "Starting stream for pod/container: {}/{}", pod, container);
    started = true;
    splitter.clear();
    resume.rearm();
    bool new_lines = false;
    // One watch for the whole body: the stop cancels the transfer, which ends the read waiting for it.
    StopWatch watch = stop_rx.watch([stream] { stream->cancel(); });
    for (;;) {
      auto next = co_await stream->next();
      if (stop_rx.has_changed()) {
        close();
        co_return;
      }
      if (!next) {
        const std::string text = fmt::format("Could not get log data: {}", next.error());
        errors.error(text);
        report(text);
        break;
      }
      if (!next.value()) {
        // The end of the body: bytes after its last line feed are not a line.
        if (load_previous_logs) {
          // A previous instance that wrote nothing: the tab says so instead of waiting for lines.
          if (!sent_any) report(kNoPreviousLogs);
          close();
          co_return;
        }
        LOG_DEBUG(kTarget, "Stream for pod/container {}/{} ended", pod, container);
        break;
      }
      // The chunk's lines go out together, in blocks; the bytes of a block are copied out of the splitter.
      splitter.append(*next.value());
      while (auto raw = splitter.next_text_line()) {
        std::string_view line = *raw;
        if (!utf8::is_valid(line)) {
          repaired = utf8::lossy(line);
          line = repaired;
        }
        std::optional<int64_t> ts;
        std::string_view ts_text;
        if (auto parts = log_processor::split_line(line)) {
          ts = log_processor::parse_rfc3339(parts->timestamp);
          ts_text = parts->timestamp;
        }
        if (resume.skip(ts, ts_text)) continue;
        new_lines = sent_any = true;
        block.add(line);
        if (block.full()) {
          if (stop_rx.has_changed()) {
            close();
            co_return;
          }
          co_await send_block(tx, block, true, errors);
        }
      }
      splitter.consume();
      if (stop_rx.has_changed()) {
        close();
        co_return;
      }
      co_await send_block(tx, block, true, errors);
    }

    // A body that ended or failed: ask again from the last line received, sooner when it brought lines.
    watch = StopWatch{};
    stream.reset();
    if (new_lines) wait.reset();
    if (!co_await wait_to_retry(stop_rx, status.get(), source, wait.take())) {
      close();
      co_return;
    }
  }
}

void get_k8s_log_stream(runtime::Runtime& rt, std::string context, std::vector<PodData> pods, StopReceiver stop_rx,
                        WorkerSender tx, ClosedFlag closed, int64_t since_seconds, bool load_previous_logs) {
  auto task = [](asio::io_context& io, std::string context, std::vector<PodData> pods, StopReceiver stop_rx,
                 WorkerSender tx, ClosedFlag closed, int64_t since_seconds,
                 bool load_previous_logs) -> asio::awaitable<void> {
    auto client = co_await kube_client::get_kube_client(context, std::nullopt);
    if (!client) {
      const std::string text = fmt::format("Could not build the cluster client: {}", client.error());
      if (auto status = stop_rx.status()) status->set_failure(context, text);
      co_return;
    }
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

// The error of a line that was not valid UTF-8.
constexpr std::string_view kNotUtf8FileError = "Failed to read file: stream did not contain valid UTF-8";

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

// A file followed by name through the blocking pool. Only one blocking job touches it at a time.
class FileSource {
 public:
  FileSource(std::string path, int fd, const struct stat& st) : path_(std::move(path)) { adopt(fd, st); }
  ~FileSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  struct Batch {
    // The lines read, in blocks that go to the worker as they are.
    std::vector<log_processor::LineBlock> blocks;
    size_t invalid = 0;  // lines whose invalid sequences were replaced by U+FFFD
    bool any_line() const { return !blocks.empty(); }
    bool nothing_read = false;  // the end of the file, nothing new
    bool has_partial = false;   // text after the last line feed is held back
    std::optional<std::string> error;   // a read that failed
    std::optional<std::string> missing; // the followed name is gone or cannot be opened: why
  };

  // Opens a file for reading without ever blocking (a FIFO without writer, a device); the reason otherwise.
  static Result<std::shared_ptr<FileSource>> open(const std::string& path) {
    struct stat st;
    int fd = open_fd(path, st);
    if (fd < 0) return Result<std::shared_ptr<FileSource>>::err(std::strerror(-fd));
    return std::make_shared<FileSource>(path, fd, st);
  }

  // Reads what is there (at most a few megabytes) and cuts it into lines. Text after the last line feed is
  // held back while the file grows, since a writer may finish that line with its next write; with
  // `release_partial` and nothing new, it is handed out as a line of its own. At the end of the file the name
  // is looked at first: a truncated or rewritten file is read again from its start, a new file under the name
  // after the rest of this one.
  Batch read_more(bool release_partial) {
    Batch b;
    if (at_end_) follow_name(b);
    size_t total = read_available(b);
    cut_lines(b);
    if (total == 0 && !b.error) {
      at_end_ = true;
      if (release_partial && !splitter_.pending().empty()) {
        add_line(b, splitter_.take_rest());
        released_partial_ = true;
      } else if (!b.any_line()) {
        b.nothing_read = true;
      }
    } else if (total > 0) {
      at_end_ = false;
    }
    b.has_partial = !splitter_.pending().empty();
    return b;
  }

 private:
  static int open_fd(const std::string& path, struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return -EISDIR;
    }
    return fd;
  }

  void adopt(int fd, const struct stat& st) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    regular_ = S_ISREG(st.st_mode);
    restart_reading();
  }

  // Reading starts again at the start of the open file.
  void restart_reading() {
    offset_ = 0;
    tail_.clear();
    splitter_.clear();
    released_partial_ = false;
  }

  // Reads up to the budget into the splitter; the bytes read. The budget starts small and doubles with each
  // read that fills it, so that the first lines of a large file reach the tab at once and later reads are long.
  size_t read_available(Batch& b) {
    constexpr size_t kChunk = 1 << 20, kFirstBudget = 256 << 10, kBudget = 4 << 20;
    size_t total = 0;
    if (!read_buf_) read_buf_ = std::make_unique_for_overwrite<char[]>(kChunk);
    char* const chunk = read_buf_.get();
    const size_t budget = budget_ ? budget_ : kFirstBudget;
    while (total < budget) {
      ssize_t n = ::read(fd_, chunk, std::min(kChunk, budget - total));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) b.error = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      std::string_view got(chunk, static_cast<size_t>(n));
      if (released_partial_ && total == 0 && splitter_.pending().empty()) {
        // A line feed that finishes the line handed out before is not a line of its own.
        if (got.starts_with("\r\n")) got.remove_prefix(2);
        else if (got.starts_with('\n')) got.remove_prefix(1);
      }
      released_partial_ = false;
      splitter_.append(got);
      offset_ += n;
      total += static_cast<size_t>(n);
      remember_tail(std::string_view(chunk, static_cast<size_t>(n)));
    }
    budget_ = total >= budget ? std::min(kBudget, 2 * budget) : budget;
    return total;
  }

  void remember_tail(std::string_view bytes) {
    constexpr size_t kTail = 64;
    if (!regular_) return;
    if (bytes.size() >= kTail) {
      tail_.assign(bytes.substr(bytes.size() - kTail));
    } else {
      tail_.append(bytes);
      if (tail_.size() > kTail) tail_.erase(0, tail_.size() - kTail);
    }
  }

  void cut_lines(Batch& b) {
    while (auto line = splitter_.next_text_line()) add_line(b, *line);
    splitter_.consume();
  }

  // The rest of the current file as lines: what a last read brings and the text after its last line feed.
  void finish_current(Batch& b) {
    read_available(b);
    cut_lines(b);
    if (!splitter_.pending().empty()) add_line(b, splitter_.take_rest());
  }

  // Looks at the followed name after the end of the file was met.
  void follow_name(Batch& b) {
    struct stat by_name;
    if (::stat(path_.c_str(), &by_name) != 0) {
      b.missing = std::string(std::strerror(errno)) + "; waiting for the file to be there again";
      return;  // the open file is still read meanwhile
    }
    if (by_name.st_dev != dev_ || by_name.st_ino != ino_) {
      struct stat st;
      int fd = open_fd(path_, st);
      if (fd < 0) {
        b.missing = std::string(std::strerror(-fd)) + "; waiting for the file to be readable";
        return;
      }
      finish_current(b);  // the rest of the old file first
      adopt(fd, st);
      at_end_ = false;
      return;
    }
    if (!regular_) return;
    struct stat now;
    if (::fstat(fd_, &now) != 0) return;
    bool rewritten = now.st_size < offset_;
    if (!rewritten && !tail_.empty()) {
      // Truncated and written past the old length before this look: the bytes before the position differ.
      std::string seen(tail_.size(), '\0');
      ssize_t n = ::pread(fd_, seen.data(), seen.size(), offset_ - static_cast<off_t>(tail_.size()));
      rewritten = n != static_cast<ssize_t>(seen.size()) || seen != tail_;
    }
    if (!rewritten) return;
    LOG_DEBUG(kTarget, "File {} was truncated, reading it from its start", path_);
    if (!splitter_.pending().empty()) add_line(b, splitter_.take_rest());
    ::lseek(fd_, 0, SEEK_SET);
    restart_reading();
    at_end_ = false;
  }

  // Appends a line to the batch's last block, or to a new one when that is full.
  static void add_line(Batch& b, std::string_view bytes) {
    if (b.blocks.empty() || b.blocks.back().full()) b.blocks.emplace_back();
    if (!b.blocks.back().add(bytes)) ++b.invalid;
  }

  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool regular_ = false;
  off_t offset_ = 0;   // bytes read from the open file
  std::string tail_;   // the last bytes read, to see a rewrite
  LineSplitter splitter_;
  std::unique_ptr<char[]> read_buf_;  // what one read() fills, kept between polls
  size_t budget_ = 0;                 // bytes the next read_more reads at most (0: the first budget)
  bool at_end_ = false;
  bool released_partial_ = false;  // the text after the last line feed went out as a line
};

}  // namespace

asio::awaitable<void> file_log_task(std::string path, StopReceiver stop_rx, WorkerSender tx) {
  LOG_INFO(kTarget, "Starting file stream");
  auto closing = [] { LOG_INFO(kTarget, "Closing file stream"); };
  const std::shared_ptr<StreamStatus> status = stop_rx.status();
  auto ex = co_await asio::this_coro::executor;
  using Opened = Result<std::shared_ptr<FileSource>>;
  auto open_call = start_blocking<Opened>(ex, [path] { return FileSource::open(path); });
  auto opened = co_await until_stopped(stop_rx, finish_blocking(std::move(open_call)));
  if (!opened) {
    closing();
    co_return;
  }
  if (!*opened) {
    // Cannot be opened: the reader ends, and the tab says why.
    LOG_ERROR(kTarget, "Could not open file {}: {}", path, opened->error());
    if (status) status->set_failure(path, opened->error());
    co_return;
  }
  std::shared_ptr<FileSource> file = std::move(opened->value());

  RepeatedErrors errors;
  bool release_partial = false;
  for (;;) {
    auto read_call =
        start_blocking<FileSource::Batch>(ex, [file, release_partial] { return file->read_more(release_partial); });
    auto batch = co_await until_stopped(stop_rx, finish_blocking(std::move(read_call)));
    if (!batch) {
      closing();
      co_return;
    }
    for (size_t i = 0; i < batch->invalid; ++i) errors.error(kNotUtf8FileError);
    for (auto& block : batch->blocks) {
      if (stop_rx.has_changed()) {
        closing();
        co_return;
      }
      co_await send_block(tx, block, false, errors);
    }
    if (status) {
      if (batch->missing) status->set_failure(path, *batch->missing);
      else if (batch->error) status->set_failure(path, *batch->error);
      else status->clear(path);
    }
    if (batch->error) {
      errors.error(fmt::format("Failed to read file: {}", *batch->error));
      if (!co_await sleep_unless_stopped(stop_rx, kFileWait)) {
        closing();
        co_return;
      }
      continue;
    }
    // A held-back last line goes out once the file has not grown for one wait.
    release_partial = batch->nothing_read && batch->has_partial;
    if (batch->nothing_read) {
      LOG_TRACE(kTarget, "File stream at its end");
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
