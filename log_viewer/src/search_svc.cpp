// The search service of a log tab, the worker queue and searches made from saved searches.
#include "search_svc.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "util.h"

namespace kube_svc {

// The query, name, icon and colour are taken from the saved search; its default and editing flags
// are not.
std::shared_ptr<Search> Search::from_saved(const SavedSearch& saved) {
  return std::make_shared<Search>(saved.query, uuid::new_v4(), saved.name, saved.icon, saved.color);
}

uint64_t TimelineData::fresh_revision() {
  // One counter for every TimelineData in the process; fetch_add returns the previous value, so
  // revisions start at 1. Relaxed order suffices because only uniqueness is needed.
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

size_t worker_msg_bytes(const WorkerMsg& msg) {
  if (const auto* line = std::get_if<WorkerMsg::LogLine>(&msg.value))
    return line->line.size() + line->pod.size() + line->container.size();
  if (const auto* block = std::get_if<WorkerMsg::LogLines>(&msg.value))
    return block->text.size() + block->size() * (block->pod.size() + block->container.size());
  return 0;
}

size_t worker_msg_places(const WorkerMsg& msg) {
  const auto* block = std::get_if<WorkerMsg::LogLines>(&msg.value);
  // An empty block still takes one place, so no message takes zero.
  return block ? std::max<size_t>(1, block->size()) : 1;
}

std::pair<WorkerSender, WorkerReceiver> worker_channel() {
  return channel::bounded<WorkerMsg>(kWorkerQueueCapacity, kWorkerQueueBytes, &worker_msg_bytes, &worker_msg_places);
}

SearchSvc::SearchSvc(std::vector<std::shared_ptr<Search>> starting_searches, WorkerSender tx)
    : searches(std::move(starting_searches)), worker_tx(std::move(tx)) {
  // Each starting search gets an empty findings entry, so views find one for every search; a
  // repeated id keeps a single entry.
  for (auto& s : searches) findings.try_emplace(s->id);
}

SharedSearchSvc SearchSvc::make(std::vector<std::shared_ptr<Search>> starting_searches, WorkerSender tx) {
  return std::make_shared<RwLocked<SearchSvc>>(std::move(starting_searches), std::move(tx));
}

// The sender is copied and the read hold ends here, so sending happens outside the service's lock.
WorkerSender worker_sender(const SharedSearchSvc& svc) { return svc->read()->worker_tx; }

Status send_to_worker(const WorkerSender& tx, WorkerMsg msg) {
  // An invalid sender fails with the closed-channel error without pushing anything.
  if (!tx.valid()) return Status::err(channel::kSendClosed);
  return tx.push_back_now(std::move(msg));
}

Rgba random_color() {
  // Seeded once per thread, so threads never share generator state.
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> byte(0, 255);
  Rgba c;
  c.r = static_cast<uint8_t>(byte(rng));
  c.g = static_cast<uint8_t>(byte(rng));
  c.b = static_cast<uint8_t>(byte(rng));
  c.a = 255;
  return c;
}

namespace {

Status send(const SharedSearchSvc& svc, WorkerMsg msg) { return send_to_worker(worker_sender(svc), std::move(msg)); }

}  // namespace

Status SearchSvc::search(const SharedSearchSvc& svc, std::optional<uuid::Uuid> id, std::string name,
                         std::string_view pattern, std::optional<Rgba> color) {
  auto compiled = regex::Regex::compile(pattern);
  // A pattern that does not compile leaves no colour remembered and sends nothing.
  if (!compiled) return Status::err(compiled.error());
  Rgba chosen;
  if (color) {
    chosen = *color;
  } else if (auto known = util::COLORS.get(pattern)) {
    chosen = *known;
  } else {
    chosen = random_color();
    util::COLORS.insert(std::string(pattern), chosen);
  }
  auto search = std::make_shared<Search>(std::move(*compiled), id.value_or(uuid::new_v4()), std::move(name),
                                         kSearchIcon, chosen);
  // Only the message is sent; the service gains the search when the worker handles AddSearch.
  return add_search(svc, std::move(search));
}

Status SearchSvc::add_search(const SharedSearchSvc& svc, std::shared_ptr<Search> search) {
  return send(svc, WorkerMsg::AddSearch{std::move(search)});
}

Status SearchSvc::remove_search(const SharedSearchSvc& svc, const std::shared_ptr<Search>& search) {
  return send(svc, WorkerMsg::RemoveSearch{search});
}

void SearchSvc::add_search_with_findings(std::shared_ptr<Search> search, std::vector<log_processor::Row> rows) {
  findings.insert_or_assign(search->id, std::move(rows));
  searches.push_back(std::move(search));
}

void SearchSvc::add_search_with_findings(std::shared_ptr<Search> search, std::vector<log_processor::Row> rows,
                                         TimelineData::MinuteCounts minute_counts) {
  // The counts are set before the findings, both within the caller's single write hold.
  timeline.histograms.insert_or_assign(search->id, std::move(minute_counts));
  timeline.changed();
  add_search_with_findings(std::move(search), std::move(rows));
}

void SearchSvc::remove_search_traces(const uuid::Uuid& id) {
  // The findings entry and the counts go by key, but only the first search with the id is erased
  // from `searches`.
  findings.erase(id);
  timeline.histograms.erase(id);
  timeline.changed();
  auto it = std::find_if(searches.begin(), searches.end(), [&](const auto& s) { return s->id == id; });
  if (it != searches.end()) searches.erase(it);
}

void SearchSvc::add_findings(std::span<const Found> found) {
  // Runs of records in one minute touch the set once: minutes 60, 60, 120 give two inserts.
  std::optional<int64_t> last_minute;  // neighbouring records mostly share their minute
  bool counted_any = false;
  for (const Found& f : found) {
    if (f.minute) {
      if (f.minute != last_minute) timeline.minutes.insert(*f.minute);
      last_minute = f.minute;
      // operator[] creates a search's map and the minute's count on its first match.
      for (const auto& s : f.searches) ++timeline.histograms[s->id][*f.minute];
      counted_any = true;
    }
    // Records without a timestamp still join the findings lists but are not counted in the
    // timeline.
    for (const auto& s : f.searches) findings[s->id].push_back(*f.record);
  }
  // A step of only untimed records leaves the revision, so readers do not rebuild the bars.
  if (counted_any) timeline.changed();
}

void SearchSvc::copy_findings_to_grow(size_t n, GrownFindings& grown) const {
  for (const auto& [id, list] : findings) {
    // Lists with room for `n` more are skipped. Capacity 8, size 6, n 3 gives a new capacity of
    // max(16, 9) = 16.
    if (list.capacity() - list.size() >= n) continue;
    std::vector<log_processor::Row> larger;
    larger.reserve(std::max(list.capacity() * 2, list.size() + n));
    larger.insert(larger.end(), list.begin(), list.end());
    grown.emplace_back(id, std::move(larger));
  }
}

void SearchSvc::swap_in_grown_findings(GrownFindings& grown) {
  for (auto& [id, larger] : grown) {
    auto it = findings.find(id);
    // Only the worker adds findings, so a list of the copy's length is the one copied.
    if (it != findings.end() && it->second.size() == larger.size()) it->second.swap(larger);
  }
}

void SearchSvc::empty_findings_and_counts(Timeline kept) {
  // clear keeps each list's capacity, so refilling does not allocate again.
  for (auto& [id, list] : findings) list.clear();
  if (kept == Timeline::keep_minutes) {
    // Each search's entry stays with its counts emptied; the minutes set is left as it was.
    for (auto& [id, counts] : timeline.histograms) counts.clear();
    timeline.changed();
  } else {
    // TimelineData::clear calls changed itself.
    timeline.clear();
  }
}

void SearchSvc::start_filter(bool active) {
  filter_active = active;
  empty_findings_and_counts(Timeline::start_over);
}

void SearchSvc::count_facet_values(std::span<const log_processor::Row> records,
                                   const std::unordered_set<std::string>& facet_columns) const {
  // Nothing to count: returns without taking the counts' write lock.
  if (facet_columns.empty() || records.empty()) return;
  // The record locks are taken inside the counts', as everywhere; a value counted before allocates nothing.
  auto counts_of = facets.write();
  for (const log_processor::Row& record : records)
    record->read_fields([&](const log_processor::Fields& f) {
      for (const auto& name : facet_columns) {
        auto v = f.get(name);
        if (!v) continue;
        // The column's map is made on its first value; find with std::less<> looks up the view
        // without making a string, so only new values allocate.
        auto& counts = counts_of->columns.try_emplace(name).first->second;
        if (auto it = counts.find(*v); it != counts.end())
          ++it->second;
        else
          counts.emplace(std::string(*v), 1);
      }
    });
}

void SearchSvc::reset_facet_counts() const { facets.write()->clear(); }

void SearchSvc::clear_log_data(const SharedSearchSvc& svc) {
  // The read hold ends before the write lock is taken: the facet counts are reset first, then the
  // findings and counts are emptied.
  svc->read()->reset_facet_counts();
  svc->write()->empty_findings_and_counts(Timeline::keep_minutes);
}

}  // namespace kube_svc
