// The application's log: record format, level specifications, file naming.
#include <gtest/gtest.h>

#include <regex>

#include "platform/logging.h"
#include "support/log_capture.h"

namespace {

TEST(LogFormat, RecordsCarryTimeLevelTargetFileAndLine) {
  test_support::LogCapture log;
  LOG_WARN("quillet::kube_svc", "Loading {} failed", "pods");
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
    log.clear();
    l.log(spdlog::source_loc{}, c.level, "m");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(std::string("] ") + c.name + " [quillet::x] <unnamed>:0: m\n"), std::string::npos)
        << log.lines()[0];
  }
}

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
    auto s = spec.value_or(logging::LevelSpec{});
    EXPECT_EQ(s.level_for("quillet::kube_svc"), c.for_kube) << c.text;
    EXPECT_EQ(s.level_for("quillet::log_view"), c.for_other) << c.text;
  }
}

TEST(LevelSpec, LongestModulePathWinsAndPrefixesStopAtSeparators) {
  auto spec = *logging::parse_level_spec("warn,quillet=info,quillet::kube_svc=trace");
  EXPECT_EQ(spec.level_for("quillet::kube_svc"), spdlog::level::trace);
  EXPECT_EQ(spec.level_for("quillet::kube_svc_x"), spdlog::level::info);
  EXPECT_EQ(spec.level_for("quilletx"), spdlog::level::warn);
}

TEST(LogFile, NameCarriesTheLocalStartTime) {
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
