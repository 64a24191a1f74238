// The application's log: per-target loggers over one distributing sink, the record formatter and the
// level specification.
#include "platform/core/logging.h"

#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "platform/core/ascii.h"

namespace logging {

// ---------------------------------------------------------------------------------------------------------------
// Level specification

namespace {

// Matching ignores case; "warn" and "warning" both give warn, and any other word, "critical" among
// them, is no level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"off", spdlog::level::off},     {"error", spdlog::level::err},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"info", spdlog::level::info},  {"debug", spdlog::level::debug},
      {"trace", spdlog::level::trace},
  };
  const std::string lower = ascii::lower(text);
  for (auto& [name, level] : kLevels)
    if (lower == name) return level;
  return std::nullopt;
}

// A path may hold only letters, digits and the marks `_ : - .`; an empty one is refused.
bool valid_module_path(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

// The longest module path that equals the target or ends where the target continues with "::"
// wins; with equal lengths the later entry wins, through `>=`. With app=debug and app::net=warn,
// "app::net::tcp" gets warn, while "apple" matches neither and keeps the default.
spdlog::level::level_enum LevelSpec::level_for(std::string_view target) const {
  size_t best = 0;
  bool found = false;
  spdlog::level::level_enum level = default_level;
  for (auto& [path, lvl] : modules) {
    bool matches = target == path ||
                   (target.size() > path.size() && target.substr(0, path.size()) == path &&
                    target.substr(path.size(), 2) == "::");
    if (matches && (!found || path.size() >= best)) {
      best = path.size();
      found = true;
      level = lvl;
    }
  }
  return level;
}

// Parts are separated by commas and trimmed; empty parts are skipped. "info,app::net=debug,ui"
// gives default info, app::net at debug and ui at trace. One bad part refuses the whole text, as
// does a text with no parts at all (empty or ",,"); a later lone level overrides an earlier one.
std::optional<LevelSpec> parse_level_spec(std::string_view text) {
  LevelSpec spec;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    std::string_view part = ascii::trim(text.substr(0, comma));
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A lone word is either a level (the default) or a module path that is logged at every level.
        if (auto level = parse_level(part)) {
          spec.default_level = *level;
        } else if (valid_module_path(part)) {
          spec.modules.emplace_back(std::string(part), spdlog::level::trace);
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view path = ascii::trim(part.substr(0, eq));
        auto level = parse_level(ascii::trim(part.substr(eq + 1)));
        if (!level || !valid_module_path(path)) return std::nullopt;
        spec.modules.emplace_back(std::string(path), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return spec;
}

// ---------------------------------------------------------------------------------------------------------------
// Logger registry

namespace {

// Every logger writes through the one distributing sink, so a sink added to it reaches all loggers
// at once, made before or after.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  LevelSpec spec;
  std::shared_ptr<spdlog::sinks::sink> file;  // this run's log file
};

Registry& registry() {
  // Never destroyed: worker threads may log while the process exits.
  static Registry* r = new Registry();
  return *r;
}

// The file sink is copied out under the lock, so the caller may use it while the registry is
// changed.
std::shared_ptr<spdlog::sinks::sink> log_file_sink() {
  std::lock_guard lock(registry().mutex);
  return registry().file;
}

}  // namespace

// Loggers made before the call get their level again here; later ones take it from the spec when
// logger() makes them.
void set_level_spec(LevelSpec spec) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.spec = std::move(spec);
  for (auto& [target, l] : r.loggers) l->set_level(r.spec.level_for(target));
}

// One logger per target, made on first use. The reference stays valid because the registry is
// never destroyed and no logger is ever erased from it.
spdlog::logger& logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(std::string(target));
  if (it == r.loggers.end()) {
    auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    l->set_level(r.spec.level_for(target));
    // No level flushes at once; records leave the buffers through flush_every and flush().
    l->flush_on(spdlog::level::off);
    it = r.loggers.emplace(std::string(target), std::move(l)).first;
  }
  return *it->second;
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // Each added sink gets the record formatter, replacing whatever formatter it had.
  sink->set_formatter(make_formatter());
  registry().sink->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().sink->remove_sink(sink); }

void flush() {
  // A failing flush is told on standard error and does not reach the caller.
  try {
    registry().sink->flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to flush the log: %s\n", e.what());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Record format

namespace {

// Writes "[date time.micros ±HH:MM] LEVEL [target] file:line: message": local date and time to the
// second, six digits of microseconds and the local UTC offset.
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    auto t = system_clock::to_time_t(time_point_cast<system_clock::duration>(msg.time));
    // The date and offset are formatted once per second of record time and reused; a clone starts
    // with an empty cache, as -1 matches no record time here.
    if (t != cached_second_) {
      cached_second_ = t;
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[64];
      size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      cached_date_.assign(buf, n);
      // The offset is in seconds east of UTC. -19800 gives sign '-', 19800 / 3600 = 5 hours and
      // (19800 % 3600) / 60 = 30 minutes: "-05:30".
      long off = tm.tm_gmtoff;
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
      cached_offset_ = buf;
    }
    auto micros = duration_cast<microseconds>(msg.time.time_since_epoch()).count() % 1000000;
    // For times before 1970 the remainder is negative: -250000 becomes 750000, the fraction above
    // the floored second.
    if (micros < 0) micros += 1000000;
    std::string_view level = level_name(msg.level);
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.empty()) target = "<unnamed>";
    std::string_view file = msg.source.filename ? std::string_view(msg.source.filename) : "<unnamed>";
    if (file.empty()) file = "<unnamed>";
    fmt::format_to(std::back_inserter(dest), "[{}.{:06} {}] {} [{}] {}:{}: {}\n", cached_date_, micros,
                   cached_offset_, level, target, file, msg.source.line,
                   std::string_view(msg.payload.data(), msg.payload.size()));
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARN";
      case spdlog::level::err:
      // Critical records are shown as ERROR; off and any other value show as OFF.
      case spdlog::level::critical: return "ERROR";
      default: return "OFF";
    }
  }

  std::time_t cached_second_ = -1;
  std::string cached_date_;
  std::string cached_offset_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() { return std::make_unique<RecordFormatter>(); }

// In local time, so the name has exactly the shape is_run_log_name accepts.
std::string log_file_name(std::time_t start) {
  std::tm tm{};
  localtime_r(&start, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "quillet_%Y-%m-%d_%H-%M-%S.log", &tm);
  return buf;
}

namespace {

// Appends to a file of the same name rather than truncating it; the constructor throws when the
// file cannot be opened, which open_log_file turns into an error result.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FileSink(std::filesystem::path path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "ab");
    if (!file_)
      throw std::runtime_error(fmt::format("Cannot open the log file {}: {}", path_.string(), std::strerror(errno)));
  }
  ~FileSink() override {
    std::fflush(file_);
    std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A short write counts as a failure as well.
    if (std::fwrite(buf.data(), 1, buf.size(), file_) != buf.size()) failed(errno);
  }
  void flush_() override {
    if (std::fflush(file_) != 0) failed(errno);
  }

 private:
  void failed(int err) {
    // The stream's error state is cleared so that the next record is tried again (space may come back).
    std::clearerr(file_);
    // Only the first failure is told on standard error; later ones pass silently.
    if (reported_) return;
    reported_ = true;
    std::fprintf(stderr, "Failed to write the log file %s: %s\n", path_.c_str(), std::strerror(err));
  }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool reported_ = false;
};

// The copy of every record on standard output, written straight to the descriptor, one record at a time. With
// SIGPIPE ignored, a reader that has gone (`quillet | head -1`) fails the write with EPIPE: the copy then ends
// for good. The first failed write is told once, in the log file (on standard error while there is none);
// after other failures (a full disk under a redirected output) the next record is tried again.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ConsoleSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (reader_gone_) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view rest(buf.data(), buf.size());
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of nothing is taken as EIO, so the loop cannot spin forever.
      if (n <= 0) return failed(n < 0 ? errno : EIO);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush_() override {}

 private:
  void failed(int err) {
    // Only EPIPE ends the copy; after other errors the next record is tried again.
    if (err == EPIPE) reader_gone_ = true;
    if (reported_) return;
    reported_ = true;
    // Straight to the file sink: the record being copied still holds the lock of the sink every logger
    // writes through.
    const std::string text = fmt::format("Failed to copy the log to standard output: {}", std::strerror(err));
    if (auto file = log_file_sink()) {
      file->log(spdlog::details::log_msg(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)},
                                         "quillet::logging", spdlog::level::warn, text));
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
  }

  int fd_;
  bool reader_gone_ = false;
  bool reported_ = false;
};

bool is_run_log_name(const std::string& name) {
  // quillet_YYYY-MM-DD_HH-MM-SS.log
  static constexpr std::string_view kShape = "quillet_0000-00-00_00-00-00.log";
  if (name.size() != kShape.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // A '0' in the shape stands for any digit; every other character must match exactly.
    if (kShape[i] == '0') {
      if (name[i] < '0' || name[i] > '9') return false;
    } else if (name[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path& path) {
  return std::make_shared<FileSink>(path);
}

void close_log_file() {
  std::shared_ptr<spdlog::sinks::sink> old;
  {
    std::lock_guard lock(registry().mutex);
    old = std::move(registry().file);
  }
  if (old) remove_sink(old);
}

void init_console() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* env = std::getenv("SPDLOG_LEVEL");
    std::optional<LevelSpec> spec;
    if (env) spec = parse_level_spec(env);
    set_level_spec(spec.value_or(LevelSpec{}));
    add_sink(std::make_shared<ConsoleSink>(STDOUT_FILENO));
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("quillet", registry().sink));
    // The file sink writes through stdio's buffer; spdlog's periodic flusher empties it every second.
    spdlog::flush_every(std::chrono::seconds(1));
  });
}

// Keeps the `keep` newest run logs, the current one counting among them: with keep = 5 and a
// current file, four others stay. A directory that cannot be read ends the scan quietly; files
// that cannot be removed are left.
void remove_old_log_files(const std::filesystem::path& log_dir, size_t keep, const std::filesystem::path& current) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> runs;
  for (std::filesystem::directory_iterator it(log_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || !is_run_log_name(it->path().filename().string())) continue;
    // This run's file always stays, whatever the clock said when older files were written.
    if (!current.empty() && it->path().filename() == current.filename()) continue;
    auto time = it->last_write_time(fe);
    if (fe) continue;
    runs.emplace_back(time, it->path());
  }
  // With keep = 0 and a current file, keep stays 0: every other run log is removed, and the
  // current one is not counted.
  if (!current.empty() && keep > 0) --keep;
  if (runs.size() <= keep) return;
  // Newest first: by modification time, then by name (the start time) for files written in the same instant.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
  });
  for (size_t i = keep; i < runs.size(); ++i) {
    std::error_code re;
    std::filesystem::remove(runs[i].second, re);
  }
}

// The new file is opened before the old one is closed, so a failure to open leaves the old log in
// place and logging as before.
Result<std::filesystem::path> open_log_file(const std::filesystem::path& log_dir, std::time_t start) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return Result<std::filesystem::path>::err(fmt::format("Cannot create {}: {}", log_dir.string(), ec.message()));
  auto path = log_dir / log_file_name(start);
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = make_file_sink(path);
  } catch (const std::exception& e) {
    return Result<std::filesystem::path>::err(e.what());
  }
  // The old file sink leaves the distributing sink first, so no record goes to both files.
  close_log_file();
  add_sink(sink);
  {
    std::lock_guard lock(registry().mutex);
    registry().file = std::move(sink);
  }
  // Pruning comes last, so the new file already exists and is passed as the one to keep.
  remove_old_log_files(log_dir, kKeptLogFiles, path);
  return path;
}

}  // namespace logging
