// The records of a log tab (LogData with its order), the tab's row stores, and the stream worker that turns raw
// lines into records, keeps them in time order and applies searches, custom columns and facet filters.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/datetime.h"
#include "platform/regex.h"
#include "platform/runtime.h"
#include "platform/rw_lock.h"
#include "platform/uuid.h"

namespace kube_svc {
class Search;
class SearchSvc;
struct WorkerMsg;
}  // namespace kube_svc

namespace channel {
template <class T>
class Receiver;
}

namespace log_processor {

// ---------------------------------------------------------------------------------------------------------------
// Fields of a record: "Pod" and "Container" (shared by every record of one stream) and the custom columns.

// The pod and container names of one stream, shared by its records.
class Source {
 public:
  Source(std::string pod, std::string container) : pod_(std::move(pod)), container_(std::move(container)) {}
  const std::string& pod() const { return pod_; }
  const std::string& container() const { return container_; }

 private:
  friend class SourceRef;
  mutable std::atomic<uint32_t> refs_{0};
  std::string pod_, container_;
};

// A counted reference to a Source, one pointer wide.
class SourceRef {
 public:
  SourceRef() = default;
  explicit SourceRef(const Source* s) : s_(s) { retain(); }
  SourceRef(const SourceRef& o) : s_(o.s_) { retain(); }
  SourceRef(SourceRef&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SourceRef& operator=(SourceRef o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SourceRef() { release(); }
  static SourceRef make(std::string pod, std::string container) { return SourceRef(new Source(std::move(pod), std::move(container))); }
  const Source* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void retain() {
    if (s_) s_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (s_ && s_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete s_;
    s_ = nullptr;
  }
  const Source* s_ = nullptr;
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
    f(kContainerField, std::string_view(source_.get()->container()));
    f(kPodField, std::string_view(source_.get()->pod()));
    if (custom_)
      for (auto& [k, v] : *custom_) f(std::string_view(k), std::string_view(v));
  }
  const SourceRef& source() const { return source_; }

 private:
  SourceRef source_;
  std::unique_ptr<std::vector<std::pair<std::string, std::string>>> custom_;
};

// ---------------------------------------------------------------------------------------------------------------
// The searches that matched a record: weak references, so that a removed search is not kept alive by its rows.

using SearchRef = std::weak_ptr<kube_svc::Search>;

class SearchRefs {
 public:
  SearchRefs() = default;
  explicit SearchRefs(std::vector<SearchRef> refs);
  SearchRefs(SearchRefs&&) noexcept = default;
  SearchRefs& operator=(SearchRefs&&) noexcept = default;

  bool empty() const { return !v_ || v_->empty(); }
  size_t size() const { return v_ ? v_->size() : 0; }
  const SearchRef* begin() const { return v_ ? v_->data() : nullptr; }
  const SearchRef* end() const { return v_ ? v_->data() + v_->size() : nullptr; }
  void push_back(SearchRef r);
  // Keeps the references for which `keep` is true.
  template <class F>
  void retain(F&& keep) {
    if (!v_) return;
    std::erase_if(*v_, [&](const SearchRef& r) { return !keep(r); });
  }

 private:
  std::unique_ptr<std::vector<SearchRef>> v_;
};

// ---------------------------------------------------------------------------------------------------------------
// LogData: one log record.

class LogData {
 public:
  // `timestamp_ns` is the line's own timestamp; without one, `sort_key` is the last timestamp seen (or none).
  // The record keeps `line`, the line as received; its content is the text from `content_offset` on.
  LogData(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line, size_t content_offset,
          uuid::Uuid id, Fields fields, SearchRefs searches = {});
  // A record whose content is the whole line.
  LogData(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view content, uuid::Uuid id,
          Fields fields, SearchRefs searches = {})
      : LogData(sort_key, has_timestamp, content, 0, id, std::move(fields), std::move(searches)) {}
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
  // The text shown as the row's content: the line, or what follows a timestamp that starts it. Never a null
  // pointer, also when empty.
  std::string_view content() const { return {text_ + content_offset_, text_len_ - content_offset_}; }
  // The line as received, timestamp included: the text every search matches.
  std::string_view line() const { return {text_, text_len_}; }
  const uuid::Uuid& id() const { return id_; }

  // The fields under their read or write lock.
  template <class F>
  decltype(auto) read_fields(F&& f) const {
    std::shared_lock lock(fields_lock_);
    return f(static_cast<const Fields&>(fields_));
  }
  template <class F>
  decltype(auto) write_fields(F&& f) {
    std::unique_lock lock(fields_lock_);
    return f(fields_);
  }
  // A copy of one field's value.
  std::optional<std::string> field(std::string_view name) const;

  // The matching searches under their read or write lock.
  template <class F>
  decltype(auto) read_searches(F&& f) const {
    std::shared_lock lock(searches_lock_);
    return f(static_cast<const SearchRefs&>(searches_));
  }
  template <class F>
  decltype(auto) write_searches(F&& f) {
    std::unique_lock lock(searches_lock_);
    return f(searches_);
  }
  // The matching searches that still exist, in the order they matched.
  std::vector<std::shared_ptr<kube_svc::Search>> live_searches() const;

 private:
  static constexpr uint8_t kHasKey = 1, kHasTimestamp = 2;
  int64_t key_;
  char* text_;
  uuid::Uuid id_;
  Fields fields_;
  SearchRefs searches_;
  uint32_t text_len_;
  uint32_t content_offset_;
  mutable SpinRwLock fields_lock_;
  mutable SpinRwLock searches_lock_;
  uint8_t flags_;
};

// The order of records: by sort key alone, an absent key before every present key. Total.
std::strong_ordering partial_cmp(const LogData& a, const LogData& b);
inline std::strong_ordering operator<=>(const LogData& a, const LogData& b) { return partial_cmp(a, b); }

using Row = std::shared_ptr<LogData>;

// ---------------------------------------------------------------------------------------------------------------
// RowList: the rows of a store in order, with index access in logarithmic time and cheap inserts anywhere:
// rows live in blocks of at most kBlockMax, whose sizes are summed by a Fenwick tree.

class RowList {
 public:
  static constexpr size_t kBlockMax = 256;

  // A block of rows with their sort keys beside them, so that searching for a place reads no record.
  struct Block {
    std::vector<Row> rows;
    std::vector<int64_t> keys;  // kNoKey for a row without sort key
  };
  // Stored for rows without a sort key; a row whose key really is this value is looked up in the record.
  static constexpr int64_t kNoKey = INT64_MIN;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = const Row*;
    using reference = const Row&;
    const_iterator() = default;
    const Row& operator*() const { return (*blocks_)[block_].rows[off_]; }
    const Row* operator->() const { return &**this; }
    // The sort key of the row, read from the block.
    std::optional<int64_t> key() const {
      int64_t k = (*blocks_)[block_].keys[off_];
      return k != kNoKey ? std::optional<int64_t>(k) : (**this)->sort_key();
    }
    const_iterator& operator++() {
      if (++off_ == (*blocks_)[block_].rows.size()) {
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
  // The sort key of row i without reading the record (except for the one key value that needs it).
  std::optional<int64_t> key_at(size_t i) const;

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
        len_ = list_->blocks_[b].rows.size();
      }
      const Block& blk = list_->blocks_[block_];
      int64_t k = blk.keys[i - start_];
      return k != kNoKey ? std::optional<int64_t>(k) : blk.rows[i - start_]->sort_key();
    }

   private:
    const RowList* list_;
    size_t block_ = 0, start_ = 0, len_ = 0;
  };
  KeyReader key_reader() const { return KeyReader(*this); }
  const Row& front() const { return blocks_.front().rows.front(); }
  const Row& back() const { return blocks_.back().rows.back(); }

  const_iterator begin() const { return const_iterator(&blocks_, 0, 0); }
  const_iterator end() const { return const_iterator(&blocks_, blocks_.size(), 0); }
  // The iterator at index i (end() for i == size()).
  const_iterator iterator_at(size_t i) const;

  // The index of the first row whose sort key is greater than `key` (size() when none is): where a record
  // with that key goes after every record with the same key. Two-level: the last keys of all blocks sit in one
  // array, so the search touches one block.
  size_t upper_bound(int64_t key) const;

  void push_back(Row r);
  // Inserts before index i (i == size() appends).
  void insert(size_t i, Row r);
  void clear();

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

  std::vector<Block> blocks_;
  std::vector<int64_t> block_last_;  // the stored key of each block's last row
  std::vector<size_t> tree_{0};      // 1-based Fenwick tree over block sizes
  size_t size_ = 0;
};

// A row store: a row list behind a reader-writer lock whose read lock can be waited for with a time limit.
using RowStore = RwLocked<RowList, std::shared_timed_mutex>;
using SharedRows = std::shared_ptr<RowStore>;
inline SharedRows make_rows() { return std::make_shared<RowStore>(); }

using SharedSearchSvc = std::shared_ptr<RwLocked<kube_svc::SearchSvc>>;

// ---------------------------------------------------------------------------------------------------------------
// Line parsing

// "(?P<timestamp>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}.\d{9}Z)\s(?P<data>.*)", compiled once for the process.
inline constexpr const char* kLogLinePattern =
    R"((?P<timestamp>\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}.\d{9}Z)\s(?P<data>.*))";
const regex::Regex& LOG_LINE_PATTERN();

// The first match of the line pattern: the timestamp text and the data text. The same answer as
// LOG_LINE_PATTERN, found without the regex engine for ASCII lines.
struct LineParts {
  std::string_view timestamp;
  std::string_view data;
};
std::optional<LineParts> split_line(std::string_view line);

// Nanoseconds since 1970 of an RFC 3339 date-time consumed whole ("2024-05-01T10:00:00.123456789Z",
// "2024-05-01t10:00:00+02:00"); none when the text is not one or the instant is outside 64-bit nanoseconds.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// Lines of a file log carry empty pod and container names.
inline bool file_line(std::string_view pod, std::string_view container) { return pod.empty() && container.empty(); }

// Parses a line: its timestamp (set with `has_timestamp` when the line carries a valid one) and the offset at
// which its content starts: after a timestamp that starts the line, unless `whole_line_content`; else 0.
size_t parse_line(std::string_view line, bool whole_line_content, std::optional<int64_t>& timestamp,
                  bool& has_timestamp);

// Minute key of a timestamp: whole seconds since 1970 of its minute.
int64_t minute_key(datetime::DateTime t);

// ---------------------------------------------------------------------------------------------------------------
// Processing steps of the worker

// Caches of one worker: the compiled form of the tab's searches and the sources of its streams.
class LineContext {
 public:
  LineContext();
  ~LineContext();
  LineContext(const LineContext&) = delete;
  LineContext& operator=(const LineContext&) = delete;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A new record from a raw line; updates `last_timestamp` when the line has a timestamp.
Row process_raw_log_data(std::string_view line, std::string_view pod, std::string_view container,
                         std::optional<int64_t>& last_timestamp, const SharedSearchSvc& search_svc,
                         LineContext& ctx);
Row process_raw_log_data(std::string_view line, std::string_view pod, std::string_view container,
                         std::optional<int64_t>& last_timestamp, const SharedSearchSvc& search_svc);

// Adds or replaces the custom column values of the pattern's first match in the record's content.
void extract_custom_column_data(LogData& record, const regex::Regex& pattern);

// Counts the record's values of the facet columns in the service's facet counts.
void extract_facet_data(const LogData& record, const SharedSearchSvc& search_svc,
                        const std::unordered_set<std::string>& facet_columns);

// Counts the record in the timeline and appends it to the findings of its searches.
void process_log_data(const Row& record, const SharedSearchSvc& search_svc);

// The insertion index that keeps `rows` ordered, after every record with the same sort key; the end for a
// record without sort key.
size_t insertion_index(const RowList& rows, const LogData& record);
// The same index found as util::search_offset and then a step past the rows with an equal key.
size_t insertion_index_by_offset(const RowList& rows, const LogData& record);

using WorkerReceiver = channel::Receiver<kube_svc::WorkerMsg>;

// The stream worker of one tab; ends after Stop or when every sender is gone.
asio::awaitable<void> log_processor(SharedRows rows, SharedRows filtered_rows, SharedSearchSvc search_svc,
                                    WorkerReceiver receiver, std::function<void()> repaint);

// Starts the worker on the runtime and returns at once. Without `repaint`, the window is asked to repaint.
void create_log_stream(runtime::Runtime& rt, SharedRows rows, SharedRows filtered_rows, SharedSearchSvc search_svc,
                       WorkerReceiver receiver, std::function<void()> repaint = {});

}  // namespace log_processor
