// The process-wide repaint hook with its coalescing, and the frame pacing of the window's loop.
#include "platform/core/repaint.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace repaint {

namespace {
std::mutex g_mutex;
std::shared_ptr<std::function<void()>> g_handler;
// Set by the first request after a frame started; cleared when the next frame starts.
std::atomic<bool> g_pending{false};
}  // namespace

void set_handler(std::function<void()> handler) {
  std::lock_guard lock(g_mutex);
  g_handler = handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
  g_pending.store(false);
}

void request() {
  if (g_pending.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<std::function<void()>> h;
  {
    std::lock_guard lock(g_mutex);
    h = g_handler;
  }
  if (h)
    (*h)();
  else
    g_pending.store(false);  // nobody will start a frame for it
}

void frame_started() { g_pending.store(false, std::memory_order_release); }

void FramePacer::want_frame(Clock::time_point now, Clock::duration settle) {
  wanted_ = true;
  if (now + settle > settle_until_) settle_until_ = now + settle;
}

void FramePacer::frame_drawn(Clock::time_point now) {
  last_frame_ = now;
  wanted_ = false;
}

std::optional<FramePacer::Clock::time_point> FramePacer::next_frame() const {
  bool settling = last_frame_ ? *last_frame_ < settle_until_ : settle_until_ != Clock::time_point{};
  if (!wanted_ && !settling) return std::nullopt;
  if (!last_frame_) return Clock::time_point{};  // the first frame: at once
  return *last_frame_ + min_interval_;
}

std::chrono::steady_clock::duration frame_interval(int refresh_hz) {
  if (refresh_hz <= 0) refresh_hz = 60;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / refresh_hz));
}

}  // namespace repaint
