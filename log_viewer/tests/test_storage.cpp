// The key-value storage file: round trip, atomic replacement, unreadable files kept aside and never replaced,
// and the application folder it lives in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/core/app_dirs.h"
#include "platform/core/storage.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/small_disk.h"

namespace {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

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

// Every unreadable file is kept under a name of its own: a later one never replaces an earlier copy.
TEST(Storage, EveryUnreadableFileGetsItsOwnCopy) {
  TempDir dir;
  auto file = dir.path / "storage.json";
  const std::string texts[] = {"{ first", "[\"second\"]", "third }"};
  const char* kept[] = {"storage.json.unreadable", "storage.json.unreadable.2", "storage.json.unreadable.3"};
  for (const auto& text : texts) {
    std::ofstream(file) << text;
    storage::Storage s(file);
    EXPECT_FALSE(s.get_string("config"));
    s.set_string("config", "new");
    EXPECT_TRUE(s.flush());
    EXPECT_EQ(storage::Storage(file).get_string("config"), "new");
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read(dir.path / kept[i]), texts[i]) << kept[i];
}

// A storage file that exists but cannot be read is neither moved nor replaced: the run goes on with an empty
// storage in memory and says so once.
TEST(Storage, AFileThatCannotBeReadIsNeverReplaced) {
  TempDir dir;
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    bool (*unchanged)(const fs::path&);
  } cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(p); }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
      {"a file too large", [](const fs::path& p) {
         std::ofstream out(p);
         out << "{\"config\": \"";
         out << std::string(storage::kMaxStorageBytes, 'x');
       },
       [](const fs::path& p) { return fs::file_size(p) > storage::kMaxStorageBytes; }},
  };
  for (const auto& c : cases) {
    auto sub = dir.path / c.name;
    fs::create_directory(sub);
    auto file = sub / "storage.json";
    c.make(file);
    test_support::LogCapture log;
    // Bounded: a FIFO must not block the start (a writer opened below would release a blocked reader).
    auto opened = std::async(std::launch::async, [&] {
      storage::Storage s(file);
      s.set_string("config", "new");
      return std::make_pair(s.flush(), s.preserved());
    });
    if (opened.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.name << ": opening the storage blocked";
    }
    auto [flushed, preserved] = opened.get();
    EXPECT_FALSE(flushed) << c.name;
    EXPECT_TRUE(preserved) << c.name;
    EXPECT_TRUE(c.unchanged(file)) << c.name;
    EXPECT_FALSE(fs::exists(sub / "storage.json.unreadable")) << c.name;
    EXPECT_EQ(log.matching("Settings start from defaults and are not saved").size(), 1u) << c.name;
  }
}

// A text that cannot be moved aside (a read-only folder) is not replaced either.
TEST(Storage, AnUnreadableTextThatCannotBeMovedAsideStays) {
  test_support::ReadOnlyFolder ro;
  std::ofstream(ro.path() / "storage.json") << "{ not json";
  ASSERT_TRUE(ro.seal()) << "no read-only folder can be made here (no tmpfs mount, running as root)";
  test_support::LogCapture log;
  storage::Storage s(ro.path() / "storage.json");
  EXPECT_TRUE(s.preserved());
  s.set_string("config", "new");
  EXPECT_FALSE(s.flush());
  EXPECT_EQ(read(ro.path() / "storage.json"), "{ not json");
  EXPECT_EQ(log.matching("nor kept aside").size(), 1u);
}

// The same failure on every save is logged once, not every 30 seconds.
TEST(Storage, ARepeatedSaveFailureIsLoggedOnce) {
  TempDir dir;
  std::ofstream(dir.path / "not-a-folder") << "x";
  storage::Storage s(dir.path / "not-a-folder" / "storage.json");
  test_support::LogCapture log(spdlog::level::info);
  for (int i = 0; i < 5; ++i) {
    s.set_string("config", "v" + std::to_string(i));
    EXPECT_FALSE(s.flush());
  }
  EXPECT_EQ(log.matching("Failed to save the storage").size(), 1u);
}

// Without HOME the application folder comes from the account's entry in the password database.
TEST(AppDirs, WithoutHomeTheAccountsHomeFolderIsUsed) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/') << "this account has no home folder in the database";
  const fs::path account_home = pw->pw_dir;
  test_support::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  struct Case {
    const char* home;
    fs::path want;
  } cases[] = {
      {nullptr, account_home / ".local/share/quillet"},
      {"", account_home / ".local/share/quillet"},
      {"/elsewhere/home", "/elsewhere/home/.local/share/quillet"},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv home("HOME", c.home);
    auto dir = app_dirs::data_dir();
    ASSERT_TRUE(dir.has_value()) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(*dir, c.want);
  }
  test_support::ScopedEnv home("HOME", nullptr);
  test_support::ScopedEnv xdg_set("XDG_DATA_HOME", "/data");
  EXPECT_EQ(app_dirs::data_dir(), fs::path("/data/quillet"));
}

}  // namespace
