// Native file dialogs over GTK 3: pick one file to open, or name a log file to save. Both are modal: they return
// when the dialog has closed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace file_dialog {

// Asks for one existing file, without filter, title, starting folder or preset name. Nothing when cancelled
// (or when no dialog can be shown, which is logged).
std::optional<std::string> pick_file();

// A check box of the save dialog, shown below its file list.
struct CheckBox {
  // The text shown, with "_" before the letter that Alt with it toggles the box ("_Pod" shows "Pod").
  std::string label;
  // The state shown at first; after "Save", the state the user left.
  bool ticked = false;
};

// Asks for a file to save into, offering the filter "Logfile" (*.log), the check boxes in a row (left as they
// are when the dialog is cancelled) and asking before an existing file is overwritten. Nothing when cancelled.
std::optional<std::string> save_file(std::vector<CheckBox>& check_boxes);

}  // namespace file_dialog
