// Finds installed fonts for code points the embedded fonts lack, through fontconfig, and maps their files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace font_lookup {

// A face in an installed font file (a collection such as a .ttc holds several).
struct FontFace {
  std::string path;
  int index = 0;
  auto operator<=>(const FontFace&) const = default;
};

enum class Family { Proportional, Monospace };

// The installed scalable, monochrome face that fontconfig prefers for `codepoint` in the family, checked to
// hold the code point; nothing when no installed font has it. Answers are remembered for the process.
std::optional<FontFace> find_face(uint32_t codepoint, Family family);

// The bytes of a font file, mapped read-only once for the life of the process; empty when it cannot be read.
std::span<const uint8_t> file_bytes(const std::string& path);

}  // namespace font_lookup
