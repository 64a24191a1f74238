// Shared helpers free of the GUI toolkit: the colour memory of search patterns, the time helpers that place
// records and key the timeline by minute, and the stop for the program's own regular expressions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "row_store.h"
#include "platform/core/datetime.h"
#include "platform/core/regex.h"
#include "platform/core/result.h"
#include "saved_search.h"

namespace util {

// The colour given to each search pattern text, for every tab of the process. Created empty on first use;
// entries are only added or replaced. Reads take the shared lock, stores the exclusive one, never both at once.
class ColorMemory {
 public:
  std::optional<kube_svc::Rgba> get(std::string_view pattern) const;
  void insert(std::string pattern, kube_svc::Rgba color) const;
  size_t size() const;
};
inline constexpr ColorMemory COLORS{};

// Seconds since 1970 as a UTC date-time; none when the date cannot be represented.
std::optional<datetime::DateTime> datetime_from_timestamp(int64_t seconds);

// The same date, hour and minute with seconds and nanoseconds zero.
datetime::DateTime timestamp_without_seconds(datetime::DateTime t);

// A reader of the rows' sort keys by index: the list's own key reader when it has one, else the records.
template <class Rows>
auto sort_key_reader(const Rows& rows) {
  if constexpr (requires { rows.key_reader(); })
    return rows.key_reader();
  else
    return [&rows](size_t i) { return rows[i]->sort_key(); };
}

// The order of records on their sort keys: an absent key before every present one.
inline std::strong_ordering compare_keys(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (!a || !b) return static_cast<bool>(a) <=> static_cast<bool>(b);
  return *a <=> *b;
}

// The index at which `record` goes into the time-ordered `rows` so that they stay ordered: constant time for
// records in time order, bisection otherwise. Records compare as log_processor::partial_cmp does.
template <class Rows>
size_t search_offset(const Rows& rows, const log_processor::LogData& record) {
  const size_t n = rows.size();
  if (n == 0) return 0;
  const auto key = record.sort_key();
  auto keys = sort_key_reader(rows);
  auto cmp_at = [&](size_t i) { return compare_keys(key, keys(i)); };
  if (cmp_at(0) <= 0) return 0;
  if (cmp_at(n - 1) >= 0) return n;
  size_t lo = 0, hi = n, mid = 0;
  while (lo < hi) {
    mid = (lo + hi) / 2;
    const auto c = cmp_at(mid);
    if (c == 0) return mid;  // equal sort keys
    if (c < 0) {
      if (mid > 0 && cmp_at(mid - 1) > 0) return mid;
      hi = mid;
    } else {
      lo = mid + 1;
      if (mid < n - 1 && cmp_at(mid + 1) < 0) return mid + 1;
    }
  }
  return mid;
}

}  // namespace util

// The compiled pattern of one of the program's own regular expressions; stops the program with "Invalid regex",
// the compile error and the calling place when it does not compile.
regex::Regex expect_valid_regex(Result<regex::Regex> compiled,
                                std::source_location place = std::source_location::current());
