// The search service of a log tab, the worker queue and searches made from saved searches.
#include "search_svc.h"

#include <algorithm>

#include <atomic>
#include <random>

#include "util.h"

namespace kube_svc {

std::shared_ptr<Search> Search::from_saved(const SavedSearch& saved) {
  return std::make_shared<Search>(saved.query, uuid::new_v4(), saved.name, saved.icon, saved.color);
}

uint64_t TimelineData::fresh_revision() {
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
  return block ? std::max<size_t>(1, block->size()) : 1;
}

std::pair<WorkerSender, WorkerReceiver> worker_channel() {
  return channel::bounded<WorkerMsg>(kWorkerQueueCapacity, kWorkerQueueBytes, &worker_msg_bytes, &worker_msg_places);
}

SearchSvc::SearchSvc(std::vector<std::shared_ptr<Search>> starting_searches, WorkerSender tx)
    : searches(std::move(starting_searches)), worker_tx(std::move(tx)) {
  for (auto& s : searches) findings.try_emplace(s->id);
}

SharedSearchSvc SearchSvc::make(std::vector<std::shared_ptr<Search>> starting_searches, WorkerSender tx) {
  return std::make_shared<RwLocked<SearchSvc>>(std::move(starting_searches), std::move(tx));
}

WorkerSender worker_sender(const SharedSearchSvc& svc) { return svc->read()->worker_tx; }

Status send_to_worker(const WorkerSender& tx, WorkerMsg msg) {
  if (!tx.valid()) return Status::err(channel::kSendClosed);
  return tx.push_back_now(std::move(msg));
}

Rgba random_color() {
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

}  // namespace kube_svc
