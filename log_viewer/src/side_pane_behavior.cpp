// Drawing of the sidebar's panes: a frame with an inner margin of 4 around the view.
#include "side_pane_behavior.h"

#include <imgui.h>

namespace side_pane_behavior {

tiles::UiResponse SidePaneBehavior::pane_ui(SidePane& pane, tiles::TileId) {
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(4, 4));
  ImGui::BeginChild("side_pane_frame", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  pane.view->show(ctx);
  ImGui::EndChild();
  return tiles::UiResponse::None;
}

}  // namespace side_pane_behavior
