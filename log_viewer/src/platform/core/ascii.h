// Text helpers for protocol and configuration words, which are ASCII: case is folded for A–Z only and every
// other byte (UTF-8 included) is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace ascii {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// `s` with A–Z in lower case.
std::string lower(std::string_view s);

// Whether `a` and `b` are equal, A–Z compared ignoring case.
bool iequals(std::string_view a, std::string_view b);

// Whether `text` holds `needle`, A–Z compared ignoring case. Allocates nothing, as it runs for every listed name
// in every frame.
bool contains_ignoring_case(std::string_view text, std::string_view needle);

// `s` without the bytes of `chars` at either end.
std::string_view trim(std::string_view s, std::string_view chars = kSpace);

}  // namespace ascii
