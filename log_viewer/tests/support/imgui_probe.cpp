// Pointer sweeps and clicks over headless frames.
#include "support/imgui_probe.h"

#include <cfloat>

#include "style.h"

namespace test_support {

namespace {
// Linear interpolation between two points: t = 0 gives `a`, t = 1 gives `b`, and t = 0.5 gives the
// midpoint.
ImVec2 lerp(ImVec2 a, ImVec2 b, float t) { return ImVec2(a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t); }
}  // namespace

std::optional<ImVec2> sweep_to(HeadlessUi& ui, const std::function<void()>& body, ImGuiID id, ImVec2 from, ImVec2 to,
                               int steps) {
  // Runs steps + 1 frames so that both ends are visited. With steps = 4, the pointer sits at
  // fractions 0, 0.25, 0.5, 0.75 and 1 of the way.
  for (int i = 0; i <= steps; ++i) {
    const ImVec2 p = lerp(from, to, static_cast<float>(i) / static_cast<float>(steps));
    ui.mouse_move(p);
    ui.frame(body);
    // HoveredId is read after the frame, because hovering is settled while the body submits its
    // items for the new pointer position.
    if (ImGui::GetCurrentContext()->HoveredId == id) return p;
  }
  return std::nullopt;
}

std::set<ImGuiID> hovered_along(HeadlessUi& ui, const std::function<void()>& body, ImVec2 from, ImVec2 to, int steps) {
  std::set<ImGuiID> out;
  for (int i = 0; i <= steps; ++i) {
    ui.mouse_move(lerp(from, to, static_cast<float>(i) / static_cast<float>(steps)));
    ui.frame(body);
    // An id of 0 means nothing is hovered and is left out. The set keeps each id once, however
    // many frames it stays hovered.
    if (ImGuiID h = ImGui::GetCurrentContext()->HoveredId) out.insert(h);
  }
  return out;
}

// The first frame only moves the pointer, so the press arrives over an item that was already
// hovered in an earlier frame.
void click(HeadlessUi& ui, const std::function<void()>& body, ImVec2 at, int button, int held_frames) {
  ui.mouse_move(at);
  ui.frame(body);
  ui.mouse_button(button, true);
  for (int i = 0; i < held_frames; ++i) ui.frame(body);
  ui.mouse_button(button, false);
  // The release frame lets the widget see the button go up.
  ui.frame(body);
}

// Walks the popup stack from its top, skipping entries that have no window yet. It returns the
// innermost popup that has one.
ImGuiWindow* top_popup() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  for (int i = g.OpenPopupStack.Size - 1; i >= 0; --i)
    if (g.OpenPopupStack[i].Window) return g.OpenPopupStack[i].Window;
  return nullptr;
}

// Counts every stack entry, including those whose window is still null.
size_t open_popup_count() { return static_cast<size_t>(ImGui::GetCurrentContext()->OpenPopupStack.Size); }

// Hashes the label with the window's id as seed. An item inside a PushID scope or a child window
// gets a different id.
ImGuiID item_id(ImGuiWindow* window, const char* label) { return ImHashStr(label, 0, window->ID); }

// Main menu bar entries sit under the "##menubar" id scope of the "##MainMenuBar" window. Returns
// 0 while that window does not exist.
ImGuiID main_menu_id(const char* label) {
  ImGuiWindow* bar = ImGui::FindWindowByName("##MainMenuBar");
  return bar ? ImHashStr(label, 0, ImHashStr("##menubar", 0, bar->ID)) : 0;
}

bool click_popup_entry(HeadlessUi& ui, const std::function<void()>& body, const char* label, ImGuiWindow* popup) {
  if (!popup) popup = top_popup();
  if (!popup) return false;
  const ImGuiID id = item_id(popup, label);
  const float x = popup->Pos.x + 12;
  auto at = sweep_to(ui, body, id, ImVec2(x, popup->Pos.y + 1), ImVec2(x, popup->Pos.y + popup->Size.y - 1), 60);
  if (!at) return false;
  // The sweep left the pointer on the entry, so the press and release happen there over two
  // frames.
  ui.mouse_button(0, true);
  ui.frame(body);
  ui.mouse_button(0, false);
  ui.frame(body);
  return true;
}

// Measured at the font's own size with no width limit and no wrapping.
float mono_width(std::string_view text) {
  ImFont* mono = style::font(style::TextStyle::Monospace);
  return mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

}  // namespace test_support
