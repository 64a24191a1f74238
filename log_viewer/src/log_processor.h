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
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/core/datetime.h"
#include "platform/core/regex.h"
#include "platform/core/runtime.h"
#include "platform/core/rw_lock.h"
#include "platform/core/uuid.h"
#include "line_block.h"
#include "row_store.h"

namespace kube_svc {
class Search;
class SearchSvc;
struct WorkerMsg;
}  // namespace kube_svc

namespace channel {
template <class T>
class Receiver;
}

namespace multi_matcher {
class MultiMatcher;
}

namespace log_processor {


using SharedSearchSvc = std::shared_ptr<RwLocked<kube_svc::SearchSvc>>;

// The most new records the worker places under one hold of the rows' write lock (a hold also ends after about a
// millisecond): a frame waiting for the rows waits for one short hold, whatever the size of a batch.
inline constexpr size_t kMaxRowsPerHold = 256;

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

// Nanoseconds since 1970 of a log line's RFC 3339 timestamp, read strictly (kube_time::parse_rfc3339_ns), the
// runtime's own 30-byte form without a loop.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// Lines of a file log carry empty pod and container names.
inline bool file_line(std::string_view pod, std::string_view container) { return pod.empty() && container.empty(); }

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

// Adds or replaces the custom column values of the pattern's first match in the record's content. A match that
// hits a limit counts as no match: the record keeps its fields. Returns whether it hit a limit.
bool extract_custom_column_data(LogData& record, const regex::Regex& pattern);

// A column set's pattern made ready for extraction. Records the pattern cannot match are refused by the
// match-only accelerator in time linear in their length, so that a pattern which backtracks without end on them
// costs nothing there; the groups of the others come from PCRE2 within its match and depth limits. Without the
// accelerator (a pattern it refuses) every record goes to PCRE2.
class ColumnPattern {
 public:
  explicit ColumnPattern(regex::Regex pattern);
  ~ColumnPattern();
  ColumnPattern(ColumnPattern&&) noexcept;
  ColumnPattern& operator=(ColumnPattern&&) noexcept;

  const regex::Regex& regex() const { return regex_; }
  // extract_custom_column_data with this pattern.
  bool extract(LogData& record) const;

 private:
  regex::Regex regex_;
  std::unique_ptr<multi_matcher::MultiMatcher> accelerator_;  // null without acceleration
};

// Counts the records' values of the facet columns in the service's facet counts, under one hold of its locks.
void extract_facet_data(std::span<const Row> records, const SharedSearchSvc& search_svc,
                        const std::unordered_set<std::string>& facet_columns);

// Counts the records in the timeline and appends them to the findings of their searches, in their order, under
// one hold of the service's lock.
void process_log_data(std::span<const Row> records, const SharedSearchSvc& search_svc);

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
