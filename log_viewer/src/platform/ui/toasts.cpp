// Drawing and expiry of toasts.
#include "platform/ui/toasts.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include "platform/core/repaint.h"
#include "platform/ui/look.h"

namespace toasts {

void Toasts::add(Kind kind, std::string text, double seconds) {
  items_.push_back(Toast{kind, std::move(text), seconds, seconds});
}

void Toasts::show() {
  if (items_.empty()) return;
  // A toast's first frame does not count: a frame's time can be long (the one after a modal dialog or after
  // the window sat idle), and a toast added since then has not been seen yet.
  const double dt = ImGui::GetIO().DeltaTime;
  for (auto& t : items_) {
    if (t.shown) t.remaining -= dt;
    t.shown = true;
  }
  for (auto it = items_.begin(); it != items_.end();) it = it->remaining <= 0 ? items_.erase(it) : it + 1;
  if (items_.empty()) return;

  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const auto& v = look::current();
  float y = vp->Pos.y + kMargin;
  int index = 0;
  for (const auto& t : items_) {
    const std::string id = "##toast" + std::to_string(index++);
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - kMargin, y), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, v.window_fill.vec4());
    ImGui::Begin(id.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoMove);
    const char* mark = t.kind == Kind::Error ? "\xe2\x9c\x96" : "\xe2\x84\xb9";  // heavy x / information source
    ImGui::PushStyleColor(ImGuiCol_Text, t.kind == Kind::Error ? v.error_fg.vec4() : v.hyperlink.vec4());
    ImGui::TextUnformatted(mark);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    ImGui::TextUnformatted(t.text.c_str());
    // A thin bar shows the time left.
    float frac = static_cast<float>(t.remaining / t.duration);
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = ImGui::GetWindowContentRegionMax().x - ImGui::GetWindowContentRegionMin().x;
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + w * frac, p.y + 2), v.selection_bg.u32());
    ImGui::Dummy(ImVec2(w, 2));
    y += ImGui::GetWindowHeight() + 4;
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::BringWindowToDisplayFront(ImGui::FindWindowByName(id.c_str()));
  }
  // Keep frames coming while a toast counts down.
  repaint::request();
}

}  // namespace toasts
