// The worker queue: a full queue suspends the sending task without blocking its thread, a blocking sender waits
// for room, batches come out in order, and dropping the receiver fails and wakes every waiting sender.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/channel.h"
#include "platform/runtime.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(Channel, FullQueueSuspendsTheTaskNotTheThread) {
  runtime::Runtime rt(1);  // one thread: a blocked thread would stop the second task
  auto [tx, rx] = channel::bounded<int>(4);
  std::atomic<int> sent{0};
  std::atomic<bool> other_ran{false};
  rt.spawn([](channel::Sender<int> tx, std::atomic<int>* sent) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      int v = i;
      if (!(co_await tx.send(v)).ok()) co_return;
      ++*sent;
    }
  }(tx, &sent));
  ASSERT_TRUE(eventually([&] { return sent.load() == 4; }));
  rt.spawn([](std::atomic<bool>* ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(&other_ran));
  EXPECT_TRUE(eventually([&] { return other_ran.load(); }));
  EXPECT_EQ(sent.load(), 4);

  std::vector<int> got;
  while (got.size() < 10) {
    ASSERT_TRUE(eventually([&] { return rx.len() > 0; }));
    ASSERT_TRUE(rx.try_recv_batch(got, 3).value_or(false));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Channel, BlockingSenderWaitsAndDroppedReceiverWakesEveryone) {
  runtime::Runtime rt(2);
  auto [tx, rx] = channel::bounded<int>(1);
  ASSERT_TRUE(tx.blocking_send(1).ok());
  std::atomic<int> results{0};
  std::string blocking_error, task_error;
  std::thread blocked([&, tx = tx]() mutable {
    auto r = tx.blocking_send(2);
    if (!r) blocking_error = r.error();
    ++results;
  });
  rt.spawn([](channel::Sender<int> tx, std::string* err, std::atomic<int>* results) -> asio::awaitable<void> {
    int v = 3;
    auto r = co_await tx.send(v);
    if (!r) *err = r.error();
    ++*results;
  }(tx, &task_error, &results));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(results.load(), 0);  // both wait for room
  rx = channel::Receiver<int>{};
  blocked.join();
  ASSERT_TRUE(eventually([&] { return results.load() == 2; }));
  EXPECT_EQ(blocking_error, "sending on a closed channel");
  EXPECT_EQ(task_error, "sending on a closed channel");
}

TEST(Channel, ReceiverSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = channel::bounded<int>(8);
  ASSERT_TRUE(tx.blocking_send(7).ok());
  tx = channel::Sender<int>{};
  std::vector<int> got;
  EXPECT_EQ(rx.try_recv_batch(got, 10), std::optional<bool>(true));
  EXPECT_EQ(rx.try_recv_batch(got, 10), std::optional<bool>(false));
  EXPECT_EQ(got, std::vector<int>{7});
}

}  // namespace
