// Folders for the failure cases of files: a temporary folder, a full file system and a read-only folder.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const char* prefix = "quillet-test") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    ::chmod(path.c_str(), 0700);
    for (auto& e : std::filesystem::recursive_directory_iterator(path, ec))
      if (e.is_directory(ec)) ::chmod(e.path().c_str(), 0700);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A small tmpfs mounted on a temporary folder for the test's lifetime. Mounting needs the right to mount
// (root in most containers); ok() says whether it worked.
class MountedTmpfs {
 public:
  MountedTmpfs(size_t kib, bool read_only) : dir_("quillet-tmpfs") {
    std::string opts = "size=" + std::to_string(kib) + "k,mode=0755";
    mounted_ = ::mount("tmpfs", dir_.path.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, opts.c_str()) == 0;
  }
  ~MountedTmpfs() {
    if (mounted_) ::umount2(dir_.path.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_.path; }

  bool remount_read_only() {
    return mounted_ && ::mount("tmpfs", dir_.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  // Writes a file until the file system has no byte left.
  void fill() {
    int fd = ::open((dir_.path / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// A folder that becomes read-only once the test has put what it needs into it: a tmpfs remounted read-only,
// or, for a user that is not root, a folder whose write permissions are taken away (files and folders alike).
// seal() is false when neither is possible here.
class ReadOnlyFolder {
 public:
  ReadOnlyFolder() : fs_(256, false), plain_("quillet-ro") {}
  const std::filesystem::path& path() const { return fs_.ok() ? fs_.path() : plain_.path; }
  bool seal() {
    if (fs_.ok()) return fs_.remount_read_only();
    if (::geteuid() == 0) return false;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(plain_.path, ec))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0555);
    return ::chmod(plain_.path.c_str(), 0555) == 0;
  }

 private:
  MountedTmpfs fs_;
  TempDir plain_;
};

}  // namespace test_support
