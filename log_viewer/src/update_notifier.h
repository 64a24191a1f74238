// The start-up version check and the "New version available" window.
#pragma once

#include "config.h"
#include "kube_svc.h"
#include "platform/core/result.h"
#include "platform/core/runtime.h"

namespace update_notifier {

class UpdateNotifier {
 public:
  UpdateNotifier() = default;
  // Starts the start-up version check.
  explicit UpdateNotifier(kube_svc::KubeSvc& svc);

  runtime::Promise<Result<kube_svc::VersionInfo>> version_promise;
  bool is_open = true;

  // The published version to announce: the check answered with a version other than the running one that the
  // settings do not suppress; null otherwise (pending, failed, equal or skipped).
  const kube_svc::VersionInfo* announcement(const config::AppConfig& config) const;

  // Draws the window for `info` (from announcement); "Skip this version" adds the version to the settings.
  void show(const kube_svc::VersionInfo& info, config::AppConfig& config);
};

}  // namespace update_notifier
