// The worker queue: a full queue suspends the sending task without blocking its thread, a blocking sender waits
// for room, batches come out in order, and dropping the receiver fails and wakes every waiting sender; room is
// counted in messages and in bytes, and a message pushed at once neither waits nor overtakes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/channel.h"
#include "platform/core/runtime.h"
#include "support/eventually.h"

namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(Channel, FullQueueSuspendsTheTaskNotTheThread) {
  // Runtime with one thread: once four values are queued the first task suspends, and the second
  // task can only run if that thread is still free.
  runtime::Runtime rt(1);  // one thread: a blocked thread would stop the second task
  auto [tx, rx] = channel::bounded<int>(4);
  std::atomic<int> sent{0};
  std::atomic<bool> other_ran{false};
  rt.spawn([](channel::Sender<int> tx, std::atomic<int>* sent) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      int v = i;
      // A failed send ends the task at once, so a closed channel never leaves it looping.
      if (!(co_await tx.send(v)).ok()) co_return;
      ++*sent;
    }
  }(tx, &sent));
  // Four values fill the capacity of four, so the fifth send suspends the task here.
  ASSERT_TRUE(eventually([&] { return sent.load() == 4; }));
  rt.spawn([](std::atomic<bool>* ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  }(&other_ran));
  EXPECT_TRUE(eventually([&] { return other_ran.load(); }));
  // Still four after the other task has run: the first task stayed suspended and did not move on.
  EXPECT_EQ(sent.load(), 4);

  std::vector<int> got;
  // Each batch takes at most three values and frees room, which lets the suspended sender go on;
  // the loop ends only when all ten are collected.
  while (got.size() < 10) {
    ASSERT_TRUE(eventually([&] { return rx.len() > 0; }));
    // value_or(false) counts any result other than true as a failure.
    ASSERT_TRUE(rx.try_recv_batch(got, 3).value_or(false));
  }
  // Order is kept across batches and across the sender's suspensions.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(Channel, BlockingSenderWaitsAndDroppedReceiverWakesEveryone) {
  runtime::Runtime rt(2);
  auto [tx, rx] = channel::bounded<int>(1);
  // This fills the capacity of one, so both later sends must wait.
  ASSERT_TRUE(tx.blocking_send(1).ok());
  std::atomic<int> results{0};
  std::string blocking_error, task_error;
  // A plain thread with its own copy of the sender: blocking_send here blocks a real thread, not a
  // task.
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
  // The pause gives both senders time to start waiting before the receiver goes.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(results.load(), 0);  // both wait for room
  // Assigning an empty receiver drops the only receiver and closes the channel.
  rx = channel::Receiver<int>{};
  // join can only return if closing woke the blocked thread.
  blocked.join();
  ASSERT_TRUE(eventually([&] { return results.load() == 2; }));
  EXPECT_EQ(blocking_error, "sending on a closed channel");
  EXPECT_EQ(task_error, "sending on a closed channel");
}

TEST(Channel, ReceiverSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = channel::bounded<int>(8);
  ASSERT_TRUE(tx.blocking_send(7).ok());
  // Assigning an empty sender drops the only sender.
  tx = channel::Sender<int>{};
  std::vector<int> got;
  // The value queued before the drop is still delivered, as true.
  EXPECT_EQ(rx.try_recv_batch(got, 10), std::optional<bool>(true));
  // Once the queue is empty and no sender is left, false marks the end.
  EXPECT_EQ(rx.try_recv_batch(got, 10), std::optional<bool>(false));
  EXPECT_EQ(got, std::vector<int>{7});
}

// The weight is the UTF-8 byte count, not the character count.
size_t text_bytes(const std::string& s) { return s.size(); }

// Room for four texts of ten bytes together.
std::pair<channel::Sender<std::string>, channel::Receiver<std::string>> weighed() {
  return channel::bounded<std::string>(4, 10, &text_bytes);
}

TEST(Channel, RoomIsCountedInMessagesAndInBytes) {
  const std::string big(50, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    std::string next;
    bool room;
  };
  // Worked example for the last case: "错误错" is 9 bytes and the rocket emoji is 4, so 13 > 10 and
  // the push is refused. "abcd" plus "efghij" is 10 bytes, which fits exactly.
  const Case cases[] = {
      {"the bytes fit exactly", {"abcd"}, "efghij", true},
      {"one byte too many", {"abcd"}, "efghijk", false},
      {"the count is reached though the bytes fit", {"a", "b", "c", "d"}, "e", false},
      {"a text above the bound goes alone into a queue without bytes", {}, big, true},
      {"a text above the bound waits while other bytes are queued", {"a"}, big, false},
      {"nothing fits beside a text above the bound", {big}, "a", false},
      {"multi-byte text counts its bytes, not its characters", {"错误错"}, "🚀", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = weighed();
    size_t bytes = 0;
    for (std::string q : c.queued) {
      bytes += q.size();
      ASSERT_TRUE(tx.try_push(q).has_value());
    }
    std::string next = c.next;
    // An empty optional means there was no room; try_push never waits.
    const std::optional<channel::SendResult> r = tx.try_push(next);
    EXPECT_EQ(r.has_value(), c.room);
    // The byte tally grows only by a text that was accepted.
    EXPECT_EQ(tx.bytes(), c.room ? bytes + c.next.size() : bytes);
    if (!c.room) {
      EXPECT_EQ(next, c.next);  // a refused text is left as it was
    }
  }
}

// The first text fills all ten bytes, so the three-byte "abc" must wait for them.
TEST(Channel, TakingBytesWakesTheTaskWaitingForThem) {
  runtime::Runtime rt(1);
  auto [tx, rx] = weighed();
  std::string first = "0123456789";
  ASSERT_TRUE(tx.try_push(first).has_value());
  std::atomic<bool> sent{false};
  rt.spawn([](channel::Sender<std::string> tx, std::atomic<bool>* sent) -> asio::awaitable<void> {
    std::string v = "abc";
    *sent = (co_await tx.send(v)).ok();
  }(tx, &sent));
  ASSERT_TRUE(eventually([&] { return tx.sender_waiting(); }));
  EXPECT_FALSE(sent.load());
  std::vector<std::string> got;
  ASSERT_TRUE(rx.try_recv_batch(got, 1).value_or(false));
  ASSERT_TRUE(eventually([&] { return sent.load(); }));
  // Only "abc" is counted now, because its ten-byte predecessor was taken.
  EXPECT_EQ(rx.bytes(), 3u);
  ASSERT_TRUE(rx.try_recv_batch(got, 10).value_or(false));
  EXPECT_EQ(got, (std::vector<std::string>{"0123456789", "abc"}));
  EXPECT_EQ(rx.bytes(), 0u);
}

TEST(Channel, PushedAtOnceNeitherWaitsNorOvertakes) {
  runtime::Runtime rt(1);
  auto [tx, rx] = channel::bounded<int>(2);
  ASSERT_TRUE(tx.blocking_send(1).ok());
  ASSERT_TRUE(tx.blocking_send(2).ok());
  rt.spawn([](channel::Sender<int> tx) -> asio::awaitable<void> {
    int v = 3;
    co_await tx.send(v);
  }(tx));
  ASSERT_TRUE(eventually([&] { return tx.sender_waiting(); }));
  // Full, with a sender waiting: the message still goes in at once, behind what was queued before it.
  ASSERT_TRUE(tx.push_back_now(9).ok());
  std::vector<int> got;
  ASSERT_TRUE(rx.try_recv_batch(got, 10).value_or(false));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 9}));
  // The waiting sender's 3 enters only after the batch freed room, so it lands behind the 9.
  ASSERT_TRUE(eventually([&] { return rx.len() == 1; }));
  ASSERT_TRUE(rx.try_recv_batch(got, 10).value_or(false));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 9, 3}));
  rx = channel::Receiver<int>{};
  // push_back_now fails once the receiver is dropped.
  EXPECT_EQ(tx.push_back_now(4).error(), "sending on a closed channel");
}

}  // namespace
