// Where Quillet keeps its files: the application folder "quillet" in the user's data directory.
#pragma once

#include <filesystem>
#include <optional>

namespace app_dirs {

// $XDG_DATA_HOME/quillet when XDG_DATA_HOME holds an absolute path, else ~/.local/share/quillet, the home
// directory being HOME or, when HOME is unset or empty, the account's entry in the password database;
// nothing when there is no home directory either.
std::optional<std::filesystem::path> data_dir();

}  // namespace app_dirs
