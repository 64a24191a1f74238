// Benchmark: 200 containers' logs followed at once from the fake API server through the cluster client and the
// stream reader into a tab's row store, next to `kubectl logs -f --all-containers` reading the same pod. The server
// accepts that many connections (its accept queue holds 256); it speaks HTTP/1.1, then HTTP/2 over TLS.
// Usage: bench_many_streams [lines per container] [path of fake_api_server.py]
#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_common.h"
#include "bench_fake_server.h"
#include "kube_svc.h"
#include "log_stream.h"

namespace {
constexpr int kContainers = 200;

size_t count_lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}
}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::string script = bench::find_fake_server_script(argc > 2 ? argv[2] : nullptr);
  std::string dir = std::filesystem::temp_directory_path() / ("quillet-bench-many-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem "
                              "> /dev/null 2>&1",
                              dir)
                      .c_str()) != 0) {
    fmt::print(stderr, "openssl failed\n");
    return 1;
  }

  std::string containers, logs;
  std::vector<std::string> names;
  for (int i = 0; i < kContainers; ++i) {
    names.push_back(fmt::format("c{:03}", i));
    containers += fmt::format("{}{{\"name\": \"{}\"}}", i ? ", " : "", names.back());
    logs += fmt::format(R"({}"ns/web/{}": {{"count": {}, "start": "2024-01-01T00:00:00Z", "step_ns": 1000,
                            "width": 90}})",
                        i ? ", " : "", names.back(), lines);
  }

  runtime::Runtime rt;
  for (bool tls : {false, true}) {
    std::ofstream(dir + "/server.json") << fmt::format(
        R"({{"pods": [{{"metadata": {{"name": "web", "namespace": "ns"}}, "spec": {{"containers": [{}]}},
            "status": {{"phase": "Running"}}}}], "generated_logs": {{{}}}, "accept_queue": 256{}}})",
        containers, logs,
        tls ? fmt::format(R"(, "http2": true, "tls": {{"cert": "{0}/cert.pem", "key": "{0}/key.pem"}})", dir) : "");
    bench::FakeServer server(script, dir + "/server.json");
    std::ofstream(dir + "/kubeconfig") << fmt::format(
        "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: {}://127.0.0.1:{}\n{}"
        "users:\n- name: u\n  user: {{token: bench}}\ncontexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n"
        "current-context: ctx\n",
        tls ? "https" : "http", server.port, tls ? "    insecure-skip-tls-verify: true\n" : "");
    setenv("KUBECONFIG", (dir + "/kubeconfig").c_str(), 1);
    std::string kubectl = fmt::format("kubectl --kubeconfig {0}/kubeconfig --cache-dir {0}/cache -n ns logs web "
                                      "--all-containers --max-log-requests={1} --timestamps",
                                      dir, kContainers);
    // The server builds the bodies on the first requests; a short read takes that out of both timings.
    if (std::system((kubectl + " --tail=1 > /dev/null").c_str()) != 0) {
      fmt::print(stderr, "kubectl failed\n");
      return 1;
    }

    auto k0 = std::chrono::steady_clock::now();
    int rc = std::system((kubectl + " -f > " + dir + "/kubectl.out").c_str());
    double kubectl_s = bench::seconds_since(k0);
    size_t kubectl_lines = count_lines(dir + "/kubectl.out");

    auto tab = bench::start_tab(rt);
    auto [stop_tx, stop_rx] = kube_svc::stop_signal();
    kube_svc::PodData pod;
    pod.name = "web";
    pod.namespace_ = "ns";
    pod.containers = names;
    const size_t total = static_cast<size_t>(lines) * kContainers;
    auto t0 = std::chrono::steady_clock::now();
    kube_svc::get_k8s_log_stream(rt, "ctx", {pod}, std::move(stop_rx), tab.tx, kube_svc::make_closed_flag(), 600,
                                 false);
    bench::wait_rows(tab, total);
    double ours_s = bench::seconds_since(t0);
    stop_tx = kube_svc::StopSender{};
    bench::stop_tab(tab);

    fmt::print("{}: {} containers of {} lines of 121 bytes\n", tls ? "HTTP/2 over TLS" : "HTTP/1.1", kContainers,
               lines);
    fmt::print("  quillet streams into rows:            {:.3f} s ({:.0f} lines/s, {} rows)\n", ours_s,
               total / ours_s, tab.rows->read()->size());
    fmt::print("  kubectl logs -f --all-containers:     {:.3f} s ({:.0f} lines/s, {} lines{})\n", kubectl_s,
               kubectl_lines / kubectl_s, kubectl_lines, rc == 0 ? "" : ", kubectl failed");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
