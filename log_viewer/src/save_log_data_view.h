// Saving a pod tab's rows to a text file: the save dialog and the file on the user-interface thread, the rows
// written by a thread of their own from a snapshot it takes under a short hold of the row store's read lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "components/log_data_table.h"
#include "log_processor.h"
#include "platform/core/datetime.h"
#include "platform/ui/toasts.h"

namespace save_log_data_view {

inline constexpr const char* kTarget = "quillet::save_log_data_view";

// Which pieces go before each row's content (the log view's export flags).
struct ExportFlags {
  bool timestamp = false;
  bool pod = false;
  bool container = false;
};

// Asks for the file to save into and which pieces go before each row's content: shown with the flags as given,
// it leaves them as the user set them. Nothing when cancelled.
using SaveDialog = std::function<std::optional<std::string>(ExportFlags& flags)>;

// An open file descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  ~File();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the file; the system's error text when closing reported one (data that did not reach the file).
  std::optional<std::string> close();

 private:
  int fd_ = -1;
};

// The native GTK save dialog with the "Logfile" filter and the check boxes "Timestamp", "Pod" and "Container"
// for the three flags.
SaveDialog default_dialog();

// The "Save log to disk" click: shows the dialog with `flags` preset, creates (or empties) the chosen file and
// starts the save thread over `rows`, the tab's full row store, with the flags as the dialog left them. Without
// rows (no stream) the file is left empty.
void save_log_data(const log_processor::SharedRows& rows, ExportFlags flags,
                   const SaveDialog& dialog = default_dialog());

// Waits, at the program's end, until every save thread has written its file, so that closing the window does not
// cut a file short. Gives up when none has written a block for `stalled_after` (a file system that stopped
// taking data), logging how many were left; true when all had ended.
bool wait_for_saves(std::chrono::milliseconds stalled_after = std::chrono::seconds(30));

// Writes the whole block, writing again until every byte is written. On failure logs "Failed to write data: {}"
// and returns the system's reason.
std::optional<std::string> write_data(int fd, std::string_view bytes);

// The work of the save thread: every row of the store at the moment the count is taken, one line each, into
// `file`, which it closes. A save that fails is kept for show_failures.
void save_rows(const std::string& path, File file, const log_processor::SharedRows& rows, ExportFlags flags);

// Adds an error toast for every save that failed since the last call (the file could not be created, a write
// or the close failed): "Error: Failed to save to file {path}: {reason}". Called by the window once per frame;
// saves fail on their own threads, and ask for a frame when they do.
void show_failures(toasts::Toasts& toasts);

// One row's line as saved: the pieces the flags ask for, each followed by four spaces, the content, a line feed.
// The content is read through `texts`.
void append_line(std::string& out, const log_processor::LogData& row, ExportFlags flags,
                 log_processor::TextReader& texts);

// "2024-05-01 08:09:10.123456789 UTC": a row's time as the table shows it.
using components::log_data_table::format_timestamp;

}  // namespace save_log_data_view
