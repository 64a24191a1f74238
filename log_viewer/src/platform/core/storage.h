// The shell's key-value storage: texts by key, kept in one JSON file in the application folder and
// replaced atomically (temporary file, fsync, rename), so a crash during a save never loses what was stored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace storage {

class Storage {
 public:
  // Opens the storage file; a missing file is an empty storage. A file whose text is not a storage is moved
  // aside to the first free name of "<name>.unreadable", "<name>.unreadable.2", ".3", ..., never over an
  // earlier copy. A file that exists but cannot be read (no permission, not a regular file, too large, a read
  // error), or that cannot be moved aside, is left as it is and never replaced: the storage then starts empty
  // and keeps its values in memory only. Both cases are logged.
  explicit Storage(std::filesystem::path file);

  // The storage in the application folder ("storage.json"); nothing when there is no application folder.
  static std::optional<Storage> open_default();

  std::optional<std::string> get_string(std::string_view key) const;
  void set_string(std::string key, std::string value);

  // Writes the file when something changed since the last write. On failure the previous file stays as it
  // was and false is returned; a failure is logged once (again only when its text changes), at debug level
  // when the folder was already known to be unwritable. A file that could not be read is never written.
  bool flush();

  // Whether the file on disk is kept as it was found because it could not be read.
  bool preserved() const { return preserve_file_; }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string, std::less<>> values_;
  bool dirty_ = false;
  bool preserve_file_ = false;
  bool expect_write_failures_ = false;
  std::string last_error_;
};

// Why nothing can be written in `dir` (created with its parents first), or nothing when a file can be made
// there. Used to say once at start-up that settings and the log cannot be kept.
std::optional<std::string> folder_write_error(const std::filesystem::path& dir);

// The largest storage file read; a larger one counts as unreadable and is left alone.
inline constexpr size_t kMaxStorageBytes = 64u << 20;

// Replaces `path` with `content` atomically. Returns an error text on failure, nothing on success.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace storage
