// UTF-8 checks and the lossy decoding that keeps lines with broken bytes readable.
#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xE2\x8F\xBA rec", true, "\xE2\x8F\xBA rec"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},               // overlong
      {"\xED\xA0\x80", false, r + r + r},       // surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"end\xE2\x8F", false, "end" + r},        // cut sequence at the end
      {"\xE2\x8F" "x", false, r + "x"},         // cut sequence in the middle
      // Long ASCII runs are checked in words: a sequence across a word's edge, bad bytes right after a run.
      {"0123456\xE2\x8F\xBA" "89abcdef", true, "0123456\xE2\x8F\xBA" "89abcdef"},
      {"01234567\xFF" "9abcdefgh", false, "01234567" + r + "9abcdefgh"},
      {"0123456789abcdef\xC0\xAF", false, "0123456789abcdef" + r + r},
      {"0123456789abcde\xF0\x9F\x98", false, "0123456789abcde" + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.in)));
  }
}

}  // namespace
