// The headless ImGui context.
#include "support/imgui_fixture.h"

#include <cstdlib>
#include <thread>

#include "style.h"

namespace test_support {

HeadlessUi::HeadlessUi(float width, float height) : ctx_(ImGui::CreateContext()) {
  // Views may start the version check; tests never reach the maker's server, also when run outside CTest.
  setenv("QUILLET_UPDATE_SERVER", "https://127.0.0.1:9", 0);
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60.0f;
  style::apply_theme(style::QuilletTheme::Light);
  unsigned char* pixels;
  int w, h;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

HeadlessUi::~HeadlessUi() { ImGui::DestroyContext(ctx_); }

void HeadlessUi::frame(const std::function<void()>& body, float dt) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DeltaTime = dt;
  if (style::prepare_frame()) {
    unsigned char* pixels;
    int w, h;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ImGui::NewFrame();
  body();
  ImGui::Render();
}

bool HeadlessUi::frames_until(const std::function<void()>& body, const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    frame(body);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

void HeadlessUi::press_key(int scancode, bool ctrl) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeysDown[scancode] = true;
  io.KeyCtrl = ctrl;
}

void HeadlessUi::release_keys() {
  ImGuiIO& io = ImGui::GetIO();
  for (bool& k : io.KeysDown) k = false;
  io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

void HeadlessUi::mouse_move(ImVec2 pos) { ImGui::GetIO().MousePos = pos; }
void HeadlessUi::mouse_button(int button, bool down) { ImGui::GetIO().MouseDown[button] = down; }

}  // namespace test_support
