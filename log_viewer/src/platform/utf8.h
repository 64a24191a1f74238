// UTF-8 checks for texts that come from outside (paths, log lines).
#pragma once

#include <string_view>

namespace utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view s);

}  // namespace utf8
