// Version 4 UUIDs from a fast generator seeded once from the system, and their texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uuid {

struct Uuid {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
  auto operator<=>(const Uuid&) const = default;
  // Lower-case hyphenated: "936da01f-9abd-4d9d-80c7-02af85c822a8".
  std::string to_string() const;
  // Hyphenated, simple (32 digits), braced or "urn:uuid:" forms, either case.
  static std::optional<Uuid> parse(std::string_view text);
};

// A new random (version 4) UUID. Thread-safe; no system call per id.
Uuid new_v4();

}  // namespace uuid

template <>
struct std::hash<uuid::Uuid> {
  size_t operator()(const uuid::Uuid& u) const noexcept {
    uint64_t a, b;
    __builtin_memcpy(&a, u.bytes.data(), 8);
    __builtin_memcpy(&b, u.bytes.data() + 8, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};
