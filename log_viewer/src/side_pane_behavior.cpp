// Drawing of the sidebar's panes: a frame with an inner margin of 4 around the view.
#include "side_pane_behavior.h"

#include <imgui.h>

#include "style.h"

namespace side_pane_behavior {

tiles::UiResponse SidePaneBehavior::pane_ui(SidePane& pane, tiles::TileId) {
  const float margin = 4 * style::zoom_factor();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
  ImGui::BeginChild("side_pane_frame", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  pane.view->show(ctx);
  ImGui::EndChild();
  return tiles::UiResponse::None;
}

}  // namespace side_pane_behavior
