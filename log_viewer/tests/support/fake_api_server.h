// The fake Kubernetes API server (fake_api_server.py) started on 127.0.0.1 for one test.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_api_process.h"

namespace test_support {

class FakeApiServer {
 public:
  // `config` holds the keys that fake_api_server.py documents (namespaces, pods, logs, auth, responses, stall,
  // ...); with `tls` the server uses the test certificates and accepts client certificates of the test CA.
  // Waits until the server is ready; throws when it does not start.
  explicit FakeApiServer(nlohmann::json config = {}, bool tls = true);
  ~FakeApiServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http)
  std::string url() const;
  // Every request received so far, as the server logged it (method, path, query, headers, user).
  std::vector<nlohmann::json> requests() const;
  // Every connection accepted so far ({port, time}).
  std::vector<nlohmann::json> connections() const;

  // A pod object with containers, init containers and a phase (nullptr: no status).
  static nlohmann::json pod(const std::string& ns, const std::string& name, std::vector<std::string> containers,
                            std::vector<std::string> init_containers = {}, const char* phase = "Running");

 private:
  std::string dir_;
  std::string request_log_;
  std::string connection_log_;
  bool tls_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/core/runtime.h"

namespace test_support {

// Polls a promise the way the user interface does, until it is ready; throws after the timeout.
template <class T>
T& wait_for(runtime::Promise<T>& promise, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!promise.is_ready()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("promise not ready in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return *promise.ready_mut();
}

// Runs a coroutine on a runtime and waits for its value.
template <class T>
T block_on(runtime::Runtime& rt, asio::awaitable<T> job, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto [tx, promise] = runtime::make_promise<T>();
  rt.spawn([](asio::awaitable<T> j, runtime::PromiseSender<T> s) -> asio::awaitable<void> {
    s.send(co_await std::move(j));
  }(std::move(job), std::move(tx)));
  return std::move(wait_for(promise, timeout));
}

}  // namespace test_support
