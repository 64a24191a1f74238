// The async runtime's threads, the growing blocking pool and the processor count.
#include "platform/core/runtime.h"

#include <sched.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/core/logging.h"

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
std::map<const asio::execution_context*, LoopEntry>& loops() {
  static auto* m = new std::map<const asio::execution_context*, LoopEntry>();
  return *m;
}

const asio::execution_context* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}
}  // namespace

std::shared_ptr<LoopLiveness> liveness_of(const asio::any_io_executor& ex) {
  std::lock_guard lock(g_loops_mutex);
  auto it = loops().find(context_of(ex));
  return it == loops().end() ? nullptr : it->second.liveness;
}

void post_blocking(const asio::any_io_executor& ex, std::function<void()> job) {
  {
    std::lock_guard lock(g_loops_mutex);
    auto it = loops().find(context_of(ex));
    if (it != loops().end()) {
      it->second.pool->post(std::move(job));
      return;
    }
  }
  std::thread(std::move(job)).detach();
}

// ---------------------------------------------------------------------------------------------------------------
// Blocking pool

namespace {
std::atomic<size_t> g_abandoned{0};
}  // namespace

size_t abandoned_threads() { return g_abandoned.load(); }

struct BlockingPool::State {
  struct Thread {
    std::thread thread;
    bool done = false;  // guarded by mutex
  };
  std::mutex mutex;
  std::condition_variable cv;       // jobs or the stop
  std::condition_variable ended;    // a thread finished
  std::deque<std::function<void()>> jobs;
  std::deque<Thread> threads;
  size_t idle = 0;
  bool stopped = false;

  static void worker(const std::shared_ptr<State>& self, Thread* me) {
    std::unique_lock lock(self->mutex);
    while (true) {
      if (self->jobs.empty()) {
        if (self->stopped) break;
        ++self->idle;
        self->cv.wait(lock, [&] { return self->stopped || !self->jobs.empty(); });
        --self->idle;
        continue;
      }
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        LOG_ERROR(kTarget, "Blocking job failed: {}", e.what());
      }
      job = nullptr;  // the job's captures go before the pool may be gone
      lock.lock();
    }
    me->done = true;
    self->ended.notify_all();
  }
};

BlockingPool::BlockingPool(size_t max_threads) : state_(std::make_shared<State>()), max_threads_(max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopped) return;
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size()) {
    state_->cv.notify_one();
    return;
  }
  if (state_->threads.size() < max_threads_) {
    // A deque keeps the entry's address while later threads are added.
    auto& t = state_->threads.emplace_back();
    t.thread = std::thread([s = state_, me = &t] { State::worker(s, me); });
  } else {
    state_->cv.notify_one();
  }
}

size_t BlockingPool::shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->stopped = true;
  state_->jobs.clear();
  state_->cv.notify_all();
  auto all_done = [&] {
    for (auto& t : state_->threads)
      if (!t.done) return false;
    return true;
  };
  state_->ended.wait_until(lock, deadline, all_done);
  size_t left = 0;
  std::vector<std::thread> finished;
  for (auto& t : state_->threads) {
    if (!t.thread.joinable()) continue;
    if (t.done) {
      finished.push_back(std::move(t.thread));
    } else {
      // Still inside a job: it keeps the shared state alive through its own reference.
      t.thread.detach();
      ++left;
    }
  }
  lock.unlock();
  for (auto& t : finished) t.join();
  g_abandoned += left;
  return left;
}

size_t BlockingPool::shutdown() { return shutdown(std::chrono::steady_clock::now() + kDefaultShutdownGrace); }

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads.size();
}

// ---------------------------------------------------------------------------------------------------------------
// Runtime

unsigned default_worker_count() {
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
      double q = std::stod(max) / std::stod(period);
      unsigned limit = std::max(1u, static_cast<unsigned>(q + 0.999));
      count = std::min(count, limit);
    } catch (...) {
    }
  }
  return std::max(1u, count);
}

Runtime::Runtime(unsigned workers, std::chrono::milliseconds shutdown_grace)
    : core_(std::make_shared<Core>(workers)), grace_(shutdown_grace), liveness_(std::make_shared<LoopLiveness>()) {
  guard_.emplace(core_->io.get_executor());
  {
    std::lock_guard lock(g_loops_mutex);
    loops()[&core_->io] = LoopEntry{liveness_, &core_->blocking};
  }
  try {
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back(Worker{std::thread([core = core_, done] {
                                  core->io.run();
                                  {
                                    std::lock_guard lock(core->mutex);
                                    done->store(true);
                                  }
                                  core->ended.notify_all();
                                }),
                                done});
    }
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

size_t Runtime::shutdown() {
  if (shut_down_) return 0;
  shut_down_ = true;
  {
    // From here on no outside completion is posted to this loop.
    std::lock_guard lock(liveness_->mutex);
    liveness_->alive = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  guard_.reset();
  core_->io.stop();
  // The pool stops first, so that jobs posted by the last handlers of the loop are dropped; one deadline for all.
  size_t left = core_->blocking.shutdown(deadline);
  {
    // run() returns once the handler that is running ends.
    std::unique_lock lock(core_->mutex);
    core_->ended.wait_until(lock, deadline, [&] {
      for (auto& w : threads_)
        if (!w.done->load()) return false;
      return true;
    });
  }
  size_t stuck = 0;
  for (auto& w : threads_) {
    if (w.done->load()) {
      w.thread.join();
    } else {
      w.thread.detach();
      ++stuck;
    }
  }
  g_abandoned += stuck;
  left += stuck;
  {
    // Jobs posted meanwhile met the stopped pool and were dropped; from here on the loop has no entry.
    std::lock_guard lock(g_loops_mutex);
    loops().erase(&core_->io);
  }
  if (left > 0) {
    // A handler or a job still runs and may use the loop: the loop and its pending work must outlive it, so
    // they are never freed.
    new std::shared_ptr<Core>(core_);
  }
  if (left > 0)
    LOG_WARN(kTarget, "{} runtime threads were still busy after {} ms; the program goes on without them", left,
             grace_.count());
  return left;
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(core_->io, std::move(task), [](std::exception_ptr e) { log_task_failure(kTarget, "Task failed", e); });
}

void log_task_failure(const char* target, const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LOG_ERROR(target, "{}: {}", what, ex.what());
  } catch (...) {
    LOG_ERROR(target, "{} with an unknown error", what);
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace runtime
