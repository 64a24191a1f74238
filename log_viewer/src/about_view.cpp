// The About window.
#include "about_view.h"

#include <imgui.h>

#include <string>

#include "platform/core/repaint.h"
#include "style.h"
#include "util_ui.h"
#include "version.h"
#include "version_ui.h"

namespace about_view {

namespace {
constexpr float kWidth = 400.0f;
constexpr float kHeight = 100.0f;
}  // namespace

void AboutView::open(kube_svc::KubeSvc* svc) {
  // Repaint when the answer is in, so it appears without waiting for input.
  if (!version_promise && svc) version_promise = svc->get_version([] { repaint::request(); });
  placement = util::get_wnd_center_pos(kWidth, kHeight);
  is_open = true;
}

void AboutView::show() {
  if (!placement || !is_open) return;
  ImGui::SetNextWindowPos(placement->pos, ImGuiCond_Once);
  ImGui::SetNextWindowSize(placement->size, ImGuiCond_Once);
  if (ImGui::Begin("About", &is_open, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_HorizontalScrollbar)) {
    ImGui::PushFont(style::font(style::TextStyle::Heading));
    util::centered_text(app::kAppName);
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 5));
    util::centered_text(std::string("Version: ") + app::kVersion);
    // Pending and failed checks show nothing here.
    if (version_promise) {
      if (const auto* result = version_promise->ready(); result && result->ok()) {
        const std::string& current = result->value().current;
        if (current != app::kVersion)
          version_ui::download_link(current);
        else
          util::centered_text("Quillet is up to date");
      }
    }
    ImGui::Dummy(ImVec2(0, 10));
    util::centered_text(kCopyright);
    // Take up the rest so the window keeps its size.
    const ImVec2 rest = ImGui::GetContentRegionAvail();
    if (rest.x > 0 && rest.y > 0) ImGui::Dummy(rest);
  }
  ImGui::End();
}

}  // namespace about_view
