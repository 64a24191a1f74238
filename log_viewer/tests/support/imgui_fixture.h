// A headless ImGui context for driving views frame by frame without a window.
#pragma once

#include <imgui.h>

#include <chrono>
#include <functional>

namespace test_support {

class HeadlessUi {
 public:
  // Creates a context of the given display size with Quillet's theme and fonts.
  explicit HeadlessUi(float width = 1600, float height = 800);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs one frame: NewFrame, the body, Render. `dt` is the frame's time in seconds.
  void frame(const std::function<void()>& body, float dt = 1.0f / 60.0f);

  // Runs frames of `body` until `done` holds (true), or until `timeout` has passed (false); background results
  // get a moment between frames.
  bool frames_until(const std::function<void()>& body, const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Input for the next frame.
  void press_key(int scancode, bool ctrl = false);
  void release_keys();
  void mouse_move(ImVec2 pos);
  void mouse_button(int button, bool down);

  ImGuiContext* context() const { return ctx_; }

 private:
  ImGuiContext* ctx_;
};

}  // namespace test_support
