// The application's log: one spdlog logger per target (module path), all writing through one shared sink,
// the record format of Quillet's log files, and the level specification read from SPDLOG_LEVEL.
#pragma once

#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace logging {

// A parsed level specification: a default level and levels for module paths ("info,quillet::kube_svc=debug").
struct LevelSpec {
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> modules;

  // The level of a target: the longest module path that is the target or one of its "::" parents, else the default.
  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Reads a specification as a whole; nothing when any part of it cannot be read.
std::optional<LevelSpec> parse_level_spec(std::string_view text);

// Installs a specification for every logger, present and future.
void set_level_spec(LevelSpec spec);

// The logger of a target ("quillet", "quillet::kube_svc", ...). Loggers live for the whole process.
spdlog::logger& logger(std::string_view target);

// The formatter of every record:
// "[2024-05-02 14:03:07.123456 +02:00] INFO [quillet::kube_svc] log_viewer/src/kube_svc.cpp:42: message"
std::unique_ptr<spdlog::formatter> make_formatter();

// Adds or removes a sink behind every logger (tests add a capturing sink).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Installs the copy of every record on standard output, the level from SPDLOG_LEVEL and the one-second flush.
// A copy that cannot be written never stops the program's log (with SIGPIPE ignored, neither does a reader that
// has gone); its first failure is logged once to the log file. Safe to call more than once.
void init_console();

// How many log files of earlier runs and this one the log folder keeps; older ones are removed at start-up.
inline constexpr size_t kKeptLogFiles = 20;

// Opens this run's log file in `log_dir` (created with its parents) behind every logger, then removes the
// oldest run files beyond kKeptLogFiles. Returns the file's path, or why it could not be opened.
Result<std::filesystem::path> open_log_file(const std::filesystem::path& log_dir, std::time_t start);

// Removes this run's log file from behind the loggers (tests; the program keeps it to the end).
void close_log_file();

// Removes the oldest files named like a run's log in `log_dir` (by modification time, then name) so that at
// most `keep` remain, counting `current` (this run's file, never removed) when given. Other files stay.
void remove_old_log_files(const std::filesystem::path& log_dir, size_t keep,
                          const std::filesystem::path& current = {});

// A sink that appends records to `path` through a buffer. A write or flush that fails (a full disk, a
// vanished device) never throws: the record is dropped, the first failure is reported once on standard error,
// and later records are tried again. Throws std::runtime_error when the file cannot be opened.
std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path& path);

// The file name of a run's log: "quillet_%Y-%m-%d_%H-%M-%S.log" in local time.
std::string log_file_name(std::time_t start);

// Flushes every sink (at exit). Never throws.
void flush();

}  // namespace logging

#define QLOG_AT(lvl, target, ...)                                                          \
  do {                                                                                     \
    static auto& quillet_logger_ = ::logging::logger(target);                              \
    if (quillet_logger_.should_log(lvl))                                                   \
      quillet_logger_.log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl, \
                          __VA_ARGS__);                                                    \
  } while (0)

#define LOG_ERROR(target, ...) QLOG_AT(::spdlog::level::err, target, __VA_ARGS__)
#define LOG_WARN(target, ...) QLOG_AT(::spdlog::level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) QLOG_AT(::spdlog::level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) QLOG_AT(::spdlog::level::debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) QLOG_AT(::spdlog::level::trace, target, __VA_ARGS__)
