// The SDL2 + OpenGL 3 + Dear ImGui shell and its event loop.
#include "platform/ui/shell.h"

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <SDL_opengl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/core/logging.h"
#include "platform/core/repaint.h"
#include "platform/ui/text_field.h"

namespace shell {

namespace {

constexpr const char* kTarget = "quillet::shell";

// Frames keep coming for a short while after input so that ImGui's hover and release states settle.
constexpr double kSettleSeconds = 0.25;

// ImGui's modifier state as it was when `key` happened (the SDL back end reads the state at the time it handles
// the event, which is later than the event when several come in one frame).
void set_modifiers(const SDL_KeyboardEvent& key) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = (key.keysym.mod & KMOD_SHIFT) != 0;
  io.KeyCtrl = (key.keysym.mod & KMOD_CTRL) != 0;
  io.KeyAlt = (key.keysym.mod & KMOD_ALT) != 0;
  io.KeySuper = (key.keysym.mod & KMOD_GUI) != 0;
}

Uint32 repaint_event_type() {
  static Uint32 type = SDL_RegisterEvents(1);
  return type;
}

SDL_Scancode scancode_for(SDL_Keycode key) {
  SDL_Scancode sc = SDL_GetScancodeFromKey(key);
  if (sc != SDL_SCANCODE_UNKNOWN) return sc;
  // No keyboard map (no video subsystem, as in headless frames): the US layout.
  if (key >= SDLK_a && key <= SDLK_z) return static_cast<SDL_Scancode>(SDL_SCANCODE_A + (key - SDLK_a));
  if (key >= SDLK_1 && key <= SDLK_9) return static_cast<SDL_Scancode>(SDL_SCANCODE_1 + (key - SDLK_1));
  if (key == SDLK_0) return SDL_SCANCODE_0;
  if (key == SDLK_EQUALS || key == SDLK_PLUS) return SDL_SCANCODE_EQUALS;
  if (key == SDLK_MINUS) return SDL_SCANCODE_MINUS;
  if (key == SDLK_KP_PLUS) return SDL_SCANCODE_KP_PLUS;
  if (key == SDLK_KP_MINUS) return SDL_SCANCODE_KP_MINUS;
  return SDL_SCANCODE_UNKNOWN;
}

}  // namespace

size_t FrameInput::take(const std::vector<SDL_Event>& events) {
  const auto is_modifier = [](SDL_Scancode sc) { return sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI; };
  for (size_t i = 0; i < events.size(); ++i) {
    const SDL_Event& e = events[i];
    if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) continue;
    if (e.type == SDL_KEYDOWN && e.key.repeat) continue;  // a held key: no change of state
    const SDL_Scancode sc = e.key.keysym.scancode;
    if (std::find(changed_.begin(), changed_.end(), sc) != changed_.end()) return i;
    // A key is seen with the modifiers it was pressed with: a modifier that changes after it waits.
    if (is_modifier(sc) && std::any_of(changed_.begin(), changed_.end(), [&](SDL_Scancode c) { return !is_modifier(c); }))
      return i;
    changed_.push_back(sc);
  }
  return events.size();
}

bool consume_shortcut(const Shortcut& s) {
  ImGuiIO& io = ImGui::GetIO();
  SDL_Scancode sc = scancode_for(s.key);
  if (sc == SDL_SCANCODE_UNKNOWN || sc >= IM_ARRAYSIZE(io.KeysDown)) return false;
  if (!io.KeyCtrl || (io.KeyShift && !s.any_shift) || io.KeyAlt) return false;
  if (!ImGui::IsKeyPressed(sc, false)) return false;
  // Hide the press from every widget drawn after this.
  io.KeysDown[sc] = false;
  io.KeysDownDuration[sc] = -1.0f;
  return true;
}

std::optional<std::string> run(const WindowOptions& options, const AppCreator& create) {
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0)
    return std::string("SDL_Init: ") + SDL_GetError();
  // Without a reachable X server or Wayland compositor SDL falls back to a driver that draws nowhere: the
  // program would run with no window, and nothing would ever end it. Unless that driver was asked for, it is an
  // error.
  if (const char* driver = SDL_GetCurrentVideoDriver();
      !std::getenv("SDL_VIDEODRIVER") && driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) {
    SDL_Quit();
    return std::string("no display to open the window on: cannot connect to the X server or Wayland compositor "
                       "(DISPLAY=") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + ")";
  }

  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");

  SDL_Window* window =
      SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                       options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window) {
    std::string err = std::string("SDL_CreateWindow: ") + SDL_GetError();
    SDL_Quit();
    return err;
  }
  if (!options.icon_rgba.empty()) {
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(options.icon_rgba.data()), options.icon_width, options.icon_height, 32,
        options.icon_width * 4, SDL_PIXELFORMAT_RGBA32);
    if (icon) {
      SDL_SetWindowIcon(window, icon);
      SDL_FreeSurface(icon);
    }
  }
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    std::string err = std::string("SDL_GL_CreateContext: ") + SDL_GetError();
    SDL_DestroyWindow(window);
    SDL_Quit();
    return err;
  }
  SDL_GL_MakeCurrent(window, gl);
  SDL_GL_SetSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // the toolkit's UI memory is not kept between runs
  io.LogFilename = nullptr;
  ImGui_ImplSDL2_InitForOpenGL(window, gl);
  text_field::filter_clipboard(io);  // after the back end, whose clipboard it reads
  ImGui_ImplOpenGL3_Init("#version 130");

  std::optional<storage::Storage> store = storage::Storage::open_default();
  storage::Storage* storage = store ? &*store : nullptr;

  const Uint32 repaint_type = repaint_event_type();
  repaint::set_handler([repaint_type] {
    SDL_Event e{};
    e.type = repaint_type;
    SDL_PushEvent(&e);
  });

  CreationContext cc{storage};
  std::unique_ptr<App> app = create(cc);

  using clock = std::chrono::steady_clock;
  // At most one frame per display refresh; with a display that syncs, the swap also waits for it.
  SDL_DisplayMode mode{};
  int display = SDL_GetWindowDisplayIndex(window);
  int refresh_hz = display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 ? mode.refresh_rate : 0;
  repaint::FramePacer pacer(repaint::frame_interval(refresh_hz));
  LOG_DEBUG(kTarget, "At most {} frames per second", refresh_hz > 0 ? refresh_hz : 60);
  auto last_save = clock::now();
  pacer.want_frame(clock::now(), std::chrono::milliseconds(500));
  const auto settle = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kSettleSeconds));
  auto save_if_due = [&](clock::time_point save_at) {
    if (clock::now() < save_at) return;
    app->save(storage);
    if (storage) storage->flush();
    last_save = clock::now();
  };
  bool running = true;
  Frame frame;
  std::vector<SDL_Event> events, held;  // this round's events, and those that wait for the next frame
  FrameInput input;
  while (running) {
    auto now = clock::now();
    auto save_at = last_save + std::chrono::duration_cast<clock::duration>(
                                   std::chrono::duration<double>(app->auto_save_interval_seconds()));
    // Sleep until an event, the next frame that is due or the next save; an idle window only waits.
    auto next = pacer.next_frame();
    auto wake = next ? std::min(*next, save_at) : save_at;
    // What came since the last frame: the events held back by it first, then the new ones.
    events.swap(held);
    held.clear();
    SDL_Event event;
    if (wake > now) {
      auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
      if (SDL_WaitEventTimeout(&event, static_cast<int>(std::clamp<long long>(wait_ms, 1, 1000))) != 0)
        events.push_back(event);
    }
    while (SDL_PollEvent(&event) != 0) events.push_back(event);
    const size_t taken = input.take(events);
    held.assign(events.begin() + static_cast<std::ptrdiff_t>(taken), events.end());
    if (!held.empty()) pacer.want_frame(clock::now(), settle);
    for (size_t i = 0; i < taken; ++i) {
      SDL_Event& e = events[i];
      ImGui_ImplSDL2_ProcessEvent(&e);
      switch (e.type) {
        case SDL_QUIT: running = false; break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: set_modifiers(e.key); break;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_CLOSE && e.window.windowID == SDL_GetWindowID(window))
            running = false;
          break;
        case SDL_DROPFILE:
          if (e.drop.file) {
            frame.dropped_files.emplace_back(std::string(e.drop.file));
            SDL_free(e.drop.file);
          } else {
            frame.dropped_files.emplace_back(std::nullopt);
          }
          break;
        case SDL_DROPTEXT:
          if (e.drop.file) SDL_free(e.drop.file);
          break;
        default: break;
      }
      // A repaint request wants one frame; input also the frames in which the widgets settle.
      pacer.want_frame(clock::now(), e.type == repaint_type ? clock::duration::zero() : settle);
    }
    if (!running) break;

    now = clock::now();
    if (next = pacer.next_frame(); !next || *next > now) {
      save_if_due(save_at);
      continue;
    }
    pacer.frame_drawn(now);
    input.frame_drawn();
    // Requests from here on ask for the frame after this one.
    repaint::frame_started();

    if (app->prepare_frame()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    frame.storage = storage;
    app->update(frame);
    ImGui::Render();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window);
    if (frame.close_requested) running = false;
    frame = Frame{};
    save_if_due(save_at);
  }

  app->save(storage);
  if (storage) storage->flush();
  app->on_exit();
  repaint::set_handler(nullptr);
  app.reset();

  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
  ImGui::DestroyContext();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  LOG_DEBUG(kTarget, "Window closed");
  return std::nullopt;
}

}  // namespace shell
