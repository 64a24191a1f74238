// The "New version available" window and its start-up check.
#include "update_notifier.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "style.h"
#include "util_ui.h"
#include "version.h"
#include "version_ui.h"

namespace update_notifier {

namespace {
// The window's size used to centre its first position; the dummy row below also makes kWidth the
// least content width.
constexpr float kWidth = 300.0f;
constexpr float kHeight = 80.0f;

// The width ImGui gives a button with this label: its text plus the frame padding on both sides.
// The buttons are measured before they are drawn so that both can be placed flush right.
float button_width(const char* label) {
  return ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
}
}  // namespace

// The check starts at construction. Its callback does nothing, so the answer is only found when
// announcement polls the promise.
UpdateNotifier::UpdateNotifier(kube_svc::KubeSvc& svc) : version_promise(svc.get_version([] {})) {}

const kube_svc::VersionInfo* UpdateNotifier::announcement(const config::AppConfig& config) const {
  const auto* result = version_promise.ready();
  if (!result || !result->ok()) return nullptr;
  const kube_svc::VersionInfo& info = result->value();
  if (info.current == app::kVersion) return nullptr;
  // An absent set means no version has been skipped yet; a present one is searched for the
  // announced version text.
  if (config.suppress_version_check && config.suppress_version_check->count(info.current)) return nullptr;
  return &info;
}

void UpdateNotifier::show(const kube_svc::VersionInfo& info, config::AppConfig& config) {
  // Once is_open is false, through the title-bar close button or either button below, this draws
  // nothing.
  if (!is_open) return;
  const util::SizePos at = util::get_wnd_center_pos(kWidth, kHeight);
  // ImGuiCond_Once applies the centred position only on first appearance, so the user can move the
  // window afterwards.
  ImGui::SetNextWindowPos(at.pos, ImGuiCond_Once);
  // Fitted to the content on first appearance (at least 300 wide) so that the buttons are not cut off.
  ImGui::SetNextWindowSize(ImVec2(0, 0), ImGuiCond_Once);
  bool close = false;
  if (ImGui::Begin("New version available", &is_open)) {
    // An invisible row kWidth wide forces the least content width that the zero-size auto-fit then
    // grows to.
    ImGui::Dummy(ImVec2(kWidth, 2));
    if (info.msg) util::centered_text(*info.msg);
    version_ui::download_link(info.current);
    ImGui::PushFont(style::font(style::TextStyle::Small));
    util::centered_text(std::string("(Your current version is: ") + app::kVersion + ")");
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 5));

    // Right to left: "Skip this version" at the right edge, "Remind me later" to its left.
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float skip_w = button_width("Skip this version");
    const float later_w = button_width("Remind me later");
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    // std::max keeps the buttons from starting left of the cursor when the window is narrower than
    // both buttons and the spacing.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - skip_w - spacing - later_w));
    if (ImGui::Button("Remind me later")) close = true;
    ImGui::SameLine(0, spacing);
    if (ImGui::Button("Skip this version")) {
      // The set is created on the first skip, so an unused setting stays absent.
      if (!config.suppress_version_check) config.suppress_version_check.emplace();
      config.suppress_version_check->insert(info.current);
      close = true;
    }
  }
  // End is called whether or not Begin returned true, as ImGui requires.
  ImGui::End();
  // Applied after End so that this frame's window is finished normally; the next call returns
  // early.
  if (close) is_open = false;
}

}  // namespace update_notifier
