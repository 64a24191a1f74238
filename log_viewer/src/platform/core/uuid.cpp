// UUID generation (xoshiro256** per thread, seeded from getrandom) and parsing.
#include "platform/core/uuid.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace uuid {

namespace {

// The xoshiro256** generator keeps 256 bits of state in s. Each next() returns one 64-bit value
// and advances the state.
struct Xoshiro256 {
  uint64_t s[4];
  Xoshiro256() {
    // If getrandom fails or fills fewer than 32 bytes, each word is built instead from two 32-bit
    // draws of std::random_device.
    if (getrandom(s, sizeof s, 0) != static_cast<ssize_t>(sizeof s)) {
      std::random_device rd;
      for (auto& x : s) x = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }
    // An all-zero state would only ever produce zeros, because every step XORs and shifts the
    // words into each other. Setting one bit avoids that.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    // The output is taken from s[1] alone, multiplied by 5, rotated by 7 and multiplied by 9,
    // before the state is mixed.
    uint64_t result = rotl(s[1] * 5, 7) * 9;
    uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid new_v4() {
  // Each thread seeds its own generator on its first call. Threads therefore share no state and
  // need no lock, and only that first call reaches getrandom.
  thread_local Xoshiro256 rng;
  Uuid u;
  uint64_t a = rng.next(), b = rng.next();
  std::memcpy(u.bytes.data(), &a, 8);
  std::memcpy(u.bytes.data() + 8, &b, 8);
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10
  // (the variant). For example, byte 6 = 0xA7 becomes 0x47, and byte 8 = 0xFF becomes 0xBF.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits in 36
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  // "urn:uuid:" plus 36 characters makes 45, and braces around 36 characters make 38. Both are cut
  // down to the hyphenated form before the checks below.
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string digits;
  if (t.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      // Positions 8, 13, 18 and 23 must be dashes, and no other position may be one, so
      // "936da01f9-abd..." fails at position 8.
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (t[i] == '-')) return std::nullopt;
      if (!dash) digits += t[i];
    }
  } else if (t.size() == 32) {
    // The 32-digit form is taken whole; any dash or other non-hex character in it fails in the
    // loop below.
    digits = std::string(t);
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (int i = 0; i < 16; ++i) {
    // hex_value gives -1 for anything outside 0-9, a-f and A-F, so one such digit rejects the
    // whole text.
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return u;
}

}  // namespace uuid
