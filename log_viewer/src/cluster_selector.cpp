// The kube context selector: combo box and its radio choices.
#include "cluster_selector.h"

#include <imgui.h>

namespace cluster_selector {

std::optional<std::string> context_choices(const std::vector<std::string>& names, const std::string& selected) {
  std::optional<std::string> clicked;
  for (const auto& name : names)
    if (ImGui::RadioButton(name.c_str(), name == selected)) clicked = name;
  return clicked;
}

std::optional<std::string> show(const std::vector<std::string>& names, const std::string& selected, float width) {
  std::optional<std::string> chosen;
  ImGui::SetNextItemWidth(width);
  if (ImGui::BeginCombo("##context_choices", selected.c_str())) {
    if (auto clicked = context_choices(names, selected)) {
      // A radio button does not close the list by itself; a made choice does.
      ImGui::CloseCurrentPopup();
      if (*clicked != selected) chosen = std::move(clicked);
    }
    ImGui::EndCombo();
  }
  return chosen;
}

}  // namespace cluster_selector
