// The key-value storage file and its atomic replacement.
#include "platform/core/storage.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/core/app_dirs.h"
#include "platform/core/logging.h"
#include "platform/core/result.h"

namespace storage {

namespace {
constexpr const char* kTarget = "quillet::storage";

// Call this before close or unlink on the failure paths, since it reads errno when called and
// those calls may overwrite it.
std::string errno_text(const char* what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}
}  // namespace

// Writes everything to "<path>.tmp" (mode 0600), syncs it and renames it over `path`, so `path`
// holds either the old content or the whole new content. Returns the error text, or nothing on
// success; every failure after the open removes the temporary file.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text("Cannot create", tmp);
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at `done`; a write interrupted by
  // a signal (EINTR) is retried.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_text("Cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = errno_text("Cannot sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  // The rename replaces `path` in one step; on failure the old file is untouched and only the
  // temporary is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text("Cannot replace", path);
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened or synced is not reported: the new content is already in
  // place.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

namespace {

// Reads a whole regular file of at most kMaxStorageBytes. Nothing in `text` and no error: the file is missing.
std::optional<std::string> read_storage_file(const std::filesystem::path& path, std::string& text) {
  // Non-blocking, so that a FIFO under the name cannot stall start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // A missing file or a path component that is not a directory counts as absent: no error and
    // `text` stays empty, which the constructor takes as a fresh start.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // no such file
    return errno_text("Cannot open", path);
  }
  struct stat st {};
  // Refuses FIFOs, devices and directories; the non-blocking open means reaching this check never
  // stalls.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fmt::format("{} is not a regular file", path.string());
  }
  // Closes the descriptor as well, so each size refusal returns through it.
  const auto too_large = [&] {
    ::close(fd);
    return fmt::format("{} is larger than {} bytes", path.string(), kMaxStorageBytes);
  };
  // Refused by its size before a byte is read; the bound below still holds for a file that grows meanwhile.
  if (static_cast<uint64_t>(st.st_size) > kMaxStorageBytes) return too_large();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errno_text("Cannot read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    // Checked before appending, so `text` never exceeds kMaxStorageBytes even if the file grew
    // after fstat.
    if (text.size() + static_cast<size_t>(n) > kMaxStorageBytes) return too_large();
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// Moves `from` to the first free name of "<from>.unreadable", ".unreadable.2", ... without ever replacing an
// existing file. Returns the new path, or the error.
Result<std::filesystem::path> move_aside(const std::filesystem::path& from) {
  // The first try is "<from>.unreadable", then ".unreadable.2", ".unreadable.3" and so on, up to
  // 10000 names.
  for (int n = 1; n <= 10000; ++n) {
    auto to = from;
    to += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable.{}", n);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS mean the file system or kernel lacks RENAME_NOREPLACE; any other error ends
    // the search.
    if (errno != EINVAL && errno != ENOSYS) return Result<std::filesystem::path>::err(errno_text("Cannot move", from));
    // A file system without RENAME_NOREPLACE: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return to;
    }
    if (errno == EEXIST) continue;
    return Result<std::filesystem::path>::err(errno_text("Cannot move", from));
  }
  return Result<std::filesystem::path>::err(fmt::format("No free name to keep {}", from.string()));
}

}  // namespace

Storage::Storage(std::filesystem::path file) : file_(std::move(file)) {
  std::string text;
  if (auto err = read_storage_file(file_, text)) {
    // Marks the file as one to leave alone: flush() then never writes over it.
    preserve_file_ = true;
    LOG_WARN(kTarget, "Settings start from defaults and are not saved: {}; the file is left as it is", *err);
    return;
  }
  // A missing file starts with no values. An existing empty file goes on to the parser, which
  // rejects it, so it is moved aside.
  if (text.empty() && !std::filesystem::exists(file_)) return;
  try {
    auto json = nlohmann::json::parse(text);
    if (!json.is_object()) throw std::runtime_error("not an object");
    for (auto& [key, value] : json.items()) {
      // Only string values are kept; other values are not loaded and are absent from the next
      // save, which writes only values_.
      if (value.is_string()) values_[key] = value.get<std::string>();
    }
  } catch (const std::exception& e) {
    // The unparsable file is renamed so a later flush can write a fresh file without losing it; if
    // no name is free, the file is preserved instead.
    auto aside = move_aside(file_);
    if (!aside) {
      preserve_file_ = true;
      LOG_WARN(kTarget,
               "Storage file {} could not be read ({}) nor kept aside ({}); settings start from defaults and "
               "are not saved",
               file_.string(), e.what(), aside.error());
      return;
    }
    LOG_WARN(kTarget, "Storage file {} could not be read ({}); kept as {}; settings start from defaults",
             file_.string(), e.what(), aside->string());
  }
}

std::optional<std::string> folder_write_error(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fmt::format("Cannot create {}: {}", dir.string(), ec.message());
  // mkstemp replaces the trailing XXXXXX in place, which is why the probe name is a writable
  // string.
  std::string probe = (dir / ".write-probe-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return errno_text("Cannot write in", dir);
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

std::optional<Storage> Storage::open_default() {
  auto dir = app_dirs::data_dir();
  if (!dir) return std::nullopt;
  // An unwritable folder does not stop saving; it only lowers later save failures to debug
  // logging.
  bool unwritable = folder_write_error(*dir).has_value();
  Storage s(*dir / "storage.json");
  s.expect_write_failures_ = unwritable;
  return s;
}

std::optional<std::string> Storage::get_string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Storage::set_string(std::string key, std::string value) {
  auto it = values_.find(key);
  // Setting an unchanged value leaves dirty_ as it is, so flush() does no write for it.
  if (it != values_.end() && it->second == value) return;
  values_[std::move(key)] = std::move(value);
  dirty_ = true;
}

bool Storage::flush() {
  // With nothing changed, flush() succeeds without touching the disk.
  if (!dirty_) return true;
  if (preserve_file_) {
    LOG_DEBUG(kTarget, "Settings not saved: {} is kept as it was found", file_.string());
    return false;
  }
  nlohmann::json json = nlohmann::json::object();
  for (auto& [key, value] : values_) json[key] = value;
  // Invalid UTF-8 in a value is replaced rather than failing the whole save.
  auto text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto err = write_file_atomically(file_, text)) {
    // Only the first occurrence of an error is logged as an error; the same error again, or any
    // error in a folder already known to be unwritable, goes to debug.
    if (expect_write_failures_ || *err == last_error_)
      LOG_DEBUG(kTarget, "Failed to save the storage: {}", *err);
    else
      LOG_ERROR(kTarget, "Failed to save the storage: {}", *err);
    last_error_ = *err;
    return false;
  }
  // dirty_ is cleared only after a successful write, so a failed save is retried by the next
  // flush().
  dirty_ = false;
  last_error_.clear();
  return true;
}

}  // namespace storage
