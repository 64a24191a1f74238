// The one reader of RFC 3339 date-times, with a strict entry for log lines and a lenient one for API times.
#include "platform/kube/kube_time.h"

namespace kube_time {

namespace {

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

inline bool digit(char c) { return c >= '0' && c <= '9'; }

enum class Mode { Strict, Lenient };

// The fields of a date-time text consumed whole (the offset in seconds east of UTC); none when the text does not
// have the form.
struct Fields {
  int64_t year, month, day, hour, minute, second, frac = 0, offset = 0;
};

std::optional<Fields> read_fields(std::string_view t, Mode mode) {
  size_t i = 0;
  auto num = [&](size_t width, int64_t& out) {
    if (i + width > t.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = t[i + k];
      if (!digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  Fields f;
  if (!num(4, f.year) || !lit('-') || !num(2, f.month) || !lit('-') || !num(2, f.day)) return std::nullopt;
  if (!(lit('T') || lit('t') || (mode == Mode::Lenient && lit(' ')))) return std::nullopt;
  if (!num(2, f.hour) || !lit(':') || !num(2, f.minute) || !lit(':') || !num(2, f.second)) return std::nullopt;
  if (lit('.')) {
    size_t digits = 0;
    while (i < t.size() && digit(t[i])) {
      if (digits < 9) f.frac = f.frac * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (size_t k = digits; k < 9; ++k) f.frac *= 10;
  }
  if (lit('Z') || lit('z')) {
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om)) return std::nullopt;
    if (mode == Mode::Strict && (oh > 23 || om > 59)) return std::nullopt;
    f.offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  return f;
}

bool valid(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, static_cast<unsigned>(month)) &&
         hour <= 23 && minute <= 59 && second <= 60;
}

}  // namespace

std::optional<int64_t> instant_ns(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                  int64_t second, int64_t frac, int64_t offset) {
  if (!valid(year, month, day, hour, minute, second)) return std::nullopt;
  int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  if (secs < 0 && frac > 0) {  // keep the product in range near the lower end
    secs += 1;
    frac -= 1'000'000'000;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, frac, &ns))
    return std::nullopt;
  return ns;
}

std::optional<int64_t> parse_rfc3339_ns(std::string_view text) {
  auto f = read_fields(text, Mode::Strict);
  if (!f) return std::nullopt;
  return instant_ns(f->year, f->month, f->day, f->hour, f->minute, f->second, f->frac, f->offset);
}

std::optional<datetime::DateTime> parse_rfc3339(std::string_view text) {
  auto f = read_fields(text, Mode::Lenient);
  if (!f) return std::nullopt;
  // Nanoseconds since 1970 reach to April 2262; later times (plugins write "never" as year 9999) are the last
  // time there is.
  if (f->year >= 2262)
    return valid(f->year, f->month, f->day, f->hour, f->minute, f->second)
               ? std::optional(datetime::DateTime::max())
               : std::nullopt;
  auto ns = instant_ns(f->year, f->month, f->day, f->hour, f->minute, f->second, f->frac, f->offset);
  if (!ns) return std::nullopt;
  return datetime::DateTime(std::chrono::nanoseconds(*ns));
}

}  // namespace kube_time
