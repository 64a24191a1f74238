// Quillet's entry: the application's log, the window icon, the window and the event loop.
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app.h"
#include "platform/core/app_dirs.h"
#include "platform/core/assets.h"
#include "platform/core/logging.h"
#include "platform/core/runtime.h"
#include "platform/ui/shell.h"
#include "platform/core/signals.h"
#include "platform/core/storage.h"
#include "save_log_data_view.h"

int main(int argc, char** argv) {
  // A reader of standard output that goes away (`quillet | head -1`), or of a FIFO saved into, fails the write
  // instead of ending the program; the programs it starts get the usual SIGPIPE back.
  signals::ignore_broken_pipes();
  // 1-2. The log. The copy on standard output always works; without a log file the program goes on.
  logging::init_console();
  if (auto dir = app_dirs::data_dir(); !dir) {
    std::fprintf(stderr, "Failed to init logger: Failed to get project dirs\n");
  } else if (auto file = logging::open_log_file(*dir / "logs", std::time(nullptr)); !file) {
    // A read-only (or full) application folder: one line for the log file and the settings together; the
    // storage then stays quiet about the saves that fail.
    if (auto err = storage::folder_write_error(*dir))
      std::fprintf(stderr, "Failed to init logger: %s; settings and the log file cannot be written\n", err->c_str());
    else
      std::fprintf(stderr, "Failed to init logger: %s\n", file.error().c_str());
  }

  // 3. The window icon.
  auto png = assets::app_icon();
  int w = 0, h = 0, n = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  if (!pixels) {
    std::fprintf(stderr, "Failed to load app icon\n");
    return 1;
  }
  shell::WindowOptions options;
  options.title = app::kAppName;
  options.width = 1600;
  options.height = 800;
  options.icon_rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
  options.icon_width = w;
  options.icon_height = h;
  stbi_image_free(pixels);

  // 4-5. The event loop.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto err = shell::run(options, [&](shell::CreationContext& cc) -> std::unique_ptr<shell::App> {
    return app::create_app(cc, args);
  });
  if (err) LOG_ERROR("quillet", "Failed to run: {}", *err);
  // A save started just before the window closed still writes its whole file.
  const bool saves_ended = save_log_data_view::wait_for_saves();
  logging::flush();
  // Runtime threads still blocked (a read that never returns), and a save whose file system stopped taking data,
  // must not meet the static destructors.
  if (runtime::abandoned_threads() > 0 || !saves_ended) {
    std::fflush(stdout);
    std::_Exit(err ? 1 : 0);
  }
  return err ? 1 : 0;
}
