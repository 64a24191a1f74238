// The user's kubeconfig: where it is and whether it can be read.
#pragma once

#include <filesystem>
#include <vector>

namespace kubeconfig {

// The files named by KUBECONFIG (separated by ':'), else ~/.kube/config.
std::vector<std::filesystem::path> paths();

// True when the kubeconfig exists and every file of it can be read.
bool can_read();

}  // namespace kubeconfig
