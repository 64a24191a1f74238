// Compression of blocks of text (zstd): one call packs a block, one unpacks it into a buffer of its known size.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace compress {

// A packed block: its bytes and their count.
struct Packed {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};

// `text` packed behind `header` bytes left for the caller to fill (counted in the size), or an empty block when
// that would not be smaller than the text.
Packed pack(std::string_view text, size_t header = 0);

// Unpacks `packed` into `out`, which holds exactly the original size. False when the bytes do not unpack to
// exactly that many (never for a block made by pack).
bool unpack(const char* packed, size_t packed_size, char* out, size_t size);

}  // namespace compress
