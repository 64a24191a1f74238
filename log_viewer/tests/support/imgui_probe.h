// Finding and using widgets in headless ImGui frames: pointer sweeps that stop on an item id, clicks, and the
// open popups.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "support/imgui_fixture.h"

namespace test_support {

// Runs frames of `body` with the pointer moving in `steps` from `from` to `to`; returns the first position over
// which the item `id` is hovered.
std::optional<ImVec2> sweep_to(HeadlessUi& ui, const std::function<void()>& body, ImGuiID id, ImVec2 from, ImVec2 to,
                               int steps = 200);

// The ids hovered along the sweep.
std::set<ImGuiID> hovered_along(HeadlessUi& ui, const std::function<void()>& body, ImVec2 from, ImVec2 to,
                                int steps = 200);

// Moves the pointer to `at`, presses and releases `button`: the button stays down for `held_frames` frames, as
// a user's click lasts several frames.
void click(HeadlessUi& ui, const std::function<void()>& body, ImVec2 at, int button = 0, int held_frames = 1);

// The innermost open popup window (a menu or a context menu), or null.
ImGuiWindow* top_popup();
size_t open_popup_count();

// The id of `label` in the top level of `window` (an item submitted directly in it).
ImGuiID item_id(ImGuiWindow* window, const char* label);
// The id of a menu of the main menu bar.
ImGuiID main_menu_id(const char* label);

// Sweeps the left column of `popup` (the top popup when null) for the entry `label` and clicks it. False when it
// was not found.
bool click_popup_entry(HeadlessUi& ui, const std::function<void()>& body, const char* label,
                       ImGuiWindow* popup = nullptr);

// The width of `text` in the monospace font, as the log table draws its cells other than the line number.
float mono_width(std::string_view text);

}  // namespace test_support
