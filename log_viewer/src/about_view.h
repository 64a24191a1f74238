// The About window: product name, running version, the published version's state and the copyright line.
#pragma once

#include <optional>

#include "kube_svc.h"
#include "platform/core/result.h"
#include "platform/core/runtime.h"
#include "util_ui.h"

namespace about_view {

// The last line of the window.
inline constexpr const char* kCopyright = "Copyright (c) 2026 the Quillet developers";

class AboutView {
 public:
  // The version check started by the first opening; later openings reuse its answer.
  std::optional<runtime::Promise<Result<kube_svc::VersionInfo>>> version_promise;
  // Where the window first appears; absent (nothing drawn) until the first opening.
  std::optional<util::SizePos> placement;
  bool is_open = false;

  // Shows the window, starting the version check on the first call. Without a cluster service no check is made.
  void open(kube_svc::KubeSvc* svc);
  // Draws the window while it is open; called once per frame.
  void show();
};

}  // namespace about_view
