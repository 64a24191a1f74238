// Stopping the async runtime is bounded: whatever its tasks and blocking jobs do, shutting it down returns
// within its grace, and threads that finish in time are joined.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "platform/core/runtime.h"
#include "support/small_disk.h"

namespace {

using namespace std::chrono_literals;

// Something a thread blocks on until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
  void wait() {
    entered = true;
    std::unique_lock lock(mutex);
    // Bounded even if the test never opens it, so a failing test cannot leave a thread behind for ever.
    cv.wait_for(lock, 120s, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

using test_support::eventually;

// A blocking job stuck in open() of a FIFO that no one writes (a followed "log file" that is a FIFO), and a
// task that never yields its worker thread: the runtime still stops within its grace.
TEST(RuntimeShutdown, EndsWithinItsGraceWhateverItsThreadsDo) {
  test_support::TempDir dir;
  const auto fifo = dir.path / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Gate task_gate;
  std::atomic<bool> fifo_opening{false}, fifo_opened{false};
  const size_t abandoned_before = runtime::abandoned_threads();

  auto rt = std::make_unique<runtime::Runtime>(2, 300ms);
  rt->spawn_blocking([&] {
    fifo_opening = true;
    int fd = ::open(fifo.c_str(), O_RDONLY);  // blocks until a writer comes
    if (fd >= 0) ::close(fd);
    fifo_opened = true;
  });
  asio::post(rt->io(), [&] { task_gate.wait(); });
  ASSERT_TRUE(eventually([&] { return task_gate.entered.load() && fifo_opening.load(); }));

  auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { return rt->shutdown(); });
  bool in_time = stopped.wait_for(30s) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - start;

  // Let the stuck threads go, whatever happened above, so that the process can end.
  task_gate.release();
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);

  ASSERT_TRUE(in_time) << "shutdown waited for the blocked threads";
  EXPECT_EQ(stopped.get(), 2u);  // the pool thread in open() and the worker inside the task
  EXPECT_LT(took, 10s);
  EXPECT_EQ(runtime::abandoned_threads(), abandoned_before + 2);
  rt.reset();
  // The threads left behind finish on their own once released, without the runtime.
  EXPECT_TRUE(eventually([&] { return fifo_opened.load(); }));
}

// Threads that end in time are joined and nothing is left behind; jobs posted after the stop do not run.
TEST(RuntimeShutdown, AQuietRuntimeStopsCompletely) {
  const size_t abandoned_before = runtime::abandoned_threads();
  std::atomic<int> ran{0};
  Gate gate;
  {
    runtime::Runtime rt(3, 5s);
    rt.spawn_blocking([&] { gate.wait(); ++ran; });
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    std::atomic<bool> task_ran{false};
    // The flag is a parameter: a coroutine lambda's captures die with the lambda, before the task runs.
    rt.spawn([](std::atomic<bool>* ran_flag) -> asio::awaitable<void> {
      *ran_flag = true;
      co_return;
    }(&task_ran));
    ASSERT_TRUE(eventually([&] { return task_ran.load(); }));
    gate.release();
    EXPECT_EQ(rt.shutdown(), 0u);
    rt.spawn_blocking([&] { ran += 100; });
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(runtime::abandoned_threads(), abandoned_before);
}

}  // namespace
