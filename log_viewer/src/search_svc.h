// The active searches of a log tab (Search), the messages to its stream worker and the worker queue, and the
// tab's search service with its findings, per-minute counts and facet counts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "facet_filters.h"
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
  struct CustomColumns {
    regex::Regex pattern;
    std::unordered_set<std::string> facet_columns;
  };
  struct FacetFilter {
    log_view::FacetFilters filters;
  };
  struct Stop {};

  using Value = std::variant<AddSearch, RemoveSearch, LogLine, CustomColumns, FacetFilter, Stop>;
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

// The bytes a message holds in the queue: the texts of a line; the other messages count as nothing.
size_t worker_msg_bytes(const WorkerMsg& msg);

// A worker queue with room for 22000 messages and 64 MiB of lines.
std::pair<WorkerSender, WorkerReceiver> worker_channel();

// ---------------------------------------------------------------------------------------------------------------
// Counts

struct TimelineData {
  // Search id -> minute key (whole seconds since 1970 of the minute) -> matching records.
  std::unordered_map<uuid::Uuid, std::unordered_map<int64_t, int32_t>> histograms;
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

  // Appends the search and sets its findings (worker only, under the write lock).
  void add_search_with_findings(std::shared_ptr<Search> search, std::vector<log_processor::Row> rows);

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
