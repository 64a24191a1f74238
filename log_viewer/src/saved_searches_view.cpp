// The saved-searches panel: filter, one row per saved search with its label or editor and its four buttons.
#include "saved_searches_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "config.h"
#include "findings_view.h"
#include "platform/ui/icons.h"
#include "platform/ui/text_field.h"
#include "platform/core/utf8.h"
#include "style.h"
#include "util_ui.h"

namespace saved_searches_view {

namespace {

// Panel width in points before zoom; the filter field and the scroll area both use it, multiplied
// by the zoom factor.
constexpr float kPanelWidth = 420.0f;
// The scroll area grows with the saved searches up to this many points (times the zoom), and
// scrolls beyond that.
constexpr float kPanelMaxHeight = 360.0f;
constexpr float kButtonsMinWidth = 100.0f;
constexpr style::Color32 kDefaultStar{226, 224, 102, 255};

// The icon in its colour and the name after 2 points, at the body text size; hover: "name: pattern".
void label(const kube_svc::SavedSearch& s) {
  ImFont* font = style::font(style::TextStyle::Body);
  ImGui::PushFont(font);
  const float size = ImGui::GetFontSize();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The icon is measured with the same font and size it is drawn with, so the name can start just
  // past it.
  const float icon_w = font->CalcTextSizeA(size, FLT_MAX, 0, s.icon.c_str()).x;
  const float gap = 2.0f * style::zoom_factor();
  // Drawing straight into the draw list does not move the cursor, so the cursor is set past the
  // icon's width plus the gap before the name goes in.
  ImGui::GetWindowDrawList()->AddText(font, size, pos, IM_COL32(s.color.r, s.color.g, s.color.b, s.color.a),
                                      s.icon.c_str());
  ImGui::SetCursorScreenPos(ImVec2(pos.x + icon_w + gap, pos.y));
  ImGui::TextUnformatted(s.name.c_str());
  ImGui::PopFont();
  // IsItemHovered refers to the last item, the name text; the icon is no item, so hovering it
  // alone shows no tooltip.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s: %s", s.name.c_str(), s.query.pattern().c_str());
}

// The four buttons of a row side by side: the column is as wide as they need, and at least 100 points.
float buttons_width() {
  // A default search's star is drawn in the fill font, so the star takes the wider of its two
  // widths and the column does not change size when a search is marked default.
  util::Icon star = util::icon(icons::star);
  const float regular_star = star.button_width();
  star.font = style::font(style::FontFamily::PhosphorFill);
  const float w = util::icon(icons::magnifying_glass).button_width() + util::icon(icons::pencil).button_width() +
                  std::max(regular_star, star.button_width()) + util::icon(icons::trash_simple).button_width() +
                  3 * ImGui::GetStyle().ItemSpacing.x;
  return std::max(kButtonsMinWidth * style::zoom_factor(), std::ceil(w));
}

}  // namespace

bool passes(const std::string& name, const std::string& filter) {
  // An empty filter passes every name; otherwise the folded filter must appear in the folded name,
  // so "err" passes "Error rate".
  return filter.empty() || utf8::fold_case(name).find(utf8::fold_case(filter)) != std::string::npos;
}

void show(std::string& filter, app_view::AppCtx& ctx, std::optional<kube_svc::SavedSearch>& to_start) {
  const float zoom = style::zoom_factor();
  const float width = kPanelWidth * zoom;
  ImGui::SetNextItemWidth(width);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  text_field::input("##saved_searches_filter", "Filter", filter);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 2 * zoom));

  std::vector<kube_svc::SavedSearch>& saved = ctx.config->saved_searches;
  const float row_h = util::get_row_height();  // zoomed already
  const ImGuiStyle& st = ImGui::GetStyle();
  // Counted from every saved search, filtered or not: each row takes its height plus top and
  // bottom cell padding, plus the window padding twice. Three searches, row 20, cell padding 2,
  // window padding 8 give 3*24+16 = 88.
  const float content_h = static_cast<float>(saved.size()) * (row_h + st.CellPadding.y * 2) + st.WindowPadding.y * 2;
  // At least one row high even with no saved searches, and at most 360 zoomed points.
  const float height = std::clamp(content_h, row_h, kPanelMaxHeight * zoom);
  std::optional<uuid::Uuid> to_delete;
  ImGui::BeginChild("saved_searches_scroll", ImVec2(width, height), false, ImGuiWindowFlags_HorizontalScrollbar);
  if (ImGui::BeginTable("saved_searches", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("buttons", ImGuiTableColumnFlags_WidthFixed, buttons_width());
    int index = 0;
    for (kube_svc::SavedSearch& s : saved) {
      if (!passes(s.name, filter)) continue;
      // IDs come from the position among the shown rows, so the repeated button labels of
      // different rows stay apart.
      ImGui::PushID(index++);
      ImGui::TableNextRow(ImGuiTableRowFlags_None, row_h);
      ImGui::TableSetColumnIndex(0);
      if (!s.editing) {
        label(s);
      } else {
        findings_view::color_button("##color", s.color);
        ImGui::SameLine();
        ImGui::SetNextItemWidth(-FLT_MIN);
        // The name is edited in place in the settings record; when input_text_entered reports
        // true, the row leaves editing.
        if (findings_view::input_text_entered("##name", s.name)) s.editing = false;
      }
      ImGui::TableSetColumnIndex(1);
      // `to_start` gets a copy, so later edits to the record do not change the search being
      // started.
      if (util::icon(icons::magnifying_glass).button("search")) to_start = s;
      util::hover_text("Search");
      ImGui::SameLine();
      if (util::icon(icons::pencil).button("edit")) s.editing = !s.editing;
      // The hover text names what the next click does: a second click on the pencil closes the
      // editor.
      util::hover_text(s.editing ? "Save" : "Edit");
      ImGui::SameLine();
      util::Icon star = util::icon(icons::star);
      // The push and the pop both test `default_` before the toggle is applied, so they stay
      // paired on the frame the star is clicked.
      if (s.default_) {
        star.font = style::font(style::FontFamily::PhosphorFill);
        ImGui::PushStyleColor(ImGuiCol_Text, kDefaultStar.vec4());
      }
      const bool toggled = star.button("default");
      if (s.default_) ImGui::PopStyleColor();
      if (toggled) s.default_ = !s.default_;
      util::hover_text("Search by default in every log");
      ImGui::SameLine();
      // Only the id is kept here; erasing from `saved` inside the range-for would invalidate its
      // iterators, so deletion waits until after the table.
      if (util::icon(icons::trash_simple).button("delete")) to_delete = s.id;
      util::hover_text("Delete saved search");
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();

  // Deletion by id: a saved search that is no longer there changes nothing.
  if (to_delete) {
    const auto it = std::find_if(saved.begin(), saved.end(), [&](const auto& s) { return s.id == *to_delete; });
    if (it != saved.end()) saved.erase(it);
  }
}

}  // namespace saved_searches_view
