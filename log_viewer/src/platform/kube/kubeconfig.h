// The user's kubeconfig: the files named by KUBECONFIG (merged as kubectl merges them) or ~/.kube/config, read
// into clusters, users and contexts with their file paths resolved against each file's folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace kubeconfig {

struct Cluster {
  std::string server;
  std::filesystem::path certificate_authority;  // absolute once read
  std::string certificate_authority_data;       // decoded PEM bytes
  bool insecure_skip_tls_verify = false;
  std::string proxy_url;
};

struct ExecEnvVar {
  std::string name;
  std::string value;
};

// A credential plugin (client.authentication.k8s.io v1 or v1beta1).
struct ExecConfig {
  std::string api_version;
  std::string command;  // resolved against the file's folder when it is a relative path with a separator
  std::vector<std::string> args;
  std::vector<ExecEnvVar> env;
  std::string install_hint;
  bool provide_cluster_info = false;
  bool operator==(const ExecConfig&) const = default;
};

inline bool operator==(const ExecEnvVar& a, const ExecEnvVar& b) { return a.name == b.name && a.value == b.value; }

struct AuthProvider {
  std::string name;
  std::map<std::string, std::string> config;
};

struct AuthInfo {
  std::filesystem::path client_certificate;
  std::string client_certificate_data;  // decoded PEM bytes
  std::filesystem::path client_key;
  std::string client_key_data;
  std::string token;
  std::filesystem::path token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  std::optional<AuthProvider> auth_provider;
  std::string as;
  std::vector<std::string> as_groups;
};

struct Context {
  std::string cluster;
  std::string user;
  std::string namespace_;
};

template <class T>
struct Named {
  std::string name;
  T value;
};

// A merged kubeconfig. Lists keep the order in which names first appear; the first file that defines a name wins.
struct Kubeconfig {
  std::vector<Named<Cluster>> clusters;
  std::vector<Named<AuthInfo>> users;
  std::vector<Named<Context>> contexts;
  std::string current_context;  // from the first file that sets it

  const Cluster* cluster(const std::string& name) const;
  const AuthInfo* user(const std::string& name) const;
  const Context* context(const std::string& name) const;
  std::vector<std::string> context_names() const;
};

// The files named by KUBECONFIG (separated by ':', empty entries and repeats skipped), else ~/.kube/config.
std::vector<std::filesystem::path> paths();

// Reads one kubeconfig text; relative paths resolve against `dir`. `origin` names the text in errors.
Result<Kubeconfig> parse(const std::string& text, const std::filesystem::path& dir, const std::string& origin);

// Adds the entries of `from` whose names `into` does not have yet, after its own; the current context only when
// `into` has none.
void merge(Kubeconfig& into, Kubeconfig from);

// Reads and merges files in order. Files that do not exist are skipped, as kubectl skips them; an error when
// none exists or one cannot be read or parsed.
Result<Kubeconfig> load_files(const std::vector<std::filesystem::path>& files);

// load_files(paths()).
Result<Kubeconfig> load();

// True when the kubeconfig can be read.
bool can_read();

// Everything needed to talk to the cluster of one context.
struct Selection {
  std::string context_name;
  Context context;
  std::string cluster_name;
  Cluster cluster;
  std::string user_name;
  AuthInfo user;
};

// The named context with its cluster and user; an error when any of the three is missing.
Result<Selection> select(const Kubeconfig& config, const std::string& context_name);

}  // namespace kubeconfig
