// RFC 3339 date-times: one reader with two entries. Log lines are read strictly (the container runtime writes
// "2024-05-02T14:03:07.123456789Z"); the Kubernetes API and credential plugins are read leniently, as Go's
// time package writes and reads them (a space for the "T", any offset, "never" written as year 9999).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/datetime.h"

namespace kube_time {

// Nanoseconds since 1970 of an RFC 3339 date-time consumed whole ("2024-05-01T10:00:00.123456789Z",
// "2024-05-01t10:00:00+02:00"); none when the text is not one, an offset is beyond 23:59 or the instant is
// outside 64-bit nanoseconds.
std::optional<int64_t> parse_rfc3339_ns(std::string_view text);

// The UTC instant of an RFC 3339 text as the API writes it; also a space between date and time and any
// two-digit offset. Times past the year 2261 are the last instant there is; none when the text is not one or
// the instant is before 64-bit nanoseconds reach.
std::optional<datetime::DateTime> parse_rfc3339(std::string_view text);

// Nanoseconds since 1970 of date-time fields already read (second 60, a leap second, counts as the first second
// of the next minute; `offset` in seconds east of UTC); none when a field is out of range or the instant is
// outside 64-bit nanoseconds.
std::optional<int64_t> instant_ns(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                  int64_t second, int64_t frac_ns, int64_t offset);

}  // namespace kube_time
