// The kube context selector: combo box and its radio choices.
#include "cluster_selector.h"

#include <imgui.h>

#include "style.h"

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
  // The combo box looks like a button; its list has the menu margin of 5 on every side (the list takes its
  // horizontal margin from the frame padding).
  const ImGuiStyle& style = ImGui::GetStyle();
  const float margin = 5.0f * style::zoom_factor();
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImGui::GetStyleColorVec4(ImGuiCol_Button));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(margin, style.FramePadding.y));
  const bool open = ImGui::BeginCombo("##context_choices", selected.c_str());
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  if (open) {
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
