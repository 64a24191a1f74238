// UTF-8 checks for texts that come from outside (paths, log lines).
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD: one replacement for each maximal prefix of a
// sequence that cannot be completed, and one for each stray byte, as decoders of outside text usually do.
std::string lossy(std::string_view s);

}  // namespace utf8
