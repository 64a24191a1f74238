// UTF-8 checks and the lossy decoding that keeps lines with broken bytes readable.
#include <gtest/gtest.h>

#include "platform/core/utf8.h"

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

namespace {

// Case folding for filters that ignore case: every letter with a case folds (Latin, Greek, Cyrillic, the
// full foldings that grow a text), everything else, broken bytes included, stays as it is.
TEST(Utf8, FoldCaseFoldsEveryLetterAndKeepsEverythingElse) {
  struct Case {
    std::string in, folded;
  } cases[] = {
      {"", ""},
      {"Errors", "errors"},
      {"\xC3\x84rger-Suche", "\xC3\xA4rger-suche"},               // Ärger-Suche
      {"STRA\xC3\x9F" "E", "strasse"},                            // STRAßE: ß folds to ss
      {"\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1"},  // Σοφία
      {"\xCF\x82", "\xCF\x83"},                                    // final sigma
      {"\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0", "\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"},  // Ошибка
      {"\xC4\xB0", "i\xCC\x87"},                                   // İ: i and a combining dot
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                    // 𐐀 (beyond U+FFFF)
      {"\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x9A e\xCC\x81", "\xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x9A\x9A e\xCC\x81"},
      {"E\xCC\x81", "e\xCC\x81"},                                  // a combining accent stays after its letter
      {"A\xFF" "B\xC0\xAF" "C\xE2\x8F", "a\xFF" "b\xC0\xAF" "c\xE2\x8F"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::fold_case(c.in), c.folded) << c.in;
}

}  // namespace
