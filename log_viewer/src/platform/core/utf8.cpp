// UTF-8 validation and case folding.
#include "platform/core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "case_folding.h"

namespace utf8 {

// Walks the bytes once: ASCII goes in eight-byte words, and each other sequence is decoded from
// its lead byte (110xxxxx, 1110xxxx or 11110xxx take one, two or three continuation bytes), then
// rejected if overlong, a surrogate or above U+10FFFF.
bool is_valid(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, the bulk of any log, go eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      // A set high bit in any of the eight bytes sends the whole word to the byte-by-byte path
      // below. For example, a word whose third byte is 0xC3 breaks here, and its first two ASCII
      // bytes are then stepped over one at a time.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The lead byte needs n more bytes after it. For example, E2 with only two bytes left in total
    // gives end - p = 2 <= 2, so the truncated sequence fails.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms decode to a value the shorter form could hold. For example, C0 80 gives cp 0
    // with n = 1, below 0x80, so it is rejected.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Copies each run of ASCII with one append and each well-formed sequence as it stands. For each
// invalid position, it emits one U+FFFD and moves past the bytes it has consumed.
std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    uint8_t c = p[i];
    if (c < 0x80) {
      size_t j = i + 1;
      while (j < n && p[j] < 0x80) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    // Length of the sequence and the range its second byte must fall in (no overlongs, no surrogates).
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes, leave len at 0. They get one
    // replacement each, and j stays at i + 1.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    size_t j = i + 1;
    if (len) {
      // Only the second byte has a narrowed range; later bytes just need the 10xxxxxx form. For
      // example, with E0 80, the 80 is below lo A0, so E0 alone is replaced and 80 is then
      // replaced on its own. With E2 82 41, the replacement covers E2 82, and 41 is copied
      // afterwards.
      if (j < n && p[j] >= lo && p[j] <= hi) {
        ++j;
        while (j < i + len && j < n && (p[j] & 0xC0) == 0x80) ++j;
      }
    }
    if (len && j == i + len) {
      out.append(s.data() + i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// Applies the same checks as is_valid to a single sequence, reading only as many bytes as remain
// after s[i]. On failure, cp is left untouched.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  if ((c & 0xE0) == 0xC0) n = 1, v = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 2, v = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 3, v = c & 0x07;
  else return 0;
  // Needs n bytes after s[i]. For example, with size 5, i = 3 and n = 2, only one byte follows, so
  // 5 - 3 <= 2 returns 0.
  if (s.size() - i <= n) return 0;
  for (size_t k = 1; k <= n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 1 && v < 0x80) || (n == 2 && v < 0x800) || (n == 3 && v < 0x10000)) return 0;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n + 1;
}

// The byte count follows the value: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // For U+00E4: 0xE4 >> 6 = 3 gives C3, and 0xE4 & 0x3F = 0x24 gives A4, so the output is C3 A4.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string fold_case(std::string_view s) {
  using case_folding::Fold;
  using case_folding::kFolds;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const char c = s[i]; static_cast<uint8_t>(c) < 0x80) {  // ASCII folds A-Z alone, without the table
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = decode_at(s, i, cp);
    // Copying one byte and advancing by one lets the next byte be tried as the start of a sequence
    // on its own.
    if (len == 0) {  // not UTF-8: the byte stays
      out += s[i];
      ++i;
      continue;
    }
    // The binary search relies on kFolds being sorted by `from` in ascending order.
    const Fold* f = std::lower_bound(std::begin(kFolds), std::end(kFolds), cp,
                                     [](const Fold& a, char32_t v) { return a.from < v; });
    if (f != std::end(kFolds) && f->from == cp) {
      // One code point may fold to several. For example, "ß" appends two 's', taking f->length of
      // the code points in f->to.
      for (uint8_t k = 0; k < f->length; ++k) append(out, f->to[k]);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace utf8
