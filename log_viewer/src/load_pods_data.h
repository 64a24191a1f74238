// The request to load the logs of ticked pods: the payload of the bus message LoadSelectedPods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kube_svc.h"

namespace pod_list_view {

struct LoadPodsData {
  std::vector<kube_svc::PodData> pods;
  int64_t since_seconds = 0;
  std::string kube_context;
  bool load_previous_logs = false;
  bool operator==(const LoadPodsData&) const = default;
};

std::string debug_text(const LoadPodsData& data);

}  // namespace pod_list_view
