// A strict reader of RFC 3339 date-times.
#include "platform/kube_time.h"

#include <cctype>

namespace kube_time {

namespace {
// Reads exactly `n` ASCII digits from `pos` as a decimal number, failing when the text ends first
// or any character is not a digit; "2024" at 0 with n = 4 gives 2024.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<datetime::DateTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // The year is read first because `digits` checks its own bounds; the size check then guarantees
  // indexes 4 to 18 exist before the separators are read. The date and time may be split by 'T',
  // 't' or a space.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  // Seconds may be 60 for a leap second. Whether the day exists in that month is checked below.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days the month does not have, such as 2023-02-29 or 2024-04-31.
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Each fraction digit is weighted by `scale`, starting at a tenth of a second in nanoseconds.
    // Digits past the ninth must still be digits but add nothing once `scale` reaches 0: ".5"
    // gives 500000000 and ".1234567891" gives 123456789.
    int64_t scale = 100000000;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    // A dot with no digit after it is not accepted.
    if (pos == start) return std::nullopt;
  }
  // A zone must follow, either 'Z' or a numeric offset.
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be "+HH:MM" or "-HH:MM"; the `pos + 3` check keeps the colon index inside
    // the text.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return std::nullopt;
    // "-05:30" gives -330, and subtracting it below adds 5 h 30 min to reach UTC.
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  // Nanoseconds since 1970 reach to April 2262; later times (plugins write "never" as year 9999) are the last
  // time there is.
  if (y >= 2262) return datetime::DateTime::max();
  // Local time minus the offset is the UTC instant. A leap second 60 rolls into the next minute.
  auto t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - minutes(offset_minutes);
  return datetime::DateTime(duration_cast<nanoseconds>(t.time_since_epoch()) + nanoseconds(nanos));
}

}  // namespace kube_time
