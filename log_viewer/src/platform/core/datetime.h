// UTC date-times with nanoseconds, and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace datetime {

using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2024-05-02T14:03:07.123456789Z" (nine fractional digits, always UTC).
std::string to_rfc3339(DateTime t);

// Text with backslash escapes in double quotes: the debug form of a text.
std::string quoted(std::string_view text);

}  // namespace datetime
