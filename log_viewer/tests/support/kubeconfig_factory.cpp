// Building and writing test kubeconfigs.
#include "support/kubeconfig_factory.h"

#include <filesystem>
#include <fstream>

#include "platform/kube/http.h"
#include "support/certs.h"

namespace test_support {

// Appends {name, cluster: fields}. Clusters are written in the order added, and a name added twice
// gives two entries. Each setter returns *this so that calls chain.
KubeconfigFactory& KubeconfigFactory::cluster(const std::string& name, const YAML::Node& f) {
  YAML::Node n;
  n["name"] = name;
  n["cluster"] = f;
  clusters_.push_back(n);
  return *this;
}

KubeconfigFactory& KubeconfigFactory::test_cluster(const std::string& name, const std::string& server) {
  YAML::Node f;
  f["server"] = server;
  // The CA goes in as base64 data rather than a path, so the file does not depend on where the
  // certificate lies.
  f["certificate-authority-data"] = data_of(test_certs().ca_cert);
  return cluster(name, f);
}

KubeconfigFactory& KubeconfigFactory::user(const std::string& name, const YAML::Node& f) {
  YAML::Node n;
  n["name"] = name;
  n["user"] = f;
  users_.push_back(n);
  return *this;
}

KubeconfigFactory& KubeconfigFactory::context(const std::string& name, const std::string& cluster,
                                              const std::string& user, const std::string& ns) {
  YAML::Node n;
  n["name"] = name;
  n["context"]["cluster"] = cluster;
  n["context"]["user"] = user;
  // An empty namespace leaves the key out, so the context carries no namespace.
  if (!ns.empty()) n["context"]["namespace"] = ns;
  contexts_.push_back(n);
  return *this;
}

KubeconfigFactory& KubeconfigFactory::current_context(const std::string& name) {
  current_ = name;
  return *this;
}

std::string KubeconfigFactory::yaml() const {
  YAML::Node root;
  root["apiVersion"] = "v1";
  root["kind"] = "Config";
  // current-context is written only after current_context was given a non-empty name.
  if (!current_.empty()) root["current-context"] = current_;
  root["clusters"] = clusters_;
  root["users"] = users_;
  root["contexts"] = contexts_;
  YAML::Emitter out;
  out << root;
  // Appends a newline after the emitter's text, so the file ends with a line break.
  return std::string(out.c_str()) + "\n";
}

std::string KubeconfigFactory::write(const std::string& path) const {
  // create_directories does nothing for folders that already exist. The path returned is the one
  // given.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << yaml();
  return path;
}

std::string KubeconfigFactory::data_of(const std::string& path) { return http::base64_encode(TestCerts::read(path)); }

YAML::Node fields(const std::string& flow_yaml) { return YAML::Load(flow_yaml); }

}  // namespace test_support
