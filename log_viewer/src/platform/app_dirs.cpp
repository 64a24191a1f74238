// Resolution of the application folder from the XDG environment and the home directory.
#include "platform/app_dirs.h"

#include <cstdlib>

namespace app_dirs {

namespace {

std::optional<std::filesystem::path> home_dir() {
  // The home directory is what HOME says; a session without HOME (or with an empty one) has none.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / "quillet";
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / "quillet";
}

}  // namespace app_dirs
