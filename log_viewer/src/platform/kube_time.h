// RFC 3339 date-times as the Kubernetes API writes them ("2024-05-02T14:03:07Z", fractions and offsets allowed).
#pragma once

#include <optional>
#include <string_view>

#include "platform/datetime.h"

namespace kube_time {

// The UTC instant of an RFC 3339 text; nullopt when the text is not one.
std::optional<datetime::DateTime> parse_rfc3339(std::string_view text);

}  // namespace kube_time
