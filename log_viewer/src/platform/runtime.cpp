// The async runtime's threads, the growing blocking pool and the processor count.
#include "platform/runtime.h"

#include <sched.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/logging.h"

namespace runtime {

namespace {
constexpr const char* kTarget = "quillet::runtime";

// The live runtimes by event loop, so completions from outside threads can find their loop's liveness and
// blocking jobs their runtime's pool.
struct LoopEntry {
  std::shared_ptr<LoopLiveness> liveness;
  BlockingPool* pool;
};
std::mutex g_loops_mutex;
// Allocated on first use and never destroyed, so a Runtime destroyed during program exit still
// finds the map.
std::map<const asio::execution_context*, LoopEntry>& loops() {
  static auto* m = new std::map<const asio::execution_context*, LoopEntry>();
  return *m;
}

// Entries are keyed by the io_context behind an executor, so every executor onto the same loop
// finds the same entry.
const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}
}  // namespace

// nullptr when the executor's loop belongs to no registered Runtime.
std::shared_ptr<LoopLiveness> liveness_of(const asio::any_io_executor& ex) {
  std::lock_guard lock(g_loops_mutex);
  auto it = loops().find(context_of(ex));
  return it == loops().end() ? nullptr : it->second.liveness;
}

// The pool is used while the registry lock is held. Shutdown erases the entry under that lock
// before the Runtime's members are destroyed, so the pool cannot disappear mid-post.
void post_blocking(const asio::any_io_executor& ex, std::function<void()> job) {
  {
    std::lock_guard lock(g_loops_mutex);
    auto it = loops().find(context_of(ex));
    if (it != loops().end()) {
      it->second.pool->post(std::move(job));
      return;
    }
  }
  // Executors of unregistered loops run the job on a detached thread of its own.
  std::thread(std::move(job)).detach();
}

// ---------------------------------------------------------------------------------------------------------------
// Blocking pool

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

// The job is queued first. When idle workers are at least as many as queued jobs, one is woken.
// Otherwise a thread is started up to the limit, and past it the job waits for a busy thread; with
// 2 idle and 3 queued, a new thread starts.
void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // After shutdown, jobs are dropped without running.
  if (stopped_) return;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
}

// Runs jobs in queue order with the lock released during each job. A std::exception is logged and
// the worker carries on. The worker returns only once stopped with an empty queue.
void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (jobs_.empty()) {
      if (stopped_) return;
      // `idle_` is raised before waiting so that `post` counts this thread as available.
      ++idle_;
      cv_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      --idle_;
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      LOG_ERROR(kTarget, "Blocking job failed: {}", e.what());
    }
    lock.lock();
  }
}

// Threads are taken out under the lock and joined outside it, since workers need the mutex to see
// `stopped_` and return. Queued jobs are discarded, running ones finish. A second call finds no
// threads.
void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Runtime

unsigned default_worker_count() {
  // Starts from the processors in this process's affinity mask, or from hardware_concurrency, at
  // least 1, when that cannot be read.
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  // cgroup v2 quota: "max 100000" means none, "200000 100000" means two processors.
  std::ifstream quota("/sys/fs/cgroup/cpu.max");
  std::string max, period;
  if (quota >> max >> period && max != "max") {
    try {
      // Quota divided by period, rounded up: "150000 100000" gives 1.5, hence 2, and a quota below
      // one period still gives 1. Text that is not a number throws in stod and leaves the count
      // unchanged.
      double q = std::stod(max) / std::stod(period);
      unsigned limit = std::max(1u, static_cast<unsigned>(q + 0.999));
      count = std::min(count, limit);
    } catch (...) {
    }
  }
  return std::max(1u, count);
}

// The work guard keeps `io_.run()` from returning at once while the loop has no work. The loop is
// registered before any thread starts.
Runtime::Runtime(unsigned workers) : io_(static_cast<int>(workers)), liveness_(std::make_shared<LoopLiveness>()) {
  guard_.emplace(io_.get_executor());
  {
    std::lock_guard lock(g_loops_mutex);
    loops()[&io_] = LoopEntry{liveness_, &blocking_};
  }
  try {
    // When a thread cannot start, `shutdown` stops and joins the threads already started and
    // unregisters the loop before rethrowing. The destructor does not run for a constructor that
    // throws.
    for (unsigned i = 0; i < std::max(1u, workers); ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

// Liveness is cleared first so that outside threads stop posting completions. Then the guard is
// reset and the loop stopped so every `run` returns, the threads are joined, and the pool is shut
// down. The entry is erased last, so later `post_blocking` calls use detached threads. Further
// calls do nothing.
void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  {
    // From here on no outside completion is posted to this loop.
    std::lock_guard lock(liveness_->mutex);
    liveness_->alive = false;
  }
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.shutdown();
  std::lock_guard lock(g_loops_mutex);
  loops().erase(&io_);
}

void Runtime::spawn(asio::awaitable<void> task) {
  // The completion handler gets a null exception pointer when the coroutine finishes normally.
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      LOG_ERROR(kTarget, "Task failed: {}", ex.what());
    } catch (...) {
      LOG_ERROR(kTarget, "Task failed with an unknown error");
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer uses the coroutine's own executor, so the coroutine resumes on the same loop.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime
