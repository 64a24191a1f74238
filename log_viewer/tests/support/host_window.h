// A borderless host window at the top left of the display for drawing a view in headless frames.
#pragma once

#include <imgui.h>

#include <functional>

namespace test_support {

inline void in_host_window(float width, float height, const std::function<void()>& body) {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
}

}  // namespace test_support
