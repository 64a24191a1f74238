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
  // Opens the storage file; a missing file is an empty storage. A file that cannot be read as a storage is
  // moved aside (same name plus ".unreadable") so that the next write cannot destroy it.
  explicit Storage(std::filesystem::path file);

  // The storage in the application folder ("storage.json"); nothing when there is no application folder.
  static std::optional<Storage> open_default();

  std::optional<std::string> get_string(std::string_view key) const;
  void set_string(std::string key, std::string value);

  // Writes the file when something changed since the last write. On failure the previous file stays as it
  // was, the error is logged and false is returned.
  bool flush();

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::map<std::string, std::string, std::less<>> values_;
  bool dirty_ = false;
};

// Replaces `path` with `content` atomically. Returns an error text on failure, nothing on success.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace storage
