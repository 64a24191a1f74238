// Records, row lists, line parsing and the stream worker of a log tab.
//
// Index
//   - Line parsing
//   - The worker's caches
//   - The worker
#include "log_processor.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <cstring>
#include <span>
#include <unordered_map>

#include "facet_filters.h"
#include "platform/core/channel.h"
#include "platform/kube/kube_time.h"
#include "platform/core/logging.h"
#include "platform/core/multi_matcher.h"
#include "platform/core/repaint.h"
#include "platform/core/utf8.h"
#include "search_svc.h"
#include "util.h"

namespace log_processor {

namespace {
constexpr const char* kTarget = "quillet::log_processor";
}

// ---------------------------------------------------------------------------------------------------------------
// Line parsing

const regex::Regex& LOG_LINE_PATTERN() {
  static const regex::Regex pattern = expect_valid_regex(regex::Regex::compile(kLogLinePattern));
  return pattern;
}

namespace {

bool is_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
    p += 8;
    n -= 8;
  }
  while (n--) acc |= static_cast<unsigned char>(*p++);
  return (acc & 0x8080808080808080ull) == 0;
}

inline bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The shape of a timestamp, checked eight bytes at a time: a digit place wants a byte whose high half is 3
// both as it is and with 6 added ('0' to '9'); a fixed place wants its own byte; a free place anything.
// The checks run once or twice for every line of a log.
struct ShapeWords {
  uint64_t mask[4], want[4], add[4];
};
constexpr size_t kShapeWordAt[4] = {0, 8, 16, 22};  // four words over the 30 bytes, the last two overlapping
constexpr size_t kTimestampLen = 30;

// `free_place`: the byte at that place may be anything (kTimestampLen for none).
ShapeWords shape_words(size_t free_place) {
  static constexpr const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  unsigned char mask[kTimestampLen], want[kTimestampLen], add[kTimestampLen];
  for (size_t i = 0; i < kTimestampLen; ++i) {
    const bool d = kShape[i] == 'd';
    mask[i] = i == free_place ? 0 : d ? 0xF0 : 0xFF;
    want[i] = i == free_place ? 0 : d ? 0x30 : static_cast<unsigned char>(kShape[i]);
    add[i] = i == free_place || !d ? 0 : 0x06;
  }
  ShapeWords w{};
  for (size_t k = 0; k < 4; ++k) {
    std::memcpy(&w.mask[k], mask + kShapeWordAt[k], 8);
    std::memcpy(&w.want[k], want + kShapeWordAt[k], 8);
    std::memcpy(&w.add[k], add + kShapeWordAt[k], 8);
  }
  return w;
}

const ShapeWords kPatternShape = shape_words(19);          // the line pattern's "." between seconds and fraction
const ShapeWords kFixedShape = shape_words(kTimestampLen);  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" exactly

// Whether the 30 bytes at s have the shape; a byte above 0xF9 at a digit place fails the first test, so the
// carry of the addition never reaches a place that passed.
inline bool has_shape(const char* s, const ShapeWords& k) {
  bool ok = true;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t w;
    std::memcpy(&w, s + kShapeWordAt[i], 8);
    ok &= ((w & k.mask[i]) == k.want[i]) & (((w + k.add[i]) & k.mask[i]) == k.want[i]);
  }
  return ok;
}

// The line pattern at position p of an ASCII line ("\d" is [0-9], "\s" is [ \t\n\v\f\r], "." is not "\n").
bool timestamp_at(const char* s) { return has_shape(s, kPatternShape) && s[19] != '\n' && space(s[30]); }

std::string_view until_newline(std::string_view s) {
  auto nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

}  // namespace

namespace {

// split_line for a line whose ASCII-ness is known.
std::optional<LineParts> split_known(std::string_view line, bool ascii) {
  if (!ascii) {
    auto caps = LOG_LINE_PATTERN().captures(line);
    if (!caps || !(*caps)[1] || !(*caps)[2]) return std::nullopt;
    return LineParts{*(*caps)[1], *(*caps)[2]};
  }
  const size_t n = line.size();
  if (n < 31) return std::nullopt;
  const char* s = line.data();
  // Every match has its "T" ten bytes in; try them left to right.
  const char* q = s + 10;
  const char* last = s + (n - 31) + 10;
  while (q <= last) {
    q = static_cast<const char*>(std::memchr(q, 'T', static_cast<size_t>(last - q) + 1));
    if (!q) break;
    const char* p = q - 10;
    if (timestamp_at(p)) {
      size_t start = static_cast<size_t>(p - s);
      return LineParts{line.substr(start, 30), until_newline(line.substr(start + 31))};
    }
    ++q;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LineParts> split_line(std::string_view line) { return split_known(line, is_ascii(line)); }

namespace {
inline int64_t two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  if (t.size() == kTimestampLen && has_shape(t.data(), kFixedShape)) {
    const char* p = t.data();
    const int64_t frac = two_digits(p + 20) * 10'000'000 + two_digits(p + 22) * 100'000 +
                         two_digits(p + 24) * 1'000 + two_digits(p + 26) * 10 + (p[28] - '0');
    return kube_time::instant_ns(two_digits(p) * 100 + two_digits(p + 2), two_digits(p + 5), two_digits(p + 8),
                                 two_digits(p + 11), two_digits(p + 14), two_digits(p + 17), frac, 0);
  }
  return kube_time::parse_rfc3339_ns(t);
}

int64_t minute_key(datetime::DateTime t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --secs;
  int64_t m = secs / 60;
  if (secs % 60 < 0) --m;
  return m * 60;
}

// ---------------------------------------------------------------------------------------------------------------
// The worker's caches

struct LineContext::Impl {
  // The chunks the records of this worker are made in.
  RowArena arena;
  // The compiled searches, valid while the service's list holds the same searches. Holding them keeps their
  // addresses from being reused by a later search.
  std::vector<std::shared_ptr<kube_svc::Search>> keys;
  std::unique_ptr<multi_matcher::MultiMatcher> matcher;
  std::vector<uint8_t> matched, hit_limit;
  std::unordered_set<uuid::Uuid> limit_logged;

  // Sources by pod and container, with the last one used.
  std::unordered_map<std::string, SourceRef> sources;
  std::string last_pod, last_container;
  SourceRef last_source;
  std::string key_buf;

  const multi_matcher::MultiMatcher& matcher_for(const std::vector<std::shared_ptr<kube_svc::Search>>& searches) {
    bool same = matcher && keys.size() == searches.size();
    for (size_t i = 0; same && i < searches.size(); ++i) same = keys[i] == searches[i];
    if (!same) {
      keys.clear();
      std::vector<regex::Regex> patterns;
      for (auto& s : searches) {
        keys.push_back(s);
        patterns.push_back(s->regex);
      }
      matcher = std::make_unique<multi_matcher::MultiMatcher>(std::move(patterns));
    }
    return *matcher;
  }

  SourceRef source(std::string_view pod, std::string_view container) {
    if (last_source && pod == last_pod && container == last_container) return last_source;
    key_buf.assign(pod);
    key_buf.push_back('\0');
    key_buf.append(container);
    auto it = sources.find(key_buf);
    if (it == sources.end())
      it = sources.emplace(key_buf, SourceRef::make(std::string(pod), std::string(container))).first;
    last_pod.assign(pod);
    last_container.assign(container);
    last_source = it->second;
    return last_source;
  }

  void log_limit(const kube_svc::Search& s) {
    if (limit_logged.insert(s.id).second)
      LOG_WARN(kTarget, "Search \"{}\" hit the regex match limit; such lines count as not matching",
               s.name());
  }
};

namespace {

size_t parse_known(std::string_view line, bool ascii, bool whole_line_content, std::optional<int64_t>& timestamp,
                   bool& has_timestamp) {
  has_timestamp = false;
  auto parts = split_known(line, ascii);
  if (!parts) return 0;
  auto ns = parse_rfc3339(parts->timestamp);
  if (!ns) return 0;
  timestamp = *ns;
  has_timestamp = true;
  // Only a timestamp that starts the line is taken out of the content (the table shows it in its own column);
  // one further in leaves the whole line, as does a file view, which has no timestamp column.
  if (whole_line_content || parts->timestamp.data() != line.data()) return 0;
  return static_cast<size_t>(parts->data.data() - line.data());
}

}  // namespace

LineContext::LineContext() : impl_(std::make_unique<Impl>()) {}
LineContext::~LineContext() = default;

namespace {

using SearchList = std::vector<std::shared_ptr<kube_svc::Search>>;

// What a line alone decides of its record: its text as stored (invalid UTF-8 repaired into `repaired`), the
// searches it matches and its timestamp. Needs nothing but the line, so lines are read on several threads at
// once; the records are then made in arrival order.
struct LineFacts {
  std::string_view line;
  bool has_timestamp = false;
  int64_t timestamp = 0;
  size_t content_offset = 0;
};

// `matched` and `hit_limit` get one flag per search (of the matcher; untouched without one).
LineFacts read_line(std::string_view line, bool file, const multi_matcher::MultiMatcher* matcher,
                    std::string& repaired, std::vector<uint8_t>& matched, std::vector<uint8_t>& hit_limit) {
  const bool ascii = is_ascii(line);
  // Both regex engines need valid text: invalid sequences become U+FFFD.
  if (!ascii && !utf8::is_valid(line)) {
    repaired = utf8::lossy(line);
    line = repaired;
  }
  if (matcher) matcher->match(line, matched, &hit_limit);
  LineFacts f;
  f.line = line;
  std::optional<int64_t> ts;
  f.content_offset = parse_known(line, ascii, file, ts, f.has_timestamp);
  if (f.has_timestamp) f.timestamp = *ts;
  return f;
}

// The searches whose flag in `matched` is set.
SearchRefs refs_of(const uint8_t* matched, const SearchList& searches) {
  SearchRefs refs;
  for (size_t i = 0; i < searches.size(); ++i)
    if (matched[i]) refs.push_back(searches[i]);
  return refs;
}

// The record of a line read by read_line, with `matched` its flags per search. A line without timestamp takes
// `last_timestamp` as its sort key; a line with one sets it.
Row record_of(const LineFacts& f, std::string_view pod, std::string_view container, const uint8_t* matched,
              std::optional<int64_t>& last_timestamp, const SearchList& searches, LineContext::Impl& c) {
  if (f.has_timestamp) last_timestamp = f.timestamp;
  return c.arena.make(last_timestamp, f.has_timestamp, f.line, f.content_offset, Fields(c.source(pod, container)),
                      refs_of(matched, searches));
}

const multi_matcher::MultiMatcher* matcher_of(const SearchList& searches, LineContext::Impl& c) {
  return searches.empty() ? nullptr : &c.matcher_for(searches);
}

void log_limits(std::span<const uint8_t> hit_limit, const SearchList& searches, LineContext::Impl& c) {
  for (size_t i = 0; i < searches.size() && i < hit_limit.size(); ++i)
    if (hit_limit[i]) c.log_limit(*searches[i]);
}

// A new record from a raw line matched against `searches` (the service's list, read by the caller).
Row make_row(std::string_view line, std::string_view pod, std::string_view container,
             std::optional<int64_t>& last_timestamp, const SearchList& searches, LineContext::Impl& c) {
  std::string repaired;
  const LineFacts f = read_line(line, file_line(pod, container), matcher_of(searches, c), repaired, c.matched,
                                c.hit_limit);
  log_limits(c.hit_limit, searches, c);
  return record_of(f, pod, container, c.matched.data(), last_timestamp, searches, c);
}

}  // namespace

Row process_raw_log_data(std::string_view line, std::string_view pod, std::string_view container,
                         std::optional<int64_t>& last_timestamp, const SharedSearchSvc& search_svc,
                         LineContext& ctx) {
  auto svc = search_svc->read();
  return make_row(line, pod, container, last_timestamp, svc->searches, ctx.impl());
}

Row process_raw_log_data(std::string_view line, std::string_view pod, std::string_view container,
                         std::optional<int64_t>& last_timestamp, const SharedSearchSvc& search_svc) {
  LineContext ctx;
  return process_raw_log_data(line, pod, container, last_timestamp, search_svc, ctx);
}

bool extract_custom_column_data(LogData& record, const regex::Regex& pattern) {
  bool hit_limit = false;
  // The captures are views of the text: it is held until their values are copied.
  log_processor::TextReader text;
  auto caps = pattern.captures(text.content(record), &hit_limit);
  if (!caps) return hit_limit;
  for (const auto& [name, group] : pattern.names()) {
    if (group < 0 || static_cast<size_t>(group) >= caps->size() || !(*caps)[group]) continue;
    std::string value((*caps)[group]->data(), (*caps)[group]->size());
    record.write_fields([&](Fields& f) { f.set(name, std::move(value)); });
  }
  return false;
}

ColumnPattern::ColumnPattern(regex::Regex pattern) : regex_(std::move(pattern)) {
  auto matcher = std::make_unique<multi_matcher::MultiMatcher>(std::vector<regex::Regex>{regex_});
  if (matcher->accelerated(0)) accelerator_ = std::move(matcher);
}

ColumnPattern::~ColumnPattern() = default;
ColumnPattern::ColumnPattern(ColumnPattern&&) noexcept = default;
ColumnPattern& ColumnPattern::operator=(ColumnPattern&&) noexcept = default;

bool ColumnPattern::extract(LogData& record) const {
  if (accelerator_ && !record.with_content([&](std::string_view t) { return accelerator_->is_match(t); }))
    return false;
  return extract_custom_column_data(record, regex_);
}

void extract_facet_data(std::span<const Row> records, const SharedSearchSvc& search_svc,
                        const std::unordered_set<std::string>& facet_columns) {
  if (facet_columns.empty() || records.empty()) return;
  search_svc->read()->count_facet_values(records, facet_columns);
}

void process_log_data(std::span<const Row> records, const SharedSearchSvc& search_svc) {
  // The records' references are copied out of their locks first, so that no record lock is held while the
  // service's lock is awaited: record locks stay innermost everywhere. One hold of the service's lock counts
  // every record of the span.
  struct Counted {
    size_t first, count;  // its live searches in `live`
  };
  thread_local std::vector<std::shared_ptr<kube_svc::Search>> live;
  thread_local std::vector<Counted> counted;
  thread_local std::vector<kube_svc::SearchSvc::Found> found;
  live.clear();
  counted.clear();
  found.clear();
  for (const Row& record : records) {
    Counted c{live.size(), 0};
    size_t dead = 0;
    record->read_searches([&](const SearchRefs& refs) {
      for (auto& r : refs) {
        if (auto s = r.lock())
          live.push_back(std::move(s));
        else
          ++dead;
      }
    });
    c.count = live.size() - c.first;
    counted.push_back(c);
    const auto ts = record->timestamp();
    found.push_back({&record, ts ? std::optional(minute_key(*ts)) : std::nullopt, {}});
    if (ts)
      for (size_t i = 0; i < dead; ++i) LOG_WARN(kTarget, "Could not upgrade search reference");
    for (size_t i = 0; i < dead; ++i) LOG_WARN(kTarget, "Cloud not upgrade search reference");
  }
  for (size_t i = 0; i < found.size(); ++i) found[i].searches = {live.data() + counted[i].first, counted[i].count};
  search_svc->write()->add_findings(found);
  live.clear();
  counted.clear();
  found.clear();
}

size_t insertion_index_by_offset(const RowList& rows, const LogData& record) {
  auto key = record.sort_key();
  if (!key) return rows.size();
  size_t index = util::search_offset(rows, record);
  for (auto it = rows.iterator_at(index); it != rows.end() && it.key() == key; ++it) ++index;
  return index;
}

size_t insertion_index(const RowList& rows, const LogData& record) {
  // On an ordered list, search_offset followed by the step past equal keys always ends at the first row with a
  // greater key: in front of the first row (not after it) only when the record is smaller, after the last
  // when it is not smaller, and inside at a gap or at an equal key that the step then passes. The list finds
  // that row directly, touching one block instead of one per bisection step.
  auto key = record.sort_key();
  if (!key) return rows.size();
  return rows.upper_bound(*key);
}

// ---------------------------------------------------------------------------------------------------------------
// The worker

namespace {

// Rows copied per slice of a pass over a whole store: about a millisecond of work on each.
constexpr size_t kSliceRows = 16384;
// New records are placed under holds of the rows' write lock of about this long (one step more at most) and of
// at most kMaxRowsPerHold records, and the clock is read once per step: a frame that waits for the rows waits no
// longer than one hold.
constexpr auto kHoldBudget = std::chrono::microseconds(1000);
constexpr size_t kHoldStep = 32;
static_assert(kMaxRowsPerHold % kHoldStep == 0);
// How often a custom-column pass looks whether it has become moot: a row can cost up to a pattern's match limit.
constexpr auto kColumnPassLookEvery = std::chrono::milliseconds(2);

using WorkerMsg = kube_svc::WorkerMsg;

// Groups of at least this many lines are read on several threads, in pieces of kPieceLines.
constexpr size_t kParallelLines = 2048;
constexpr size_t kPieceLines = 512;
constexpr size_t kMaxHelpers = 7;

// Runs `make(i)` for every piece i < n: the caller takes pieces itself while helpers posted to `ex` take others,
// each piece taken once. With `consume`, the caller also calls consume(i) for every piece in order once it is
// made: it consumes the next piece as soon as that one is made and makes it itself when nobody has taken it, so
// that consuming overlaps the helpers' making of later pieces. The caller waits only
// for pieces a helper has already begun, so it never waits on a helper that has not started (a busy runtime
// costs parallelism, never progress); a helper that starts after the last piece was taken does nothing. The
// first exception of a piece or of consume is rethrown to the caller once every piece begun has ended; no piece
// is consumed after it.
void in_pieces(const asio::any_io_executor& ex, size_t n, size_t helpers, const std::function<void(size_t)>& make,
               const std::function<void(size_t)>& consume = nullptr) {
  struct Job {
    std::atomic<size_t> next{0};
    size_t n = 0;
    const std::function<void(size_t)>* make = nullptr;  // read only by whoever holds a piece
    std::unique_ptr<std::atomic<bool>[]> made;
    std::mutex mutex;
    std::condition_variable changed;
    size_t done = 0;
    std::exception_ptr error;
    void fail(std::exception_ptr e) {
      std::lock_guard lock(mutex);
      if (!error) error = std::move(e);
    }
    // Makes one piece if any is left; false when none was.
    bool make_one() {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return false;
      try {
        (*make)(i);
      } catch (...) {
        fail(std::current_exception());
      }
      made[i].store(true, std::memory_order_release);
      std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
      return true;
    }
    void work() {
      while (make_one()) {
      }
    }
  };
  auto job = std::make_shared<Job>();
  job->n = n;
  job->make = &make;
  job->made = std::make_unique<std::atomic<bool>[]>(n);
  for (size_t h = 0; h < std::min(helpers, n - 1); ++h) asio::post(ex, [job] { job->work(); });
  for (size_t consumed = 0; consume && consumed < n;) {
    if (job->made[consumed].load(std::memory_order_acquire)) {
      {
        std::lock_guard lock(job->mutex);
        if (job->error) break;
      }
      try {
        consume(consumed++);
      } catch (...) {
        job->fail(std::current_exception());
        break;
      }
    } else if (job->next.load(std::memory_order_relaxed) > consumed || !job->make_one()) {
      // The next piece is being made by a helper that has begun it.
      std::unique_lock lock(job->mutex);
      job->changed.wait(lock, [&] { return job->made[consumed].load(std::memory_order_acquire); });
    }
  }
  job->work();
  std::unique_lock lock(job->mutex);
  job->changed.wait(lock, [&] { return job->done == job->n; });
  if (job->error) std::rethrow_exception(job->error);
}

size_t helper_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min<size_t>(kMaxHelpers, cores > 1 ? cores - 1 : 0);
}

// Whether a message makes a custom-column pass before it moot: a new set, or the tab closing.
bool ends_column_pass(const WorkerMsg& m) {
  return std::holds_alternative<WorkerMsg::CustomColumns>(m.value) || std::holds_alternative<WorkerMsg::Stop>(m.value);
}

class Worker {
 public:
  Worker(SharedRows rows, SharedRows filtered_rows, SharedSearchSvc svc, const WorkerReceiver& receiver,
         asio::any_io_executor ex)
      : rows_(std::move(rows)),
        filtered_(std::move(filtered_rows)),
        svc_(std::move(svc)),
        receiver_(receiver),
        ex_(std::move(ex)) {}

  // Whether a Stop was seen waiting: the worker ends without handling the rest of its batch.
  bool stopping() const { return stopping_; }

  // Handles one message other than Stop; `later` are the messages of its batch after it.
  void handle(kube_svc::WorkerMsg& msg, std::span<const kube_svc::WorkerMsg> later) {
    using M = kube_svc::WorkerMsg;
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, M::AddSearch>) add_search(m.search);
          else if constexpr (std::is_same_v<T, M::RemoveSearch>) remove_search(*m.search);
          else if constexpr (std::is_same_v<T, M::LogLine> || std::is_same_v<T, M::LogLines>)
            log_lines(std::span<kube_svc::WorkerMsg>(&msg, 1));
          else if constexpr (std::is_same_v<T, M::CustomColumns>) custom_columns(m, later);
          else if constexpr (std::is_same_v<T, M::FacetFilter>) facet_filter(std::move(m.filters));
        },
        msg.value);
  }

 private:
  void add_search(const std::shared_ptr<kube_svc::Search>& search) {
    multi_matcher::MultiMatcher matcher({search->regex});
    std::vector<Row> found;
    std::unordered_map<int64_t, int32_t> histogram;
    bool limit_hit = false;
    const uint64_t generation = rows_->read()->generation();
    // Packed texts are unpacked a chunk at a time into the reader's own buffer.
    TextReader texts(TextReader::Use::Own);
    const bool complete = in_slices(*rows_, std::nullopt, [&](std::span<const Row> slice) {
      for (const Row& row : slice) {
        bool limit = false;
        // The line as received, as for an arriving line, so that a search gives one answer whenever it starts;
        // and, as for an arriving line, only a row that passes the facet filter is listed and counted. Every
        // matching row is marked.
        if (matcher.is_match(texts.line(*row), &limit)) {
          row->write_searches([&](SearchRefs& refs) { refs.push_back(search); });
          if (!facet_filters_ || facet_filters_->matches(*row)) {
            found.push_back(row);
            if (auto ts = row->timestamp()) ++histogram[minute_key(*ts)];
          }
        }
        limit_hit |= limit;
      }
    });
    if (limit_hit) ctx_.impl().log_limit(*search);
    auto rows = rows_->read();  // no rows come or go while the results are stored
    if (!complete || rows->generation() != generation) {
      // "Clear log data" emptied the rows meanwhile: the search starts with no findings.
      found.clear();
      histogram.clear();
    }
    svc_->write()->add_search_with_findings(search, std::move(found), std::move(histogram));
  }

  void remove_search(const kube_svc::Search& removed) {
    svc_->write()->remove_search_traces(removed.id);
    in_slices(*rows_, std::nullopt, [&](std::span<const Row> slice) {
      for (const Row& row : slice) {
        row->write_searches([&](SearchRefs& refs) {
          if (refs.empty()) return;
          refs.retain([&](const SearchRef& r) {
            auto s = r.lock();
            return s && s->id != removed.id;
          });
        });
      }
    });
  }

  // Runs `f` over the rows of `store` in slices of copied row references: the store's lock is held only while
  // a slice is copied, never while its rows are worked on, so the user interface's frames and its "Clear log
  // data" never wait for more than one copy. The first slice is copied under `first_hold` when given. False
  // when the pass ended early: the rows were cleared before the last slice, or `f` returned false.
  template <class F>
  static bool in_slices(const RowStore& store, std::optional<RowStore::ReadRef> first_hold, F&& f) {
    std::vector<Row> slice;
    slice.reserve(kSliceRows);
    std::optional<RowStore::ReadRef> hold = first_hold ? std::move(first_hold) : std::optional(store.read());
    const uint64_t generation = (*hold)->generation();
    size_t next = 0;
    for (;;) {
      slice.clear();
      {
        const RowList& rows = **hold;
        if (rows.generation() != generation) return false;
        for (auto it = rows.iterator_at(next); it != rows.end() && slice.size() < kSliceRows; ++it)
          slice.push_back(*it);
      }
      hold.reset();
      next += slice.size();
      if (slice.empty()) return true;
      if constexpr (std::is_same_v<std::invoke_result_t<F&, std::span<const Row>>, bool>) {
        if (!f(std::span<const Row>(slice))) return false;
      } else {
        f(std::span<const Row>(slice));
      }
      hold.emplace(store.read());
    }
  }

 public:
  // Consecutive lines, every message a LogLine or a block of them: their records are made first, outside every
  // lock, then stored in short holds taking the locks in the worker's order (rows, search service, filtered
  // rows), as one line at a time would store them.
  void log_lines(std::span<kube_svc::WorkerMsg> msgs) {
    // Only this worker changes the list of searches, so one copy serves every line of the group.
    searches_ = svc_->read()->searches;
    records_.clear();
    lines_.clear();
    // A block's lines are valid UTF-8, so their texts are known before they are read.
    bool texts_known = true;
    sources_.clear();
    sources_.reserve(msgs.size());  // never reallocated below: lines point at their source
    for (auto& msg : msgs) {
      if (auto* one = std::get_if<WorkerMsg::LogLine>(&msg.value)) {
        lines_.push_back({one->line, one->pod, one->container, nullptr});
        texts_known = false;
      } else {
        auto& block = std::get<WorkerMsg::LogLines>(msg.value);
        const SourceRef* source = &sources_.emplace_back(ctx_.impl().source(block.pod, block.container));
        for (size_t i = 0; i < block.size(); ++i)
          lines_.push_back({block.line(i), block.pod, block.container, source});
      }
    }
    const bool columns = column_pattern_ && facet_columns_;
    if (lines_.size() >= kParallelLines && helpers_ > 0 && texts_known) {
      make_and_store_placed();
    } else {
      if (lines_.size() >= kParallelLines && helpers_ > 0) {
        make_records_in_pieces();
        extract_columns_in_pieces();
      } else {
        for (const GroupLine& l : lines_) {
          records_.push_back(make_row(l.line, l.pod, l.container, last_timestamp_, searches_, ctx_.impl()));
          if (columns && column_pattern_->extract(*records_.back())) log_column_limit();
        }
      }
      if (columns) extract_facet_data(std::span<const Row>(records_), svc_, *facet_columns_);
      make_room_in_findings(records_.size());
      store_in_holds(records_);
    }
    lines_.clear();
    sources_.clear();
    searches_.clear();
    records_.clear();
  }

 private:
  // Stores made records, in arrival order, in holds of the rows' write lock that each end once kHoldBudget has
  // passed or kMaxRowsPerHold records are placed, so that a frame waiting for the rows gets in between two
  // holds, whatever the size of the group. Within a hold, each step of records is counted, filtered and placed
  // before the next, so that a reader of the rows always finds the findings and the filtered rows of exactly
  // the records it sees. The findings have room for them (make_room_in_findings).
  void store_in_holds(std::span<Row> records) {
    std::span<Row> left = records;
    while (!left.empty()) {
      auto rows = rows_->write();
      const auto until = std::chrono::steady_clock::now() + kHoldBudget;
      size_t placed = 0;
      do {
        const std::span<Row> step = left.first(std::min(left.size(), kHoldStep));
        left = left.subspan(step.size());
        store(*rows, step);
        placed += step.size();
      } while (!left.empty() && placed < kMaxRowsPerHold && std::chrono::steady_clock::now() < until);
    }
  }

  // Gives every findings list room for `n` more rows before the rows are held: a list that would grow is
  // copied into a larger one under the service's read lock, which frames share, and swapped in under a short
  // write hold; the old lists are let go after it. Growing a long list in place, with its copy and the first
  // touch of the new memory, would take milliseconds inside the holds that frames wait for.
  void make_room_in_findings(size_t n) {
    grown_.clear();
    svc_->read()->copy_findings_to_grow(n, grown_);
    if (grown_.empty()) return;
    svc_->write()->swap_in_grown_findings(grown_);
    grown_.clear();
  }

  // Counts `step` in the findings and the timeline, and places its records in the filtered rows and in `rows`
  // (held by the caller), each at its place in time order.
  void store(RowList& rows, std::span<Row> step) {
    if (!facet_filters_) {
      process_log_data(step, svc_);
    } else {
      passed_.clear();
      for (const Row& r : step)
        if (facet_filters_->matches(*r)) passed_.push_back(r);
      process_log_data(std::span<const Row>(passed_), svc_);
      // The filtered rows keep the time order of the rows.
      auto filtered = filtered_->write();
      for (Row& r : passed_) {
        const size_t index = insertion_index(*filtered, *r);
        filtered->insert(index, std::move(r));
      }
      passed_.clear();
    }
    for (Row& r : step) {
      const size_t index = insertion_index(rows, *r);
      rows.insert(index, std::move(r));
    }
  }

  // A new column set: its columns are extracted from every stored row and its facets counted anew, then from
  // every new line. The pass over the stored rows ends early once it is moot: the rows were cleared, another set
  // waits, or the tab closed (a Stop waits, and the worker then ends). Every few milliseconds of work it looks;
  // a set followed by another or by Stop in the same batch makes no pass at all. Rows whose match hits a limit
  // keep their fields, logged once for the set.
  void custom_columns(kube_svc::WorkerMsg::CustomColumns& m, std::span<const kube_svc::WorkerMsg> later) {
    ColumnPattern pattern(std::move(m.pattern));
    svc_->read()->reset_facet_counts();
    column_limit_logged_ = false;
    bool limit_hit = false;
    if (std::none_of(later.begin(), later.end(), ends_column_pass)) {
      const uint64_t generation = rows_->read()->generation();
      auto last_look = std::chrono::steady_clock::now();
      auto moot = [&] {
        if (rows_->read()->generation() != generation) return true;
        bool stop = false;
        const bool ended = receiver_.any_waiting([&](const WorkerMsg& w) {
          stop = std::holds_alternative<WorkerMsg::Stop>(w.value);
          return ends_column_pass(w);
        });
        stopping_ = stop;
        return ended;
      };
      in_slices(*rows_, std::nullopt, [&](std::span<const Row> slice) {
        size_t done = 0;
        bool ended = false;
        while (done < slice.size() && !ended) {
          limit_hit |= pattern.extract(*slice[done++]);
          const auto now = std::chrono::steady_clock::now();
          if (now - last_look >= kColumnPassLookEvery) {
            last_look = now;
            ended = moot();
          }
        }
        // Counted under the rows' read lock, and only while they are the rows the pass started on: "Clear log
        // data" empties them before it clears the counts, so no count of a cleared row survives it.
        auto rows = rows_->read();
        if (rows->generation() == generation) extract_facet_data(slice.first(done), svc_, m.facet_columns);
        return !ended;
      });
    }
    facet_columns_ = std::move(m.facet_columns);
    column_pattern_ = std::move(pattern);
    if (limit_hit) log_column_limit();
  }

  void log_column_limit() {
    if (std::exchange(column_limit_logged_, true)) return;
    LOG_WARN(kTarget, "The custom column pattern \"{}\" hit the regex match limit; such rows get no column values",
             column_pattern_->regex().pattern());
  }

  void facet_filter(log_view::FacetFilters filter) {
    filter.clear_inactive();
    svc_->write()->start_filter(filter.is_active());
    filtered_->write()->clear();
    if (auto rows = rows_->try_read_for(std::chrono::seconds(5))) {
      std::vector<Row> passed;
      const bool complete = in_slices(*rows_, std::move(rows), [&](std::span<const Row> slice) {
        passed.clear();
        for (const Row& row : slice)
          if (filter.matches(*row)) passed.push_back(row);
        process_log_data(passed, svc_);
        auto filtered = filtered_->write();
        for (Row& row : passed) filtered->push_back(std::move(row));
      });
      if (!complete) {
        // "Clear log data" emptied the rows meanwhile: so are the filtered rows and the counts.
        filtered_->write()->clear();
        svc_->write()->empty_findings_and_counts(kube_svc::SearchSvc::Timeline::start_over);
      }
    } else {
      LOG_WARN(kTarget, "Rows stayed locked for 5 seconds; the filtered rows are rebuilt from new lines only");
    }
    facet_filters_ = std::move(filter);
  }

  // The group's lines read on several threads (see log_lines), then made into records in arrival order, so
  // that a line without timestamp takes the last timestamp before it and records keep the order they came in.
  void make_records_in_pieces() {
    auto& c = ctx_.impl();
    const multi_matcher::MultiMatcher* matcher = matcher_of(searches_, c);
    const size_t n = lines_.size(), s = searches_.size();
    const size_t pieces = (n + kPieceLines - 1) / kPieceLines;
    facts_.resize(n);
    matched_all_.assign(n * s, 0);
    piece_limits_.assign(pieces * s, 0);
    repaired_.resize(pieces);
    in_pieces(ex_, pieces, helpers_, [&](size_t p) {
      auto& repaired = repaired_[p];
      repaired.clear();
      const size_t from = p * kPieceLines, to = std::min(n, from + kPieceLines);
      // Repaired texts move with the vector as it grows: their views are taken once the piece is read.
      std::vector<size_t> repaired_at;
      PieceLimits limits(piece_limits_, p, s);
      for (size_t i = from; i < to; ++i) {
        std::string fixed;
        facts_[i] = read_group_line(i, matcher, fixed, matched_all_.data() + i * s, limits);
        if (!fixed.empty() && facts_[i].line.data() == fixed.data()) {
          repaired.push_back(std::move(fixed));
          repaired_at.push_back(i);
        }
      }
      for (size_t k = 0; k < repaired_at.size(); ++k) facts_[repaired_at[k]].line = repaired[k];
    });
    log_piece_limits(pieces);
    records_.reserve(n);
    for (size_t i = 0; i < n; ++i)
      records_.push_back(record_of(facts_[i], lines_[i].pod, lines_[i].container, matched_all_.data() + i * s,
                                   last_timestamp_, searches_, c));
    facts_.clear();
    for (auto& r : repaired_) r.clear();
  }

  // Lines whose texts are known before they are read (see log_lines): their records are laid out in arrival
  // order first, then each piece is read and its records made on several threads at once, each where one after
  // the other would have made it, while this thread stores the pieces made, in order, as the other threads go
  // on. A line without timestamp takes the last timestamp before it, which for the lines of a piece before its
  // first timestamp lies in an earlier piece: those records get their key when their piece is stored, so that
  // no piece waits for another to be made.
  void make_and_store_placed() {
    auto& c = ctx_.impl();
    const multi_matcher::MultiMatcher* matcher = matcher_of(searches_, c);
    const size_t n = lines_.size(), s = searches_.size();
    const size_t pieces = (n + kPieceLines - 1) / kPieceLines;
    const bool columns = column_pattern_ && facet_columns_;
    lengths_.resize(n);
    for (size_t i = 0; i < n; ++i) lengths_[i] = lines_[i].line.size();
    c.arena.place(lengths_, places_);
    records_.resize(n);
    piece_limits_.assign(pieces * s, 0);
    read_.assign(pieces, PieceRead{});
    make_room_in_findings(n);
    std::atomic<bool> column_limit{false};
    auto make = [&](size_t p) {
      thread_local std::vector<uint8_t> matched;
      const size_t from = p * kPieceLines, to = std::min(n, from + kPieceLines);
      // Kept here and written to read_[p] at the end: a write per line to a shared cache line would bounce it
      // between the threads.
      PieceRead r;
      PieceLimits limits(piece_limits_, p, s);
      matched.assign(s, 0);
      bool column_hit = false;
      for (size_t i = from, run_end = from; i < to; ++i) {
        // The records of a run of lines from one source count their references on it in one step.
        const SourceRef& source = *lines_[i].source;
        if (i == run_end) {
          while (run_end < to && lines_[run_end].source == &source) ++run_end;
          source.count_more(static_cast<uint32_t>(run_end - i));
        }
        std::string unused;  // a block's line needs no repair
        const LineFacts f = read_group_line(i, matcher, unused, matched.data(), limits);
        if (f.has_timestamp) r.last = f.timestamp;
        else if (!r.last) ++r.untimed;
        records_[i] = RowArena::make_at(places_[i], r.last, f.has_timestamp, f.line, f.content_offset,
                                        Fields(SourceRef::adopt(source.id())), refs_of(matched.data(), searches_));
        // A record's text ends where the one made before it begins: the first of a piece is read once the piece
        // before it is made, when its piece is stored.
        if (columns && i > from) column_hit |= column_pattern_->extract(*records_[i]);
      }
      if (column_hit) column_limit = true;
      read_[p] = r;
    };
    auto store_piece = [&](size_t p) {
      const size_t from = p * kPieceLines, to = std::min(n, from + kPieceLines);
      for (size_t i = from; i < from + read_[p].untimed; ++i) RowArena::inherit_key(*records_[i], last_timestamp_);
      if (read_[p].last) last_timestamp_ = read_[p].last;
      c.arena.publish_made(to);
      if (columns && column_pattern_->extract(*records_[from])) log_column_limit();
      const std::span<Row> made(records_.data() + from, to - from);
      if (columns) extract_facet_data(made, svc_, *facet_columns_);
      store_in_holds(made);
    };
    in_pieces(ex_, pieces, helpers_, make, store_piece);  // the last piece stored publishes the rest
    log_piece_limits(pieces);
    if (column_limit) log_column_limit();
  }

  // The searches whose matches hit a limit while a piece is read, kept by the piece's thread and written to
  // piece_limits_ once the piece is read (a write per line there would bounce one cache line between threads).
  struct PieceLimits {
    PieceLimits(std::vector<uint8_t>& all, size_t piece, size_t searches)
        : all(all), at(piece * searches), hit(searches, 0) {}
    ~PieceLimits() { std::copy(hit.begin(), hit.end(), all.begin() + static_cast<std::ptrdiff_t>(at)); }
    std::vector<uint8_t>& all;
    size_t at;
    std::vector<uint8_t> hit;
  };

  // Reads line i of the group: its flags per search go to `matched` (untouched without a matcher), the
  // searches whose matches hit a limit are marked in `limits`.
  LineFacts read_group_line(size_t i, const multi_matcher::MultiMatcher* matcher, std::string& fixed,
                            uint8_t* matched, PieceLimits& limits) {
    thread_local std::vector<uint8_t> flags, hit_limit;
    const GroupLine& l = lines_[i];
    LineFacts f = read_line(l.line, file_line(l.pod, l.container), matcher, fixed, flags, hit_limit);
    if (matcher) {
      std::copy(flags.begin(), flags.end(), matched);
      for (size_t k = 0; k < hit_limit.size(); ++k) limits.hit[k] |= hit_limit[k];
    }
    return f;
  }

  // Logs the searches whose matches hit a limit in any of the group's pieces (piece_limits_).
  void log_piece_limits(size_t pieces) {
    const size_t s = searches_.size();
    for (size_t p = 0; p < pieces; ++p)
      log_limits(std::span<const uint8_t>(piece_limits_).subspan(p * s, s), searches_, ctx_.impl());
  }

  // The column set's values of a large group's records, extracted on several threads.
  void extract_columns_in_pieces() {
    if (!column_pattern_ || !facet_columns_) return;
    const size_t n = records_.size();
    std::atomic<bool> limit{false};
    in_pieces(ex_, (n + kPieceLines - 1) / kPieceLines, helpers_, [&](size_t p) {
      bool hit = false;
      for (size_t i = p * kPieceLines; i < std::min(n, (p + 1) * kPieceLines); ++i)
        hit |= column_pattern_->extract(*records_[i]);
      if (hit) limit = true;
    });
    if (limit) log_column_limit();
  }

  SharedRows rows_, filtered_;
  SharedSearchSvc svc_;
  LineContext ctx_;
  std::optional<int64_t> last_timestamp_;
  const WorkerReceiver& receiver_;
  std::optional<ColumnPattern> column_pattern_;
  bool column_limit_logged_ = false;
  bool stopping_ = false;
  std::optional<std::unordered_set<std::string>> facet_columns_;
  std::optional<log_view::FacetFilters> facet_filters_;
  // Scratch of log_lines, kept for their capacity.
  SearchList searches_;
  std::vector<Row> records_, passed_;
  kube_svc::SearchSvc::GrownFindings grown_;
  struct GroupLine {
    std::string_view line, pod, container;
    const SourceRef* source;  // of a block's line, in sources_
  };
  std::vector<GroupLine> lines_;
  std::vector<SourceRef> sources_;
  std::vector<size_t> lengths_;
  std::vector<RowArena::Place> places_;
  asio::any_io_executor ex_;
  const size_t helpers_ = helper_count();
  std::vector<LineFacts> facts_;
  struct PieceRead {
    size_t untimed = 0;           // the piece's lines before its first timestamp
    std::optional<int64_t> last;  // the piece's last timestamp
  };
  std::vector<PieceRead> read_;
  std::vector<uint8_t> matched_all_, piece_limits_;
  std::vector<std::vector<std::string>> repaired_;
};

// Messages the worker takes per batch. A block of lines is one message: a batch of blocks is bounded by the
// queue's bound in lines, so that the lines of a busy file or of many streams are made into records in large
// groups, each spread over the helpers once.
constexpr size_t kBatchMax = 5000;

bool carries_lines(const WorkerMsg& m) {
  return std::holds_alternative<WorkerMsg::LogLine>(m.value) || std::holds_alternative<WorkerMsg::LogLines>(m.value);
}

}  // namespace

asio::awaitable<void> log_processor(SharedRows rows, SharedRows filtered_rows, SharedSearchSvc search_svc,
                                    WorkerReceiver receiver, std::function<void()> repaint) {
  {
    Worker worker(std::move(rows), std::move(filtered_rows), std::move(search_svc), receiver,
                  co_await asio::this_coro::executor);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    std::vector<kube_svc::WorkerMsg> batch;
    batch.reserve(kBatchMax);
    for (;;) {
      batch.clear();
      if (!co_await receiver.recv_batch(batch, kBatchMax, WorkerReceiver::Limit::messages)) break;
      // Ticks missed while busy are taken at once, one per batch.
      if (std::chrono::steady_clock::now() < next_tick) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
      }
      next_tick += std::chrono::milliseconds(1);
      bool stop = false;
      for (size_t i = 0; i < batch.size() && !stop;) {
        auto& msg = batch[i];
        if (std::holds_alternative<kube_svc::WorkerMsg::Stop>(msg.value)) {
          stop = true;
        } else if (carries_lines(msg)) {
          size_t end = i + 1;
          while (end < batch.size() && carries_lines(batch[end])) ++end;
          worker.log_lines(std::span<kube_svc::WorkerMsg>(batch.data() + i, end - i));
          i = end;
        } else {
          worker.handle(msg, std::span<const kube_svc::WorkerMsg>(batch).subspan(i + 1));
          stop = worker.stopping();
          ++i;
        }
      }
      if (stop) break;
      if (repaint) repaint();
    }
    batch.clear();
    LOG_INFO(kTarget, "Closing stream");
  }
}

void create_log_stream(runtime::Runtime& rt, SharedRows rows, SharedRows filtered_rows, SharedSearchSvc search_svc,
                       WorkerReceiver receiver, std::function<void()> repaint) {
  if (!repaint) repaint = [] { repaint::request(); };
  rt.spawn(log_processor(std::move(rows), std::move(filtered_rows), std::move(search_svc), std::move(receiver),
                         std::move(repaint)));
}

}  // namespace log_processor
