// Chunks of records and texts, the process's registry of chunks, record ids, rows and row lists.
#include "row_store.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <new>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/compress.h"

namespace log_processor {

// ---------------------------------------------------------------------------------------------------------------
// Fields

Fields::Fields(const Fields& o) : source_(o.source_) {
  if (o.custom_) custom_ = std::make_unique<std::vector<std::pair<std::string, std::string>>>(*o.custom_);
}

Fields& Fields::operator=(const Fields& o) {
  if (this != &o) {
    source_ = o.source_;
    custom_ = o.custom_ ? std::make_unique<std::vector<std::pair<std::string, std::string>>>(*o.custom_) : nullptr;
  }
  return *this;
}

std::optional<std::string_view> Fields::get(std::string_view name) const {
  if (name == kPodField) return std::string_view(source_.get()->pod());
  if (name == kContainerField) return std::string_view(source_.get()->container());
  if (custom_)
    for (auto& [k, v] : *custom_)
      if (k == name) return std::string_view(v);
  return std::nullopt;
}

void Fields::set(std::string_view name, std::string value) {
  if (name == kPodField) {
    source_ = SourceRef::make(value, source_.get()->container());
    return;
  }
  if (name == kContainerField) {
    source_ = SourceRef::make(source_.get()->pod(), value);
    return;
  }
  if (!custom_) custom_ = std::make_unique<std::vector<std::pair<std::string, std::string>>>();
  for (auto& [k, v] : *custom_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  custom_->emplace_back(std::string(name), std::move(value));
}

// ---------------------------------------------------------------------------------------------------------------
// Sources: a table of the process, by id. An id's entry never moves: entries lie in segments of growing size,
// made once and kept, so that reading a source by id takes no lock. Equal names share one entry, found through
// an index under the table's lock, which only making a reference by names and freeing an entry take.

struct SourceTable {
  static constexpr unsigned kFirstBits = 8;  // segment s holds 2^(8 + s) entries
  static constexpr unsigned kSegments = 32 - kFirstBits;
  std::mutex mutex;
  std::unordered_map<std::string, uint32_t> index;  // pod, a zero byte, container
  std::vector<uint32_t> unused;
  uint32_t next = 1;  // 0 is no source
  std::atomic<Source*> segments[kSegments] = {};

  static SourceTable& get() {
    static SourceTable* t = new SourceTable;  // outlives every static holding rows
    return *t;
  }
  // The entry of id (> 0); its segment exists once the id was handed out.
  Source& at(uint32_t id) {
    const uint64_t i = uint64_t{id} + ((uint64_t{1} << kFirstBits) - 1);
    const unsigned seg = static_cast<unsigned>(std::bit_width(i)) - kFirstBits - 1;
    return segments[seg].load(std::memory_order_acquire)[i - (uint64_t{1} << (seg + kFirstBits))];
  }
  static std::string key(std::string_view pod, std::string_view container) {
    std::string k;
    k.reserve(pod.size() + 1 + container.size());
    k.append(pod);
    k.push_back('\0');
    k.append(container);
    return k;
  }
  // Under the lock: a fresh id, its segment made when it is the first of it.
  uint32_t take_id() {
    if (!unused.empty()) {
      const uint32_t id = unused.back();
      unused.pop_back();
      return id;
    }
    if (next == UINT32_MAX - (uint32_t{1} << kFirstBits)) throw std::bad_alloc();
    const uint32_t id = next++;
    const uint64_t i = uint64_t{id} + ((uint64_t{1} << kFirstBits) - 1);
    const unsigned seg = static_cast<unsigned>(std::bit_width(i)) - kFirstBits - 1;
    if (!segments[seg].load(std::memory_order_relaxed))
      segments[seg].store(new Source[size_t{1} << (seg + kFirstBits)], std::memory_order_release);
    return id;
  }
};

SourceRef SourceRef::make(std::string_view pod, std::string_view container) {
  SourceTable& t = SourceTable::get();
  std::string k = SourceTable::key(pod, container);
  std::lock_guard lock(t.mutex);
  if (auto it = t.index.find(k); it != t.index.end()) {
    t.at(it->second).refs_.fetch_add(1, std::memory_order_relaxed);
    return adopt(it->second);
  }
  const uint32_t id = t.take_id();
  Source& s = t.at(id);
  s.pod_.assign(pod);
  s.container_.assign(container);
  s.live_ = true;
  s.refs_.store(1, std::memory_order_relaxed);
  t.index.emplace(std::move(k), id);
  return adopt(id);
}

const Source* SourceRef::get() const {
  static const Source* none = new Source;
  return id_ ? &SourceTable::get().at(id_) : none;
}

void SourceRef::retain() const { count_more(1); }

void SourceRef::count_more(uint32_t n) const {
  if (id_ && n) SourceTable::get().at(id_).refs_.fetch_add(n, std::memory_order_relaxed);
}

void SourceRef::release() {
  const uint32_t id = std::exchange(id_, 0);
  if (!id) return;
  SourceTable& t = SourceTable::get();
  Source& s = t.at(id);
  if (s.refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last reference went, unless another was made by names meanwhile; the entry is freed once.
  std::lock_guard lock(t.mutex);
  if (!s.live_ || s.refs_.load(std::memory_order_acquire) != 0) return;
  t.index.erase(SourceTable::key(s.pod_, s.container_));
  s.live_ = false;
  s.pod_ = {};
  s.container_ = {};
  t.unused.push_back(id);
}

// ---------------------------------------------------------------------------------------------------------------
// Chunks: a header, records upward from kRecordsStart, texts downward from the end.

struct Chunk {
  std::atomic<uint64_t> refs{1};    // the making arena's
  std::atomic<uint32_t> count{0};   // records made, published after each is complete
  uint32_t text_top = 0;            // offset of the lowest text
  uint64_t serial = 0;              // unique in the process, never reused
  size_t bytes = 0;                 // of the mapping
  // Readers of the texts in the chunk's own pages. Once `packed` is set no new one starts there, and the pages
  // are given back when the last one is done.
  std::atomic<uint32_t> raw_readers{0};
  std::atomic<bool> packed{false};
  uint32_t packed_size = 0;
  char* packed_bytes = nullptr;     // the texts from text_top to the tail guard, packed; set before `packed`
};

// The texts of a chunk's records. Texts are made downward from the chunk's end in the order of their records,
// so a record's text ends (its zero byte included) where the one of the record before it begins.
struct RecordLayout {
  static uint32_t text_offset(const LogData& r) { return r.text_offset_; }
  static uint32_t text_len(const LogData& r);
  static int64_t key(const LogData& r) { return r.key_; }
  static bool has_key(const LogData& r) { return r.flags_ & LogData::kHasKey; }
};

// The texts of a packed chunk unpacked: the bytes from its text_top on, tail guard included.
struct UnpackedTexts {
  uint64_t serial = 0;
  uint32_t base = 0;  // the chunk's text_top
  size_t size = 0;    // of `bytes`
  std::unique_ptr<char[]> bytes;
};

namespace {

constexpr size_t kRecordsStart = 64;
static_assert(sizeof(Chunk) <= kRecordsStart);
// Bytes left unused at the end of every chunk: the pattern accelerator's vector loads read up to 64 bytes
// past the end of the text they scan, so no text may end at the end of a mapping.
constexpr size_t kTailGuard = 64;
// Slots per chunk in the id space: more than a chunk of kChunkAlign can hold.
constexpr unsigned kSlotBits = 16;
static_assert((kChunkAlign - kRecordsStart) / sizeof(LogData) < (size_t{1} << kSlotBits));
// The largest line one record keeps (its offsets are 32-bit); longer ones are cut.
constexpr size_t kMaxLine = UINT32_MAX - 2 * kChunkAlign;

inline Chunk* chunk_of(const LogData* p) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~(kChunkAlign - 1));
}
inline LogData* slot_at(Chunk* c, size_t slot) {
  return reinterpret_cast<LogData*>(reinterpret_cast<char*>(c) + kRecordsStart + slot * sizeof(LogData));
}
inline const LogData* slot_at(const Chunk* c, size_t slot) { return slot_at(const_cast<Chunk*>(c), slot); }
inline size_t slot_of(const LogData* p) {
  return ((reinterpret_cast<uintptr_t>(p) & (kChunkAlign - 1)) - kRecordsStart) / sizeof(LogData);
}

}  // namespace

uint32_t RecordLayout::text_len(const LogData& r) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(&r);
  const size_t end = (at & (kChunkAlign - 1)) == kRecordsStart ? chunk_of(&r)->bytes - kTailGuard
                                                                 : (&r - 1)->text_offset_;
  return static_cast<uint32_t>(end - r.text_offset_ - 1);
}

namespace {

// Every live chunk by serial, for finding a record by id. Chunks are made and freed rarely (one per some
// thousands of rows), so one lock serves the process.
struct Registry {
  std::mutex mutex;
  std::unordered_map<uint64_t, Chunk*> chunks;
  uint64_t next_serial = 1;
  std::atomic<size_t> mapped{0};
  std::atomic<size_t> held{0};
  std::atomic<size_t> packed_chunks{0}, packed_text_in{0}, packed_text_out{0}, packed_stamps{0};
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every static holding rows
  return *r;
}

// A mapping of `bytes` starting at a multiple of `align` (a power of two): one alignment more is mapped and both
// ends are trimmed to the aligned part.
char* map_aligned(size_t bytes, size_t align) {
  void* raw = mmap(nullptr, bytes + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + align - 1) & ~(align - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + bytes + align;
  if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<char*>(aligned);
}

// The memory of chunks of kChunkAlign bytes. A first write to a fresh page makes the kernel put in and clear
// that page, and each such fault costs far more than the records written there (tens of microseconds in a
// virtual machine, where a load spent most of its time in them). So a thread of its own maps chunks in pairs and
// has their pages put in at once, a few pairs ahead of the arenas; an arena that finds none ready maps its own.
// The ready ones are given back once no chunk has been taken for a while, so that an idle process keeps none.
// A half is unmapped on its own when freed.
struct ReadyChunks {
  static constexpr size_t kPair = 2 * kChunkAlign;
  static constexpr size_t kKept = 3;  // pairs
  static constexpr auto kIdle = std::chrono::seconds(2);
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<char*> ready;  // touched pairs
  char* spare = nullptr;     // the second half of the pair taken last
  std::chrono::steady_clock::time_point last_take;
  bool started = false;
  bool idle() const { return std::chrono::steady_clock::now() - last_take >= kIdle; }
};
ReadyChunks& ready_chunks() {
  static ReadyChunks* r = new ReadyChunks;  // its thread uses it for as long as the process lives
  return *r;
}

// Lowers the calling thread's priority a little: the chunk threads' work is done behind the worker's, and on a
// busy machine they should not take the processor from a worker holding the rows or from the window's thread.
void give_way() { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5); }

char* new_pair(bool populate) {
  char* pair = map_aligned(ReadyChunks::kPair, kChunkAlign);
  if (!populate) return pair;
  if (madvise(pair, ReadyChunks::kPair, MADV_POPULATE_WRITE) != 0) {
    // A kernel without it: the pages are put in one write at a time, still off the arenas' threads.
    for (size_t at = 0; at < ReadyChunks::kPair; at += 4096) reinterpret_cast<volatile char*>(pair)[at] = 0;
  } else {
    // Each page read once from here as well: in a virtual machine that keeps its own copy of the page tables, a
    // page the kernel put in still costs an exit at the process's first access to it, several microseconds that
    // would otherwise fall on the thread making the records.
    for (size_t at = 0; at < ReadyChunks::kPair; at += 4096) (void)reinterpret_cast<volatile char*>(pair)[at];
  }
  return pair;
}

void prepare_pairs(ReadyChunks& r) {
  give_way();
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.wake.wait_for(lock, ReadyChunks::kIdle, [&] { return r.ready.size() < ReadyChunks::kKept; });
    if (r.idle()) {
      std::vector<char*> unused;
      unused.swap(r.ready);
      lock.unlock();
      for (char* m : unused) munmap(m, ReadyChunks::kPair);
      lock.lock();
      r.wake.wait(lock, [&] { return !r.idle(); });  // until the next take
      continue;
    }
    if (r.ready.size() >= ReadyChunks::kKept) continue;
    lock.unlock();
    char* pair = new_pair(true);
    lock.lock();
    r.ready.push_back(pair);
  }
}

char* standard_chunk_memory() {
  ReadyChunks& r = ready_chunks();
  {
    std::lock_guard lock(r.mutex);
    r.last_take = std::chrono::steady_clock::now();
    if (!r.started) {
      std::thread([&r] { prepare_pairs(r); }).detach();
      r.started = true;
    }
    if (r.spare) return std::exchange(r.spare, nullptr);
    if (!r.ready.empty()) {
      char* pair = r.ready.back();
      r.ready.pop_back();
      r.spare = pair + kChunkAlign;
      r.wake.notify_one();
      return pair;
    }
  }
  r.wake.notify_one();
  char* pair = new_pair(false);
  std::lock_guard lock(r.mutex);
  if (r.spare) {
    munmap(pair + kChunkAlign, kChunkAlign);  // another arena left a spare meanwhile
  } else {
    r.spare = pair + kChunkAlign;
  }
  return pair;
}

// A chunk with room for `need` bytes. Only an arena that has filled a chunk before (`filling`) gets one whose
// pages are put in ahead: the first chunk of an arena is mapped bare, so that an arena that makes a few records
// (a quiet tab, a record made on its own) holds the pages it writes and not a whole chunk's.
Chunk* new_chunk(size_t need, bool filling) {
  const size_t bytes = std::max(kChunkAlign, (need + kChunkAlign - 1) / kChunkAlign * kChunkAlign);
  const uintptr_t aligned = reinterpret_cast<uintptr_t>(bytes == kChunkAlign && filling
                                                            ? standard_chunk_memory()
                                                            : map_aligned(bytes, kChunkAlign));
  auto* c = new (reinterpret_cast<void*>(aligned)) Chunk;
  c->bytes = bytes;
  c->text_top = static_cast<uint32_t>(bytes - kTailGuard);
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  c->serial = reg.next_serial++;
  reg.chunks.emplace(c->serial, c);
  reg.mapped += bytes;
  reg.held += bytes;
  return c;
}

constexpr size_t kPage = 4096;
// Where the pages given back after packing start: the first whole page of texts.
inline size_t released_from(const Chunk* c) { return (c->text_top + kPage - 1) / kPage * kPage; }
inline size_t texts_size(const Chunk* c) { return c->bytes - kTailGuard - c->text_top; }

// ---------------------------------------------------------------------------------------------------------------
// The cache of unpacked chunks: a few, the most recently read kept. An entry is shared: evicting it only drops
// the cache's share, so a reader still holding it reads on. A pass over many rows uses the cache too (rows that
// came out of order alternate between a few chunks, each unpacked once), but its chunks count as read a while
// before the frames' ones, so that they are the first to go and a frame's chunks stay.

constexpr size_t kCachedChunks = 16;
// Bytes the cache keeps at most, beyond the entry just read (the chunk of a very long line can be large).
constexpr size_t kCachedBytes = 24 * kChunkAlign;
// How much later a chunk read for a frame counts as read than one read by a pass over many rows, in reads.
constexpr uint64_t kFrameLead = 64;

struct TextCache {
  std::mutex mutex;
  struct Entry {
    std::shared_ptr<const UnpackedTexts> texts;
    uint64_t used = 0;
  };
  std::vector<Entry> entries;
  uint64_t clock = 0;
  size_t bytes = 0;
};
TextCache& text_cache() {
  static TextCache* c = new TextCache;  // outlives every static holding rows
  return *c;
}

// Marks an entry read now, `lead` reads later for a frame's reader.
inline void touch(TextCache& cache, TextCache::Entry& e, uint64_t lead) {
  e.used = std::max(e.used, ++cache.clock + lead);
}

std::shared_ptr<const UnpackedTexts> cached_texts(uint64_t serial, uint64_t lead) {
  TextCache& cache = text_cache();
  std::lock_guard lock(cache.mutex);
  for (auto& e : cache.entries)
    if (e.texts->serial == serial) {
      touch(cache, e, lead);
      return e.texts;
    }
  return nullptr;
}

// Keeps `texts` in the cache (or the entry another reader put there first) and returns it.
std::shared_ptr<const UnpackedTexts> cache_texts(std::shared_ptr<const UnpackedTexts> texts, uint64_t lead) {
  TextCache& cache = text_cache();
  std::vector<std::shared_ptr<const UnpackedTexts>> evicted;  // released after the lock
  std::lock_guard lock(cache.mutex);
  for (auto& e : cache.entries)
    if (e.texts->serial == texts->serial) {
      touch(cache, e, lead);
      return e.texts;
    }
  while (!cache.entries.empty() &&
         (cache.entries.size() >= kCachedChunks || cache.bytes + texts->size > kCachedBytes)) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) { return a.used < b.used; });
    cache.bytes -= oldest->texts->size;
    evicted.push_back(std::move(oldest->texts));
    cache.entries.erase(oldest);
  }
  cache.bytes += texts->size;
  touch(cache, cache.entries.emplace_back(TextCache::Entry{texts, 0}), lead);
  return texts;
}

void drop_cached_texts(uint64_t serial) {
  TextCache& cache = text_cache();
  std::shared_ptr<const UnpackedTexts> dropped;  // released after the lock
  std::lock_guard lock(cache.mutex);
  for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
    if (it->texts->serial == serial) {
      cache.bytes -= it->texts->size;
      dropped = std::move(it->texts);
      cache.entries.erase(it);
      return;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Packed texts. Most lines start with the canonical text of their own timestamp, which their record's key
// gives back exactly: those 30 bytes are left out of the packed form and written back when it is unpacked, so
// the unpacked texts lie where they lay, byte for byte. A packed chunk's block is
//   [count of stamps left out, 4 bytes][packed: the texts less those stamps, then a bit per record (by slot)
//   that tells whose stamp was left out].

constexpr size_t kStampLen = 30;  // YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ
constexpr size_t kPackedHeader = 4;

// The canonical text of a sort key, UTC with nine fractional digits. Keys of one chunk are mostly in the same
// second, whose date and time of day are kept from one call to the next.
class StampFormatter {
 public:
  const char* operator()(int64_t ns) {
    constexpr int64_t kNs = 1'000'000'000;
    int64_t sec = ns / kNs, frac = ns % kNs;
    if (frac < 0) {
      frac += kNs;
      --sec;
    }
    if (sec != sec_) {
      sec_ = sec;
      const std::string text = datetime::to_rfc3339(datetime::DateTime(std::chrono::nanoseconds(ns)));
      std::memcpy(buf_, text.data(), std::min(text.size(), kStampLen));
    }
    for (int i = 28; i >= 20; --i, frac /= 10) buf_[i] = static_cast<char>('0' + frac % 10);
    return buf_;
  }

 private:
  int64_t sec_ = INT64_MIN;
  char buf_[kStampLen] = {};
};

inline size_t stamp_bits_bytes(const Chunk* c) { return (c->count.load(std::memory_order_acquire) + 7) / 8; }
// Bytes a buffer for the unpacked texts of `c` holds: the texts, then room for the tail guard, or for the bits
// unpacked behind the texts while the stamps are written back.
inline size_t unpack_room(const Chunk* c) { return texts_size(c) + std::max(kTailGuard, stamp_bits_bytes(c)); }

// The texts of chunk `c` (full, so its records no longer change) with the stamps that can be left out left
// out, followed by their bits; the count of those left out in `stamps`.
std::string_view strip_texts(const Chunk* c, std::vector<char>& buf, uint32_t& stamps) {
  const uint32_t n = c->count.load(std::memory_order_acquire);
  const char* base = reinterpret_cast<const char*>(c);
  const size_t bits_at = texts_size(c);
  buf.resize(bits_at + stamp_bits_bytes(c));
  char* out = buf.data();
  uint8_t* bits = reinterpret_cast<uint8_t*>(buf.data() + bits_at);
  std::memset(bits, 0, stamp_bits_bytes(c));
  StampFormatter stamp;
  stamps = 0;
  // From the last record to the first: the texts in the order they lie.
  for (uint32_t slot = n; slot-- > 0;) {
    const LogData& r = *slot_at(c, slot);
    const char* text = base + RecordLayout::text_offset(r);
    const size_t len = RecordLayout::text_len(r);
    size_t skip = 0;
    if (RecordLayout::has_key(r) && len >= kStampLen &&
        std::memcmp(text, stamp(RecordLayout::key(r)), kStampLen) == 0) {
      skip = kStampLen;
      bits[slot / 8] |= static_cast<uint8_t>(1u << (slot % 8));
      ++stamps;
    }
    std::memcpy(out, text + skip, len + 1 - skip);
    out += len + 1 - skip;
  }
  const size_t stripped = static_cast<size_t>(out - buf.data());
  std::memmove(out, bits, stamp_bits_bytes(c));
  return {buf.data(), stripped + stamp_bits_bytes(c)};
}

// Unpacks the texts of packed chunk `c` into `out`, which holds unpack_room(c) bytes: the texts less their
// left-out stamps and the bits are unpacked behind where the texts go, then each text is moved forward to its
// place and its stamp written in front of it; the tail guard is zeroed after them.
void unpack_texts(const Chunk* c, char* out) {
  const size_t size = texts_size(c);
  uint32_t stamps = 0;
  std::memcpy(&stamps, c->packed_bytes, kPackedHeader);
  const size_t gap = size_t{stamps} * kStampLen;
  if (gap > size || !compress::unpack(c->packed_bytes + kPackedHeader, c->packed_size - kPackedHeader, out + gap,
                                      size - gap + stamp_bits_bytes(c))) {
    // Packed by this process from memory it owns: only a corrupted heap gets here, and no text is made up.
    std::abort();
  }
  if (stamps) {
    const uint8_t* bits = reinterpret_cast<const uint8_t*>(out + size);
    const uint32_t n = c->count.load(std::memory_order_acquire);
    const char* from = out + gap;
    StampFormatter stamp;
    // A text never moves past the unread rest: the gap before it is the stamps still to write, 30 bytes each.
    for (uint32_t slot = n; slot-- > 0;) {
      const LogData& r = *slot_at(c, slot);
      char* to = out + (RecordLayout::text_offset(r) - c->text_top);
      size_t len = RecordLayout::text_len(r) + 1;
      if (bits[slot / 8] & (1u << (slot % 8))) {
        std::memcpy(to, stamp(RecordLayout::key(r)), kStampLen);
        to += kStampLen;
        len -= kStampLen;
      }
      if (to != from) std::memmove(to, from, len);
      from += len;
    }
  }
  std::memset(out + size, 0, kTailGuard);
}

std::shared_ptr<const UnpackedTexts> unpacked_texts(const Chunk* c) {
  auto t = std::make_shared<UnpackedTexts>();
  t->serial = c->serial;
  t->base = c->text_top;
  t->size = unpack_room(c);
  t->bytes = std::make_unique_for_overwrite<char[]>(t->size);
  unpack_texts(c, t->bytes.get());
  return t;
}

// ---------------------------------------------------------------------------------------------------------------
// Packing: full chunks are queued to one thread of the process, which packs their texts and gives back the
// pages that held them.

struct Packer {
  std::mutex mutex;
  std::condition_variable wake, idle;
  std::deque<Chunk*> queue;  // each counted by the queue
  size_t busy = 0;           // chunks being packed
  bool started = false;
};
// Threads that pack: one more where there are cores to spare, so that packing keeps up with a file read at full
// speed and the texts of a large load do not wait unpacked in memory.
size_t packing_threads() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }
Packer& packer() {
  static Packer* p = new Packer;  // outlives every static holding rows
  return *p;
}

void release_chunk(Chunk* c);

constexpr size_t kMaxPackedChunk = 8 * kChunkAlign;

void pack_chunk(Chunk* c) {
  // A chunk nobody else holds goes as soon as the queue lets go of it. The chunk of a line of many megabytes
  // stays as it is: unpacking it again for every read that misses the cache would cost too much.
  if (c->refs.load(std::memory_order_acquire) == 1 || c->bytes > kMaxPackedChunk) return;
  char* base = reinterpret_cast<char*>(c);
  thread_local std::vector<char> stripped;
  uint32_t stamps = 0;
  const std::string_view in = strip_texts(c, stripped, stamps);
  compress::Packed p = compress::pack(in, kPackedHeader);
  if (stripped.capacity() > 2 * kChunkAlign) stripped = {};  // after the chunk of a long line
  const size_t from = released_from(c);
  if (!p.size || p.size >= texts_size(c) || from >= c->bytes) return;  // not worth it: the texts stay
  std::memcpy(p.bytes.get(), &stamps, kPackedHeader);
  c->packed_size = static_cast<uint32_t>(p.size);
  c->packed_bytes = p.bytes.release();
  // Dekker's handshake with TextReader::hold: a reader counts itself before it looks at `packed`, so once
  // `packed` is set and the count is seen at zero, no reader is or will be in the chunk's own pages.
  c->packed.store(true, std::memory_order_seq_cst);
  while (c->raw_readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  madvise(base + from, c->bytes - from, MADV_DONTNEED);
  Registry& reg = registry();
  reg.held -= c->bytes - from;
  reg.held += c->packed_size;
  reg.packed_chunks += 1;
  reg.packed_text_in += texts_size(c);
  reg.packed_text_out += c->packed_size;
  reg.packed_stamps += stamps;
}

void packer_loop(Packer& p) {
  give_way();
  for (;;) {
    Chunk* c = nullptr;
    {
      std::unique_lock lock(p.mutex);
      p.wake.wait(lock, [&] { return !p.queue.empty(); });
      c = p.queue.front();
      p.queue.pop_front();
      ++p.busy;
    }
    pack_chunk(c);
    release_chunk(c);
    {
      std::lock_guard lock(p.mutex);
      --p.busy;
      if (p.queue.empty() && p.busy == 0) p.idle.notify_all();
    }
  }
}

// Hands a full chunk, and the caller's reference on it, to the packing threads.
void queue_for_packing(Chunk* c) {
  Packer& p = packer();
  {
    std::lock_guard lock(p.mutex);
    if (!p.started) {
      for (size_t i = 0; i < packing_threads(); ++i) std::thread([&p] { packer_loop(p); }).detach();
      p.started = true;
    }
    p.queue.push_back(c);
  }
  p.wake.notify_one();
}

// Called by the holder of the last reference: nobody can take a new one (see find_record).
void free_chunk(Chunk* c) {
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    reg.chunks.erase(c->serial);
    reg.mapped -= c->bytes;
    reg.held -= c->packed_bytes ? released_from(c) + c->packed_size : c->bytes;
  }
  if (c->packed_bytes) {
    drop_cached_texts(c->serial);
    delete[] c->packed_bytes;
  }
  const uint32_t n = c->count.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < n; ++i) slot_at(c, i)->~LogData();
  const size_t bytes = c->bytes;
  c->~Chunk();
  munmap(c, bytes);
}

inline void retain_chunk(Chunk* c, uint32_t n = 1) { c->refs.fetch_add(n, std::memory_order_relaxed); }
void release_chunk(Chunk* c) {
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_chunk(c);
}

// The chunk with this serial, with a reference taken on it, while any other reference holds it; else none.
Chunk* retain_live(uint64_t serial) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.chunks.find(serial);
  if (it == reg.chunks.end()) return nullptr;
  // A chunk whose count reached 0 is being freed by the holder of its last reference: never revive it.
  uint64_t refs = it->second->refs.load(std::memory_order_relaxed);
  do {
    if (refs == 0) return nullptr;
  } while (!it->second->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
  return it->second;
}

// Ids: the high half is the same for the process (random, with the version 4 nibble), the low half carries
// the variant bits and a keyed permutation of the record's sequence number (chunk serial and slot), so ids
// look random and lead back to their record.
constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;
struct IdKeys {
  uint64_t high, add, mul1, mul2, inv1, inv2;
};
uint64_t inverse_odd(uint64_t a) {
  uint64_t x = a;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
const IdKeys& id_keys() {
  static const IdKeys k = [] {
    std::random_device rd;
    auto r64 = [&] { return (uint64_t{rd()} << 32) ^ rd(); };
    IdKeys k{};
    k.high = (r64() & ~uint64_t{0xF000}) | 0x4000;  // byte 6 starts with the version nibble
    k.add = r64() & kMask62;
    k.mul1 = r64() | 1;
    k.mul2 = r64() | 1;
    k.inv1 = inverse_odd(k.mul1);
    k.inv2 = inverse_odd(k.mul2);
    return k;
  }();
  return k;
}
inline uint64_t unxorshift(uint64_t y, unsigned s) {
  uint64_t x = y;
  for (unsigned done = s; done < 62; done += s) x = y ^ (x >> s);
  return x & kMask62;
}
uint64_t permute(uint64_t x) {
  const IdKeys& k = id_keys();
  x = (x + k.add) & kMask62;
  x ^= x >> 29;
  x = (x * k.mul1) & kMask62;
  x ^= x >> 32;
  x = (x * k.mul2) & kMask62;
  x ^= x >> 29;
  return x;
}
uint64_t unpermute(uint64_t x) {
  const IdKeys& k = id_keys();
  x = unxorshift(x, 29);
  x = (x * k.inv2) & kMask62;
  x = unxorshift(x, 32);
  x = (x * k.inv1) & kMask62;
  x = unxorshift(x, 29);
  return (x - k.add) & kMask62;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// LogData

const SearchRefs LogData::kNoSearches;

LogData::LogData(std::optional<int64_t> sort_key, bool has_timestamp, uint32_t text_offset,
                 uint32_t content_offset, Fields fields, SearchRefs searches)
    : key_(sort_key.value_or(0)),
      meta_(0),
      text_offset_(text_offset),
      content_offset_(static_cast<uint8_t>(content_offset)),
      flags_(key_flags(sort_key, has_timestamp)) {
  settle(std::move(fields), std::move(searches));
}

LogData::~LogData() {
  if (Extras* x = extras()) {
    delete x;
  } else {
    SourceRef gone = SourceRef::adopt(source_id());  // the record's count, released here
  }
}

void LogData::settle(Fields fields, SearchRefs searches) noexcept {
  if (fields.has_custom() || !searches.empty())
    meta_ = reinterpret_cast<uintptr_t>(new Extras{std::move(fields), std::move(searches)});
  else
    meta_ = tagged(fields.source_.forget());
}

void LogData::tidy() noexcept {
  Extras* x = extras();
  if (!x || x->fields.has_custom() || !x->searches.empty()) return;
  meta_ = tagged(x->fields.source_.forget());
  delete x;
}

uint64_t LogData::sequence() const { return (chunk_of(this)->serial << kSlotBits) | slot_of(this); }

uuid::Uuid LogData::id() const {
  const uint64_t high = id_keys().high;
  const uint64_t low = (uint64_t{2} << 62) | permute(sequence() & kMask62);
  uuid::Uuid u;
  for (int i = 0; i < 8; ++i) {
    u.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    u.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return u;
}

std::string LogData::content() const {
  return with_content([](std::string_view t) { return std::string(t); });
}

std::string LogData::line() const {
  return with_line([](std::string_view t) { return std::string(t); });
}

std::optional<std::string> LogData::field(std::string_view name) const {
  return read_fields([&](const Fields& f) -> std::optional<std::string> {
    auto v = f.get(name);
    if (!v) return std::nullopt;
    return std::string(*v);
  });
}

std::vector<std::shared_ptr<kube_svc::Search>> LogData::live_searches() const {
  return read_searches([](const SearchRefs& refs) {
    std::vector<std::shared_ptr<kube_svc::Search>> out;
    out.reserve(refs.size());
    for (auto& r : refs)
      if (auto s = r.lock()) out.push_back(std::move(s));
    return out;
  });
}

std::strong_ordering partial_cmp(const LogData& a, const LogData& b) {
  auto ka = a.sort_key(), kb = b.sort_key();
  if (!ka || !kb) return static_cast<bool>(ka) <=> static_cast<bool>(kb);
  return *ka <=> *kb;
}

// ---------------------------------------------------------------------------------------------------------------
// TextReader

void TextReader::hold(Chunk* c) {
  retain_chunk(c);
  chunk_ = c;
  c->raw_readers.fetch_add(1, std::memory_order_seq_cst);
  if (!c->packed.load(std::memory_order_seq_cst)) {
    raw_ = true;
    data_ = reinterpret_cast<const char*>(c);
    base_ = 0;
    return;
  }
  c->raw_readers.fetch_sub(1, std::memory_order_release);
  base_ = c->text_top;
  const uint64_t lead = use_ == Use::Cache ? kFrameLead : 0;
  shared_ = cached_texts(c->serial, lead);
  // A pass unpacks the chunk of a very long line into its own buffer: it would empty the cache.
  const size_t need = unpack_room(c);
  if (!shared_ && (use_ == Use::Cache || need <= kCachedBytes / 4)) shared_ = cache_texts(unpacked_texts(c), lead);
  if (shared_) {
    data_ = shared_->bytes.get();
    return;
  }
  if (own_capacity_ < need) {
    own_ = std::make_unique_for_overwrite<char[]>(need);
    own_capacity_ = need;
  }
  unpack_texts(c, own_.get());
  data_ = own_.get();
}

void TextReader::reset() {
  if (!chunk_) return;
  if (raw_) chunk_->raw_readers.fetch_sub(1, std::memory_order_release);
  raw_ = false;
  shared_.reset();
  data_ = nullptr;
  release_chunk(std::exchange(chunk_, nullptr));
}

std::string_view TextReader::line(const LogData& record) {
  Chunk* c = chunk_of(&record);
  // A held chunk is counted, so no other chunk can take its address meanwhile.
  if (c != chunk_) {
    reset();
    hold(c);
  }
  return {data_ + (record.text_offset_ - base_), RecordLayout::text_len(record)};
}

// ---------------------------------------------------------------------------------------------------------------
// Row

void Row::retain() const noexcept {
  if (p_) retain_chunk(chunk_of(p_));
}
void Row::release() noexcept {
  if (p_) release_chunk(chunk_of(std::exchange(p_, nullptr)));
}

Row find_record(const uuid::Uuid& id) {
  uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) {
    high = (high << 8) | id.bytes[i];
    low = (low << 8) | id.bytes[8 + i];
  }
  if (high != id_keys().high || (low >> 62) != 2) return nullptr;
  const uint64_t seq = unpermute(low & kMask62);
  const uint64_t serial = seq >> kSlotBits;
  const size_t slot = seq & ((uint64_t{1} << kSlotBits) - 1);
  Chunk* c = retain_live(serial);
  if (!c) return nullptr;
  // The reference taken above, released outside the registry's lock (it may be the last one).
  if (slot >= c->count.load(std::memory_order_acquire)) {
    release_chunk(c);
    return nullptr;
  }
  return Row::adopt(slot_at(c, slot));
}

// ---------------------------------------------------------------------------------------------------------------
// RowArena

RowArena::~RowArena() {
  if (chunk_) release_chunk(chunk_);
}

size_t RowArena::mapped_bytes() { return registry().mapped.load(); }
size_t RowArena::held_bytes() { return registry().held.load(); }

RowArena::PackingTotals RowArena::packing_totals() {
  Registry& reg = registry();
  return {reg.packed_chunks.load(), reg.packed_text_in.load(), reg.packed_text_out.load(), reg.packed_stamps.load()};
}

void RowArena::wait_for_packing() {
  Packer& p = packer();
  std::unique_lock lock(p.mutex);
  p.idle.wait(lock, [&] { return p.queue.empty() && p.busy == 0; });
}

RowArena::Place RowArena::next_place(size_t line_size, bool defer_full) {
  // Every text is followed by a zero byte, so that code that reads a text up to its terminator stays on it.
  const size_t text_bytes = line_size + 1;
  const size_t need = sizeof(LogData) + text_bytes;
  auto room = [&](Chunk* c) {
    const size_t records_end = kRecordsStart + (size_t{slots_} + 1) * sizeof(LogData);
    return records_end <= kChunkAlign && records_end + text_bytes <= c->text_top;
  };
  if (!chunk_ || !room(chunk_)) {
    // A new chunk, so that records keep being made in the order of their sequence numbers.
    Chunk* c = new_chunk(kRecordsStart + need + kTailGuard, chunk_ != nullptr);
    if (chunk_ && defer_full) {
      placed_full_.push_back({chunk_, slots_, placed_});
    } else if (chunk_) {
      queue_for_packing(chunk_);  // full: its texts are packed off this thread
    }
    chunk_ = c;
    slots_ = 0;
  }
  chunk_->text_top -= static_cast<uint32_t>(text_bytes);
  if (defer_full) ++placed_;
  return Place{chunk_, slots_++, chunk_->text_top};
}

Row RowArena::make_at(const Place& at, std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line,
                      size_t content_offset, Fields fields, SearchRefs searches) {
  if (line.size() > kMaxLine) line = line.substr(0, kMaxLine);
  char* text = reinterpret_cast<char*>(at.chunk) + at.text_offset;
  if (!line.empty()) std::memcpy(text, line.data(), line.size());
  text[line.size()] = '\0';
  // One whitespace after a timestamp of 30 bytes: a content offset always fits its byte.
  if (content_offset > 255 || content_offset > line.size()) content_offset = 0;
  LogData* p = new (slot_at(at.chunk, at.slot))
      LogData(sort_key, has_timestamp, at.text_offset, static_cast<uint32_t>(content_offset), std::move(fields),
              std::move(searches));
  return Row::adopt(p);  // the reference counted for its place
}

void RowArena::inherit_key(LogData& made, std::optional<int64_t> sort_key) {
  if (made.flags_ & LogData::kHasTimestamp) return;
  made.key_ = sort_key.value_or(0);
  made.flags_ = LogData::key_flags(sort_key, false);
}

Row RowArena::make(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line,
                   size_t content_offset, Fields fields, SearchRefs searches) {
  const Place at = next_place(std::min(line.size(), kMaxLine), false);
  retain_chunk(at.chunk);
  Row row = make_at(at, sort_key, has_timestamp, line, content_offset, std::move(fields), std::move(searches));
  at.chunk->count.store(at.slot + 1, std::memory_order_release);
  return row;
}

void RowArena::place(std::span<const size_t> line_lengths, std::vector<Place>& places) {
  places.clear();
  places.reserve(line_lengths.size());
  // Each place counts a reference on its chunk, in one step per chunk.
  Chunk* counting = nullptr;
  uint32_t count = 0;
  for (size_t n : line_lengths) {
    places.push_back(next_place(std::min(n, kMaxLine), true));
    if (places.back().chunk != counting) {
      if (counting) retain_chunk(counting, count);
      counting = places.back().chunk;
      count = 0;
    }
    ++count;
  }
  if (counting) retain_chunk(counting, count);
}

void RowArena::publish_made(size_t made) {
  made = std::min(made, placed_);
  size_t full = 0;
  for (; full < placed_full_.size() && placed_full_[full].places_before_end <= made; ++full) {
    placed_full_[full].chunk->count.store(placed_full_[full].records, std::memory_order_release);
    queue_for_packing(placed_full_[full].chunk);
  }
  placed_full_.erase(placed_full_.begin(), placed_full_.begin() + static_cast<std::ptrdiff_t>(full));
  // The chunk the made places end in counts those of its records: its places are its last slots.
  if (!placed_full_.empty()) {
    const PlacedFull& f = placed_full_.front();
    f.chunk->count.store(f.records - static_cast<uint32_t>(f.places_before_end - made), std::memory_order_release);
  } else if (chunk_) {
    chunk_->count.store(slots_ - static_cast<uint32_t>(placed_ - made), std::memory_order_release);
  }
  if (made == placed_ && placed_full_.empty()) placed_ = 0;
}

void RowArena::publish() { publish_made(placed_); }

Row make_record(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line,
                size_t content_offset, Fields fields, SearchRefs searches) {
  static std::mutex mutex;
  static RowArena* arena = new RowArena;  // lives as long as the process, as do the rows it makes
  std::lock_guard lock(mutex);
  return arena->make(sort_key, has_timestamp, line, content_offset, std::move(fields), std::move(searches));
}

static_assert(sizeof(LogData) == 24, "a record is 24 bytes");
static_assert(alignof(LogData) <= 8 && (kRecordsStart % alignof(LogData)) == 0);
static_assert(sizeof(Row) == sizeof(void*));

// ---------------------------------------------------------------------------------------------------------------
// RowList

RowList::RowList(std::initializer_list<Row> rows) {
  for (auto& r : rows) push_back(r);
}

std::pair<size_t, size_t> RowList::locate(size_t i) const {
  const size_t nblocks = blocks_.size();
  size_t pos = 0, rem = i;
  // Fenwick descent without branches: the bisection calls this for far-apart indices, where mispredicted
  // branches would cost more than the loads.
  const size_t* tree = tree_.data();
  for (size_t step = std::bit_floor(nblocks); step; step >>= 1) {
    const size_t next = pos + step;
    const size_t at = next <= nblocks ? tree[next] : SIZE_MAX;
    const bool take = at <= rem;
    pos = take ? next : pos;
    rem -= take ? at : 0;
  }
  return {pos, rem};
}

const Row& RowList::operator[](size_t i) const {
  auto [b, off] = locate(i);
  return blocks_[b][off];
}

RowList::const_iterator RowList::iterator_at(size_t i) const {
  if (i >= size_) return end();
  auto [b, off] = locate(i);
  return const_iterator(&blocks_, b, off);
}

void RowList::fenwick_add(size_t block, int64_t delta) {
  for (size_t k = block + 1; k < tree_.size(); k += k & (~k + 1)) tree_[k] = static_cast<size_t>(tree_[k] + delta);
}

size_t RowList::fenwick_prefix(size_t blocks) const {
  size_t sum = 0;
  for (size_t k = blocks; k; k &= k - 1) sum += tree_[k];
  return sum;
}

void RowList::fenwick_rebuild() {
  tree_.assign(blocks_.size() + 1, 0);
  for (size_t k = 1; k < tree_.size(); ++k) {
    tree_[k] += blocks_[k - 1].size();
    size_t parent = k + (k & (~k + 1));
    if (parent < tree_.size()) tree_[parent] += tree_[k];
  }
}

RowList::Block RowList::new_block() {
  Block b;
  b.reserve(kBlockMax);
  return b;
}

void RowList::append_block(Block block) {
  const size_t s = block.size();
  block_last_.push_back(stored_key(block.back()));
  blocks_.push_back(std::move(block));
  const size_t k = blocks_.size();
  const size_t low = k & (~k + 1);
  tree_.push_back(s + fenwick_prefix(k - 1) - fenwick_prefix(k - low));
}

void RowList::push_back(Row r) {
  const int64_t key = stored_key(r);
  if (blocks_.empty() || blocks_.back().size() >= kBlockMax) {
    Block b = new_block();
    b.push_back(std::move(r));
    append_block(std::move(b));
  } else {
    blocks_.back().push_back(std::move(r));
    block_last_.back() = key;
    fenwick_add(blocks_.size() - 1, 1);
  }
  ++size_;
}

void RowList::insert(size_t i, Row r) {
  if (i >= size_) {
    push_back(std::move(r));
    return;
  }
  auto [b, off] = locate(i);
  if (blocks_[b].size() >= kBlockMax) {
    // Split the full block in two halves; the index is rebuilt once per split.
    Block tail = new_block();
    {
      auto& full = blocks_[b];
      const auto half = static_cast<std::ptrdiff_t>(full.size() / 2);
      tail.insert(tail.end(), std::make_move_iterator(full.begin() + half), std::make_move_iterator(full.end()));
      full.resize(static_cast<size_t>(half));
    }
    const size_t half = blocks_[b].size();
    block_last_[b] = stored_key(blocks_[b].back());
    block_last_.insert(block_last_.begin() + static_cast<std::ptrdiff_t>(b) + 1, stored_key(tail.back()));
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(tail));
    fenwick_rebuild();
    if (off > half) {
      ++b;
      off -= half;
    }
  }
  auto& block = blocks_[b];
  block.insert(block.begin() + static_cast<std::ptrdiff_t>(off), std::move(r));
  block_last_[b] = stored_key(block.back());
  fenwick_add(b, 1);
  ++size_;
}

size_t RowList::upper_bound(int64_t key) const {
  // Stored keys order exactly as sort keys for a present `key`: rows without a key are stored as kNoKey, which
  // is never greater than any key.
  if (blocks_.empty() || block_last_.back() <= key) return size_;
  auto bit = std::upper_bound(block_last_.begin(), block_last_.end(), key);
  const size_t b = static_cast<size_t>(bit - block_last_.begin());
  const auto& rows = blocks_[b];
  auto pos = std::upper_bound(rows.begin(), rows.end(), key,
                              [](int64_t k, const Row& r) { return k < stored_key(r); });
  return fenwick_prefix(b) + static_cast<size_t>(pos - rows.begin());
}

std::optional<size_t> RowList::index_of(const uuid::Uuid& id) const {
  const Row target = find_record(id);
  if (!target || size_ == 0) return std::nullopt;
  // The first row not before the target in (sort key, sequence) order.
  const auto key = target->sort_key();
  const uint64_t seq = target->sequence();
  auto before = [&](const Row& r) {
    const auto c = partial_cmp(*r, *target);
    return c < 0 || (c == 0 && r->sequence() < seq);
  };
  // Only the rows with the target's key need the bisection; the block index finds them.
  size_t lo = 0, hi = size_;
  if (key) {
    lo = *key == INT64_MIN ? 0 : upper_bound(*key - 1);
    hi = upper_bound(*key);
  }
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (before((*this)[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < size_ && (*this)[lo] == target) return lo;
  return std::nullopt;
}

void RowList::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  block_last_.clear();
  block_last_.shrink_to_fit();
  tree_.assign(1, 0);
  tree_.shrink_to_fit();
  size_ = 0;
  ++generation_;
}

std::vector<Row> RowList::to_vector() const {
  std::vector<Row> out;
  out.reserve(size_);
  for (auto& b : blocks_) out.insert(out.end(), b.begin(), b.end());
  return out;
}

RowSnapshot RowSnapshot::take(const RowStore& store) {
  RowSnapshot s;
  const size_t expected = store.read()->size();
  s.records_.resize(expected + expected / 8 + 1024);  // written, so its pages are there before the hold
  s.fill(*store.read());
  return s;
}

void RowSnapshot::fill(const RowList& list) {
  if (records_.size() < list.size()) records_.resize(list.size());
  // The records of a worker lie mostly in the order of their rows, so the chunk rarely changes from one row to
  // the next; rows inserted out of order come back to chunks already pinned.
  std::unordered_set<const Chunk*> pinned;
  const Chunk* last = nullptr;
  size_t i = 0;
  for (const Row& r : list) {
    records_[i++] = r.get();
    const Chunk* c = chunk_of(r.get());
    if (c == last) continue;
    last = c;
    if (pinned.insert(c).second) pins_.push_back(r);
  }
  records_.resize(i);  // never shrinks the storage, so nothing is freed under the hold
}

void RowSnapshot::clear() {
  records_ = {};
  pins_ = {};
}

size_t RowList::allocated_bytes() const {
  size_t bytes = blocks_.capacity() * sizeof(Block) + tree_.capacity() * sizeof(size_t) +
                 block_last_.capacity() * sizeof(int64_t);
  for (auto& b : blocks_) bytes += b.capacity() * sizeof(Row);
  return bytes;
}

}  // namespace log_processor
