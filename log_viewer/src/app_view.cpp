// The message bus: per-subscriber queues, publishing with removal of gone subscribers, and the id counter.
#include "app_view.h"

#include <fmt/format.h>

#include "platform/core/logging.h"

namespace app_view {

namespace {
constexpr const char* kTarget = "quillet::app_view";

// Merges the lambdas into one visitor, so std::visit picks the lambda by the message's alternative
// type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// The deduction guide lets Overloaded be built straight from lambdas without naming their types.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::string debug_text(const AppMsg& msg) {
  return std::visit(
      Overloaded{
          [](const KubeContextSelected& m) { return "KubeContextSelected(" + datetime::quoted(m.context) + ")"; },
          [](const NamespacesSelected&) { return std::string("NamespacesSelected"); },
          [](const LoadSelectedPods& m) { return "LoadSelectedPods(" + pod_list_view::debug_text(m.data) + ")"; },
          [](const Quit&) { return std::string("Quit"); },
          [](const Open&) { return std::string("Open"); },
          [](const OpenFile& m) { return "OpenFile(" + datetime::quoted(m.path) + ")"; },
      },
      msg);
}

// ---------------------------------------------------------------------------------------------------------------
// Subscription

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  // Without this guard a self-move would close the queue and then move from the now empty pointer,
  // leaving the subscription with no queue.
  if (this != &o) {
    // The old queue is closed first, so the publisher drops it at its next publish.
    close();
    queue_ = std::move(o.queue_);
    id_ = o.id_;
  }
  return *this;
}

Subscription::~Subscription() { close(); }

void Subscription::close() {
  if (queue_) {
    // Marking the receiver gone makes the next publish remove this subscriber; resetting the
    // pointer makes a second close do nothing.
    queue_->receiver_alive = false;
    queue_->messages.clear();
    queue_.reset();
  }
}

std::optional<AppMsg> Subscription::poll() {
  // Messages come out first in, first out; a closed or empty subscription gives nullopt.
  if (!queue_ || queue_->messages.empty()) return std::nullopt;
  AppMsg msg = std::move(queue_->messages.front());
  queue_->messages.pop_front();
  return msg;
}

// ---------------------------------------------------------------------------------------------------------------
// AppCtx

AppCtx::AppCtx(std::shared_ptr<config::AppConfig> cfg, std::unique_ptr<kube_svc::KubeSvc> svc)
    : config(std::move(cfg)), kube_svc(std::move(svc)) {}

AppCtx::~AppCtx() {
  // Released in declaration order: the subscribers, the settings record, the cluster service (which ends the
  // async runtime and waits for its threads), then the rest.
  for (auto& [id, q] : subscribers) q->sender_alive = false;
  subscribers.clear();
  config.reset();
  kube_svc.reset();
}

Subscription AppCtx::subscribe_updates() {
  // The queue is shared: the bus keeps it under the id, and the returned subscription owns the
  // other end.
  auto queue = std::make_shared<MsgQueue>();
  uint64_t id = take_id();
  subscribers.emplace(id, queue);
  return Subscription(std::move(queue), id);
}

void AppCtx::unsubscribe(uint64_t id) {
  auto it = subscribers.find(id);
  // An unknown or already removed id is ignored.
  if (it == subscribers.end()) return;
  it->second->sender_alive = false;
  subscribers.erase(it);
}

void AppCtx::publish(AppMsg msg) {
  std::vector<uint64_t> failed;
  // Each live queue gets its own copy. For three subscribers with one closed, two receive the
  // message and one id is collected.
  for (auto& [id, queue] : subscribers) {
    if (!queue->receiver_alive) {
      LOG_DEBUG(kTarget, "Failed to publish msg '{}': {}", debug_text(msg), "sending on a closed channel");
      failed.push_back(id);
      continue;
    }
    queue->messages.push_back(msg);
  }
  if (!failed.empty()) {
    // Dead ids are erased after the loop, because erasing inside the range-for would invalidate
    // its iterator.
    for (uint64_t id : failed) subscribers.erase(id);
    LOG_INFO(kTarget, "Removed inactive subscribers: {}", failed.size());
  }
}

void AppCtx::set_kube_ctx(std::string name) { kube_ctx = std::move(name); }

}  // namespace app_view
