// The row storage of a log tab: records (LogData) with their fields and matching searches, the counted
// handles that share them (Row), and the time-ordered row list of a row store (RowList).
//
// Records and their texts live in large chunks, never one heap block per row: a chunk is one mapping of
// 1 MiB (more for a line that needs it), aligned to its size, with records from its start and texts from its
// end. A Row is one pointer; its copies count references on the record's chunk, found from the record's
// address, so records never move and stay valid for as long as a row list, a findings list, the save thread
// or the details window holds them. A chunk is returned to the system when its last reference goes ("Clear
// log data", closing the tab). A record's id is derived from its place among the chunks of the process and
// leads back to it in constant time.
//
// A record is 24 bytes: its key, where its text starts (it ends where the text of the record before it
// begins), its source as an id in the process's table of sources, or instead a pointer to the extras that the
// few records with custom columns or matching searches have, one small lock for both, and two bytes of flags
// and content offset.
//
// When a chunk is full its texts are packed (compressed) by a thread of their own, less the leading timestamps
// that their records' keys give back, and the pages that held them go back to the system. A text is read
// through a TextReader, which holds what it reads for as long as it lives: the chunk's own pages while they are
// not packed yet (they are not given back until no reader holds them), or an unpacked copy of the chunk's texts,
// shared through a small cache of recently read chunks or kept in the reader's own buffer. No view it hands out
// ever points into memory that another thread frees.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/datetime.h"
#include "platform/core/rw_lock.h"
#include "platform/core/uuid.h"

namespace kube_svc {
class Search;
}  // namespace kube_svc

namespace log_processor {

// ---------------------------------------------------------------------------------------------------------------
// Fields of a record: "Pod" and "Container" (shared by every record of one stream) and the custom columns.

// The pod and container names of one stream, shared by its records. Sources live in a table of the process,
// one per distinct (pod, container) while any reference holds it, and never move.
class Source {
 public:
  const std::string& pod() const { return pod_; }
  const std::string& container() const { return container_; }

 private:
  friend class SourceRef;
  friend struct SourceTable;
  std::atomic<uint32_t> refs_{0};
  bool live_ = false;  // in the table's index; under the table's lock
  std::string pod_, container_;
};

// A counted reference to a Source: its 32-bit id in the process's table of sources (0: none).
class SourceRef {
 public:
  SourceRef() = default;
  SourceRef(const SourceRef& o) : id_(o.id_) { retain(); }
  SourceRef(SourceRef&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  SourceRef& operator=(SourceRef o) noexcept {
    std::swap(id_, o.id_);
    return *this;
  }
  ~SourceRef() { release(); }
  // The source of (pod, container), the same one for equal names while it is held.
  static SourceRef make(std::string_view pod, std::string_view container);
  const Source* get() const;
  explicit operator bool() const { return id_ != 0; }
  uint32_t id() const { return id_; }

  // A reference that takes over a count already held for `id`, and the count given up without releasing it.
  static SourceRef adopt(uint32_t id) {
    SourceRef r;
    r.id_ = id;
    return r;
  }
  uint32_t forget() { return std::exchange(id_, 0); }
  // Counts `n` more references at once, each to be taken over by adopt(id()): records made together share
  // their source without an atomic step each on the one counter.
  void count_more(uint32_t n) const;

 private:
  void retain() const;
  void release();
  uint32_t id_ = 0;
};

inline constexpr std::string_view kPodField = "Pod";
inline constexpr std::string_view kContainerField = "Container";

// The named fields of a record: a map from column name to value text. "Pod" and "Container" are always present.
class Fields {
 public:
  Fields() : source_(SourceRef::make({}, {})) {}
  explicit Fields(SourceRef source) : source_(std::move(source)) {}
  Fields(const Fields& o);
  Fields(Fields&&) noexcept = default;
  Fields& operator=(const Fields& o);
  Fields& operator=(Fields&&) noexcept = default;

  std::optional<std::string_view> get(std::string_view name) const;
  // Sets or replaces the value of `name`.
  void set(std::string_view name, std::string value);
  size_t size() const { return 2 + (custom_ ? custom_->size() : 0); }
  // Every (name, value), "Container" and "Pod" first, then the custom columns in the order they were first set.
  template <class F>
  void for_each(F&& f) const {
    const Source* s = source_.get();
    f(kContainerField, std::string_view(s->container()));
    f(kPodField, std::string_view(s->pod()));
    if (custom_)
      for (auto& [k, v] : *custom_) f(std::string_view(k), std::string_view(v));
  }
  const SourceRef& source() const { return source_; }
  bool has_custom() const { return custom_ && !custom_->empty(); }

 private:
  friend class LogData;
  SourceRef source_;
  std::unique_ptr<std::vector<std::pair<std::string, std::string>>> custom_;
};

// ---------------------------------------------------------------------------------------------------------------
// The searches that matched a record: weak references, so that a removed search is not kept alive by its rows.

using SearchRef = std::weak_ptr<kube_svc::Search>;

class SearchRefs {
 public:
  SearchRefs() = default;
  explicit SearchRefs(std::vector<SearchRef> refs) : v_(std::move(refs)) {}
  SearchRefs(SearchRefs&&) noexcept = default;
  SearchRefs& operator=(SearchRefs&&) noexcept = default;

  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  const SearchRef* begin() const { return v_.data(); }
  const SearchRef* end() const { return v_.data() + v_.size(); }
  void push_back(SearchRef r) { v_.push_back(std::move(r)); }
  // Keeps the references for which `keep` is true.
  template <class F>
  void retain(F&& keep) {
    std::erase_if(v_, [&](const SearchRef& r) { return !keep(r); });
    if (v_.empty()) v_ = {};
  }

 private:
  std::vector<SearchRef> v_;
};

// ---------------------------------------------------------------------------------------------------------------
// LogData: one log record, made in a chunk by a RowArena.

class Row;
class RowArena;

// Every chunk starts at a multiple of this, and its records lie within its first kChunkAlign bytes.
inline constexpr size_t kChunkAlign = size_t{1} << 20;

class LogData {
 public:
  ~LogData();
  LogData(const LogData&) = delete;
  LogData& operator=(const LogData&) = delete;

  // Nanoseconds since 1970-01-01T00:00:00Z: the record's timestamp, or that of the last line before it that had one.
  std::optional<int64_t> sort_key() const {
    return (flags_ & kHasKey) ? std::optional<int64_t>(key_) : std::nullopt;
  }
  // The line's own timestamp (UTC).
  std::optional<datetime::DateTime> timestamp() const {
    if (!(flags_ & kHasTimestamp)) return std::nullopt;
    return datetime::DateTime(std::chrono::nanoseconds(key_));
  }
  // A copy of the text shown as the row's content: the line, or what follows a timestamp that starts it.
  std::string content() const;
  // A copy of the line as received, timestamp included: the text every search matches.
  std::string line() const;
  // Calls f with a view of the content or of the line that is valid during the call only. Never a null pointer,
  // also when empty; followed by a zero byte.
  template <class F>
  decltype(auto) with_content(F&& f) const;
  template <class F>
  decltype(auto) with_line(F&& f) const;
  // A version 4 UUID, unique in the process, derived from the record's place.
  uuid::Uuid id() const;
  // The order in which the records of the process were made.
  uint64_t sequence() const;

  // The fields under the record's read or write lock.
  template <class F>
  decltype(auto) read_fields(F&& f) const {
    std::shared_lock lock(lock_);
    if (const Extras* x = extras()) return f(static_cast<const Fields&>(x->fields));
    BorrowedFields b(source_id());
    return f(static_cast<const Fields&>(b.fields));
  }
  template <class F>
  decltype(auto) write_fields(F&& f) {
    return change<LooseFields, &Extras::fields>(std::forward<F>(f));
  }
  // A copy of one field's value.
  std::optional<std::string> field(std::string_view name) const;

  // The matching searches under the record's read or write lock.
  template <class F>
  decltype(auto) read_searches(F&& f) const {
    std::shared_lock lock(lock_);
    if (const Extras* x = extras()) return f(static_cast<const SearchRefs&>(x->searches));
    return f(static_cast<const SearchRefs&>(kNoSearches));
  }
  template <class F>
  decltype(auto) write_searches(F&& f) {
    return change<LooseSearches, &Extras::searches>(std::forward<F>(f));
  }
  // The matching searches that still exist, in the order they matched.
  std::vector<std::shared_ptr<kube_svc::Search>> live_searches() const;

 private:
  friend class RowArena;
  friend class TextReader;
  friend struct RecordLayout;
  LogData(std::optional<int64_t> sort_key, bool has_timestamp, uint32_t text_offset, uint32_t content_offset,
          Fields fields, SearchRefs searches);

  // What few records have: custom columns or matching searches. Such a record keeps its source here.
  struct Extras {
    Fields fields;
    SearchRefs searches;
  };
  static const SearchRefs kNoSearches;
  static constexpr uintptr_t kSourceTag = 1;  // meta_ holds (source id << 32) | 1, else an Extras*
  const Extras* extras() const { return (meta_ & kSourceTag) ? nullptr : reinterpret_cast<const Extras*>(meta_); }
  Extras* extras() { return (meta_ & kSourceTag) ? nullptr : reinterpret_cast<Extras*>(meta_); }
  uint32_t source_id() const { return static_cast<uint32_t>(meta_ >> 32); }
  static uintptr_t tagged(uint32_t source) { return (uintptr_t{source} << 32) | kSourceTag; }
  // Under the write lock: the record's source and its extras put back after a change, the extras dropped when
  // nothing is left in them.
  void settle(Fields fields, SearchRefs searches) noexcept;

  // The fields of a record without extras, for a read: its source, not counted again.
  struct BorrowedFields {
    explicit BorrowedFields(uint32_t source) : fields(SourceRef::adopt(source)) {}
    ~BorrowedFields() { fields.source_.forget(); }
    Fields fields;
  };
  // The fields or searches of a record without extras, for a change: they are settled when the change ends.
  struct LooseFields {
    explicit LooseFields(LogData* r) : record(r), value(SourceRef::adopt(r->source_id())) {}
    ~LooseFields() { record->settle(std::move(value), {}); }
    LogData* record;
    Fields value;
  };
  struct LooseSearches {
    explicit LooseSearches(LogData* r) : record(r) {}
    ~LooseSearches() {
      if (!value.empty()) record->settle(Fields(SourceRef::adopt(record->source_id())), std::move(value));
    }
    LogData* record;
    SearchRefs value;
  };
  struct Tidy {
    ~Tidy() { record->tidy(); }
    LogData* record;
  };
  void tidy() noexcept;
  // A change of the fields or the searches under the write lock: in the extras, dropped when left empty, or in a
  // loose value that becomes extras only when something is left in it.
  template <class Loose, auto Member, class F>
  decltype(auto) change(F&& f) {
    std::unique_lock lock(lock_);
    if (Extras* x = extras()) {
      Tidy tidy{this};
      return f(x->*Member);
    }
    Loose loose(this);
    return f(loose.value);
  }

  static constexpr uint8_t kHasKey = 1, kHasTimestamp = 2;
  static uint8_t key_flags(std::optional<int64_t> sort_key, bool has_timestamp) {
    return static_cast<uint8_t>((sort_key ? kHasKey : 0) | (sort_key && has_timestamp ? kHasTimestamp : 0));
  }
  int64_t key_;
  uintptr_t meta_;        // the source, or the extras that hold it
  uint32_t text_offset_;  // from the chunk's start; the text ends where the previous record's begins
  mutable SmallSpinRwLock lock_;
  uint8_t content_offset_;
  uint8_t flags_;
};

// ---------------------------------------------------------------------------------------------------------------
// TextReader: reads the texts of records, holding each chunk it reads from until it moves to another chunk, is
// reset or ends. A view it returns stays valid until then, whatever other threads do meanwhile (packing,
// evicting from the cache, clearing the rows). One thread uses a reader; keep it short-lived: while it holds a
// chunk that is not packed yet, that chunk's pages cannot be given back.

struct Chunk;
struct UnpackedTexts;

class TextReader {
 public:
  // How packed texts are read: for the few rows of a frame or a window, which come back again and again, or for
  // a pass over many rows. Both go through the process's cache of unpacked chunks (rows that came out of order
  // alternate between a few chunks, each unpacked once), but a pass's chunks are the first to leave it, so that
  // a pass does not push out the frames' chunks; a pass unpacks the chunk of a very long line into the reader's
  // own buffer.
  enum class Use { Cache, Own };
  explicit TextReader(Use use = Use::Cache) : use_(use) {}
  ~TextReader() { reset(); }
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  std::string_view line(const LogData& record);
  std::string_view content(const LogData& record) { return line(record).substr(record.content_offset_); }
  // Lets go of the chunk held.
  void reset();

 private:
  void hold(Chunk* c);
  Use use_;
  Chunk* chunk_ = nullptr;  // counted while held
  bool raw_ = false;        // counted among the readers of the chunk's own pages
  std::shared_ptr<const UnpackedTexts> shared_;
  std::unique_ptr<char[]> own_;
  size_t own_capacity_ = 0;
  const char* data_ = nullptr;  // the byte at offset base_ of the chunk's texts
  uint32_t base_ = 0;
};

template <class F>
decltype(auto) LogData::with_content(F&& f) const {
  TextReader reader;
  return f(reader.content(*this));
}
template <class F>
decltype(auto) LogData::with_line(F&& f) const {
  TextReader reader;
  return f(reader.line(*this));
}

// The order of records: by sort key alone, an absent key before every present key. Total.
std::strong_ordering partial_cmp(const LogData& a, const LogData& b);
inline std::strong_ordering operator<=>(const LogData& a, const LogData& b) { return partial_cmp(a, b); }

// ---------------------------------------------------------------------------------------------------------------
// Row: a counted reference to a record, one pointer wide. Copies count on the record's chunk.

class Row {
 public:
  Row() noexcept = default;
  Row(std::nullptr_t) noexcept {}  // NOLINT: a null row converts implicitly, as a null pointer does
  Row(const Row& o) noexcept : p_(o.p_) { retain(); }
  Row(Row&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Row& operator=(const Row& o) noexcept {
    Row t(o);
    std::swap(p_, t.p_);
    return *this;
  }
  Row& operator=(Row&& o) noexcept {
    Row t(std::move(o));
    std::swap(p_, t.p_);
    return *this;
  }
  ~Row() { release(); }

  LogData* get() const noexcept { return p_; }
  LogData& operator*() const noexcept { return *p_; }
  LogData* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept { Row().swap(*this); }
  void swap(Row& o) noexcept { std::swap(p_, o.p_); }
  bool operator==(const Row& o) const noexcept { return p_ == o.p_; }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

  // A row for a record that already counts one reference for it.
  static Row adopt(LogData* p) noexcept {
    Row r;
    r.p_ = p;
    return r;
  }

 private:
  void retain() const noexcept;
  void release() noexcept;
  LogData* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------------------------
// RowArena: makes records in chunks. One per worker; the records outlive it.

class RowArena {
 public:
  RowArena() = default;
  ~RowArena();
  RowArena(const RowArena&) = delete;
  RowArena& operator=(const RowArena&) = delete;

  // A new record holding a copy of `line`; its content is the text from `content_offset` on.
  Row make(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line, size_t content_offset,
           Fields fields, SearchRefs searches = {});

  // Many records made on several threads at once, each where make() one after the other would have made it:
  // place() lays out records for lines of these lengths after the records made so far, and counts a reference
  // for each; make_at() makes the record of one place, on any thread, once for every place, with a line of the
  // length placed; publish() then counts the records in their chunks and lets full chunks go to packing. No
  // other call of the arena comes between place() and publish().
  struct Place {
    struct Chunk* chunk;
    uint32_t slot;
    uint32_t text_offset;
  };
  void place(std::span<const size_t> line_lengths, std::vector<Place>& places);
  static Row make_at(const Place& at, std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line,
                     size_t content_offset, Fields fields, SearchRefs searches = {});
  // Between make_at() and publish(): the sort key of a record made without a timestamp of its own, when the
  // key it inherits (the last timestamp before it) was only known once records before it were made elsewhere.
  static void inherit_key(LogData& made, std::optional<int64_t> sort_key);
  void publish();
  // publish() for the records of the first `made` places laid out (in order), once those are made: the records
  // of a group can be published, and stored, piece by piece while later pieces are being made.
  void publish_made(size_t made);

  // Bytes of the chunks made so far that are still mapped (all arenas of the process).
  static size_t mapped_bytes();
  // Bytes the chunks still hold: their mappings less the pages given back after packing, plus the packed texts.
  static size_t held_bytes();
  // Chunks packed so far, their texts' bytes before and after, and the lines whose leading timestamp was left
  // out of the packed texts, to be written back from their record's key (all arenas of the process).
  struct PackingTotals {
    size_t chunks = 0, text_bytes = 0, packed_bytes = 0, stamps_left_out = 0;
  };
  static PackingTotals packing_totals();
  // Waits until every chunk filled so far has been packed (or found not worth packing). Not to be called while
  // holding a TextReader: its chunk could not be finished.
  static void wait_for_packing();

 private:
  // The place of the next record, whose line has `line_size` bytes: in the current chunk, or in a new one when
  // it has no room; a full chunk goes to packing at once, or with `defer_full` at publish().
  Place next_place(size_t line_size, bool defer_full);

  struct Chunk* chunk_ = nullptr;
  uint32_t slots_ = 0;  // records made or placed in chunk_
  // Full chunks placed in and not yet published: their records, and the places laid out before their end.
  struct PlacedFull {
    struct Chunk* chunk;
    uint32_t records;
    size_t places_before_end;
  };
  std::vector<PlacedFull> placed_full_;
  size_t placed_ = 0;  // places laid out since everything was last published
};

// A record made outside a worker (one arena for the process, behind a lock).
Row make_record(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line,
                size_t content_offset, Fields fields, SearchRefs searches = {});
inline Row make_record(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view content,
                       Fields fields, SearchRefs searches = {}) {
  return make_record(sort_key, has_timestamp, content, 0, std::move(fields), std::move(searches));
}

// The record with this id while any reference holds it, or none.
Row find_record(const uuid::Uuid& id);

// ---------------------------------------------------------------------------------------------------------------
// RowList: the rows of a store in order, with index access in logarithmic time and cheap inserts anywhere:
// rows live in blocks of at most kBlockMax, whose sizes are summed by a Fenwick tree.

class RowList {
 public:
  static constexpr size_t kBlockMax = 256;

  using Block = std::vector<Row>;
  // Stored for rows without a sort key as the last key of a block; a row whose key really is this value is
  // looked up in the record.
  static constexpr int64_t kNoKey = INT64_MIN;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;
    const_iterator() = default;
    const Row& operator*() const { return (*blocks_)[block_][off_]; }
    const Row* operator->() const { return &**this; }
    std::optional<int64_t> key() const { return (**this)->sort_key(); }
    const_iterator& operator++() {
      if (++off_ == (*blocks_)[block_].size()) {
        ++block_;
        off_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const { return block_ == o.block_ && off_ == o.off_; }

   private:
    friend class RowList;
    const_iterator(const std::vector<Block>* b, size_t block, size_t off) : blocks_(b), block_(block), off_(off) {}
    const std::vector<Block>* blocks_ = nullptr;
    size_t block_ = 0, off_ = 0;
  };

  RowList() = default;
  RowList(std::initializer_list<Row> rows);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Row& operator[](size_t i) const;
  std::optional<int64_t> key_at(size_t i) const { return (*this)[i]->sort_key(); }

  // Reads sort keys by index, remembering the last block it looked up, so that a bisection's neighbouring reads
  // cost no index walk.
  class KeyReader {
   public:
    explicit KeyReader(const RowList& list) : list_(&list) {}
    std::optional<int64_t> operator()(size_t i) {
      if (i - start_ >= len_) {
        auto [b, off] = list_->locate(i);
        block_ = b;
        start_ = i - off;
        len_ = list_->blocks_[b].size();
      }
      return list_->blocks_[block_][i - start_]->sort_key();
    }

   private:
    const RowList* list_;
    size_t block_ = 0, start_ = 0, len_ = 0;
  };
  KeyReader key_reader() const { return KeyReader(*this); }
  const Row& front() const { return blocks_.front().front(); }
  const Row& back() const { return blocks_.back().back(); }

  const_iterator begin() const { return const_iterator(&blocks_, 0, 0); }
  const_iterator end() const { return const_iterator(&blocks_, blocks_.size(), 0); }
  // The iterator at index i (end() for i == size()).
  const_iterator iterator_at(size_t i) const;

  // The index of the first row whose sort key is greater than `key` (size() when none is): where a record
  // with that key goes after every record with the same key. Two-level: the last keys of all blocks sit in one
  // array, so the search touches one block.
  size_t upper_bound(int64_t key) const;

  // The index of the row with this id, in logarithmic time. The rows of a worker's stores are ordered by sort
  // key and, among equal keys, by arrival, which is the order in which their records were made.
  std::optional<size_t> index_of(const uuid::Uuid& id) const;

  void push_back(Row r);
  // Inserts before index i (i == size() appends).
  void insert(size_t i, Row r);
  void clear();
  // Times clear() was called: a pass over the rows in slices sees whether they were cleared in between.
  uint64_t generation() const { return generation_; }

  std::vector<Row> to_vector() const;
  // Bytes held by the list itself (block storage and index), for memory accounting.
  size_t allocated_bytes() const;

 private:
  std::pair<size_t, size_t> locate(size_t i) const;  // (block, offset) of index i < size
  void fenwick_add(size_t block, int64_t delta);
  size_t fenwick_prefix(size_t blocks) const;  // rows in the first `blocks` blocks
  void fenwick_rebuild();
  void append_block(Block block);
  static Block new_block();
  static int64_t stored_key(const Row& r) { return r->sort_key().value_or(kNoKey); }

  std::vector<Block> blocks_;
  std::vector<int64_t> block_last_;  // the stored key of each block's last row
  std::vector<size_t> tree_{0};      // 1-based Fenwick tree over block sizes
  size_t size_ = 0;
  uint64_t generation_ = 0;
};

// A row store: a row list behind a reader-writer lock whose read lock can be waited for with a time limit and
// which counts its write holds.
using RowStore = RwLocked<RowList, CountedSharedMutex>;
using SharedRows = std::shared_ptr<RowStore>;
inline SharedRows make_rows() { return std::make_shared<RowStore>(); }

// The rows of a list at one moment, taken without counting each: their records' addresses, and one counted row
// per chunk they lie in, which keeps every one of those records alive (records never move). A long reader (a
// save into a slow file) holds the rows this way without holding the list's lock.
class RowSnapshot {
 public:
  RowSnapshot() = default;
  explicit RowSnapshot(const RowList& list) { fill(list); }
  // The rows of `store` under one short read hold: the memory for their addresses is made ready before it (a
  // first touch of fresh pages costs far more than the copy), so the hold costs a copy of the addresses.
  static RowSnapshot take(const RowStore& store);

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const LogData& operator[](size_t i) const { return *records_[i]; }
  // Lets go of every record; what only the snapshot kept is freed.
  void clear();

 private:
  void fill(const RowList& list);
  std::vector<const LogData*> records_;
  std::vector<Row> pins_;  // one row of every chunk the records lie in
};

}  // namespace log_processor
