// The key-value storage file: round trip, atomic replacement, unreadable files kept aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/storage.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/quillet-storage-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Storage, ValuesSurviveAReopen) {
  TempDir dir;
  auto file = dir.path / "storage.json";
  {
    storage::Storage s(file);
    EXPECT_FALSE(s.get_string("config"));
    s.set_string("config", "(version:Some(1))\n\"quoted\" \xe2\x8f\xba");
    ASSERT_TRUE(s.flush());
  }
  storage::Storage again(file);
  EXPECT_EQ(again.get_string("config"), "(version:Some(1))\n\"quoted\" \xe2\x8f\xba");
  EXPECT_FALSE(fs::exists(dir.path / "storage.json.tmp"));
}

TEST(Storage, AFailedWriteKeepsThePreviousFile) {
  TempDir dir;
  auto file = dir.path / "storage.json";
  storage::Storage s(file);
  s.set_string("config", "first");
  ASSERT_TRUE(s.flush());
  const std::string before = read(file);

  // The temporary file cannot be created: a directory stands in its place.
  fs::create_directory(dir.path / "storage.json.tmp");
  test_support::LogCapture log;
  s.set_string("config", "second");
  EXPECT_FALSE(s.flush());
  EXPECT_EQ(read(file), before);
  EXPECT_EQ(log.matching("Failed to save the storage").size(), 1u);

  // Once the obstacle is gone, the pending change is written.
  fs::remove(dir.path / "storage.json.tmp");
  EXPECT_TRUE(s.flush());
  EXPECT_EQ(storage::Storage(file).get_string("config"), "second");
}

TEST(Storage, AnUnreadableFileIsMovedAsideNotOverwritten) {
  TempDir dir;
  auto file = dir.path / "storage.json";
  std::ofstream(file) << "{ not json";
  test_support::LogCapture log;
  storage::Storage s(file);
  EXPECT_FALSE(s.get_string("config"));
  EXPECT_EQ(read(dir.path / "storage.json.unreadable"), "{ not json");
  EXPECT_EQ(log.matching("could not be read").size(), 1u);
  s.set_string("config", "new");
  EXPECT_TRUE(s.flush());
  EXPECT_EQ(read(dir.path / "storage.json.unreadable"), "{ not json");
}

}  // namespace
