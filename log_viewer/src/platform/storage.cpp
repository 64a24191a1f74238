// The key-value storage file and its atomic replacement.
#include "platform/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/app_dirs.h"
#include "platform/logging.h"

namespace storage {

namespace {
constexpr const char* kTarget = "quillet::storage";

// Reads errno at the moment of the call, so it must run before anything else that can change
// errno.
std::string errno_text(const char* what, const std::filesystem::path& p) {
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}
}  // namespace

// The content is written to "<path>.tmp" with mode 0600 and then renamed over `path`, so readers
// see either the old file or the whole new one. On any failure the temporary file is removed and
// `path` is left as it was.
std::optional<std::string> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text("Cannot create", tmp);
  size_t done = 0;
  // `write` may take fewer bytes than asked, so it loops until all are written, retrying on EINTR.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close and unlink, which may overwrite errno.
      auto err = errno_text("Cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Syncing before the rename puts the data on disk before the new name can point at it.
  if (::fsync(fd) != 0) {
    auto err = errno_text("Cannot sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  // rename replaces `path` in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errno_text("Cannot replace", path);
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened or synced is ignored, since the file has already been
  // replaced.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::nullopt;
}

// A missing or unopenable file gives an empty storage that is not dirty.
Storage::Storage(std::filesystem::path file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  try {
    auto json = nlohmann::json::parse(buf.str());
    // A JSON text that is not an object is handled like one that does not parse.
    if (!json.is_object()) throw std::runtime_error("not an object");
    for (auto& [key, value] : json.items()) {
      // Only string values are kept. Values of other types are dropped and are gone from the file
      // after the next flush.
      if (value.is_string()) values_[key] = value.get<std::string>();
    }
  } catch (const std::exception& e) {
    auto aside = file_;
    aside += ".unreadable";
    std::error_code ec;
    // A failed rename is ignored, and the storage stays empty.
    std::filesystem::rename(file_, aside, ec);
    LOG_WARN(kTarget, "Storage file {} could not be read ({}); kept as {}", file_.string(), e.what(), aside.string());
  }
}

std::optional<Storage> Storage::open_default() {
  auto dir = app_dirs::data_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // A failure to create the folder is ignored here. It surfaces later, when `flush` cannot write.
  std::filesystem::create_directories(*dir, ec);
  return Storage(*dir / "storage.json");
}

std::optional<std::string> Storage::get_string(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Storing the value already held leaves `dirty_` unchanged, so `flush` writes nothing.
void Storage::set_string(std::string key, std::string value) {
  auto it = values_.find(key);
  if (it != values_.end() && it->second == value) return;
  values_[std::move(key)] = std::move(value);
  dirty_ = true;
}

bool Storage::flush() {
  // Nothing changed since the last write, so the call succeeds without touching the disk.
  if (!dirty_) return true;
  nlohmann::json json = nlohmann::json::object();
  // The map keeps keys sorted, so the file lists them in a stable order.
  for (auto& [key, value] : values_) json[key] = value;
  // Invalid UTF-8 in a value is replaced rather than failing the whole save.
  auto text = json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (auto err = write_file_atomically(file_, text)) {
    LOG_ERROR(kTarget, "Failed to save the storage: {}", *err);
    // `dirty_` stays set, so the next flush tries again.
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace storage
