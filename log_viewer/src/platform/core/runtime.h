// The async runtime: one asio io_context run by one thread per processor, a blocking pool that grows on
// demand for long file reads, coroutine spawning, and one-shot promises that the UI polls without blocking.
#pragma once

// g++ 12 pairs the ::operator new inlined into asio's coroutine-frame allocator with the frame's class-specific
// operator delete and reports them as mismatched (a false positive for every coroutine body); the allocation
// functions really match since ASIO_DISABLE_STD_ALIGNED_ALLOC is set for the whole build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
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
// idle, up to a limit; idle threads wait for the next job. Long jobs watch their own stop signal. Stopping
// waits for the threads up to a deadline; a thread still inside a job then (a read that never returns) is
// left running on its own, with the pool's shared state kept alive for it.

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Stops taking jobs, drops queued ones and waits until `deadline` for the running jobs to end. Returns the
  // number of threads left running. The destructor calls it with the default grace.
  size_t shutdown(std::chrono::steady_clock::time_point deadline);
  size_t shutdown();
  size_t thread_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  size_t max_threads_;
};

// How long stopping a runtime waits for its threads before it leaves the busy ones behind, so that the
// program ends within a few seconds whatever its readers and tasks are doing.
inline constexpr std::chrono::milliseconds kDefaultShutdownGrace{2000};

// The number of runtime and pool threads that shutdowns in this process have left running. When it is not 0
// the process should end without running static destructors under those threads.
size_t abandoned_threads();

// ---------------------------------------------------------------------------------------------------------------
// Runtime

// Whether a runtime's event loop still takes completions from outside threads (see RemoteSignal).
struct LoopLiveness {
  std::mutex mutex;
  bool alive = true;
};

// One worker per processor available to this process (its CPU affinity and its cgroup CPU quota).
unsigned default_worker_count();

class Runtime {
 public:
  // Starts `workers` threads at once. Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned workers = default_worker_count(),
                   std::chrono::milliseconds shutdown_grace = kDefaultShutdownGrace);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return core_->io; }
  asio::any_io_executor executor() { return core_->io.get_executor(); }
  BlockingPool& blocking() { return core_->blocking; }
  unsigned worker_count() const { return static_cast<unsigned>(threads_.size()); }

  // Starts a coroutine on the runtime; an exception that escapes it is logged, not rethrown.
  void spawn(asio::awaitable<void> task);

  // Runs a blocking job on the blocking pool.
  void spawn_blocking(std::function<void()> job) { core_->blocking.post(std::move(job)); }

  // Stops the event loop (remaining tasks are dropped) and waits for every thread, for at most the shutdown
  // grace in all. Threads still busy then (a task that never yields, a blocking read) are left running, and
  // the event loop they use is kept alive for them. Returns the number of threads left. Called by the
  // destructor.
  size_t shutdown();

  struct Core {
    explicit Core(unsigned workers) : io(static_cast<int>(workers)) {}
    asio::io_context io;
    BlockingPool blocking;
    std::mutex mutex;               // the workers' done flags
    std::condition_variable ended;  // a worker left the loop
  };

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::shared_ptr<Core> core_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<Worker> threads_;
  std::chrono::milliseconds grace_;
  bool shut_down_ = false;
  std::shared_ptr<LoopLiveness> liveness_;
};

// A timer wait inside a coroutine.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Logs the exception that ended a task, if any, as "<what>: <its message>" under `target`; the completion
// handler of every spawned task.
void log_task_failure(const char* target, const char* what, std::exception_ptr e);

// ---------------------------------------------------------------------------------------------------------------
// Completions from threads outside the runtime (the HTTP engine, blocking jobs). A completion is posted to its
// coroutine's event loop only while that loop is alive: once a runtime has shut down, late completions are
// dropped (their suspended coroutines are leaked, since destroying them would touch the dead loop's services).

// The liveness of the event loop behind an executor; null for loops that no Runtime owns (always alive).
std::shared_ptr<LoopLiveness> liveness_of(const asio::any_io_executor& ex);

// A notification raised from any thread and awaited by one coroutine at a time. A notify that comes before the
// wait is kept. The wait supports per-operation cancellation (it then completes with operation_aborted), so it
// can be raced against other operations.
class RemoteSignal {
 public:
  RemoteSignal() : state_(std::make_shared<State>()) {}

  void notify() { state_->notify(); }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [state = state_](auto handler) {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          auto waiter = std::make_unique<WaiterImpl<Handler>>(std::move(handler), ex);
          std::unique_lock lock(state->mutex);
          if (state->set) {
            state->set = false;
            lock.unlock();
            waiter->complete(std::move(waiter), asio::error_code{});
            return;
          }
          uint64_t gen = ++state->generation;
          // The slot is set before the waiter is published: once published, a notify on another thread may
          // resume and finish the coroutine, whose frame holds the slot.
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), gen](asio::cancellation_type) {
              if (auto s = weak.lock()) s->cancel(gen);
            });
          }
          state->waiter = std::move(waiter);
        },
        token);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // Posts the completion to the waiter's loop, consuming the waiter.
    virtual void complete(std::unique_ptr<Waiter> self, asio::error_code ec) = 0;
  };

  template <class Handler>
  struct WaiterImpl final : Waiter {
    WaiterImpl(Handler h, asio::any_io_executor e)
        : handler(std::move(h)), ex(std::move(e)), live(liveness_of(ex)) {}
    void complete(std::unique_ptr<Waiter> self, asio::error_code ec) override {
      if (live) {
        std::lock_guard lock(live->mutex);
        if (!live->alive) {
          (void)self.release();  // the loop is gone: leak rather than destroy its coroutine
          return;
        }
        post(ec);
      } else {
        post(ec);
      }
    }
    void post(asio::error_code ec) {
      auto ex2 = ex;
      asio::post(ex2, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    asio::any_io_executor ex;
    std::shared_ptr<LoopLiveness> live;
  };

  struct State {
    std::mutex mutex;
    bool set = false;
    uint64_t generation = 0;
    std::unique_ptr<Waiter> waiter;

    void notify() {
      std::unique_lock lock(mutex);
      if (!waiter) {
        set = true;
        return;
      }
      auto w = std::move(waiter);
      lock.unlock();
      Waiter* raw = w.get();
      raw->complete(std::move(w), asio::error_code{});
    }
    void cancel(uint64_t gen) {
      std::unique_lock lock(mutex);
      if (!waiter || generation != gen) return;
      auto w = std::move(waiter);
      lock.unlock();
      Waiter* raw = w.get();
      raw->complete(std::move(w), asio::error::operation_aborted);
    }
    ~State() {
      // A waiter never completed: its loop may be gone already, so it is not destroyed here.
      if (waiter) (void)waiter.release();
    }
  };

  std::shared_ptr<State> state_;
};

// Runs a blocking function on the blocking pool of the runtime that runs the calling coroutine (or on a thread
// of its own outside a Runtime) and resumes with its value. The function runs to its end even when the
// coroutine is cancelled or destroyed meanwhile.
void post_blocking(const asio::any_io_executor& ex, std::function<void()> job);

template <class T>
struct BlockingJob {
  explicit BlockingJob(std::function<T()> f) : fn(std::move(f)) {}
  std::function<T()> fn;
  RemoteSignal done;
  std::mutex mutex;
  std::optional<T> value;
  std::exception_ptr error;
};

template <class T>
asio::awaitable<T> await_blocking(std::shared_ptr<BlockingJob<T>> job) {
  // Kept apart from the call below: g++ 12 destroys a temporary (the lambda) of a call whose arguments
  // include a co_await twice.
  auto ex = co_await asio::this_coro::executor;
  post_blocking(ex, [job] {
    std::optional<T> v;
    std::exception_ptr e;
    try {
      v.emplace(job->fn());
    } catch (...) {
      e = std::current_exception();
    }
    {
      std::lock_guard lock(job->mutex);
      job->value = std::move(v);
      job->error = e;
    }
    job->done.notify();
  });
  co_await job->done.async_wait(asio::use_awaitable);
  std::lock_guard lock(job->mutex);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->value);
}

// Not a coroutine itself: the function goes into shared state that the pool job and the waiting coroutine share.
template <class T>
asio::awaitable<T> run_blocking(std::function<T()> fn) {
  return await_blocking(std::make_shared<BlockingJob<T>>(std::move(fn)));
}

}  // namespace runtime
