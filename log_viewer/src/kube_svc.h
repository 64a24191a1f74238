// The cluster service: owner of the async runtime and starter of every background task (the row types of the
// namespace and pod lists are in kube_rows.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube_rows.h"
#include "log_stream.h"
#include "platform/core/datetime.h"
#include "platform/kube/kube_client.h"
#include "platform/core/result.h"
#include "platform/core/runtime.h"

namespace kube_svc {

// The published version file: the latest version and an optional message.
struct VersionInfo {
  std::string current;
  std::optional<std::string> msg;
  bool operator==(const VersionInfo&) const = default;
};

using kube_client::get_kube_client;

// The number of pods a running pod listing has received so far, written by its task and read by the view.
using PodsArrived = std::shared_ptr<std::atomic<size_t>>;

class KubeSvc {
 public:
  explicit KubeSvc(std::unique_ptr<runtime::Runtime> rt);
  // Credential plugins still running are stopped first, so closing never waits for their deadline.
  ~KubeSvc();
  KubeSvc(const KubeSvc&) = delete;
  KubeSvc& operator=(const KubeSvc&) = delete;

  runtime::Runtime& runtime() { return *runtime_; }

  // Starts a job on the runtime and returns at once a promise of its value. A job that throws sends an error
  // when its value is a Result (otherwise the promise stays pending); a dropped promise discards the value.
  // `sent` runs on the runtime thread once the value is in the promise.
  template <class T>
  runtime::Promise<T> spawn_async(asio::awaitable<T> job, std::function<void()> sent = {}) {
    auto [tx, promise] = runtime::make_promise<T>();
    runtime_->spawn(run_job<T>(std::move(job), std::move(tx), std::move(sent)));
    return promise;
  }

  // The namespace rows of a context: "All" first, then the cluster's namespaces; on HTTP 403 the context's own
  // namespace alone, when it names one.
  runtime::Promise<Result<std::vector<NamespaceData>>> get_namespaces(std::string context);

  // The pods of the given namespace rows, one listing after the other; the first failure ends it. `arrived`,
  // when given, counts the pods received so far while the listing runs.
  runtime::Promise<Result<std::vector<PodData>>> get_pods(std::string context, std::vector<NamespaceData> namespaces,
                                                          PodsArrived arrived = nullptr);

  // Fetches the published version file in the background; `on_read` runs on a runtime thread once its text has
  // been read and the answer is in the promise, so that a frame it asks for finds the answer (defined with the
  // version check).
  runtime::Promise<Result<VersionInfo>> get_version(std::function<void()> on_read);

  // Starts the stream worker of a tab over its row stores and search service, and returns at once.
  void create_log_stream(log_processor::SharedRows rows, log_processor::SharedRows filtered_rows,
                         log_processor::SharedSearchSvc search_svc, WorkerReceiver receiver,
                         std::function<void()> repaint) {
    log_processor::create_log_stream(*runtime_, std::move(rows), std::move(filtered_rows), std::move(search_svc),
                                     std::move(receiver), std::move(repaint));
  }

  // Starts the readers of a pod-log tab, one task per pod and container, and returns at once.
  void get_k8s_log_stream(std::string context, std::vector<PodData> pods, StopReceiver stop_rx, WorkerSender tx,
                          ClosedFlag closed, int64_t since_seconds, bool load_previous_logs) {
    kube_svc::get_k8s_log_stream(*runtime_, std::move(context), std::move(pods), std::move(stop_rx), std::move(tx),
                                 std::move(closed), since_seconds, load_previous_logs);
  }
  // Starts the reader of a file tab and returns at once.
  void get_file_log_stream(std::string path, StopReceiver stop_rx, WorkerSender tx) {
    kube_svc::get_file_log_stream(*runtime_, std::move(path), std::move(stop_rx), std::move(tx));
  }

 private:
  template <class T>
  struct IsResult : std::false_type {};
  template <class U>
  struct IsResult<Result<U>> : std::true_type {};

  template <class T>
  static asio::awaitable<void> run_job(asio::awaitable<T> job, runtime::PromiseSender<T> tx,
                                       std::function<void()> sent) {
    if constexpr (IsResult<T>::value) {
      std::optional<T> value;
      try {
        value.emplace(co_await std::move(job));
      } catch (const std::exception& e) {
        value.emplace(T::err(e.what()));
      }
      tx.send(std::move(*value));
    } else {
      tx.send(co_await std::move(job));
    }
    if (sent) sent();
  }

  std::unique_ptr<runtime::Runtime> runtime_;
};

// The namespace and pod tasks, usable without a KubeSvc.
asio::awaitable<Result<std::vector<NamespaceData>>> load_namespaces(std::string context);
asio::awaitable<Result<std::vector<PodData>>> load_pods(std::string context, std::vector<NamespaceData> namespaces,
                                                        PodsArrived arrived = nullptr);

}  // namespace kube_svc
