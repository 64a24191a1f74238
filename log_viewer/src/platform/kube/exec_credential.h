// Credential plugins of kubeconfig users (client.authentication.k8s.io v1 and v1beta1): running the command
// and reading its ExecCredential, cached until the credential expires.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/kube/kubeconfig.h"
#include "platform/core/result.h"

namespace exec_credential {

struct Credential {
  std::string token;
  std::string client_certificate_pem;
  std::string client_key_pem;
  std::optional<std::chrono::system_clock::time_point> expires;  // none: valid for the whole run
};

// What the plugin learns about the cluster when its config asks for it (provideClusterInfo).
struct ClusterInfo {
  std::string server;
  std::string certificate_authority_data;  // PEM bytes
  bool insecure_skip_tls_verify = false;
  std::string proxy_url;
};

// A valid credential for the plugin: from the cache while it has not expired, else by running the plugin
// (blocking; one run at a time for the same plugin configuration). A run that takes longer than the run timeout
// is an error, and the plugin is killed with its whole process group; so is whatever the plugin leaves running
// that still holds its output a second after it has exited. Error texts carry at most the first 2 KiB of the
// plugin's error output, never its standard output (where the credential is).
Result<Credential> get(const kubeconfig::ExecConfig& config, const ClusterInfo& cluster);

// Reads an ExecCredential document (exposed for tests).
Result<Credential> parse(const std::string& output, const std::string& expected_api_version);

// The time a plugin run may take before it is stopped (default 30 seconds); returns the previous value.
std::chrono::milliseconds set_run_timeout(std::chrono::milliseconds timeout);

// Ends every plugin run in progress at once (each fails), and every run that begins after it until
// allow_running(); for closing the program.
void stop_running();

// Lets plugin runs start again after stop_running() (a new cluster client).
void allow_running();

// Forgets every cached credential.
void clear_cache();

}  // namespace exec_credential
