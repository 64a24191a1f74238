// Records, row lists, line parsing and the stream worker of a log tab.
#include "log_processor.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "facet_filters.h"
#include "platform/channel.h"
#include "platform/logging.h"
#include "platform/multi_matcher.h"
#include "platform/repaint.h"
#include "platform/utf8.h"
#include "search_svc.h"
#include "util.h"

namespace log_processor {

namespace {
constexpr const char* kTarget = "quillet::log_processor";
}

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
    source_ = SourceRef::make(std::move(value), source_.get()->container());
    return;
  }
  if (name == kContainerField) {
    source_ = SourceRef::make(source_.get()->pod(), std::move(value));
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
// SearchRefs

SearchRefs::SearchRefs(std::vector<SearchRef> refs) {
  if (!refs.empty()) v_ = std::make_unique<std::vector<SearchRef>>(std::move(refs));
}

void SearchRefs::push_back(SearchRef r) {
  if (!v_) v_ = std::make_unique<std::vector<SearchRef>>();
  v_->push_back(std::move(r));
}

// ---------------------------------------------------------------------------------------------------------------
// LogData

namespace {
// The text of every empty record: an empty text is a valid text, with an address like any other.
char kEmptyText[1] = {0};
}  // namespace

LogData::LogData(std::optional<int64_t> sort_key, bool has_timestamp, std::string_view line, size_t content_offset,
                 uuid::Uuid id, Fields fields, SearchRefs searches)
    : key_(sort_key.value_or(0)),
      text_(kEmptyText),
      id_(id),
      fields_(std::move(fields)),
      searches_(std::move(searches)),
      text_len_(static_cast<uint32_t>(std::min<size_t>(line.size(), UINT32_MAX))),
      content_offset_(static_cast<uint32_t>(std::min<size_t>(content_offset, text_len_))),
      flags_(static_cast<uint8_t>((sort_key ? kHasKey : 0) | (sort_key && has_timestamp ? kHasTimestamp : 0))) {
  if (text_len_) {
    text_ = new char[text_len_];
    std::memcpy(text_, line.data(), text_len_);
  }
}

LogData::~LogData() {
  if (text_ != kEmptyText) delete[] text_;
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
  return blocks_[b].rows[off];
}

std::optional<int64_t> RowList::key_at(size_t i) const {
  auto [b, off] = locate(i);
  int64_t k = blocks_[b].keys[off];
  return k != kNoKey ? std::optional<int64_t>(k) : blocks_[b].rows[off]->sort_key();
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
    tree_[k] += blocks_[k - 1].rows.size();
    size_t parent = k + (k & (~k + 1));
    if (parent < tree_.size()) tree_[parent] += tree_[k];
  }
}

RowList::Block RowList::new_block() {
  Block b;
  b.rows.reserve(kBlockMax);
  b.keys.reserve(kBlockMax);
  return b;
}

void RowList::append_block(Block block) {
  const size_t s = block.rows.size();
  block_last_.push_back(block.keys.back());
  blocks_.push_back(std::move(block));
  const size_t k = blocks_.size();
  const size_t low = k & (~k + 1);
  tree_.push_back(s + fenwick_prefix(k - 1) - fenwick_prefix(k - low));
}

void RowList::push_back(Row r) {
  const int64_t key = r->sort_key().value_or(kNoKey);
  if (blocks_.empty() || blocks_.back().rows.size() >= kBlockMax) {
    Block b = new_block();
    b.rows.push_back(std::move(r));
    b.keys.push_back(key);
    append_block(std::move(b));
  } else {
    blocks_.back().rows.push_back(std::move(r));
    blocks_.back().keys.push_back(key);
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
  if (blocks_[b].rows.size() >= kBlockMax) {
    // Split the full block in two halves; the index is rebuilt once per split.
    Block tail = new_block();
    {
      auto& full = blocks_[b];
      const auto half = static_cast<std::ptrdiff_t>(full.rows.size() / 2);
      tail.rows.insert(tail.rows.end(), std::make_move_iterator(full.rows.begin() + half),
                       std::make_move_iterator(full.rows.end()));
      tail.keys.insert(tail.keys.end(), full.keys.begin() + half, full.keys.end());
      full.rows.resize(static_cast<size_t>(half));
      full.keys.resize(static_cast<size_t>(half));
    }
    const size_t half = blocks_[b].rows.size();
    block_last_[b] = blocks_[b].keys.back();
    block_last_.insert(block_last_.begin() + static_cast<std::ptrdiff_t>(b) + 1, tail.keys.back());
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(tail));
    fenwick_rebuild();
    if (off > half) {
      ++b;
      off -= half;
    }
  }
  auto& block = blocks_[b];
  const int64_t key = r->sort_key().value_or(kNoKey);
  block.rows.insert(block.rows.begin() + static_cast<std::ptrdiff_t>(off), std::move(r));
  block.keys.insert(block.keys.begin() + static_cast<std::ptrdiff_t>(off), key);
  block_last_[b] = block.keys.back();
  fenwick_add(b, 1);
  ++size_;
}

size_t RowList::upper_bound(int64_t key) const {
  // Stored keys order exactly as sort keys for a present `key`: rows without a key are stored as kNoKey, which
  // is never greater than any key.
  if (blocks_.empty() || block_last_.back() <= key) return size_;
  auto bit = std::upper_bound(block_last_.begin(), block_last_.end(), key);
  const size_t b = static_cast<size_t>(bit - block_last_.begin());
  const auto& keys = blocks_[b].keys;
  const size_t off = static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), key) - keys.begin());
  return fenwick_prefix(b) + off;
}

void RowList::clear() {
  blocks_.clear();
  block_last_.clear();
  tree_.assign(1, 0);
  size_ = 0;
}

std::vector<Row> RowList::to_vector() const {
  std::vector<Row> out;
  out.reserve(size_);
  for (auto& b : blocks_) out.insert(out.end(), b.rows.begin(), b.rows.end());
  return out;
}

size_t RowList::allocated_bytes() const {
  size_t bytes = blocks_.capacity() * sizeof(Block) + tree_.capacity() * sizeof(size_t);
  for (auto& b : blocks_) bytes += b.rows.capacity() * sizeof(Row) + b.keys.capacity() * sizeof(int64_t);
  return bytes;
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

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The line pattern at position p of an ASCII line ("\d" is [0-9], "\s" is [ \t\n\v\f\r], "." is not "\n").
bool timestamp_at(const char* s) {
  static constexpr const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
  for (int i = 0; i < 30; ++i) {
    char want = kShape[i], c = s[i];
    if (want == 'd') {
      if (!digit(c)) return false;
    } else if (i == 19) {
      if (c == '\n') return false;
    } else if (c != want) {
      return false;
    }
  }
  return space(s[30]);
}

std::string_view until_newline(std::string_view s) {
  auto nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

// Howard Hinnant's days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<LineParts> split_line(std::string_view line) {
  if (!is_ascii(line)) {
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

std::optional<int64_t> parse_rfc3339(std::string_view t) {
  size_t i = 0;
  auto num = [&](size_t width, int64_t& out) {
    if (i + width > t.size()) return false;
    int64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      char c = t[i + k];
      if (!digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i < t.size() && t[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int64_t year, month, day, hour, minute, second;
  if (!num(4, year) || !lit('-') || !num(2, month) || !lit('-') || !num(2, day)) return std::nullopt;
  if (!(lit('T') || lit('t'))) return std::nullopt;
  if (!num(2, hour) || !lit(':') || !num(2, minute) || !lit(':') || !num(2, second)) return std::nullopt;
  int64_t frac = 0;
  if (lit('.')) {
    size_t digits = 0;
    while (i < t.size() && digit(t[i])) {
      if (digits < 9) frac = frac * 10 + (t[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (size_t k = digits; k < 9; ++k) frac *= 10;
  }
  int64_t offset = 0;
  if (lit('Z') || lit('z')) {
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int sign = t[i] == '-' ? -1 : 1;
    ++i;
    int64_t oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)))
    return std::nullopt;
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second - offset;
  if (secs < 0 && frac > 0) {  // keep the product in range near the lower end
    secs += 1;
    frac -= 1'000'000'000;
  }
  int64_t ns;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, frac, &ns))
    return std::nullopt;
  return ns;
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

size_t parse_line(std::string_view line, bool whole_line_content, std::optional<int64_t>& timestamp,
                  bool& has_timestamp) {
  has_timestamp = false;
  auto parts = split_line(line);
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

LineContext::LineContext() : impl_(std::make_unique<Impl>()) {}
LineContext::~LineContext() = default;

Row process_raw_log_data(std::string_view line, std::string_view pod, std::string_view container,
                         std::optional<int64_t>& last_timestamp, const SharedSearchSvc& search_svc,
                         LineContext& ctx) {
  auto& c = ctx.impl();
  std::string repaired;
  // Both regex engines need valid text: invalid sequences become U+FFFD.
  if (!is_ascii(line) && !utf8::is_valid(line)) {
    repaired = utf8::lossy(line);
    line = repaired;
  }

  Fields fields(c.source(pod, container));

  SearchRefs refs;
  {
    auto svc = search_svc->read();
    if (!svc->searches.empty()) {
      const auto& m = c.matcher_for(svc->searches);
      m.match(line, c.matched, &c.hit_limit);
      for (size_t i = 0; i < svc->searches.size(); ++i) {
        if (c.matched[i]) refs.push_back(svc->searches[i]);
        if (c.hit_limit[i]) c.log_limit(*svc->searches[i]);
      }
    }
  }

  std::optional<int64_t> key;
  bool has_timestamp = false;
  const size_t content_offset = parse_line(line, file_line(pod, container), key, has_timestamp);
  if (has_timestamp)
    last_timestamp = key;
  else
    key = last_timestamp;
  return std::make_shared<LogData>(key, has_timestamp, line, content_offset, uuid::new_v4(), std::move(fields),
                                   std::move(refs));
}

Row process_raw_log_data(std::string_view line, std::string_view pod, std::string_view container,
                         std::optional<int64_t>& last_timestamp, const SharedSearchSvc& search_svc) {
  LineContext ctx;
  return process_raw_log_data(line, pod, container, last_timestamp, search_svc, ctx);
}

void extract_custom_column_data(LogData& record, const regex::Regex& pattern) {
  auto caps = pattern.captures(record.content());
  if (!caps) return;
  for (const auto& [name, group] : pattern.names()) {
    if (group < 0 || static_cast<size_t>(group) >= caps->size() || !(*caps)[group]) continue;
    std::string value((*caps)[group]->data(), (*caps)[group]->size());
    record.write_fields([&](Fields& f) { f.set(name, std::move(value)); });
  }
}

void extract_facet_data(const LogData& record, const SharedSearchSvc& search_svc,
                        const std::unordered_set<std::string>& facet_columns) {
  for (const auto& name : facet_columns) {
    record.read_fields([&](const Fields& f) {
      auto v = f.get(name);
      if (!v) return;
      auto svc = search_svc->read();
      auto facets = svc->facets.write();
      auto col = facets->columns.find(name);
      if (col == facets->columns.end()) col = facets->columns.emplace(name, std::map<std::string, uint32_t, std::less<>>{}).first;
      auto& values = col->second;
      auto it = values.find(*v);
      if (it == values.end()) it = values.emplace(std::string(*v), 0u).first;
      ++it->second;
    });
  }
}

void process_log_data(const Row& record, const SharedSearchSvc& search_svc) {
  // The record's references are copied out of its lock first, so that no record lock is held while the
  // service's lock is awaited: record locks stay innermost everywhere.
  thread_local std::vector<std::shared_ptr<kube_svc::Search>> live;
  live.clear();
  size_t dead = 0;
  record->read_searches([&](const SearchRefs& refs) {
    for (auto& r : refs) {
      if (auto s = r.lock())
        live.push_back(std::move(s));
      else
        ++dead;
    }
  });
  {
    auto svc = search_svc->write();
    if (auto ts = record->timestamp()) {
      int64_t minute = minute_key(*ts);
      svc->timeline.minutes.insert(minute);
      for (auto& s : live) ++svc->timeline.histograms[s->id][minute];
      for (size_t i = 0; i < dead; ++i) LOG_WARN(kTarget, "Could not upgrade search reference");
    }
    for (auto& s : live) svc->findings[s->id].push_back(record);
    for (size_t i = 0; i < dead; ++i) LOG_WARN(kTarget, "Cloud not upgrade search reference");
  }
  live.clear();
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

class Worker {
 public:
  Worker(SharedRows rows, SharedRows filtered_rows, SharedSearchSvc svc)
      : rows_(std::move(rows)), filtered_(std::move(filtered_rows)), svc_(std::move(svc)) {}

  void handle(kube_svc::WorkerMsg& msg) {
    using M = kube_svc::WorkerMsg;
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, M::AddSearch>) add_search(m.search);
          else if constexpr (std::is_same_v<T, M::RemoveSearch>) remove_search(*m.search);
          else if constexpr (std::is_same_v<T, M::LogLine>) log_line(m);
          else if constexpr (std::is_same_v<T, M::CustomColumns>) custom_columns(m);
          else if constexpr (std::is_same_v<T, M::FacetFilter>) facet_filter(std::move(m.filters));
        },
        msg.value);
  }

 private:
  void add_search(const std::shared_ptr<kube_svc::Search>& search) {
    multi_matcher::MultiMatcher matcher({search->regex});
    std::vector<size_t> noted;
    std::vector<Row> found;
    std::unordered_map<int64_t, int32_t> histogram;
    bool limit_hit = false;
    {
      auto rows = rows_->read();
      size_t index = 0;
      for (const Row& row : *rows) {
        bool limit = false;
        // The line as received, as for an arriving line, so that a search gives one answer whenever it starts;
        // and, as for an arriving line, only a row that passes the facet filter is listed and counted.
        if (matcher.is_match(row->line(), &limit)) {
          noted.push_back(index);
          if (!facet_filters_ || facet_filters_->matches(*row)) {
            found.push_back(row);
            if (auto ts = row->timestamp()) ++histogram[minute_key(*ts)];
          }
        }
        limit_hit |= limit;
        ++index;
      }
    }
    if (limit_hit) ctx_.impl().log_limit(*search);
    svc_->write()->timeline.histograms[search->id] = std::move(histogram);
    auto rows = rows_->write();
    auto it = rows->begin();
    size_t at = 0;
    for (size_t i : noted) {
      if (i >= rows->size()) break;
      if (i - at > 64) {
        it = rows->iterator_at(i);
      } else {
        for (; at < i; ++at) ++it;
      }
      at = i;
      (*it)->write_searches([&](SearchRefs& refs) { refs.push_back(search); });
    }
    svc_->write()->add_search_with_findings(search, std::move(found));
  }

  void remove_search(const kube_svc::Search& removed) {
    // The row store's read lock is taken before the service's, the one order every path of the worker uses.
    auto rows = rows_->read();
    auto svc = svc_->write();
    svc->findings.erase(removed.id);
    svc->timeline.histograms.erase(removed.id);
    auto& list = svc->searches;
    auto it = std::find_if(list.begin(), list.end(), [&](auto& s) { return s->id == removed.id; });
    if (it != list.end()) list.erase(it);
    for (const Row& row : *rows) {
      row->write_searches([&](SearchRefs& refs) {
        if (refs.empty()) return;
        refs.retain([&](const SearchRef& r) {
          auto s = r.lock();
          return s && s->id != removed.id;
        });
      });
    }
  }

  void log_line(kube_svc::WorkerMsg::LogLine& m) {
    Row record = process_raw_log_data(m.line, m.pod, m.container, last_timestamp_, svc_, ctx_);
    if (column_regex_ && facet_columns_) {
      extract_custom_column_data(*record, *column_regex_);
      extract_facet_data(*record, svc_, *facet_columns_);
    }
    auto rows = rows_->write();
    size_t index = insertion_index(*rows, *record);
    if (!facet_filters_) {
      process_log_data(record, svc_);
    } else if (facet_filters_->matches(*record)) {
      process_log_data(record, svc_);
      // The filtered rows keep the time order of the rows.
      auto filtered = filtered_->write();
      filtered->insert(insertion_index(*filtered, *record), record);
    }
    rows->insert(index, std::move(record));
  }

  void custom_columns(kube_svc::WorkerMsg::CustomColumns& m) {
    {
      auto svc = svc_->read();
      svc->facets.write()->clear();
    }
    {
      auto rows = rows_->read();
      for (const Row& row : *rows) {
        extract_custom_column_data(*row, m.pattern);
        extract_facet_data(*row, svc_, m.facet_columns);
      }
    }
    facet_columns_ = std::move(m.facet_columns);
    column_regex_ = std::move(m.pattern);
  }

  void facet_filter(log_view::FacetFilters filter) {
    filter.clear_inactive();
    {
      auto svc = svc_->write();
      svc->filter_active = filter.is_active();
      svc->timeline.clear();
      for (auto& [id, list] : svc->findings) list.clear();
    }
    filtered_->write()->clear();
    if (auto rows = rows_->try_read_for(std::chrono::seconds(5))) {
      for (const Row& row : **rows) {
        if (!filter.matches(*row)) continue;
        process_log_data(row, svc_);
        filtered_->write()->push_back(row);
      }
    } else {
      LOG_WARN(kTarget, "Rows stayed locked for 5 seconds; the filtered rows are rebuilt from new lines only");
    }
    facet_filters_ = std::move(filter);
  }

  SharedRows rows_, filtered_;
  SharedSearchSvc svc_;
  LineContext ctx_;
  std::optional<int64_t> last_timestamp_;
  std::optional<regex::Regex> column_regex_;
  std::optional<std::unordered_set<std::string>> facet_columns_;
  std::optional<log_view::FacetFilters> facet_filters_;
};

constexpr size_t kBatchMax = 5000;

}  // namespace

asio::awaitable<void> log_processor(SharedRows rows, SharedRows filtered_rows, SharedSearchSvc search_svc,
                                    WorkerReceiver receiver, std::function<void()> repaint) {
  {
    Worker worker(std::move(rows), std::move(filtered_rows), std::move(search_svc));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick is due at once
    std::vector<kube_svc::WorkerMsg> batch;
    batch.reserve(kBatchMax);
    for (;;) {
      batch.clear();
      if (!co_await receiver.recv_batch(batch, kBatchMax)) break;
      // Ticks missed while busy are taken at once, one per batch.
      if (std::chrono::steady_clock::now() < next_tick) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
      }
      next_tick += std::chrono::milliseconds(1);
      bool stop = false;
      for (auto& msg : batch) {
        if (std::holds_alternative<kube_svc::WorkerMsg::Stop>(msg.value)) {
          stop = true;
          break;
        }
        worker.handle(msg);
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
