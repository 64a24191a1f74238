// The text that ImGui draws during a frame, captured with its text log (labels, buttons and links).
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <string>

#include "support/imgui_fixture.h"

namespace test_support {

// Runs one frame of `body` and returns the text drawn in the first window that it ends. The toolkit stops its
// text log at the end of a window and hands the text to its clipboard, which is read back here.
inline std::string shown_text(HeadlessUi& ui, const std::function<void()>& body) {
  ImGui::SetClipboardText("");
  ui.frame([&] {
    ImGui::LogToClipboard();
    body();
    ImGui::LogFinish();
  });
  const char* text = ImGui::GetClipboardText();
  return text ? text : "";
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether the window `name` was drawn in the last frame.
inline bool window_shown(const char* name) {
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  return w && w->Active;
}

}  // namespace test_support
