// The debug text of a pod-load request.
#include "load_pods_data.h"

#include <fmt/format.h>

namespace pod_list_view {

std::string debug_text(const LoadPodsData& data) {
  std::string pods;
  for (size_t i = 0; i < data.pods.size(); ++i) {
    // A separator goes before every pod but the first, so two pods give "a, b" and no pods give
    // "pods: []".
    if (i) pods += ", ";
    pods += kube_svc::debug_text(data.pods[i]);
  }
  // The doubled braces are fmt's escape for the literal braces that enclose the fields.
  return fmt::format("LoadPodsData {{ pods: [{}], since_seconds: {}, kube_context: {}, load_previous_logs: {} }}", pods,
                     data.since_seconds, datetime::quoted(data.kube_context), data.load_previous_logs);
}

}  // namespace pod_list_view
