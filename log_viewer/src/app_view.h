// The bus between the views (AppMsg, Subscription, AppCtx) and the interface every view implements (AppView).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config.h"
#include "kube_svc.h"
#include "load_pods_data.h"
#include "platform/ui/toasts.h"

namespace app_view {

// ---------------------------------------------------------------------------------------------------------------
// AppMsg: the message views broadcast to each other. Alternatives in tag order.

struct KubeContextSelected { std::string context; bool operator==(const KubeContextSelected&) const = default; };
struct NamespacesSelected { bool operator==(const NamespacesSelected&) const = default; };
struct LoadSelectedPods { pod_list_view::LoadPodsData data; bool operator==(const LoadSelectedPods&) const = default; };
struct Quit { bool operator==(const Quit&) const = default; };
struct Open { bool operator==(const Open&) const = default; };
struct OpenFile { std::string path; bool operator==(const OpenFile&) const = default; };

using AppMsg = std::variant<KubeContextSelected, NamespacesSelected, LoadSelectedPods, Quit, Open, OpenFile>;

// "Quit", "OpenFile(\"/tmp/a.log\")", "LoadSelectedPods(LoadPodsData { ... })".
std::string debug_text(const AppMsg& msg);

// ---------------------------------------------------------------------------------------------------------------
// The queue of one subscriber. Producer and consumer are both on the UI thread.

struct MsgQueue {
  std::deque<AppMsg> messages;
  bool receiver_alive = true;
  bool sender_alive = true;
};

class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<MsgQueue> queue, uint64_t id) : queue_(std::move(queue)), id_(id) {}
  Subscription(Subscription&& o) noexcept : queue_(std::move(o.queue_)), id_(o.id_) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  // Dropping the subscription closes its queue: later sends to it fail.
  ~Subscription();

  // The oldest waiting message, without waiting; nothing when the queue is empty.
  std::optional<AppMsg> poll();
  uint64_t id() const { return id_; }

 private:
  void close();
  std::shared_ptr<MsgQueue> queue_;
  uint64_t id_ = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// AppCtx: handed to every view on every frame. Members are released in declaration order (see the destructor).

struct AppCtx {
  AppCtx(std::shared_ptr<config::AppConfig> config, std::unique_ptr<kube_svc::KubeSvc> kube_svc);
  ~AppCtx();
  AppCtx(const AppCtx&) = delete;
  AppCtx& operator=(const AppCtx&) = delete;

  Subscription subscribe_updates();
  void unsubscribe(uint64_t id);
  void publish(AppMsg msg);
  void set_kube_ctx(std::string name);
  // The next id of the shared counter (subscriptions and log views); the first is 1.
  uint64_t take_id() { return ++next_id; }

  std::unordered_map<uint64_t, std::shared_ptr<MsgQueue>> subscribers;
  std::shared_ptr<config::AppConfig> config;
  std::unique_ptr<kube_svc::KubeSvc> kube_svc;
  toasts::Toasts toasts;
  std::optional<std::string> kube_ctx;
  std::optional<std::vector<kube_svc::NamespaceData>> namespaces;
  uint64_t next_id = 0;
};

// ---------------------------------------------------------------------------------------------------------------
// AppView: the interface of every view. `show` draws into the current ImGui window.

class AppView {
 public:
  virtual ~AppView() = default;
  virtual void show(AppCtx& ctx) = 0;
  virtual std::string title() const = 0;
  // The hover text of the view's tab; none by default.
  virtual std::optional<std::string> details() const { return std::nullopt; }
  virtual void on_close(AppCtx&) {}
  // Receives one message; views take theirs from their own Subscription, so this drops it by default.
  virtual void update(const AppMsg&) {}
};

}  // namespace app_view
