// Repaints: requests from any number of threads coalesce into one wake-up per frame, frames come at most once
// per display refresh, and an idle window draws nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/core/repaint.h"

namespace {

using namespace std::chrono_literals;
using Clock = repaint::FramePacer::Clock;

struct HandlerScope {
  explicit HandlerScope(std::function<void()> h) { repaint::set_handler(std::move(h)); }
  ~HandlerScope() { repaint::set_handler(nullptr); }
};

// Eight workers asking 20,000 times each while the window's loop starts frames: every wake-up is followed by
// a frame before the next one, so there are never more wake-ups than frames plus one.
TEST(Repaint, RequestsFromManyThreadsCoalesceIntoOneWakeUpPerFrame) {
  std::atomic<int> wakeups{0};
  HandlerScope scope([&] { ++wakeups; });

  // No frame at all: every request after the first is already covered.
  {
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
      workers.emplace_back([] {
        for (int i = 0; i < 20000; ++i) repaint::request();
      });
    for (auto& w : workers) w.join();
    EXPECT_EQ(wakeups.load(), 1);
  }

  // A loop that starts a frame whenever it was woken, while the workers keep asking.
  repaint::frame_started();
  wakeups = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread loop([&] {
    int seen = 0;
    while (!stop) {
      if (wakeups.load() > seen) {
        seen = wakeups.load();
        repaint::frame_started();
        ++frames;
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([] {
      for (int i = 0; i < 20000; ++i) repaint::request();
    });
  for (auto& w : workers) w.join();
  stop = true;
  loop.join();
  EXPECT_GE(wakeups.load(), 1);
  EXPECT_LE(wakeups.load(), frames.load() + 1);
  EXPECT_LT(wakeups.load(), 160000 / 4);  // far fewer than the requests

  // After a frame started, the next request wakes the loop again.
  repaint::frame_started();
  int before = wakeups.load();
  repaint::request();
  EXPECT_EQ(wakeups.load(), before + 1);
}

// The loop's pacing, in simulated time: whatever asks for frames, and however often, frames are at least one
// refresh apart; with nothing asking, there is no next frame.
TEST(Repaint, FramesComeAtMostOncePerRefreshAndNotAtAllWhenIdle) {
  struct Case {
    const char* name;
    int refresh_hz;
    Clock::duration request_every;  // repaint requests (a worker storing rows)
    Clock::duration input_every;    // input events with their settling time; zero: none
    int max_frames_per_second;
  } cases[] = {
      {"a busy worker, refresh unknown", 0, 10us, {}, 60},
      {"a busy worker on a 144 Hz display", 144, 10us, {}, 144},
      {"mouse motion", 60, {}, 1ms, 60},
      {"both", 30, 3us, 700us, 30},
  };
  for (const auto& c : cases) {
    repaint::FramePacer pacer(repaint::frame_interval(c.refresh_hz));
    const Clock::time_point t0{} ;
    Clock::time_point now = t0 + 1s;
    const Clock::time_point end = now + 2s;
    std::optional<Clock::time_point> last;
    int frames = 0;
    Clock::duration shortest = 1h;
    Clock::time_point next_request = now, next_input = now;
    while (now < end) {
      if (c.request_every != Clock::duration{} && now >= next_request) {
        pacer.want_frame(now);
        next_request += c.request_every;
      }
      if (c.input_every != Clock::duration{} && now >= next_input) {
        pacer.want_frame(now, 250ms);
        next_input += c.input_every;
      }
      if (auto due = pacer.next_frame(); due && *due <= now) {
        if (last) shortest = std::min(shortest, now - *last);
        pacer.frame_drawn(now);
        last = now;
        ++frames;
      }
      now += 1us;
    }
    EXPECT_LE(frames, 2 * c.max_frames_per_second + 1) << c.name;
    EXPECT_GE(frames, 2 * c.max_frames_per_second - 2) << c.name;  // and the window keeps up
    EXPECT_GE(shortest, repaint::frame_interval(c.refresh_hz)) << c.name;

    // Once the requests stop and the settling time is over, the window is idle: no next frame.
    for (int i = 0; i < 40; ++i) {
      now += repaint::frame_interval(c.refresh_hz);
      if (auto due = pacer.next_frame(); due && *due <= now) pacer.frame_drawn(now);
    }
    EXPECT_FALSE(pacer.next_frame().has_value()) << c.name;
  }
}

TEST(Repaint, AnIdleWindowDrawsOnlyWhatItIsAskedFor) {
  repaint::FramePacer pacer(repaint::frame_interval(60));
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(pacer.next_frame().has_value());
  // One request: one frame, at once, then idle again.
  pacer.want_frame(t0);
  ASSERT_TRUE(pacer.next_frame().has_value());
  EXPECT_LE(*pacer.next_frame(), t0);
  pacer.frame_drawn(t0);
  EXPECT_FALSE(pacer.next_frame().has_value());
  // A request right after a frame waits for the next refresh.
  pacer.want_frame(t0 + 1ms);
  EXPECT_EQ(pacer.next_frame(), t0 + repaint::frame_interval(60));
  pacer.frame_drawn(t0 + repaint::frame_interval(60));
  // Input settles for its time at the refresh rate, then stops.
  const auto input = t0 + 1s;
  pacer.want_frame(input, 100ms);
  int frames = 0;
  for (auto now = input; now < input + 1s; now += 1ms) {
    if (auto due = pacer.next_frame(); due && *due <= now) {
      pacer.frame_drawn(now);
      ++frames;
    }
  }
  EXPECT_GE(frames, 6);
  EXPECT_LE(frames, 8);
  EXPECT_FALSE(pacer.next_frame().has_value());
}

}  // namespace
