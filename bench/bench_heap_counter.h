// Counts heap bytes of every thread through the global operator new/delete (include in one benchmark source).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
// A function-local static is initialized on its first call, so the counter is ready even when
// operator new runs during static initialization.
std::atomic<long long>& heap_counter() {
  static std::atomic<long long> bytes{0};
  return bytes;
}
}  // namespace bench

// Zero-byte requests still get a distinct pointer. The usable size plus 8 is added here and the
// same amount is subtracted on delete, so freed blocks cancel out exactly.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  bench::heap_counter().fetch_add(static_cast<long long>(malloc_usable_size(p) + 8), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  bench::heap_counter().fetch_sub(static_cast<long long>(malloc_usable_size(p) + 8), std::memory_order_relaxed);
  std::free(p);
}
// The sized and array forms all forward to the same pair, so each block is counted once either
// way.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
