// UTF-8 checks for texts that come from outside (paths, log lines), and case folding for comparisons that
// ignore case.
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD: one replacement for each maximal prefix of a
// sequence that cannot be completed, and one for each stray byte, as decoders of outside text usually do.
std::string lossy(std::string_view s);

// The length (1 to 4) of the well-formed sequence that starts at s[i], which exists, with its code point in
// `cp`; 0 when the bytes there are no such sequence.
size_t decode_at(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 form of the code point `c`.
void append(std::string& out, char32_t c);

// The text with every character replaced by its full Unicode case folding ("Ä" by "ä", "ß" by "ss", "Σ" and
// "ς" by "σ"), so that two texts that differ only in case fold to the same bytes. Bytes that are not
// well-formed UTF-8 are kept as they are.
std::string fold_case(std::string_view s);

}  // namespace utf8
