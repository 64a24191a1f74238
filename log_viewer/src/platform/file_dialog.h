// Native file dialogs over GTK 3: pick one file to open, or name a log file to save. Both are modal: they return
// when the dialog has closed.
#pragma once

#include <optional>
#include <string>

namespace file_dialog {

// Asks for one existing file, without filter, title, starting folder or preset name. Nothing when cancelled
// (or when no dialog can be shown, which is logged).
std::optional<std::string> pick_file();

// Asks for a file to save into, offering the filter "Logfile" (*.log) and asking before an existing file is
// overwritten. Nothing when cancelled.
std::optional<std::string> save_file();

}  // namespace file_dialog
