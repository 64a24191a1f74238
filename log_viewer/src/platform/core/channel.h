// A bounded multi-producer, single-consumer channel for the async runtime: tasks send asynchronously (a full
// queue suspends the task, not its thread), other threads may send blocking, and the one receiver takes
// whole batches under a single hold of the queue's lock. The queue is bounded in places and, when the
// channel weighs its messages, in bytes as well. A message takes one place, or as many as the channel counts
// for it (a message carrying many items counts each); it finds room while its places fit beside the queued
// ones and its bytes fit beside the queued ones, or the queue is empty in that measure, so that a message
// larger than a bound still goes through, alone. Lengths are told in places.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "platform/core/result.h"

namespace channel {

inline constexpr const char* kSendClosed = "sending on a closed channel";

using SendResult = Result<std::monostate>;

namespace detail {

// A suspended task's completion handler, resumed on its own executor.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete() = 0;
};

template <class Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
  void complete() override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler)]() mutable { h(); });
  }
  Handler handler;
};

template <class T>
struct State {
  using Weigh = size_t (*)(const T&);
  State(size_t capacity, size_t byte_capacity, Weigh weigh, Weigh count = nullptr)
      : capacity(capacity), byte_capacity(byte_capacity), weigh(weigh), count(count) {}

  std::mutex mutex;
  std::deque<T> queue;
  const size_t capacity;
  const size_t byte_capacity;
  const Weigh weigh;  // none: every message weighs nothing
  const Weigh count;  // the places of a message; none: one each
  size_t bytes = 0;   // the weight of the queued messages
  size_t places = 0;  // the places the queued messages take
  size_t senders = 0;
  bool receiver_alive = true;
  std::unique_ptr<Waiter> receive_waiter;
  std::vector<std::unique_ptr<Waiter>> send_waiters;
  // Senders waiting for the queue to come down to a length (see Sender::wait_len_at_most).
  std::vector<std::pair<size_t, std::unique_ptr<Waiter>>> low_waiters;
  size_t blocking_senders_waiting = 0;
  std::condition_variable space_cv;

  bool closed_for_receive() const { return senders == 0; }

  size_t weight(const T& v) const { return weigh ? weigh(v) : 0; }
  size_t places_of(const T& v) const { return count ? count(v) : 1; }
  // Whether a message of `w` bytes taking `p` places finds room now; called with the lock held.
  bool has_room(size_t w, size_t p) const {
    return (places == 0 || p <= capacity - std::min(places, capacity)) &&
           (bytes == 0 || w <= byte_capacity - std::min(bytes, byte_capacity));
  }
  void push(T&& v, size_t w, size_t p, bool front) {
    if (front)
      queue.push_front(std::move(v));
    else
      queue.push_back(std::move(v));
    bytes += w;
    places += p;
  }

  // Everyone waiting for room; called with the lock held, completed after it is released.
  std::vector<std::unique_ptr<Waiter>> take_send_waiters() {
    std::vector<std::unique_ptr<Waiter>> out;
    out.swap(send_waiters);
    if (blocking_senders_waiting) space_cv.notify_all();
    return out;
  }
  // The low-water waiters whose length has been reached (all of them once the receiver is gone); called with
  // the lock held, completed after it is released.
  void take_low_waiters(std::vector<std::unique_ptr<Waiter>>& out) {
    for (auto it = low_waiters.begin(); it != low_waiters.end();) {
      if (!receiver_alive || places <= it->first) {
        out.push_back(std::move(it->second));
        it = low_waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
};

inline void complete_all(std::vector<std::unique_ptr<Waiter>>& waiters) {
  for (auto& w : waiters) w->complete();
}

}  // namespace detail

template <class T>
class Receiver;

// The sending end; copies are further producers. The channel closes for the receiver when the last one goes.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Sends from a task; waits (suspended) while the queue is full. Fails when the receiver is gone, leaving
  // `value` as it was; on success `value` is moved from.
  //
  // The message is taken by reference on purpose: g++ 12 destroys temporaries that live in a co_await
  // expression twice, so `co_await tx.send(Msg{...})` must not compile. Name the message first:
  //   WorkerMsg msg = WorkerMsg::LogLine{...};
  //   auto sent = co_await tx.send(msg);
  asio::awaitable<SendResult> send(T& value) {
    const size_t w = state_->weight(value), p = state_->places_of(value);
    for (;;) {
      if (auto r = try_push(value)) co_return *r;
      co_await wait_for_room(w, p, asio::use_awaitable);
    }
  }

  // The same for a named message handed over with std::move (never a temporary, see above).
  asio::awaitable<SendResult> send(T&& value) { return send(value); }

  // Sends from a thread that is not a runtime task; blocks the thread while the queue is full.
  SendResult blocking_send(T value) {
    const size_t w = state_->weight(value), p = state_->places_of(value);
    std::unique_ptr<detail::Waiter> wake;
    {
      std::unique_lock lock(state_->mutex);
      while (state_->receiver_alive && !state_->has_room(w, p)) {
        ++state_->blocking_senders_waiting;
        state_->space_cv.wait(lock);
        --state_->blocking_senders_waiting;
      }
      if (!state_->receiver_alive) return SendResult::err(kSendClosed);
      state_->push(std::move(value), w, p, false);
      wake = std::move(state_->receive_waiter);
    }
    if (wake) wake->complete();
    return std::monostate{};
  }

  // Puts `value` first in the queue at once, room or not, so the receiver takes it with its next batch; never
  // waits. For a message that must overtake a full queue (the end of a tab). Fails when the receiver is gone.
  SendResult push_front_now(T value) const { return push_now(std::move(value), true); }

  // Puts `value` last in the queue at once, room or not, behind everything sent before it; never waits. For
  // the few messages a user's action makes, which must neither hold the user's thread behind a full queue nor
  // overtake what was sent before them. They take room from later bounded sends until the receiver has them.
  // Fails when the receiver is gone.
  SendResult push_back_now(T value) const { return push_now(std::move(value), false); }

  // Waits (suspended) until at most `n` places are taken, woken by the receiver as it takes them; completes
  // at once when that holds already or the receiver is gone.
  asio::awaitable<void> wait_len_at_most(size_t n) { return wait_low(n, asio::use_awaitable); }

  // Sends only when there is room right now; `value` is untouched otherwise. With `len_after`, a sent
  // message also tells how many places were taken with it, found under the same hold of the lock.
  std::optional<SendResult> try_push(T& value, size_t* len_after = nullptr) {
    std::unique_ptr<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::err(kSendClosed);
      const size_t w = state_->weight(value), p = state_->places_of(value);
      if (!state_->has_room(w, p)) return std::nullopt;
      state_->push(std::move(value), w, p, false);
      if (len_after) *len_after = state_->places;
      wake = std::move(state_->receive_waiter);
    }
    if (wake) wake->complete();
    return SendResult(std::monostate{});
  }

  // Places taken by the messages waiting in the queue now.
  size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->places;
  }
  size_t capacity() const { return state_->capacity; }
  // The weight of the messages waiting in the queue now.
  size_t bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }
  // Whether a bounded send is waiting for room now.
  bool sender_waiting() const {
    std::lock_guard lock(state_->mutex);
    return !state_->send_waiters.empty() || state_->blocking_senders_waiting > 0;
  }
  // Whether the receiver is waiting on an empty queue, that is, it has handled everything sent so far.
  bool receiver_idle() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && state_->receive_waiter != nullptr;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class Token>
  auto wait_low(size_t n, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [state = state_, n](auto handler) {
          std::unique_lock lock(state->mutex);
          auto waiter = std::make_unique<detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
          if (!state->receiver_alive || state->places <= n) {
            lock.unlock();
            waiter->complete();
            return;
          }
          state->low_waiters.emplace_back(n, std::move(waiter));
        },
        token);
  }

  SendResult push_now(T value, bool front) const {
    std::unique_ptr<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::err(kSendClosed);
      const size_t w = state_->weight(value), p = state_->places_of(value);
      state_->push(std::move(value), w, p, front);
      wake = std::move(state_->receive_waiter);
    }
    if (wake) wake->complete();
    return std::monostate{};
  }

  // Waits until a message of `w` bytes taking `p` places finds room (or the receiver is gone).
  template <class Token>
  auto wait_for_room(size_t w, size_t p, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [state = state_, w, p](auto handler) {
          std::unique_lock lock(state->mutex);
          auto waiter = std::make_unique<detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
          if (!state->receiver_alive || state->has_room(w, p)) {
            lock.unlock();
            waiter->complete();
            return;
          }
          state->send_waiters.push_back(std::move(waiter));
        },
        token);
  }

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::unique_ptr<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = std::move(state_->receive_waiter);
    }
    if (wake) wake->complete();
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// The one receiving end. Dropping it fails every later send and wakes every waiting sender.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::State<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  bool valid() const { return state_ != nullptr; }

  // What the `max` of a batch counts: the places the messages take, or the messages whatever their places.
  enum class Limit { places, messages };

  // Waits until at least one message is queued, then moves waiting messages to `out` (appended, in queue
  // order): the first always, then more while they take at most `max` places together (or while they are at
  // most `max` messages). False when the queue is empty and every sender is gone.
  asio::awaitable<bool> recv_batch(std::vector<T>& out, size_t max, Limit limit = Limit::places) {
    for (;;) {
      if (auto r = try_recv_batch(out, max, limit)) co_return *r;
      co_await wait_for_message(asio::use_awaitable);
    }
  }

  // As recv_batch without waiting: nothing when the queue is empty but senders remain.
  std::optional<bool> try_recv_batch(std::vector<T>& out, size_t max, Limit limit = Limit::places) {
    std::vector<std::unique_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(state_->mutex);
      auto& q = state_->queue;
      if (q.empty()) {
        if (state_->closed_for_receive()) return false;
        return std::nullopt;
      }
      bool was_full = state_->places >= state_->capacity;
      size_t n = 0, taken = 0;
      if (!state_->count) {
        n = std::min(max, q.size());
        taken = n;
      } else if (limit == Limit::messages) {
        n = std::min(std::max<size_t>(max, 1), q.size());
        for (size_t i = 0; i < n; ++i) taken += state_->count(q[i]);
      } else {
        while (n < q.size()) {
          const size_t p = state_->count(q[n]);
          if (n > 0 && taken + p > max) break;
          taken += p;
          ++n;
        }
      }
      auto end = q.begin() + static_cast<std::ptrdiff_t>(n);
      state_->places -= taken;
      if (state_->weigh)
        for (auto it = q.begin(); it != end; ++it) state_->bytes -= state_->weigh(*it);
      out.insert(out.end(), std::make_move_iterator(q.begin()), std::make_move_iterator(end));
      q.erase(q.begin(), end);
      if (was_full || !state_->send_waiters.empty() || state_->blocking_senders_waiting)
        wake = state_->take_send_waiters();
      if (!state_->low_waiters.empty()) state_->take_low_waiters(wake);
    }
    detail::complete_all(wake);
    return true;
  }

  // Places taken by the waiting messages.
  size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->places;
  }
  size_t bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }

  // Whether a message still waiting in the queue satisfies `pred`, looked at under the queue's lock: a long
  // piece of work of the receiving side sees whether a message waiting behind it makes the rest of it moot.
  template <class Pred>
  bool any_waiting(Pred&& pred) const {
    std::lock_guard lock(state_->mutex);
    return std::any_of(state_->queue.begin(), state_->queue.end(), pred);
  }

 private:
  template <class Token>
  auto wait_for_message(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [state = state_](auto handler) {
          std::unique_lock lock(state->mutex);
          auto waiter = std::make_unique<detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
          if (!state->queue.empty() || state->closed_for_receive()) {
            lock.unlock();
            waiter->complete();
            return;
          }
          state->receive_waiter = std::move(waiter);
        },
        token);
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::vector<std::unique_ptr<detail::Waiter>> wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
      state_->bytes = 0;
      state_->places = 0;
      wake = state_->take_send_waiters();
      state_->take_low_waiters(wake);
      state_->space_cv.notify_all();
    }
    detail::complete_all(wake);
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel with room for `capacity` messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity, SIZE_MAX, nullptr);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel with room for `capacity` places and `byte_capacity` bytes together, each message weighed by `weigh`
// and taking the places `count` gives it (one each without it); both must give a queued message the same
// answer every time.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity, size_t byte_capacity, size_t (*weigh)(const T&),
                                          size_t (*count)(const T&) = nullptr) {
  auto state = std::make_shared<detail::State<T>>(capacity, byte_capacity, weigh, count);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace channel
