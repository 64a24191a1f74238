// The headless ImGui context.
#include "support/imgui_fixture.h"

#include <SDL.h>

#include <cstdlib>
#include <thread>

#include "platform/core/repaint.h"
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
  // The key map of the SDL back end, so that text fields see Enter, Escape and the editing keys.
  const std::pair<ImGuiKey_, SDL_Scancode> keys[] = {
      {ImGuiKey_Tab, SDL_SCANCODE_TAB},         {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
      {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
      {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN},   {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
      {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
      {ImGuiKey_End, SDL_SCANCODE_END},          {ImGuiKey_Delete, SDL_SCANCODE_DELETE},
      {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE}, {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
      {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},    {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
      {ImGuiKey_A, SDL_SCANCODE_A},              {ImGuiKey_C, SDL_SCANCODE_C},
      {ImGuiKey_V, SDL_SCANCODE_V},              {ImGuiKey_X, SDL_SCANCODE_X},
  };
  for (auto [key, sc] : keys) io.KeyMap[key] = sc;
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
  // As the window's loop does: the frame covers every repaint asked for before it, and the next request wakes
  // the window again.
  repaint::frame_started();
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
