#include "platform/core/compress.h"

#include <zstd.h>

#include <cstring>

namespace compress {

namespace {

// Level 3: blocks of log lines (their leading timestamps left out) pack to about a seventh, some 7% smaller than
// at level 1, at about the same speed here (some 400 MB/s of text on one core, several times the fastest
// arrival), and they unpack faster, well under a millisecond a block.
constexpr int kLevel = 3;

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

Packed pack(std::string_view text, size_t header) {
  Packed out;
  if (text.empty()) return out;
  const size_t bound = ZSTD_compressBound(text.size());
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t buf_size = 0;
  if (buf_size < bound) {
    buf = std::make_unique_for_overwrite<char[]>(bound);
    buf_size = bound;
  }
  const size_t n = ZSTD_compressCCtx(contexts().pack, buf.get(), bound, text.data(), text.size(), kLevel);
  if (ZSTD_isError(n) || header + n >= text.size()) return out;
  // The block is kept for long: hold exactly its bytes.
  out.bytes = std::make_unique_for_overwrite<char[]>(header + n);
  std::memcpy(out.bytes.get() + header, buf.get(), n);
  out.size = header + n;
  if (buf_size > (size_t{4} << 20)) {  // after a very long text: the next ones are small again
    buf.reset();
    buf_size = 0;
  }
  return out;
}

bool unpack(const char* packed, size_t packed_size, char* out, size_t size) {
  const size_t n = ZSTD_decompressDCtx(contexts().unpack, out, size, packed, packed_size);
  return !ZSTD_isError(n) && n == size;
}

}  // namespace compress
