// Running credential plugins and caching their answers.
#include "platform/kube/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/kube/http.h"
#include "platform/kube/kube_time.h"
#include "platform/core/logging.h"
#include "platform/core/signals.h"

// The process environment, copied into the plugin's environment by run().
extern char** environ;

namespace exec_credential {

namespace {
constexpr const char* kTarget = "quillet::exec_credential";
// Limits on the plugin output kept in memory: 4 MiB of stdout and 2 KiB of stderr. Bytes beyond
// them are read and dropped.
constexpr size_t kMaxOutput = 4 << 20;
constexpr size_t kMaxStderr = 2048;

// One entry per distinct plugin configuration. run_mutex is held for a whole get(), and mutex
// guards only `credential`.
struct CacheEntry {
  std::mutex run_mutex;  // one run at a time per configuration
  std::mutex mutex;
  std::optional<Credential> credential;
};

std::mutex g_cache_mutex;
// Entries are shared_ptr, so clear_cache() can drop them while a get() in progress keeps its own.
std::map<std::string, std::shared_ptr<CacheEntry>>& cache() {
  static std::map<std::string, std::shared_ptr<CacheEntry>> m;
  return m;
}

// The key is the JSON text of the API version, command, arguments, environment and, only when
// passed to the plugin, the cluster fields.
std::string cache_key(const kubeconfig::ExecConfig& c, const ClusterInfo& cluster) {
  nlohmann::json j;
  j["v"] = c.api_version;
  j["c"] = c.command;
  j["a"] = c.args;
  for (const auto& e : c.env) j["e"].push_back({e.name, e.value});
  if (c.provide_cluster_info) j["s"] = {cluster.server, cluster.certificate_authority_data, cluster.insecure_skip_tls_verify, cluster.proxy_url};
  return j.dump();
}

// For a credential expiring at 12:00:00, this returns false from 11:59:50 on. A credential without
// an expiry stays fresh.
bool fresh(const Credential& c) {
  // Renewed a little before it runs out, so a request never goes out with a token about to expire.
  return !c.expires || *c.expires - std::chrono::seconds(10) > std::chrono::system_clock::now();
}

// Builds the KUBERNETES_EXEC_INFO value; the cluster section, with base64 CA data, is added only
// when provide_cluster_info is set.
std::string exec_info(const kubeconfig::ExecConfig& c, const ClusterInfo& cluster) {
  nlohmann::json j;
  j["apiVersion"] = c.api_version.empty() ? "client.authentication.k8s.io/v1" : c.api_version;
  j["kind"] = "ExecCredential";
  j["spec"] = {{"interactive", false}};
  if (c.provide_cluster_info) {
    nlohmann::json cl;
    cl["server"] = cluster.server;
    if (!cluster.certificate_authority_data.empty())
      cl["certificate-authority-data"] = http::base64_encode(cluster.certificate_authority_data);
    if (cluster.insecure_skip_tls_verify) cl["insecure-skip-tls-verify"] = true;
    if (!cluster.proxy_url.empty()) cl["proxy-url"] = cluster.proxy_url;
    j["spec"]["cluster"] = cl;
  }
  return j.dump();
}

// How long the output may stay open after the plugin has exited.
constexpr auto kOutputGrace = std::chrono::seconds(1);

// In milliseconds. Each run reads it once when its plugin has started; set_run_timeout() swaps it.
std::atomic<int64_t> g_run_timeout_ms{30000};

// Only trailing CR and LF are removed. For example, "denied\r\n" becomes "denied".
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Runs in progress, each woken through its own pipe when the program closes. Once stopped, a run that begins
// later (its request was already on its way) is woken at once as well, until runs are allowed again.
std::mutex g_runs_mutex;
// Set by stop_running() and cleared by allow_running(), always under g_runs_mutex.
bool g_runs_stopped = false;
// The write ends of the pipes of registered runs.
std::set<int>& run_wakers() {
  static std::set<int> s;
  return s;
}

// One unread byte is enough to make the read end readable. The write's result is discarded, and
// O_NONBLOCK keeps a write into a full pipe from blocking.
void wake(int fd) {
  char b = 1;
  (void)!write(fd, &b, 1);
}

// Each run owns one pipe. Writing to its write end stops the run, which sees its read end become
// readable.
class RunRegistration {
 public:
  RunRegistration() {
    // If no pipe can be made, both ends are -1. stopped() is then false and poll ignores the
    // entry, so the run goes on without a way to be stopped.
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    std::lock_guard lock(g_runs_mutex);
    // Registering and reading g_runs_stopped under the same lock means a concurrent stop_running()
    // either wakes this pipe or has already set the flag seen on the next line.
    run_wakers().insert(pipe_[1]);
    if (g_runs_stopped) wake(pipe_[1]);
  }
  // The pipe is unregistered before it is closed, so stop_running() never writes to a descriptor
  // this run has given up.
  ~RunRegistration() {
    if (pipe_[0] < 0) return;
    {
      std::lock_guard lock(g_runs_mutex);
      run_wakers().erase(pipe_[1]);
    }
    close(pipe_[0]);
    close(pipe_[1]);
  }
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  int fd() const { return pipe_[0]; }
  // A poll with zero timeout, which reports readable once any wake byte has been written.
  bool stopped() const {
    pollfd p{pipe_[0], POLLIN, 0};
    return pipe_[0] >= 0 && poll(&p, 1, 0) == 1;
  }

 private:
  int pipe_[2];
};

struct RunOutput {
  int exit_status = 0;
  bool signalled = false;
  std::string out;
  std::string err;
};

// Spawns the plugin in its own process group and reads stdout and stderr until it has exited and
// its output is closed. It stops the group on timeout, on a stop request, or when the output stays
// open past the grace period.
Result<RunOutput> run(const kubeconfig::ExecConfig& c, const ClusterInfo& cluster) {
  // Environment: ours, then the plugin's own variables, then KUBERNETES_EXEC_INFO.
  std::vector<std::string> env_strings;
  auto overridden = [&](const std::string& name) {
    if (name == "KUBERNETES_EXEC_INFO") return true;
    for (const auto& e : c.env)
      if (e.name == name) return true;
    return false;
  };
  // Inherited variables the plugin sets itself, and KUBERNETES_EXEC_INFO, are left out so that
  // each name appears once. An entry without '=' is compared by its whole text.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (!overridden(entry.substr(0, entry.find('=')))) env_strings.push_back(std::move(entry));
  }
  for (const auto& e : c.env) env_strings.push_back(e.name + "=" + e.value);
  env_strings.push_back("KUBERNETES_EXEC_INFO=" + exec_info(c, cluster));
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_strings{c.command};
  arg_strings.insert(arg_strings.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Registered before the plugin starts: a stop that comes while it is being started still reaches it.
  RunRegistration abort_watch;
  auto stopped_error = [&] {
    return Result<RunOutput>::err(fmt::format("exec plugin {} was stopped: the program is closing", c.command));
  };
  // A run that starts while runs are stopped ends here without spawning anything.
  if (abort_watch.stopped()) return stopped_error();
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the plugin except for the dup2 copies on 1 and 2.
  // Stdin is /dev/null, so the plugin cannot wait for input.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return Result<RunOutput>::err("cannot create a pipe for the exec plugin");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Result<RunOutput>::err("cannot create a pipe for the exec plugin");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // A process group of its own: stopping the plugin also stops what it started and left holding its output.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // pgroup 0 makes the plugin's group id its own pid, which is what kill(-pid, ...) below
  // addresses.
  posix_spawnattr_setpgroup(&attr, 0);
  // SIGPIPE at its default and nothing blocked: the plugin is not bound by how this program treats signals.
  signals::child_defaults(attr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, c.command.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The write ends are closed here, so reads see end of data once every holder in the plugin's
  // group has closed its copy.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // ENOENT means the executable was not found. The configured install hint is appended after a
    // blank line.
    std::string msg = rc == ENOENT ? fmt::format("exec plugin: executable {} not found", c.command)
                                   : fmt::format("exec plugin: cannot run {}: {}", c.command, std::strerror(rc));
    if (!c.install_hint.empty()) msg += "\n\n" + c.install_hint;
    return Result<RunOutput>::err(msg);
  }

  using Clock = std::chrono::steady_clock;
  // The timeout is read once here, so set_run_timeout() only affects runs that start after it.
  const auto timeout = std::chrono::milliseconds(g_run_timeout_ms.load());
  const auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> output_deadline;  // set once the plugin has exited
  // Readable when the plugin exits; without it (old kernels) its exit is checked every 50 ms.
  int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // exited becomes true only through check_exit. At most one of timed_out and aborted ends the
  // loop with a break.
  bool exited = false, timed_out = false, aborted = false;
  auto check_exit = [&] {
    siginfo_t info{};
    // WNOWAIT: the plugin stays a zombie until its group has been dealt with, so its group id cannot be reused.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      exited = true;
  };

  RunOutput r;
  pollfd fds[4] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {exit_fd, POLLIN, 0},
                   {abort_watch.fd(), POLLIN, 0}};
  // Only the two output pipes are counted; the pidfd and the stop pipe are tracked through exited
  // and aborted.
  int open_fds = 2;
  char buf[65536];
  // Until the plugin has exited and its output is closed, or its time is up.
  while (open_fds > 0 || !exited) {
    auto now = Clock::now();
    // The overall deadline applies only until the plugin exits; after that, output_deadline
    // decides.
    if (!exited && now >= deadline) {
      timed_out = true;
      break;
    }
    if (output_deadline && now >= *output_deadline) break;  // something the plugin left behind holds its output
    auto until = output_deadline ? *output_deadline : deadline;
    // The extra millisecond keeps poll from waking just before the deadline and looping without
    // waiting.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd, the loop wakes at least every 50 ms to call check_exit.
    if (exit_fd < 0 && !exited) wait = std::min<int64_t>(wait, 50);
    int n = poll(fds, 4, static_cast<int>(wait));
    if (n < 0 && errno != EINTR) break;
    // A stop request wins over everything else in this pass. Negative descriptors are ignored by
    // poll, so a run without a stop pipe never takes this branch.
    if (fds[3].fd >= 0 && (fds[3].revents & POLLIN)) {
      aborted = true;
      break;
    }
    // Without a pidfd, the exit is checked on every pass. With one, it is checked only when the
    // pidfd reports readable.
    if (!exited && (exit_fd < 0 || (fds[2].revents & POLLIN))) {
      check_exit();
      if (exited) {
        // The pidfd stays readable after the exit, so it is removed from the poll to keep poll
        // from returning at once on each pass.
        fds[2].fd = -1;
        // What the plugin wrote is in the pipes already; give what it left running a moment to let go of them.
        output_deadline = std::min(deadline, Clock::now() + kOutputGrace);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        // EINTR leaves the pipe open to be read on the next pass; any other failure or end of data
        // closes it.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& into = i == 0 ? r.out : r.err;
      size_t limit = i == 0 ? kMaxOutput : kMaxStderr;
      // Only what fits under the limit is kept; for example, 3000 bytes of stderr keep the first
      // 2048.
      if (into.size() < limit) into.append(buf, std::min<size_t>(static_cast<size_t>(got), limit - into.size()));
    }
  }
  // Whatever still holds the plugin's output, or the plugin itself when it is overdue, is stopped.
  if (open_fds > 0 || !exited) kill(-pid, SIGKILL);
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) close(fds[i].fd);
  if (exit_fd >= 0) close(exit_fd);
  int status = 0;
  // Reaps the plugin, which WNOWAIT left as a zombie; until now its pid, and so its group id,
  // could not be reused. Interrupted waits are retried.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A stop request is reported before a timeout, and either replaces any exit status the plugin
  // may have had.
  if (aborted) return stopped_error();
  if (timed_out) {
    std::string err = trim_end(r.err);
    // For example, a 30000 ms timeout is shown as "30 s", and 1500 ms as "1.5 s".
    return Result<RunOutput>::err(fmt::format("exec plugin {} did not answer within {} s and was stopped{}", c.command,
                                              timeout.count() / 1000.0, err.empty() ? "" : ": " + err));
  }
  // Any status that is not a normal exit, including one ended by the kill above, is reported as
  // killed by a signal.
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  else r.signalled = true;
  return r;
}

}  // namespace

// Checks the JSON in order: kind, API version, status, then the fields, and returns the first
// error. The output text never appears in a message.
Result<Credential> parse(const std::string& output, const std::string& expected_api_version) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(output);
  } catch (const std::exception&) {
    // The text itself is not quoted: it may hold a token.
    return Result<Credential>::err("exec plugin: the output is not a valid ExecCredential (not JSON)");
  }
  if (!j.is_object() || j.value("kind", "") != "ExecCredential")
    return Result<Credential>::err("exec plugin: the output is not an ExecCredential");
  // A missing or non-text apiVersion counts as "", which fails whenever a version is expected.
  std::string version = j.contains("apiVersion") && j["apiVersion"].is_string() ? j["apiVersion"].get<std::string>() : "";
  if (!expected_api_version.empty() && version != expected_api_version)
    return Result<Credential>::err(fmt::format(
        "exec plugin is configured to use API version {}, plugin returned version {}", expected_api_version, version));
  if (!j.contains("status") || !j["status"].is_object())
    return Result<Credential>::err("exec plugin: the ExecCredential has no status");
  const auto& st = j["status"];
  // A missing or null field reads as empty. Any other non-text value throws and becomes the error
  // caught below.
  auto text = [&](const char* key) -> std::string {
    if (!st.contains(key) || st[key].is_null()) return {};
    if (!st[key].is_string()) throw std::runtime_error(fmt::format("exec plugin: status.{} is not a text", key));
    return st[key].get<std::string>();
  };
  Credential c;
  try {
    c.token = text("token");
    c.client_certificate_pem = text("clientCertificateData");
    c.client_key_pem = text("clientKeyData");
    std::string exp = text("expirationTimestamp");
    if (!exp.empty()) {
      auto t = kube_time::parse_rfc3339(exp);
      if (!t) return Result<Credential>::err("exec plugin: status.expirationTimestamp is not an RFC 3339 time");
      c.expires = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
    }
  } catch (const std::exception& e) {
    return Result<Credential>::err(e.what());
  }
  // A client certificate and its key must come together or not at all.
  if (c.client_certificate_pem.empty() != c.client_key_pem.empty())
    return Result<Credential>::err("exec plugin: clientCertificateData and clientKeyData must both be present");
  if (c.token.empty() && c.client_certificate_pem.empty())
    return Result<Credential>::err("exec plugin: the ExecCredential has neither a token nor a client certificate");
  return c;
}

// Fails at once for any version other than v1 and v1beta1, including an empty one. It then serves
// a fresh cached credential or runs the plugin once, under the entry's run_mutex, and caches only
// a successful parse.
Result<Credential> get(const kubeconfig::ExecConfig& config, const ClusterInfo& cluster) {
  if (config.api_version != "client.authentication.k8s.io/v1" &&
      config.api_version != "client.authentication.k8s.io/v1beta1")
    return Result<Credential>::err(
        fmt::format("exec plugin: API version \"{}\" is not supported (use client.authentication.k8s.io/v1 or v1beta1)",
                    config.api_version));
  std::shared_ptr<CacheEntry> entry;
  {
    std::lock_guard lock(g_cache_mutex);
    // operator[] inserts an empty slot for a new key, and an entry is created for it under the
    // global lock.
    auto& slot = cache()[cache_key(config, cluster)];
    if (!slot) slot = std::make_shared<CacheEntry>();
    entry = slot;
  }
  // Concurrent callers with the same key wait here and then find the credential the first one
  // stored.
  std::lock_guard run_lock(entry->run_mutex);
  {
    std::lock_guard lock(entry->mutex);
    if (entry->credential && fresh(*entry->credential)) return *entry->credential;
  }
  LOG_DEBUG(kTarget, "Running exec credential plugin {}", config.command);
  auto out = run(config, cluster);
  if (!out) return Result<Credential>::err(out.error());
  if (out->signalled || out->exit_status != 0) {
    std::string err = trim_end(out->err);
    return Result<Credential>::err(fmt::format("exec plugin {} failed ({}){}", config.command,
                                               out->signalled ? std::string("killed by a signal")
                                                              : fmt::format("exit status {}", out->exit_status),
                                               err.empty() ? "" : ": " + err));
  }
  auto cred = parse(out->out, config.api_version);
  // The raw output may hold a token, so its bytes are overwritten once parsed.
  std::fill(out->out.begin(), out->out.end(), '\0');
  if (!cred) return cred;
  std::lock_guard lock(entry->mutex);
  entry->credential = *cred;
  return cred;
}

// Returns the previous timeout, so a caller can restore it later.
std::chrono::milliseconds set_run_timeout(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(g_run_timeout_ms.exchange(timeout.count()));
}

// Wakes every registered run. Runs registering later wake themselves in RunRegistration while the
// flag stays set.
void stop_running() {
  std::lock_guard lock(g_runs_mutex);
  g_runs_stopped = true;
  for (int fd : run_wakers()) wake(fd);
}

// Runs already woken stay stopped, since their pipes keep the byte. Only runs that register from
// now on may run.
void allow_running() {
  std::lock_guard lock(g_runs_mutex);
  g_runs_stopped = false;
}

// Drops every entry. A get() in progress keeps its own entry, but its credential is no longer
// found by later calls.
void clear_cache() {
  std::lock_guard lock(g_cache_mutex);
  cache().clear();
}

}  // namespace exec_credential
