// Kubeconfig files for tests: clusters, users and contexts as YAML maps, written where a test wants them.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace test_support {

class KubeconfigFactory {
 public:
  // A cluster entry; `fields` are its kubeconfig keys (server, certificate-authority, proxy-url, ...).
  KubeconfigFactory& cluster(const std::string& name, const YAML::Node& fields);
  // A cluster at `server` that trusts the test CA by its data.
  KubeconfigFactory& test_cluster(const std::string& name, const std::string& server);
  KubeconfigFactory& user(const std::string& name, const YAML::Node& fields);
  KubeconfigFactory& context(const std::string& name, const std::string& cluster, const std::string& user,
                             const std::string& ns = "");
  KubeconfigFactory& current_context(const std::string& name);

  std::string yaml() const;
  // Writes the file (parent folders included) and returns its path.
  std::string write(const std::string& path) const;

  // Base64 of a file's bytes, for *-data fields.
  static std::string data_of(const std::string& path);

 private:
  YAML::Node clusters_ = YAML::Node(YAML::NodeType::Sequence);
  YAML::Node users_ = YAML::Node(YAML::NodeType::Sequence);
  YAML::Node contexts_ = YAML::Node(YAML::NodeType::Sequence);
  std::string current_;
};

// Fields from "key: value" pairs written as YAML flow text, e.g. fields("{server: https://x, namespace: a}").
YAML::Node fields(const std::string& flow_yaml);

}  // namespace test_support
