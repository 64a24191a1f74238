// Case folding, comparison and trimming of ASCII words.
#include "platform/core/ascii.h"

#include <algorithm>

namespace ascii {

namespace {
// Only the bytes from A to Z change, so bytes of UTF-8 sequences compare exactly as they are.
inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
  // An empty needle counts as found, so an empty filter matches every name.
  return needle.empty() || std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                                       [](char a, char b) { return fold(a) == fold(b); }) != text.end();
}

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t first = s.find_first_not_of(chars);
  // When s holds only bytes of chars, an empty view is returned. For "  ab \n", first is 2, the
  // last kept byte is 3, and the length is 2.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace ascii
