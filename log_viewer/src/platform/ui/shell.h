// The window shell: an SDL2 window with an OpenGL 3 context, Dear ImGui on top, the event loop that draws a
// frame when something happened (input, a repaint request, an animation), the periodic save, and what the
// application sees of it in each frame.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/storage.h"

namespace shell {

// What one frame hands the application.
struct Frame {
  // Files dropped on the window since the last frame, in the reported order; the path as the shell got it.
  std::vector<std::optional<std::string>> dropped_files;
  // The storage, when the shell has one.
  storage::Storage* storage = nullptr;
  // Set by the application to close the main window after this frame.
  bool close_requested = false;
  void close() { close_requested = true; }
};

// The application driven by the shell.
class App {
 public:
  virtual ~App() = default;
  virtual void update(Frame& frame) = 0;
  virtual void save(storage::Storage* storage) = 0;
  virtual void on_exit() {}
  // Called before each frame; true when the fonts' texture must be uploaded again (a new atlas was installed).
  virtual bool prepare_frame() { return false; }
  virtual double auto_save_interval_seconds() const { return 30.0; }
  virtual bool persist_ui_memory() const { return false; }
};

struct CreationContext {
  storage::Storage* storage = nullptr;
};

struct WindowOptions {
  std::string title;
  int width = 1600;
  int height = 800;
  // 8-bit RGBA pixels of the window icon.
  std::vector<uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

using AppCreator = std::function<std::unique_ptr<App>(CreationContext&)>;

// Which input events the frame being prepared takes in. ImGui reads a key's state once a frame, so a press and its
// release handed over before one frame would leave no trace: a key whose state already changed for this frame
// ends the frame's share before its next change, and so does a modifier key that changes after another key did
// (the key is seen with the modifiers it was pressed with); the rest waits for the following frames.
class FrameInput {
 public:
  // How many of `events` (in arrival order) go to the frame being prepared.
  size_t take(const std::vector<SDL_Event>& events);
  // The frame has been drawn: the next one starts without changes.
  void frame_drawn() { changed_.clear(); }

 private:
  std::vector<SDL_Scancode> changed_;
};

// Opens the window, runs the event loop on this thread until the window closes, saves one last time and drops
// the application. Returns an error text when the shell could not run.
std::optional<std::string> run(const WindowOptions& options, const AppCreator& create);

// A keyboard shortcut with the command modifier (Ctrl).
struct Shortcut {
  SDL_Keycode key;
  const char* text;  // "Ctrl+O"
  bool any_shift = false;  // also with Shift held (keys whose character needs Shift on some layouts, like "+")
};

// True once when the shortcut was pressed in this frame; the key press is then hidden from the widgets.
bool consume_shortcut(const Shortcut& s);

}  // namespace shell
