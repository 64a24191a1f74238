// The active searches of a log tab (Search), the messages to its stream worker and the worker queue, and the
// tab's search service with its findings, per-minute counts and facet counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "facet_filters.h"
#include "line_block.h"
#include "row_store.h"
#include "platform/core/channel.h"
#include "platform/core/regex.h"
#include "platform/core/rw_lock.h"
#include "platform/core/uuid.h"
#include "saved_search.h"

namespace kube_svc {

// "⏺", the marker of every search started from the search field.
inline constexpr const char* kSearchIcon = "\xe2\x8f\xba";

// ---------------------------------------------------------------------------------------------------------------
// Search: identity is `id`; the display fields have a lock of their own, as the findings windows edit them in
// place while the worker and the table read them.

class Search {
 public:
  Search(regex::Regex regex, uuid::Uuid id, std::string name, std::string icon, Rgba color)
      : regex(std::move(regex)), id(id), name_(std::move(name)), icon_(std::move(icon)), color_(color) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  // A search of a saved search, with a new id (every tab has its own ids).
  static std::shared_ptr<Search> from_saved(const SavedSearch& saved);

  const regex::Regex regex;
  const uuid::Uuid id;

  struct Display {
    std::string name;
    std::string icon;
    Rgba color;
  };
  Display display() const {
    std::shared_lock lock(lock_);
    return {name_, icon_, color_};
  }
  std::string name() const {
    std::shared_lock lock(lock_);
    return name_;
  }
  std::string icon() const {
    std::shared_lock lock(lock_);
    return icon_;
  }
  Rgba color() const {
    std::shared_lock lock(lock_);
    return color_;
  }
  void set_name(std::string name) {
    std::unique_lock lock(lock_);
    name_ = std::move(name);
  }
  void set_icon(std::string icon) {
    std::unique_lock lock(lock_);
    icon_ = std::move(icon);
  }
  void set_color(Rgba color) {
    std::unique_lock lock(lock_);
    color_ = color;
  }

  bool operator==(const Search& o) const { return id == o.id; }

 private:
  mutable std::shared_mutex lock_;
  std::string name_;
  std::string icon_;
  Rgba color_;
};

// ---------------------------------------------------------------------------------------------------------------
// Worker messages and the worker queue

struct WorkerMsg {
  struct AddSearch {
    std::shared_ptr<Search> search;
  };
  struct RemoveSearch {
    std::shared_ptr<Search> search;
  };
  struct LogLine {
    std::string line;
    std::string pod;
    std::string container;
  };
  // Consecutive lines of one source, stored as the same lines one by one would be.
  using LogLines = log_processor::LineBlock;
  struct CustomColumns {
    regex::Regex pattern;
    std::unordered_set<std::string> facet_columns;
  };
  struct FacetFilter {
    log_view::FacetFilters filters;
  };
  struct Stop {};

  using Value = std::variant<AddSearch, RemoveSearch, LogLine, LogLines, CustomColumns, FacetFilter, Stop>;
  template <class T>
    requires std::is_constructible_v<Value, T&&>
  WorkerMsg(T&& v) : value(std::forward<T>(v)) {}
  Value value;
};

inline constexpr size_t kWorkerQueueCapacity = 22000;
// The bytes of lines the queue holds at most (a single longer line goes through alone): with long lines the
// message count alone would let the queue hold gigabytes while the worker falls behind.
inline constexpr size_t kWorkerQueueBytes = size_t{64} << 20;

using WorkerSender = channel::Sender<WorkerMsg>;
using WorkerReceiver = channel::Receiver<WorkerMsg>;

// The bytes a message holds in the queue: the texts of a line or a block; the other messages count as nothing.
size_t worker_msg_bytes(const WorkerMsg& msg);
// The places a message takes in the queue: a block one per line, every other message one.
size_t worker_msg_places(const WorkerMsg& msg);

// A worker queue with room for 22000 lines (a block counts as its lines, every other message as one) and 64 MiB
// of lines.
std::pair<WorkerSender, WorkerReceiver> worker_channel();

// ---------------------------------------------------------------------------------------------------------------
// Counts

struct TimelineData {
  // Minute key (whole seconds since 1970 of the minute) -> matching records.
  using MinuteCounts = std::unordered_map<int64_t, int32_t>;
  // Search id -> its minute counts.
  std::unordered_map<uuid::Uuid, MinuteCounts> histograms;
  // Minute keys of every counted record with a timestamp.
  std::unordered_set<int64_t> minutes;
  void clear() {
    histograms.clear();
    minutes.clear();
    changed();
  }
  // Whoever changes the counts or the minutes calls changed(), so that what a reader built from them (the
  // timeline's bars) is built again. Every call, in any tab, gives a revision never given before.
  void changed() { revision_ = fresh_revision(); }
  uint64_t revision() const { return revision_; }

 private:
  static uint64_t fresh_revision();
  uint64_t revision_ = fresh_revision();
};

struct FacetData {
  // Facet column -> value -> records with that value; both ordered by the bytes of their texts.
  std::map<std::string, std::map<std::string, uint32_t, std::less<>>, std::less<>> columns;
  void clear() { columns = {}; }
};

// ---------------------------------------------------------------------------------------------------------------
// SearchSvc

using Status = Result<std::monostate>;

class SearchSvc;
using SharedSearchSvc = std::shared_ptr<RwLocked<SearchSvc>>;

class SearchSvc {
 public:
  SearchSvc(std::vector<std::shared_ptr<Search>> starting_searches, WorkerSender worker_tx);

  // The shared service of a new tab.
  static SharedSearchSvc make(std::vector<std::shared_ptr<Search>> starting_searches, WorkerSender worker_tx);

  // Compiles `pattern`, picks its colour (the given one, else the one remembered for this pattern text, else a
  // new random one that is then remembered), and starts it. Returns the compile error unchanged, or
  // "sending on a closed channel" when the worker has ended. The message goes behind the queued lines at once,
  // however full the queue is (see send_to_worker). Never call with the service's lock held: the sending end
  // is read under it.
  static Status search(const SharedSearchSvc& svc, std::optional<uuid::Uuid> id, std::string name,
                       std::string_view pattern, std::optional<Rgba> color);
  // Sends AddSearch / RemoveSearch to the worker (see search for the lock rule).
  static Status add_search(const SharedSearchSvc& svc, std::shared_ptr<Search> search);
  static Status remove_search(const SharedSearchSvc& svc, const std::shared_ptr<Search>& search);

  // The fields are read by the views under the service's read lock and written only through the operations
  // below, which keep them in agreement: a findings list holds the rows that match its search and pass the facet
  // filter, the minute counts count the same rows, and a search's id is the key of both. The worker calls those
  // marked "worker", under the write lock unless they say otherwise.

  // Appends the search and sets its findings (worker).
  void add_search_with_findings(std::shared_ptr<Search> search, std::vector<log_processor::Row> rows);
  // The same, setting the search's minute counts in the same hold, so that a frame sees both or neither (worker).
  void add_search_with_findings(std::shared_ptr<Search> search, std::vector<log_processor::Row> rows,
                                TimelineData::MinuteCounts minute_counts);
  // Removes what the service keeps under a search's id: its findings entry, its minute counts, and the first
  // search with that id from `searches` (worker; the rows' references to it are the worker's to drop).
  void remove_search_traces(const uuid::Uuid& id);

  // A record counted in a step, with its minute key when it has a timestamp and the searches it matches.
  struct Found {
    const log_processor::Row* record;
    std::optional<int64_t> minute;
    std::span<const std::shared_ptr<Search>> searches;
  };
  // Counts the records in the timeline (the minute of every one with a timestamp, and one for each of its
  // searches there) and appends each to the findings lists of its searches, in order (worker).
  void add_findings(std::span<const Found> found);

  // Findings lists grown outside the write hold: each id with a larger copy of its list.
  using GrownFindings = std::vector<std::pair<uuid::Uuid, std::vector<log_processor::Row>>>;
  // Larger copies of the findings lists without room for `n` more rows (worker, under the read lock, which
  // frames share).
  void copy_findings_to_grow(size_t n, GrownFindings& grown) const;
  // Swaps the copies in for the lists that are as they were copied; a list emptied meanwhile keeps its own
  // storage. `grown` is left holding the old lists, to be let go after the hold (worker).
  void swap_in_grown_findings(GrownFindings& grown);

  // What emptying the findings and counts leaves of the timeline.
  enum class Timeline {
    // The minutes seen and each search's entry stay, its counts emptied: the rows went, the chart's axis stays.
    keep_minutes,
    // Nothing: the timeline is counted anew from the rows.
    start_over,
  };
  // Empties every findings list and the minute counts; the searches, their findings entries and the filter flag
  // stay.
  void empty_findings_and_counts(Timeline timeline);
  // A facet filter applied: sets the flag, and empties the findings and the timeline, which the worker then
  // counts anew from the rows that pass (worker).
  void start_filter(bool active);

  // The facet counts have a lock of their own, so these need only the service's read lock.
  // Counts the records' values of the facet columns, under one hold of the counts' lock (worker).
  void count_facet_values(std::span<const log_processor::Row> records,
                          const std::unordered_set<std::string>& facet_columns) const;
  // Empties the facet counts: a new column set is counted anew (worker), or the rows went.
  void reset_facet_counts() const;

  // The service's part of "Clear log data", after the rows were emptied: the facet counts under the read lock,
  // then the findings and the minute counts under the write lock, one lock at a time; the searches, the minutes
  // seen and the filter flag stay. Never call with the service's lock held.
  static void clear_log_data(const SharedSearchSvc& svc);

  std::vector<std::shared_ptr<Search>> searches;
  std::unordered_map<uuid::Uuid, std::vector<log_processor::Row>> findings;
  TimelineData timeline;
  WorkerSender worker_tx;
  // Its own lock, taken inside the service's lock (for reading the service is enough to count).
  mutable RwLocked<FacetData> facets;
  bool filter_active = false;
};

// The sending end of a service's worker queue, copied under a short read hold of its lock.
WorkerSender worker_sender(const SharedSearchSvc& svc);

// Sends a message of the user interface to the worker: it goes last in the queue at once, without waiting for
// room, so the window never waits on a worker that is behind; only the readers' lines wait for room.
Status send_to_worker(const WorkerSender& tx, WorkerMsg msg);

// A random opaque colour.
Rgba random_color();

}  // namespace kube_svc

template <>
struct std::hash<kube_svc::Search> {
  size_t operator()(const kube_svc::Search& s) const noexcept { return std::hash<uuid::Uuid>{}(s.id); }
};
