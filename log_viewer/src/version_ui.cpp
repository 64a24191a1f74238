// The centred link and the download link of the About and new-version windows.
#include "version_ui.h"

#include <SDL2/SDL.h>
#include <imgui_internal.h>


#include "style.h"
#include "util_ui.h"
#include "version_check.h"

namespace version_ui {

namespace {
// The opener is a function-local static, so it is built on first use. An empty function means no
// replacement is set and SDL's handler is used.
std::function<void(const std::string&)>& opener() {
  static std::function<void(const std::string&)> f;
  return f;
}
}  // namespace

bool centered_link(const std::string& text) {
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  util::center_next(size.x);
  // The position is taken before InvisibleButton moves the cursor on, so the text is drawn over
  // the button's own rectangle and the click area matches the text exactly.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton(text.c_str(), size);
  const bool hovered = ImGui::IsItemHovered();
  const ImU32 color = style::visuals().hyperlink.u32();
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::RenderText(at, text.c_str());
  ImGui::PopStyleColor();
  if (hovered) {
    // The underline runs along the bottom edge of the text box and is drawn only while hovered, in
    // the same hyperlink colour.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, at.y + size.y), ImVec2(at.x + size.x, at.y + size.y), color);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  return clicked;
}

void open_url(const std::string& url) {
  if (opener()) {
    opener()(url);
    return;
  }
  SDL_OpenURL(url.c_str());
}

void set_url_opener(std::function<void(const std::string&)> f) { opener() = std::move(f); }

void download_link(const std::string& current) {
  // The URL is built from the server current at click time, so a set_server call takes effect on
  // the next click.
  if (centered_link("Download version: " + current)) open_url(version_check::download_url(version_check::server()));
}

}  // namespace version_ui
