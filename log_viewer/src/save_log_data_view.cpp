// Saving rows to a file: the click (dialog, file, thread), the line format, and the save thread that writes the
// rows counted when it starts, from a snapshot of them, in blocks, stopping at the first failed write.
#include "save_log_data_view.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ui/file_dialog.h"
#include "platform/core/logging.h"
#include "platform/core/repaint.h"

namespace save_log_data_view {

namespace {

// Lines are gathered into blocks of about this size before they are written.
constexpr size_t kBlockBytes = 64 * 1024;
constexpr std::string_view kSeparator = "    ";
// An error toast that names a path and a reason stays long enough to be read.
constexpr double kFailureSeconds = 10.0;

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The save threads still writing, and a count of the blocks they have written, so that the program's end can
// wait for them while they make progress.
struct RunningSaves {
  std::mutex m;
  std::condition_variable changed;
  size_t running = 0;
  uint64_t blocks = 0;
};

RunningSaves& running_saves() {
  static RunningSaves* saves = new RunningSaves;  // never destroyed: a save thread may outlive main's statics
  return *saves;
}

void block_written() {
  RunningSaves& s = running_saves();
  {
    std::lock_guard l(s.m);
    ++s.blocks;
  }
  s.changed.notify_all();
}

// The saves that failed and are not shown yet, as their toasts' texts.
struct Failures {
  std::mutex m;
  std::vector<std::string> texts;
};

Failures& failures() {
  static Failures* f = new Failures;  // never destroyed: a save thread may outlive main's statics
  return *f;
}

void save_failed(const std::string& path, const std::string& reason) {
  {
    std::lock_guard l(failures().m);
    failures().texts.push_back(fmt::format("Error: Failed to save to file {}: {}", path, reason));
  }
  repaint::request();
}

void save_ended() {
  RunningSaves& s = running_saves();
  {
    std::lock_guard l(s.m);
    --s.running;
  }
  s.changed.notify_all();
}

}  // namespace

// =============================================================================================================
// File
// =============================================================================================================

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() { (void)close(); }

std::optional<std::string> File::close() {
  if (fd_ < 0) return std::nullopt;
  const int rc = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone on Linux; nothing is lost that a retry could save.
  if (rc != 0 && errno != EINTR) return error_text(errno);
  return std::nullopt;
}

// =============================================================================================================
// The line format
// =============================================================================================================

void append_line(std::string& out, const log_processor::LogData& row, ExportFlags flags,
                 log_processor::TextReader& texts) {
  if (flags.timestamp) {
    if (const std::optional<datetime::DateTime> ts = row.timestamp()) {
      out += format_timestamp(*ts);
      out += kSeparator;
    }
  }
  if (flags.pod || flags.container) {
    // The values are read under the row's field lock; a row without one gets the empty text.
    row.read_fields([&](const log_processor::Fields& f) {
      if (flags.pod) {
        out += f.get(log_processor::kPodField).value_or(std::string_view());
        out += kSeparator;
      }
      if (flags.container) {
        out += f.get(log_processor::kContainerField).value_or(std::string_view());
        out += kSeparator;
      }
    });
  }
  out += texts.content(row);
  out += '\n';
}

// =============================================================================================================
// Writing
// =============================================================================================================

std::optional<std::string> write_data(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Nothing taken and no error: the file cannot grow.
      std::string reason = error_text(n < 0 ? errno : ENOSPC);
      LOG_ERROR(kTarget, "Failed to write data: {}", reason);
      return reason;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

void save_rows(const std::string& path, File file, const log_processor::SharedRows& rows, ExportFlags flags) {
  // The rows counted, taken under one short read hold: rows that arrive later are not written and none of the
  // counted rows is pushed out by them. The snapshot keeps the counted records alive (they never move), so the
  // lines are made and written with no lock held: neither the worker's inserts nor "Clear log data" wait for a
  // file that drains slowly or not at all.
  log_processor::RowSnapshot counted = log_processor::RowSnapshot::take(*rows);
  const size_t n = counted.size();
  LOG_INFO(kTarget, "Saving {} lines to file {}", n, path);
  std::string block;
  block.reserve(kBlockBytes + 4096);
  size_t written = 0;  // lines handed to the file
  std::optional<std::string> failure;
  // The texts are read a chunk at a time, into the reader's own buffer where they are packed.
  log_processor::TextReader texts(log_processor::TextReader::Use::Own);
  for (size_t i = 0; i < n && !failure; ++i) {
    append_line(block, counted[i], flags, texts);
    if (block.size() >= kBlockBytes) {
      texts.reset();  // a chunk is not held while a slow file drains: its pages may be waiting to be packed
      failure = write_data(file.fd(), block);
      block.clear();
      if (!failure) written = i + 1;
      block_written();
    }
  }
  texts.reset();
  counted.clear();  // the records that "Clear log data" dropped meanwhile are freed here
  if (!failure && !block.empty()) failure = write_data(file.fd(), block);
  if (!failure) written = n;
  if (std::optional<std::string> err = file.close(); err && !failure) {
    LOG_ERROR(kTarget, "Failed to write data: {}", *err);
    failure = std::move(err);
  }
  if (!failure) {
    LOG_INFO(kTarget, "Done saving to file");
    return;
  }
  save_failed(path, *failure);
  LOG_ERROR(kTarget, "Saving to file {} stopped: {} of {} lines written", path, written, n);
}

// =============================================================================================================
// The click
// =============================================================================================================

SaveDialog default_dialog() {
  return [](ExportFlags& flags) {
    // Each with the letter that Alt ticks it with; "_Cancel" already takes the C.
    std::vector<file_dialog::CheckBox> boxes{
        {"_Timestamp", flags.timestamp}, {"_Pod", flags.pod}, {"C_ontainer", flags.container}};
    std::optional<std::string> path = file_dialog::save_file(boxes);
    if (path) flags = {boxes[0].ticked, boxes[1].ticked, boxes[2].ticked};
    return path;
  };
}

void save_log_data(const log_processor::SharedRows& rows, ExportFlags flags, const SaveDialog& dialog) {
  const std::optional<std::string> path = dialog(flags);
  if (!path) return;
  // Opened without blocking, so that a FIFO nobody reads fails here instead of holding the window; the writes
  // then block as usual.
  File file(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666));
  int err = file ? 0 : errno;
  if (file) {
    const int fl = ::fcntl(file.fd(), F_GETFL);
    if (fl < 0 || ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK) < 0) err = errno;
  }
  if (err) {
    LOG_ERROR(kTarget, "Failed to write file: {}", error_text(err));
    save_failed(*path, error_text(err));
    return;
  }
  if (!rows) return;  // no stream: the file stays empty
  {
    std::lock_guard l(running_saves().m);
    ++running_saves().running;
  }
  try {
    std::thread([path = *path, file = std::move(file), rows, flags]() mutable {
      // A FIFO whose reader goes away fails the write with EPIPE instead of ending the program: the signal is
      // blocked for this thread, and one raised stays pending with the thread, which drops it when it ends.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      save_rows(path, std::move(file), rows, flags);
      save_ended();
    }).detach();
  } catch (const std::system_error& e) {
    LOG_ERROR(kTarget, "Failed to start the save thread: {}", e.what());
    save_failed(*path, e.what());
    save_ended();
  }
}

void show_failures(toasts::Toasts& toasts) {
  std::vector<std::string> texts;
  {
    std::lock_guard l(failures().m);
    texts.swap(failures().texts);
  }
  for (std::string& text : texts) toasts.error(std::move(text), kFailureSeconds);
}

bool wait_for_saves(std::chrono::milliseconds stalled_after) {
  RunningSaves& s = running_saves();
  std::unique_lock l(s.m);
  if (s.running == 0) return true;
  LOG_INFO(kTarget, "Waiting for {} save(s) to finish", s.running);
  // Each written block (or an ended save) wakes the wait and moves its deadline.
  uint64_t seen = s.blocks;
  while (s.running > 0) {
    if (!s.changed.wait_for(l, stalled_after, [&] { return s.running == 0 || s.blocks != seen; })) {
      LOG_ERROR(kTarget, "Closing with {} save(s) unfinished: nothing was written for {} ms", s.running,
                stalled_after.count());
      return false;
    }
    seen = s.blocks;
  }
  return true;
}

}  // namespace save_log_data_view
