// Repaint requests from any thread, coalesced: background workers ask the window to draw a new frame, and
// every request made before that frame starts is the same request. The window's loop paces its frames with
// FramePacer: at most one per display refresh, none at all while nothing asks for one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace repaint {

// Installs the function that wakes the window's event loop (the shell sets it; none in tests).
void set_handler(std::function<void()> handler);

// Asks for a new frame. Safe from any thread; does nothing when no window is there. Only the first request
// after a frame started calls the handler; the others are already covered by the frame it asked for.
void request();

// Called by the window's loop when it starts drawing a frame: the next request wakes it again.
void frame_started();

// Decides when the window draws. Input wants frames for a short settling time (hover and release states of the
// widgets), a repaint request wants one frame; frames come at most once per `min_interval` (one display
// refresh), and when nothing wants one there is no next frame.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FramePacer(Clock::duration min_interval) : min_interval_(min_interval) {}

  // Something wants a frame at `now`, and frames until `now + settle`.
  void want_frame(Clock::time_point now, Clock::duration settle = Clock::duration::zero());
  // A frame was drawn at `now`.
  void frame_drawn(Clock::time_point now);
  // When the next frame is due, or nothing when the window is idle.
  std::optional<Clock::time_point> next_frame() const;

  Clock::duration min_interval() const { return min_interval_; }

 private:
  Clock::duration min_interval_;
  bool wanted_ = false;
  std::optional<Clock::time_point> last_frame_;
  Clock::time_point settle_until_{};
};

// The shortest time between frames for a display of `refresh_hz` (60 per second when it is unknown, 0).
std::chrono::steady_clock::duration frame_interval(int refresh_hz);

}  // namespace repaint
