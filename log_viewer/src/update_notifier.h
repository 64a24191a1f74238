// The start-up version check and the open flag of the "New version available" window.
#pragma once

#include <string>

#include "kube_svc.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace update_notifier {

class UpdateNotifier {
 public:
  UpdateNotifier() = default;
  explicit UpdateNotifier(runtime::Promise<Result<kube_svc::VersionInfo>> promise) : promise(std::move(promise)) {}

  runtime::Promise<Result<kube_svc::VersionInfo>> promise;
  bool open = true;
};

}  // namespace update_notifier
