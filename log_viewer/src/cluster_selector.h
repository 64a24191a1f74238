// The kube context selector at the top of the sidebar: a combo box over the kubeconfig's context names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cluster_selector {

// Draws the combo box `width` wide showing `selected`. Returns the name the user chose when it differs from
// `selected`; nothing otherwise.
std::optional<std::string> show(const std::vector<std::string>& names, const std::string& selected, float width);

// The drop-down list of the combo box: every name as a radio choice, `selected` marked. Returns the name clicked.
std::optional<std::string> context_choices(const std::vector<std::string>& names, const std::string& selected);

}  // namespace cluster_selector
