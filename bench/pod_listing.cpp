// Benchmark: an "All namespaces" pod listing from the fake API server, paged and in one answer, with the peak
// memory it takes, next to `kubectl get pods -A` listing the same server.
// Usage: bench_pod_listing [pods] [bytes of filler per pod] [path of fake_api_server.py]
#include <fmt/core.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_common.h"
#include "bench_fake_server.h"
#include "kube_svc.h"

namespace {

void write_kubeconfig(const std::string& path, int port) {
  std::ofstream(path) << fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: http://127.0.0.1:{}\n"
      "users:\n- name: u\n  user: {{}}\ncontexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n"
      "current-context: ctx\n",
      port);
}

// Lists the pods in a child process of its own, so that each run starts from the same heap; prints one line.
void measure_ours(const std::string& label, const std::string& kubeconfig) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid != 0) {
    waitpid(pid, nullptr, 0);
    return;
  }
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  runtime::Runtime rt(2);
  const long rss_before = bench::status_kib("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  auto [tx, promise] = runtime::make_promise<Result<std::vector<kube_svc::PodData>>>();
  std::vector<kube_svc::NamespaceData> all{kube_svc::NamespaceData{"All", "", true, true}};
  rt.spawn([](runtime::PromiseSender<Result<std::vector<kube_svc::PodData>>> s,
              std::vector<kube_svc::NamespaceData> rows) -> asio::awaitable<void> {
    s.send(co_await kube_svc::load_pods("ctx", std::move(rows)));
  }(std::move(tx), std::move(all)));
  const auto t0 = std::chrono::steady_clock::now();
  while (!promise.is_ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double took = bench::seconds_since(t0);
  const long peak = bench::status_kib("VmHWM");
  auto& result = *promise.ready_mut();
  if (result.ok())
    fmt::print("  quillet, {:<22} {} pods in {:.2f} s; peak memory {:.1f} MiB above the {:.1f} MiB before\n", label,
               result->size(), took, (peak - rss_before) / 1024.0, rss_before / 1024.0);
  else
    fmt::print("  quillet, {:<22} failed after {:.2f} s: {}\n", label, took, result.error());
  std::fflush(stdout);
  _exit(0);
}

// kubectl's time and peak memory (its maximum resident set).
void measure_kubectl(const std::string& kubeconfig, const std::string& dir) {
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    execlp("kubectl", "kubectl", "--kubeconfig", kubeconfig.c_str(), "--cache-dir", (dir + "/cache").c_str(), "get",
           "pods", "-A", "-o", "name", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  fmt::print("  kubectl get pods -A -o name (pages of 500): {:.2f} s, exit {}; peak memory {:.1f} MiB (its whole "
             "process)\n",
             bench::seconds_since(t0), WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int pad = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string script = bench::find_fake_server_script(argc > 3 ? argv[3] : nullptr);
  const std::string dir =
      std::filesystem::temp_directory_path() / ("quillet-bench-listing-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const std::string pods = fmt::format(
      R"("generated_pods": {{"count": {}, "namespaces": ["a", "b", "c", "d", "e", "f", "g"], "pad": {}}})", count, pad);
  std::ofstream(dir + "/paged.json") << "{" << pods << "}";
  std::ofstream(dir + "/whole.json") << "{" << pods << R"(, "ignore_limit": true})";
  bench::FakeServer paged(script, dir + "/paged.json");
  bench::FakeServer whole(script, dir + "/whole.json");
  write_kubeconfig(dir + "/paged.kubeconfig", paged.port);
  write_kubeconfig(dir + "/whole.kubeconfig", whole.port);

  // The size of the list as one answer.
  long long list_bytes = -1;
  if (FILE* p = popen(fmt::format("curl -s http://127.0.0.1:{}/api/v1/pods | wc -c", whole.port).c_str(), "r")) {
    if (std::fscanf(p, "%lld", &list_bytes) != 1) list_bytes = -1;
    pclose(p);
  }
  fmt::print("{} pods of about {} bytes each: {:.1f} MiB as one answer\n", count, pad,
             list_bytes / (1024.0 * 1024.0));
  measure_ours("pages of 500:", dir + "/paged.kubeconfig");
  measure_ours("one answer (no paging):", dir + "/whole.kubeconfig");
  measure_kubectl(dir + "/paged.kubeconfig", dir);
  std::filesystem::remove_all(dir);
  return 0;
}
