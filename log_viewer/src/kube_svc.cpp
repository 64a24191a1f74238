// The cluster service and its row types.
#include "kube_svc.h"

#include <fmt/format.h>

#include <functional>
#include <iterator>

#include "platform/kube/exec_credential.h"
#include "platform/kube/kubeconfig.h"
#include "platform/core/logging.h"

namespace kube_svc {

namespace {
constexpr const char* kTarget = "quillet::kube_svc";
constexpr std::chrono::milliseconds kListTimeout{10000};

// Falls back to generate_name, then to an empty string.
std::string name_of(const kube_client::ObjectMeta& m) {
  if (m.name) return *m.name;
  if (m.generate_name) return *m.generate_name;
  return {};
}
}  // namespace

asio::awaitable<Result<std::vector<NamespaceData>>> load_namespaces(std::string context) {
  using R = Result<std::vector<NamespaceData>>;
  auto client = co_await get_kube_client(context, kListTimeout);
  if (!client) co_return R::err(client.error());
  auto list = co_await client->list_namespaces();
  if (list) {
    std::vector<NamespaceData> rows;
    // The "All" row comes first, with an empty query namespace and is_all set.
    rows.push_back(NamespaceData{"All", "", false, true});
    for (const auto& ns : *list) {
      std::string name = name_of(ns.metadata);
      rows.push_back(NamespaceData{name, name, false, false});
    }
    co_return rows;
  }
  LOG_INFO(kTarget, "Loading namespaces failed: {}", list.error());
  // Only a 403 answer leads to the fallback; any other failure returns the listing error.
  if (list.status() == 403) {
    // The user may not list namespaces: offer the context's own namespace.
    std::function<std::string()> read_namespace = [name = context]() -> std::string {
      auto kc = kubeconfig::load();
      if (!kc) return {};
      const kubeconfig::Context* ctx = kc->context(name);
      return ctx ? ctx->namespace_ : std::string();
    };
    auto ns = co_await runtime::run_blocking(std::move(read_namespace));
    // With an empty namespace, the original listing error is returned.
    if (!ns.empty()) co_return std::vector<NamespaceData>{NamespaceData{ns, ns, false, false}};
  }
  co_return R::err(list.error());
}

asio::awaitable<Result<std::vector<PodData>>> load_pods(std::string context, std::vector<NamespaceData> namespaces,
                                                        PodsArrived arrived) {
  using R = Result<std::vector<PodData>>;
  auto client = co_await get_kube_client(context, kListTimeout);
  if (!client) co_return R::err(client.error());
  std::vector<PodData> pods;
  for (const auto& row : namespaces) {
    kube_client::ListProgress progress;
    // Progress counts the pods from earlier namespaces plus those received in this one: 40 earlier
    // and 5 so far stores 45.
    if (arrived) progress = [arrived, before = pods.size()](size_t n) { arrived->store(before + n); };
    auto list = co_await client->list_pods(row.namespace_, std::move(progress));
    // The first failed listing ends the load, and the pods gathered from earlier namespaces are
    // dropped.
    if (!list) co_return R::err(list.error());
    pods.reserve(pods.size() + list->size());
    for (auto& pod : *list) {
      PodData p;
      p.created_at = pod.metadata.creation_timestamp;
      p.name = pod.metadata.name ? std::move(*pod.metadata.name) : name_of(pod.metadata);
      p.namespace_ = std::move(pod.metadata.namespace_).value_or("");
      if (pod.spec) {
        // The init containers are moved in first, then the others are appended after them.
        p.containers = std::move(pod.spec->init_containers);
        p.containers.insert(p.containers.end(), std::make_move_iterator(pod.spec->containers.begin()),
                            std::make_move_iterator(pod.spec->containers.end()));
      }
      p.state = from_phase(pod.status);
      pods.push_back(std::move(p));
    }
  }
  co_return pods;
}

KubeSvc::KubeSvc(std::unique_ptr<runtime::Runtime> rt) : runtime_(std::move(rt)) { exec_credential::allow_running(); }

KubeSvc::~KubeSvc() {
  // Credential plugins are stopped before the runtime is destroyed, so its shutdown does not wait
  // on them.
  exec_credential::stop_running();
  runtime_.reset();
}

runtime::Promise<Result<std::vector<NamespaceData>>> KubeSvc::get_namespaces(std::string context) {
  LOG_INFO(kTarget, "Loading namespaces in context '{}'", context);
  return spawn_async(load_namespaces(std::move(context)));
}

runtime::Promise<Result<std::vector<PodData>>> KubeSvc::get_pods(std::string context,
                                                                  std::vector<NamespaceData> namespaces,
                                                                  PodsArrived arrived) {
  return spawn_async(load_pods(std::move(context), std::move(namespaces), std::move(arrived)));
}

}  // namespace kube_svc
