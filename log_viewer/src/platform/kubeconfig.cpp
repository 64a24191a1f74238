// Locating and probing the kubeconfig.
#include "platform/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <string>

namespace kubeconfig {

std::vector<std::filesystem::path> paths() {
  std::vector<std::filesystem::path> out;
  // A set, non-empty KUBECONFIG is used alone, even when every entry is empty, which gives no
  // paths. Empty entries from "a::b" or a trailing colon are dropped here, but repeats are not.
  if (const char* env = std::getenv("KUBECONFIG"); env && *env) {
    std::string_view s(env);
    while (!s.empty()) {
      size_t colon = s.find(':');
      auto part = s.substr(0, colon);
      if (!part.empty()) out.emplace_back(std::string(part));
      if (colon == std::string_view::npos) break;
      s.remove_prefix(colon + 1);
    }
    return out;
  }
  // Without HOME there are no paths at all.
  if (const char* home = std::getenv("HOME"); home && *home) out.push_back(std::filesystem::path(home) / ".kube" / "config");
  return out;
}

// True only when at least one listed file exists and every existing one loads as YAML. A file
// whose existence cannot be checked counts as missing.
bool can_read() {
  bool any = false;
  for (const auto& p : paths()) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) continue;
    try {
      YAML::LoadFile(p.string());
      any = true;
    } catch (const std::exception&) {
      return false;
    }
  }
  return any;
}

}  // namespace kubeconfig
