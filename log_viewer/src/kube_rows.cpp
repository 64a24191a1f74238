// The pod states and the debug texts of the list rows.
#include "kube_rows.h"

#include <fmt/format.h>

namespace kube_svc {

std::string debug_text(PodState s) { return to_string(s); }

PodState from_phase(const std::optional<kube_client::PodStatus>& status) {
  // A missing status or phase becomes "Unknown", which falls through to Undefined.
  std::string phase = status && status->phase ? *status->phase : "Unknown";
  if (phase == "Pending") return PodState::Pending;
  if (phase == "Running") return PodState::Running;
  if (phase == "Succeeded") return PodState::Succeeded;
  // "Failed" is shown as Terminated; every other text, "Unknown" included, gives Undefined.
  if (phase == "Failed") return PodState::Terminated;
  return PodState::Undefined;
}

const char* to_string(PodState s) {
  switch (s) {
    case PodState::Undefined: return "Undefined";
    case PodState::Pending: return "Pending";
    case PodState::Running: return "Running";
    case PodState::Terminated: return "Terminated";
    case PodState::Succeeded: return "Succeeded";
  }
  // Reached only by a value outside the enumerators, for example one cast from a number.
  return "Undefined";
}

std::string debug_text(const PodData& pod) {
  std::string containers;
  for (size_t i = 0; i < pod.containers.size(); ++i) {
    if (i) containers += ", ";
    containers += datetime::quoted(pod.containers[i]);
  }
  // Doubled braces print as literal braces; created_at prints as Some(RFC 3339 time) or None.
  return fmt::format(
      "PodData {{ created_at: {}, name: {}, namespace: {}, selected: {}, containers: [{}], state: {} }}",
      pod.created_at ? "Some(" + datetime::to_rfc3339(*pod.created_at) + ")" : std::string("None"),
      datetime::quoted(pod.name), datetime::quoted(pod.namespace_), pod.selected, containers, to_string(pod.state));
}

}  // namespace kube_svc
