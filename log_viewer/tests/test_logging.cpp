// The application's log: record format, level specifications, file naming, full disks and retention.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/core/logging.h"
#include "support/log_capture.h"
#include "support/small_disk.h"

namespace {

// The pattern pins the whole record: local time with microseconds and UTC offset in brackets, the
// level, the target in brackets, the source path relative to the repository, the line, and then
// the formatted message with exactly one trailing newline.
TEST(LogFormat, RecordsCarryTimeLevelTargetFileAndLine) {
  test_support::LogCapture log;
  LOG_WARN("quillet::kube_svc", "Loading {} failed", "pods");
  // Subtracting one gives the line of the LOG_WARN call. The captured line number is therefore
  // compared with the call site and not with a fixed constant.
  int line = __LINE__ - 1;
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex re(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [+-]\d{2}:\d{2}\] WARN \[quillet::kube_svc\] )"
                R"(log_viewer/tests/test_logging\.cpp:(\d+): Loading pods failed\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(std::stoi(m[1]), line);
}

TEST(LogFormat, LevelsAreUpperCaseAndMissingSourceIsUnnamed) {
  test_support::LogCapture log;
  auto& l = logging::logger("quillet::x");
  struct Case {
    spdlog::level::level_enum level;
    const char* name;
  } cases[] = {{spdlog::level::err, "ERROR"}, {spdlog::level::warn, "WARN"}, {spdlog::level::info, "INFO"},
               {spdlog::level::debug, "DEBUG"}, {spdlog::level::trace, "TRACE"}};
  for (auto& c : cases) {
    // Clearing the capture before each level leaves exactly one line to inspect per case.
    log.clear();
    // A default source_loc carries no file name and line zero, so each record must show
    // "<unnamed>:0" after the target.
    l.log(spdlog::source_loc{}, c.level, "m");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(std::string("] ") + c.name + " [quillet::x] <unnamed>:0: m\n"), std::string::npos)
        << log.lines()[0];
  }
}

// Case-insensitive level words, comma-separated module=level pairs and bare module names are read.
// Any unreadable entry rejects the whole text. A bare module with no level gets trace, while
// everything else stays at info.
TEST(LevelSpec, ReadsDefaultAndModuleLevelsOrNothing) {
  using L = spdlog::level::level_enum;
  struct Case {
    const char* text;
    bool readable;
    L for_kube;  // level of quillet::kube_svc
    L for_other; // level of quillet::log_view
  } cases[] = {
      {"debug", true, L::debug, L::debug},
      {"WARN", true, L::warn, L::warn},
      {"info,quillet::kube_svc=trace", true, L::trace, L::info},
      {"error,quillet=debug", true, L::debug, L::debug},
      {"quillet::kube_svc", true, L::trace, L::info},
      {"verbose", true, L::info, L::info},  // a lone word that is no level names a module
      {"debug,quillet::kube_svc=loud", false, L::info, L::info},
      {"=debug", false, L::info, L::info},
      {"", false, L::info, L::info},
      {"de bug", false, L::info, L::info},
  };
  for (auto& c : cases) {
    auto spec = logging::parse_level_spec(c.text);
    EXPECT_EQ(spec.has_value(), c.readable) << c.text;
    // When parsing fails, the test falls back to a default LevelSpec, which the expected columns
    // show resolving every module to info.
    auto s = spec.value_or(logging::LevelSpec{});
    EXPECT_EQ(s.level_for("quillet::kube_svc"), c.for_kube) << c.text;
    EXPECT_EQ(s.level_for("quillet::log_view"), c.for_other) << c.text;
  }
}

TEST(LevelSpec, LongestModulePathWinsAndPrefixesStopAtSeparators) {
  // quillet::kube_svc matches both module prefixes and takes trace from the longer one.
  // quillet::kube_svc_x shares text but not a whole path segment, so it falls back to
  // quillet=info. quilletx matches no module and gets the default warn.
  auto spec = *logging::parse_level_spec("warn,quillet=info,quillet::kube_svc=trace");
  EXPECT_EQ(spec.level_for("quillet::kube_svc"), spdlog::level::trace);
  EXPECT_EQ(spec.level_for("quillet::kube_svc_x"), spdlog::level::info);
  EXPECT_EQ(spec.level_for("quilletx"), spdlog::level::warn);
}

TEST(LogFile, NameCarriesTheLocalStartTime) {
  // tm_mon counts from zero, so 4 is the fifth month. tm_isdst set to -1 lets mktime decide
  // daylight saving, so the expected name holds in any local zone.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 2;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  EXPECT_EQ(logging::log_file_name(std::mktime(&tm)), "quillet_2024-05-02_14-03-07.log");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The search restarts one byte past each hit, so overlapping occurrences are counted too.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A full disk: a real full tmpfs where the test may mount one, and /dev/full, its stand-in, everywhere. The
// file sink sits before the other sinks, so a record it failed to write must still reach them.
TEST(LogFile, AFullDiskNeverThrowsAndTheOtherSinksKeepEveryRecord) {
  // When no tmpfs can be mounted, ok() is false and only /dev/full is exercised.
  test_support::MountedTmpfs disk(64, false);
  std::vector<fs::path> targets = {"/dev/full"};
  if (disk.ok()) {
    disk.fill();
    targets.push_back(disk.path() / "run.log");
  }
  for (const auto& target : targets) {
    // Each target's sink is added, then removed before the next target, so only one file sink is
    // live at a time.
    auto file = logging::make_file_sink(target);
    logging::add_sink(file);
    test_support::LogCapture log;
    testing::internal::CaptureStderr();
    // Three thousand records of over a hundred bytes each make the write fail during logging or
    // during the flush.
    for (int i = 0; i < 3000; ++i) LOG_INFO("quillet::test", "record {} {}", i, std::string(100, 'x'));
    EXPECT_NO_THROW(logging::flush()) << target;
    LOG_INFO("quillet::test", "record after the flush");
    EXPECT_NO_THROW(logging::flush()) << target;
    logging::remove_sink(file);
    EXPECT_NO_THROW(file.reset()) << target;  // the last flush and close at exit
    std::string err = testing::internal::GetCapturedStderr();
    // 3001 is the 3000 loop records plus the one after the flush. The failing file must not cost
    // the capture any record, and its failure is reported once, not once per record.
    EXPECT_EQ(log.matching("record ").size(), 3001u) << target;
    EXPECT_EQ(count(err, "Failed to write the log file"), 1u) << target << ": " << err;
  }
}

TEST(LogFile, AFolderThatCannotHoldTheFileIsAnErrorNotAThrow) {
  test_support::TempDir dir;
  // A regular file occupies the folder's path, so no log folder can be created there.
  std::ofstream(dir.path / "logs") << "a file where the folder should be";
  test_support::ReadOnlyFolder ro;
  struct Case {
    fs::path dir;
    bool usable;
  } cases[] = {{dir.path / "logs", true}, {ro.path() / "logs", ro.seal()}};
  for (const auto& c : cases) {
    ASSERT_TRUE(c.usable) << "no read-only folder can be made here (no tmpfs mount, running as root)";
    // The result is initialized to an empty path so that it can be assigned inside
    // EXPECT_NO_THROW.
    Result<fs::path> opened = fs::path();
    EXPECT_NO_THROW(opened = logging::open_log_file(c.dir, std::time(nullptr)));
    EXPECT_FALSE(opened.ok()) << c.dir;
    if (!opened) EXPECT_NE(opened.error().find(c.dir.string()), std::string::npos) << opened.error();
  }
}

// One file per run, and the folder keeps the newest 20: the oldest runs go, other files stay.
TEST(LogFile, TheFolderKeepsTheNewestRuns) {
  test_support::TempDir dir;
  const std::time_t base = 1714651387;  // 2024-05-02
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> runs;
  // Run i is named i minutes after base and written 60 - i minutes ago, so run 0 is the oldest by
  // both name and time.
  for (int i = 0; i < 25; ++i) {
    runs.push_back(dir.path / logging::log_file_name(base + i * 60));
    std::ofstream(runs.back()) << "run " << i << "\n";
    fs::last_write_time(runs.back(), now - std::chrono::minutes(60 - i));
  }
  // These files fall outside the run naming, some only narrowly, so pruning must not touch them.
  const fs::path others[] = {dir.path / "notes.txt", dir.path / "quillet_backup.log", dir.path / "quillet_1.log"};
  for (auto& o : others) std::ofstream(o) << "keep\n";
  // A directory with a run-style name and an even older time must survive as well.
  fs::create_directory(dir.path / logging::log_file_name(base - 3600));
  fs::last_write_time(dir.path / logging::log_file_name(base - 3600), now - std::chrono::hours(5));

  // Opening a 26th run in a folder that keeps 20 removes the six oldest, runs 0 to 5.
  auto current = logging::open_log_file(dir.path, base + 25 * 60);
  ASSERT_TRUE(current.ok()) << current.error();
  LOG_INFO("quillet::test", "into the new file");
  logging::flush();
  logging::close_log_file();

  EXPECT_TRUE(fs::exists(*current));
  EXPECT_NE(std::ifstream(*current).peek(), EOF);
  size_t kept = 0;
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(fs::exists(runs[i]), i >= 6) << runs[i];
    kept += fs::exists(runs[i]);
  }
  // The newly opened file counts toward the limit.
  EXPECT_EQ(kept + 1, logging::kKeptLogFiles);
  for (auto& o : others) EXPECT_TRUE(fs::exists(o)) << o;
  EXPECT_TRUE(fs::is_directory(dir.path / logging::log_file_name(base - 3600)));

  // A second start in the same folder keeps the count.
  auto next = logging::open_log_file(dir.path, base + 26 * 60);
  // Another start makes runs[6] the oldest, so it goes, while the previous current file stays.
  ASSERT_TRUE(next.ok());
  logging::close_log_file();
  EXPECT_FALSE(fs::exists(runs[6]));
  EXPECT_TRUE(fs::exists(*current));
}

}  // namespace
