// Toast notifications: short information and error messages stacked in the top right corner of the window.
#pragma once

#include <deque>
#include <string>

namespace toasts {

enum class Kind { Info, Error };

struct Toast {
  Kind kind = Kind::Info;
  std::string text;
  double duration = 3.5;   // seconds shown
  double remaining = 3.5;  // seconds left
  bool shown = false;      // drawn in a frame already: its time runs from that frame on
};

class Toasts {
 public:
  static constexpr double kDefaultDuration = 3.5;
  static constexpr float kMargin = 8.0f;  // from the window's top and right edges

  void info(std::string text, double seconds = kDefaultDuration) { add(Kind::Info, std::move(text), seconds); }
  void error(std::string text, double seconds = kDefaultDuration) { add(Kind::Error, std::move(text), seconds); }
  void add(Kind kind, std::string text, double seconds);

  // Draws the toasts above everything and counts their time down by the frame's time.
  void show();

  const std::deque<Toast>& items() const { return items_; }

 private:
  std::deque<Toast> items_;
};

}  // namespace toasts
