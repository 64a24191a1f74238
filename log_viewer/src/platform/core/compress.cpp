#include "platform/core/compress.h"

#include <zstd.h>

#include <cstring>

namespace compress {

namespace {

// Level 1: blocks of log lines pack to about a sixth at several hundred MB/s, so packing keeps up with the
// fastest arrival and unpacking a block costs well under a millisecond.
constexpr int kLevel = 1;

// One context per thread: making one costs more than packing a small block.
struct Contexts {
  ZSTD_CCtx* pack = ZSTD_createCCtx();
  ZSTD_DCtx* unpack = ZSTD_createDCtx();
  ~Contexts() {
    ZSTD_freeCCtx(pack);
    ZSTD_freeDCtx(unpack);
  }
};
Contexts& contexts() {
  thread_local Contexts c;
  return c;
}

}  // namespace

Packed pack(std::string_view text) {
  Packed out;
  if (text.empty()) return out;
  const size_t bound = ZSTD_compressBound(text.size());
  auto buf = std::make_unique_for_overwrite<char[]>(bound);
  const size_t n = ZSTD_compressCCtx(contexts().pack, buf.get(), bound, text.data(), text.size(), kLevel);
  if (ZSTD_isError(n) || n >= text.size()) return out;
  // The block is kept for long: hold exactly its bytes.
  out.bytes = std::make_unique_for_overwrite<char[]>(n);
  std::memcpy(out.bytes.get(), buf.get(), n);
  out.size = n;
  return out;
}

bool unpack(const char* packed, size_t packed_size, char* out, size_t size) {
  const size_t n = ZSTD_decompressDCtx(contexts().unpack, out, size, packed, packed_size);
  return !ZSTD_isError(n) && n == size;
}

}  // namespace compress
