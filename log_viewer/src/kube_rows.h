// The row types of the namespace and pod lists, as the cluster service lists them and the stream readers take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/datetime.h"
#include "platform/kube/kube_client.h"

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
std::string debug_text(PodState s);

// The state of a pod from its status: exact phase names; a missing status or phase counts as "Unknown".
PodState from_phase(const std::optional<kube_client::PodStatus>& status);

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

}  // namespace kube_svc
