// The cluster service: owner of the async runtime and starter of every background task, with the row types
// of the namespace and pod lists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "platform/runtime.h"

namespace kube_svc {

// One row of the namespace list.
struct NamespaceData {
  std::string name;       // shown; "All" for the all-namespaces row
  std::string namespace_; // used in queries; empty for "All"
  bool selected = false;
  bool is_all = false;
  bool operator==(const NamespaceData&) const = default;
};

enum class PodState : uint8_t { Undefined = 0, Pending = 1, Running = 2, Terminated = 3, Succeeded = 4 };

const char* to_string(PodState s);

// One row of the pod list.
struct PodData {
  std::optional<datetime::DateTime> created_at;
  std::string name;
  std::string namespace_;
  bool selected = false;
  std::vector<std::string> containers;  // init containers first, then the others
  PodState state = PodState::Undefined;
  bool operator==(const PodData&) const = default;
};

std::string debug_text(const PodData& pod);

// The published version file: the latest version and an optional message.
struct VersionInfo {
  std::string current;
  std::optional<std::string> msg;
  bool operator==(const VersionInfo&) const = default;
};

class KubeSvc {
 public:
  explicit KubeSvc(std::unique_ptr<runtime::Runtime> rt) : runtime_(std::move(rt)) {}

  runtime::Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace kube_svc
