// The async runtime: one asio io_context run by one thread per processor, a blocking pool that grows on
// demand for long file reads, coroutine spawning, and one-shot promises that the UI polls without blocking.
#pragma once

#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace runtime {

// ---------------------------------------------------------------------------------------------------------------
// Promise: pending until its sender sends, then ready for good. Dropping the promise discards the value;
// dropping the sender without sending leaves the promise pending forever.

template <class T>
struct PromiseState {
  std::mutex mutex;
  std::optional<T> value;
};

template <class T>
class Promise {
 public:
  Promise() = default;
  explicit Promise(std::shared_ptr<PromiseState<T>> s) : state_(std::move(s)) {}

  // The value once sent, else nullptr. Never blocks for longer than the sender's store.
  const T* ready() const {
    if (!state_) return nullptr;
    if (cached_) return cached_;
    std::lock_guard lock(state_->mutex);
    if (state_->value) cached_ = &*state_->value;
    return cached_;
  }
  T* ready_mut() { return const_cast<T*>(ready()); }
  bool is_ready() const { return ready() != nullptr; }
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<PromiseState<T>> state_;
  mutable const T* cached_ = nullptr;
};

template <class T>
class PromiseSender {
 public:
  PromiseSender() = default;
  explicit PromiseSender(std::shared_ptr<PromiseState<T>> s) : state_(std::move(s)) {}
  // Sends the value once; later sends are ignored.
  void send(T value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->value) state_->value.emplace(std::move(value));
  }

 private:
  std::shared_ptr<PromiseState<T>> state_;
};

template <class T>
std::pair<PromiseSender<T>, Promise<T>> make_promise() {
  auto s = std::make_shared<PromiseState<T>>();
  return {PromiseSender<T>(s), Promise<T>(s)};
}

// ---------------------------------------------------------------------------------------------------------------
// Blocking pool: runs blocking jobs (file reads) on threads of their own, a new thread whenever no thread is
// idle, up to a limit; idle threads wait for the next job. Stopping waits for every thread; long jobs watch their own stop
// signal.

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Stops taking jobs, lets running jobs finish and joins every thread.
  void shutdown();
  size_t thread_count() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_threads_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Runtime

// One worker per processor available to this process (its CPU affinity and its cgroup CPU quota).
unsigned default_worker_count();

class Runtime {
 public:
  // Starts `workers` threads at once. Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned workers = default_worker_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Starts a coroutine on the runtime; an exception that escapes it is logged, not rethrown.
  void spawn(asio::awaitable<void> task);

  // Runs a blocking job on the blocking pool.
  void spawn_blocking(std::function<void()> job) { blocking_.post(std::move(job)); }

  // Stops the event loop (remaining tasks are dropped) and joins every thread. Called by the destructor.
  void shutdown();

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  bool shut_down_ = false;
};

// A timer wait inside a coroutine.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace runtime
