// The colour memory, the time helpers and the stop for built-in patterns.
#include "util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <unordered_map>

#include "platform/core/logging.h"

namespace util {

namespace {

// The transparent hash, together with std::equal_to<>, lets find take a string_view without
// building a std::string for each lookup.
struct ColorMap {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, kube_svc::Rgba, Hash, std::equal_to<>> map;
};

ColorMap& color_map() {
  // Allocated once and never deleted, so the map outlives static destruction and calls made during
  // exit still find it.
  static ColorMap* m = new ColorMap();  // lives until the process ends
  return *m;
}

}  // namespace

std::optional<kube_svc::Rgba> ColorMemory::get(std::string_view pattern) const {
  auto& m = color_map();
  std::shared_lock lock(m.lock);
  auto it = m.map.find(pattern);
  if (it == m.map.end()) return std::nullopt;
  return it->second;
}

void ColorMemory::insert(std::string pattern, kube_svc::Rgba color) const {
  auto& m = color_map();
  std::unique_lock lock(m.lock);
  // insert_or_assign replaces the colour of a pattern already present instead of keeping the old
  // one.
  m.map.insert_or_assign(std::move(pattern), color);
}

size_t ColorMemory::size() const {
  auto& m = color_map();
  std::shared_lock lock(m.lock);
  return m.map.size();
}

std::optional<datetime::DateTime> datetime_from_timestamp(int64_t seconds) {
  using namespace std::chrono;
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  // Floor division for instants before 1970: -1 gives days 0, rem -1, which becomes days -1, rem
  // 86399, that is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Days counted from 0001-01-01 must fit 32 bits, and the instant must fit the nanosecond date-time.
  int64_t from_ce = days + 719163;
  if (from_ce < INT32_MIN || from_ce > INT32_MAX) return std::nullopt;
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;  // 2262-04-11T23:47:16Z
  constexpr int64_t kMinSeconds = INT64_MIN / 1'000'000'000;  // 1677-09-21T00:12:44Z
  // total equals the input again. It is checked against the nanosecond range so that the
  // multiplication below cannot overflow.
  int64_t total = days * 86400 + rem;
  if (total > kMaxSeconds || total < kMinSeconds) return std::nullopt;
  return datetime::DateTime(nanoseconds(total * 1'000'000'000));
}

datetime::DateTime timestamp_without_seconds(datetime::DateTime t) {
  // Floor rounds towards the earlier minute, also before 1970: 10:05:59.9 becomes 10:05:00.
  return std::chrono::floor<std::chrono::minutes>(t);
}

}  // namespace util

regex::Regex expect_valid_regex(Result<regex::Regex> compiled, std::source_location place) {
  if (compiled) return std::move(*compiled);
  // The log is flushed before the abort so the message is written out. The same text also goes to
  // stderr directly, and abort never returns.
  LOG_ERROR("quillet::util", "Invalid regex: {} ({}:{})", compiled.error(), place.file_name(), place.line());
  logging::flush();
  std::fprintf(stderr, "Invalid regex: %s (%s:%u)\n", compiled.error().c_str(), place.file_name(),
               static_cast<unsigned>(place.line()));
  std::abort();
}
