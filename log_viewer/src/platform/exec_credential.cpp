// Running credential plugins and caching their answers.
#include "platform/exec_credential.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/http.h"
#include "platform/kube_time.h"
#include "platform/logging.h"

// The process environment, copied into the plugin's environment by run().
extern char** environ;

namespace exec_credential {

namespace {
constexpr const char* kTarget = "quillet::exec_credential";
// Limits on the plugin output kept in memory: 4 MiB of stdout and 2 KiB of stderr. Bytes beyond
// them are read and dropped.
constexpr size_t kMaxOutput = 4 << 20;
constexpr size_t kMaxStderr = 2048;

// One entry per distinct plugin configuration. run_mutex is held for a whole get() so that
// concurrent callers with the same key run the plugin once. mutex guards only `credential`.
struct CacheEntry {
  std::mutex run_mutex;  // one run at a time per configuration
  std::mutex mutex;
  std::optional<Credential> credential;
};

// Guards the map returned by cache() only; an entry's own state is under its own mutexes.
std::mutex g_cache_mutex;
// Entries are shared_ptr, so clear_cache() can drop them while a get() in progress keeps using the
// entry it took.
std::map<std::string, std::shared_ptr<CacheEntry>>& cache() {
  static std::map<std::string, std::shared_ptr<CacheEntry>> m;
  return m;
}

// The key is the JSON text of everything that shapes the plugin's answer: API version, command,
// arguments and environment, plus the cluster fields when they are passed to the plugin.
// Configurations differing only in one env value get separate entries.
std::string cache_key(const kubeconfig::ExecConfig& c, const ClusterInfo& cluster) {
  nlohmann::json j;
  j["v"] = c.api_version;
  j["c"] = c.command;
  j["a"] = c.args;
  for (const auto& e : c.env) j["e"].push_back({e.name, e.value});
  // Cluster fields enter the key only when the plugin receives them, so they split the cache only
  // where they can change its answer.
  if (c.provide_cluster_info) j["s"] = {cluster.server, cluster.certificate_authority_data, cluster.insecure_skip_tls_verify, cluster.proxy_url};
  return j.dump();
}

// A credential without an expiry stays fresh. For one expiring at 12:00:00, this returns false
// from 11:59:50 on, so the plugin is run again.
bool fresh(const Credential& c) {
  // Renewed a little before it runs out, so a request never goes out with a token about to expire.
  return !c.expires || *c.expires - std::chrono::seconds(10) > std::chrono::system_clock::now();
}

// Builds the KUBERNETES_EXEC_INFO value: an ExecCredential request marked non-interactive, with
// the cluster section only when provide_cluster_info is set.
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

struct RunOutput {
  int exit_status = 0;
  bool signalled = false;
  std::string out;
  std::string err;
};

// Spawns the plugin with stdin on /dev/null and stdout and stderr on pipes. It reads both pipes
// until each reports end of data, then waits for the exit status.
Result<RunOutput> run(const kubeconfig::ExecConfig& c, const ClusterInfo& cluster) {
  // Environment: ours, then the plugin's own variables, then KUBERNETES_EXEC_INFO.
  std::vector<std::string> env_strings;
  // These names are dropped from the inherited environment so that each appears once, with the
  // value added below.
  auto overridden = [&](const std::string& name) {
    if (name == "KUBERNETES_EXEC_INFO") return true;
    for (const auto& e : c.env)
      if (e.name == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // An entry without '=' gives npos, so its whole text is compared as the name.
    if (!overridden(entry.substr(0, entry.find('=')))) env_strings.push_back(std::move(entry));
  }
  for (const auto& e : c.env) env_strings.push_back(e.name + "=" + e.value);
  env_strings.push_back("KUBERNETES_EXEC_INFO=" + exec_info(c, cluster));
  std::vector<char*> envp;
  // envp and argv point into env_strings and arg_strings, which must stay alive until posix_spawnp
  // has returned.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // argv[0] is the command as configured. posix_spawnp searches PATH for it when it has no slash.
  std::vector<std::string> arg_strings{c.command};
  arg_strings.insert(arg_strings.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps these descriptors out of the plugin; only the copies placed on 1 and 2 by dup2
  // survive the exec.
  int out_pipe[2], err_pipe[2];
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
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, c.command.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The write ends are closed here, so a read returns 0 once the plugin and anything holding its
  // output have closed theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // ENOENT means the executable was not found. The configured install hint is then appended
    // after a blank line.
    std::string msg = rc == ENOENT ? fmt::format("exec plugin: executable {} not found", c.command)
                                   : fmt::format("exec plugin: cannot run {}: {}", c.command, std::strerror(rc));
    if (!c.install_hint.empty()) msg += "\n\n" + c.install_hint;
    return Result<RunOutput>::err(msg);
  }
  RunOutput r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  // The loop runs until both pipes have reported end of data or an error, reading from whichever
  // is ready so that neither pipe fills and blocks the plugin.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read of 0 (end of data) or a failure other than EINTR closes that pipe and drops it from
      // the poll.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& into = i == 0 ? r.out : r.err;
      size_t limit = i == 0 ? kMaxOutput : kMaxStderr;
      // Only what fits under the limit is kept. For example, 3000 bytes of stderr keep the first
      // 2048.
      if (into.size() < limit) into.append(buf, std::min<size_t>(static_cast<size_t>(n), limit - into.size()));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // Retries while interrupted by a signal, then reaps the plugin.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Any status that is not a normal exit is reported as killed by a signal.
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  else r.signalled = true;
  return r;
}

}  // namespace

// Checks the JSON in order: kind, API version, status, then the fields. It returns the first error
// found.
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
  // A missing or null field reads as empty. Any other non-text value throws, and the catch below
  // turns that into an error.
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
  // A client certificate without its key, or a key without its certificate, is refused.
  if (c.client_certificate_pem.empty() != c.client_key_pem.empty())
    return Result<Credential>::err("exec plugin: clientCertificateData and clientKeyData must both be present");
  if (c.token.empty() && c.client_certificate_pem.empty())
    return Result<Credential>::err("exec plugin: the ExecCredential has neither a token nor a client certificate");
  return c;
}

// Only the v1 and v1beta1 versions are accepted; anything else, including an empty version, fails
// before the cache is touched.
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
  // Holding run_mutex through the run makes a second caller with the same key wait here and then
  // find the new credential below instead of running the plugin again.
  std::lock_guard run_lock(entry->run_mutex);
  {
    std::lock_guard lock(entry->mutex);
    if (entry->credential && fresh(*entry->credential)) return *entry->credential;
  }
  LOG_DEBUG(kTarget, "Running exec credential plugin {}", config.command);
  auto out = run(config, cluster);
  if (!out) return Result<Credential>::err(out.error());
  if (out->signalled || out->exit_status != 0) {
    std::string err = out->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    return Result<Credential>::err(fmt::format("exec plugin {} failed ({}){}", config.command,
                                               out->signalled ? std::string("killed by a signal")
                                                              : fmt::format("exit status {}", out->exit_status),
                                               err.empty() ? "" : ": " + err));
  }
  auto cred = parse(out->out, config.api_version);
  // The raw output may hold a token, so its bytes are overwritten once they have been parsed.
  std::fill(out->out.begin(), out->out.end(), '\0');
  // A failed parse is returned without touching the cache, so the next call runs the plugin again.
  if (!cred) return cred;
  std::lock_guard lock(entry->mutex);
  entry->credential = *cred;
  return cred;
}

// Drops every entry; the next get() for any configuration runs its plugin.
void clear_cache() {
  std::lock_guard lock(g_cache_mutex);
  cache().clear();
}

}  // namespace exec_credential
