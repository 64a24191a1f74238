// Benchmark: lines per second of one followed pod log from the fake API server through the cluster client and
// the stream reader into a tab's row store, next to `kubectl logs -f --timestamps` reading the same stream.
// Usage: bench_stream [lines] [path of fake_api_server.py]
#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_common.h"
#include "bench_fake_server.h"
#include "kube_svc.h"
#include "log_stream.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  std::string dir = std::filesystem::temp_directory_path() / ("quillet-bench-stream-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  std::ofstream(dir + "/server.json") << fmt::format(
      R"({{"pods": [{{"metadata": {{"name": "web", "namespace": "ns"}}, "spec": {{"containers": [{{"name": "app"}}]}},
          "status": {{"phase": "Running"}}}}],
          "generated_logs": {{"ns/web/app": {{"count": {}, "start": "2024-01-01T00:00:00Z", "step_ns": 1000,
                                               "width": 90}}}}}})",
      n);
  bench::FakeServer server(bench::find_fake_server_script(argc > 2 ? argv[2] : nullptr), dir + "/server.json");
  std::ofstream(dir + "/kubeconfig") << fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: http://127.0.0.1:{}\n"
      "users:\n- name: u\n  user: {{}}\ncontexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n"
      "current-context: ctx\n",
      server.port);
  setenv("KUBECONFIG", (dir + "/kubeconfig").c_str(), 1);

  std::string kubectl = fmt::format("kubectl --kubeconfig {0}/kubeconfig --cache-dir {0}/cache -n ns logs web -c app "
                                    "--timestamps",
                                    dir);
  // The server builds the body on the first request; a short read takes that out of both timings.
  if (std::system((kubectl + " --tail=1 > /dev/null").c_str()) != 0) {
    fmt::print(stderr, "kubectl failed\n");
    return 1;
  }

  runtime::Runtime rt;
  for (int round = 1; round <= 2; ++round) {
    auto k0 = std::chrono::steady_clock::now();
    int rc = std::system((kubectl + " -f > " + dir + "/kubectl.out").c_str());
    double kubectl_s = bench::seconds_since(k0);
    size_t kubectl_lines = 0;
    {
      std::ifstream in(dir + "/kubectl.out");
      std::string l;
      while (std::getline(in, l)) ++kubectl_lines;
    }

    auto tab = bench::start_tab(rt);
    auto [stop_tx, stop_rx] = kube_svc::stop_signal();
    kube_svc::PodData pod;
    pod.name = "web";
    pod.namespace_ = "ns";
    pod.containers = {"app"};
    auto t0 = std::chrono::steady_clock::now();
    kube_svc::get_k8s_log_stream(rt, "ctx", {pod}, std::move(stop_rx), tab.tx, kube_svc::make_closed_flag(), 600,
                                 false);
    bench::wait_rows(tab, static_cast<size_t>(n));
    double ours_s = bench::seconds_since(t0);
    stop_tx = kube_svc::StopSender{};
    bench::stop_tab(tab);
    // The server's line i reads "line <i, eight digits>": every one once, in order, and nothing else.
    size_t in_place = 0;
    const size_t stored = tab.rows->read()->size();
    {
      auto rows = tab.rows->read();
      for (const auto& row : *rows) {
        if (row->content().substr(0, 13) != fmt::format("line {:08d}", in_place)) break;
        ++in_place;
      }
    }

    fmt::print("round {}: {} lines of 121 bytes\n", round, n);
    fmt::print("  quillet stream into rows (2 searches): {:.0f} lines/s ({:.3f} s; {} rows stored, {})\n", n / ours_s,
               ours_s, stored,
               stored == static_cast<size_t>(n) && in_place == stored ? "every line once and in order"
                                                                      : fmt::format("only the first {} in order", in_place));
    fmt::print("  kubectl logs -f --timestamps:          {:.0f} lines/s ({:.3f} s, {} lines{})\n",
               kubectl_lines / kubectl_s, kubectl_s, kubectl_lines, rc == 0 ? "" : ", kubectl failed");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
