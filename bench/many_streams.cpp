// Benchmark: 200 containers' logs followed at once from the fake API server through the cluster client and the
// stream reader into a tab's row store, next to `kubectl logs -f --all-containers` reading the same pod. The server
// accepts that many connections (its accept queue holds 256); it speaks HTTP/1.1, then HTTP/2 over TLS.
// Usage: bench_many_streams [lines per container] [path of fake_api_server.py]
//
// With "cpu" first: the CPU time per line of following 200 containers that write at a steady total rate (20,000
// lines/s unless given), whole process against whole process: this program (every thread: HTTP engine, readers,
// worker) next to kubectl writing the same streams to a file and to /dev/null, back to back in one run. The
// containers are served by 4 fake API servers of 50 each (one server process alone serves too few lines a
// second), as 4 contexts: the tab follows all of them, and 4 kubectl processes (one per context) count together.
// Usage: bench_many_streams cpu [lines per second] [seconds measured] [servers: 1, 2 or 4] [fake_api_server.py]
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_fake_server.h"
#include "kube_svc.h"
#include "log_stream.h"

namespace {
constexpr int kContainers = 200;

// Counts the lines that getline yields, so a last line without a line feed still counts; a missing
// or empty file gives 0.
size_t count_lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------------------------
// CPU per line at a steady rate

int g_servers = 4;  // fake servers sharing the containers (a command-line choice)
// Worked out from the default of 4 servers (200 / 4 = 50) before main runs; main sets it again
// after reading the server count, so the two must change together.
int g_per_server = kContainers / g_servers;

// Line feeds in a growing file, read on from where the last call stopped.
struct LineCounter {
  // The file that a kubectl process writes to; "/dev/null" in the runs that discard output, where
  // pread finds nothing and the count stays 0.
  std::string path;
  // Offset already read: each call goes on from here, so every byte, and each line feed in it, is
  // counted once however often count() runs.
  off_t at = 0;
  size_t lines = 0;
  // Opens the file anew on each call, reads to its present end in 64 KiB blocks and returns the
  // running total; if the file cannot be opened, the previous total comes back unchanged. Example:
  // a first call over 300 bytes with 2 line feeds leaves at = 300 and lines = 2; once the file has
  // 500 bytes with one more line feed, the next call reads only bytes 300 to 500 and returns 3.
  size_t count() {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return lines;
    char buf[1 << 16];
    // Stops when pread returns 0 at the end of the file or -1 on an error.
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n)
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    ::close(fd);
    return lines;
  }
};

// CPU seconds (user and system) of a process so far.
double process_cpu(pid_t pid) {
  // Reads /proc/<pid>/stat whole; a process that is gone gives an empty string, no ")" and so 0.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ")", so the fields are
  // taken after the last ")", where ") " is followed by field 3.
  const size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Counting from field 3, fields 14 and 15 are the user and system times in clock ticks, turned
  // into seconds by dividing by _SC_CLK_TCK.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF sums every thread of this process but not its children, so the CPU of the kubectl
// processes run earlier never enters these figures.
double self_cpu() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Forks a child whose standard output goes to `out` (created or truncated) and whose errors go to
// /dev/null, then runs args[0] found on PATH; a child that cannot exec exits with 127. The parent
// returns at once with the pid and reaps it later.
pid_t spawn_to(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

struct Measured {
  size_t lines = 0;
  // load is the system load average read at the end of the measured window.
  double cpu = 0, seconds = 0, load = 0;
  bool counted = true;  // false: lines taken from the servers' rate
};

// Cores are CPU seconds over wall seconds, and microseconds per line are CPU over lines, 0 when no
// line came. Example: 2.5 s of CPU in 10 s for 200,000 lines prints 0.25 cores and 12.5 us/line.
void print_measured(const char* what, const Measured& m) {
  fmt::print("  {:<34} {:>7} lines{} in {:.1f} s, CPU {:.2f} s = {:.2f} cores, {:.1f} us/line (load {:.1f})\n", what,
             m.lines, m.counted ? "" : " (servers' rate)", m.seconds, m.cpu, m.cpu / m.seconds,
             m.lines ? m.cpu * 1e6 / static_cast<double>(m.lines) : 0.0, m.load);
}

// Each container writes one line every kContainers / rate seconds, so together they write `rate`
// lines a second: with 200 containers at 20,000 lines/s that is one line every 0.01 s.
int cpu_per_line(const std::string& script, const std::string& dir, int rate, double seconds) {
  const double interval = static_cast<double>(kContainers) / rate;
  std::vector<std::unique_ptr<bench::FakeServer>> servers;
  std::string clusters, contexts;
  for (int k = 0; k < g_servers; ++k) {
    std::string containers, logs;
    for (int i = 0; i < g_per_server; ++i) {
      // Container names are numbered across all servers: server k serves c(k·g_per_server)
      // onwards, so with 4 servers server 1 has c050 to c099.
      const std::string name = fmt::format("c{:03}", k * g_per_server + i);
      containers += fmt::format("{}{{\"name\": \"{}\"}}", i ? ", " : "", name);
      logs += fmt::format(R"({}"ns/web/{}": {{"interval": {}}})", i ? ", " : "", name, interval);
    }
    const std::string config = fmt::format("{}/server{}.json", dir, k);
    std::ofstream(config) << fmt::format(
        R"({{"pods": [{{"metadata": {{"name": "web", "namespace": "ns"}}, "spec": {{"containers": [{}]}},
            "status": {{"phase": "Running"}}}}], "live_logs": {{{}}}, "accept_queue": 256}})",
        containers, logs);
    servers.push_back(std::make_unique<bench::FakeServer>(script, config));
    // Each server gets its own cluster entry over plain HTTP at the port it reports, and context
    // ctx<k> points at it.
    clusters += fmt::format("- name: c{0}\n  cluster:\n    server: http://127.0.0.1:{1}\n", k, servers.back()->port);
    contexts += fmt::format("- name: ctx{0}\n  context:\n    cluster: c{0}\n    user: u\n", k);
  }
  const std::string kubeconfig = dir + "/kubeconfig";
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\nclusters:\n" << clusters
                            << "users:\n- name: u\n  user: {token: bench}\ncontexts:\n" << contexts
                            << "current-context: ctx0\n";
  // kubectl is given this file by a flag; the tab's streams below are given only context names, so
  // they reach the file through this variable.
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  using Clock = std::chrono::steady_clock;
  // warm_up stops once one second adds at least 95% of the rate: at 20,000 lines/s a second with
  // 18,500 new lines keeps it waiting, one with 19,200 ends it.
  const double target = rate * 0.95;
  // Waits until `count` grows at the rate for a whole second (at most 60 s); the seconds waited.
  auto warm_up = [&](auto&& count) {
    const auto t0 = Clock::now();
    size_t last = count();
    while (bench::seconds_since(t0) < 60) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const size_t now = count();
      if (static_cast<double>(now - last) >= target) break;
      last = now;
    }
    return bench::seconds_since(t0);
  };

  // kubectl: one process per context, all containers of the pod at once.
  auto run_kubectl = [&](bool to_file, double fixed_warm_up, double& warmed) {
    std::vector<pid_t> pids;
    std::vector<LineCounter> outs;
    for (int k = 0; k < g_servers; ++k) {
      const std::string out = to_file ? fmt::format("{}/kubectl{}.out", dir, k) : "/dev/null";
      outs.push_back(LineCounter{out});
      // --max-log-requests is set to the containers of one context, so that each kubectl may
      // follow all of its containers at once; --since=1s keeps older lines out of the warm-up.
      pids.push_back(spawn_to({"kubectl", "--kubeconfig", kubeconfig, "--cache-dir", dir + "/cache", "--context",
                               fmt::format("ctx{}", k), "-n", "ns", "logs", "web", "--all-containers",
                               fmt::format("--max-log-requests={}", g_per_server), "-f", "--timestamps", "--since=1s"},
                              out));
    }
    auto count = [&] {
      size_t n = 0;
      for (auto& o : outs) n += o.count();
      return n;
    };
    if (to_file) {
      warmed = warm_up(count);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(fixed_warm_up));
    }
    Measured m;
    double cpu0 = 0;
    // CPU already spent while warming up is read first and subtracted, so only the measured window
    // counts; it is read while the processes still live, since their /proc entries go once they
    // are reaped.
    for (pid_t p : pids) cpu0 += process_cpu(p);
    const size_t lines0 = to_file ? count() : 0;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (pid_t p : pids) m.cpu += process_cpu(p);
    m.cpu -= cpu0;
    m.seconds = bench::seconds_since(t0);
    m.load = bench::load_average();
    if (to_file) {
      m.lines = count() - lines0;
    } else {
      m.lines = static_cast<size_t>(rate * m.seconds);
      m.counted = false;
    }
    // SIGTERM to each process, then waitpid, so none is left running or unreaped before the next
    // run starts.
    for (pid_t p : pids) kill(p, SIGTERM);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
    return m;
  };

  double kubectl_warm = 0, unused = 0;
  const Measured to_file = run_kubectl(true, 0, kubectl_warm);
  // The /dev/null run waits as long as the file run needed to warm up, plus one second.
  const Measured to_null = run_kubectl(false, kubectl_warm + 1, unused);

  // Quillet: one tab following every container of the 4 contexts.
  runtime::Runtime rt;
  auto tab = bench::start_tab(rt);
  auto [stop_tx, stop_rx] = kube_svc::stop_signal();
  // One stream per context, all feeding the same tab through tab.tx and sharing one stop receiver,
  // so a single tab takes every container.
  for (int k = 0; k < g_servers; ++k) {
    kube_svc::PodData pod;
    pod.name = "web";
    pod.namespace_ = "ns";
    for (int i = 0; i < g_per_server; ++i) pod.containers.push_back(fmt::format("c{:03}", k * g_per_server + i));
    kube_svc::get_k8s_log_stream(rt, fmt::format("ctx{}", k), {pod}, stop_rx, tab.tx, kube_svc::make_closed_flag(),
                                 1, false);
  }
  auto rows = [&] { return tab.rows->read()->size(); };
  const double ours_warm = warm_up(rows);
  Measured ours;
  // The CPU before the window is subtracted, so the warm-up and the start of the streams are left
  // out.
  const double cpu0 = self_cpu();
  const size_t rows0 = rows();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  ours.cpu = self_cpu() - cpu0;
  ours.seconds = bench::seconds_since(t0);
  ours.lines = rows() - rows0;
  ours.load = bench::load_average();
  // The stop sender is overwritten with an empty one before the tab is stopped, in the same order
  // as the other mode uses.
  stop_tx = kube_svc::StopSender{};
  bench::stop_tab(tab);

  fmt::print("{} containers writing {} lines/s together ({} fake servers of {}), {:.0f} s measured after "
             "warming up (quillet {:.0f} s, kubectl {:.0f} s)\n",
             kContainers, rate, g_servers, g_per_server, seconds, ours_warm, kubectl_warm);
  print_measured("quillet (one tab, 2 searches):", ours);
  print_measured(fmt::format("kubectl logs -f > file ({} procs):", g_servers).c_str(), to_file);
  print_measured(fmt::format("kubectl logs -f > /dev/null ({}):", g_servers).c_str(), to_null);
  // Quillet's CPU per line over kubectl's, with at least 1 line in each divisor so that a run
  // without lines does not divide by zero. Example: 2.0 s over 200,000 lines (10 us) against 4.0 s
  // over 190,000 (about 21 us) gives about 0.48.
  fmt::print("  quillet / kubectl CPU per line: {:.2f} (file), {:.2f} (/dev/null)\n",
             (ours.cpu / static_cast<double>(std::max<size_t>(1, ours.lines))) /
                 (to_file.cpu / static_cast<double>(std::max<size_t>(1, to_file.lines))),
             (ours.cpu / static_cast<double>(std::max<size_t>(1, ours.lines))) /
                 (to_null.cpu / static_cast<double>(std::max<size_t>(1, to_null.lines))));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "cpu") {
    const int rate = argc > 2 ? std::atoi(argv[2]) : 20000;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 10;
    g_servers = argc > 4 ? std::atoi(argv[4]) : 4;
    // Recomputed from the new server count before any server is set up.
    g_per_server = kContainers / g_servers;
    const std::string script = bench::find_fake_server_script(argc > 5 ? argv[5] : nullptr);
    // A directory named after this process, so that runs at the same time do not share files; it
    // is removed when the run ends.
    std::string dir = std::filesystem::temp_directory_path() / ("quillet-bench-cpu-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const int rc = cpu_per_line(script, dir, rate, seconds);
    std::filesystem::remove_all(dir);
    return rc;
  }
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
  // Two passes on the same runtime: the server config is written again each time, and only the TLS
  // pass adds HTTP/2 and the certificate paths.
  for (bool tls : {false, true}) {
    std::ofstream(dir + "/server.json") << fmt::format(
        R"({{"pods": [{{"metadata": {{"name": "web", "namespace": "ns"}}, "spec": {{"containers": [{}]}},
            "status": {{"phase": "Running"}}}}], "generated_logs": {{{}}}, "accept_queue": 256{}}})",
        containers, logs,
        tls ? fmt::format(R"(, "http2": true, "tls": {{"cert": "{0}/cert.pem", "key": "{0}/key.pem"}})", dir) : "");
    bench::FakeServer server(script, dir + "/server.json");
    // The TLS pass uses https and skips verification, since the certificate is self-signed.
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
    // kubectl is timed as a whole process, from start-up until it exits when every stream has
    // ended.
    int rc = std::system((kubectl + " -f > " + dir + "/kubectl.out").c_str());
    double kubectl_s = bench::seconds_since(k0);
    size_t kubectl_lines = count_lines(dir + "/kubectl.out");

    auto tab = bench::start_tab(rt);
    auto [stop_tx, stop_rx] = kube_svc::stop_signal();
    kube_svc::PodData pod;
    pod.name = "web";
    pod.namespace_ = "ns";
    pod.containers = names;
    // The rows to wait for: 1000 lines for each of 200 containers is 200,000 rows.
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
