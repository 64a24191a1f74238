// The log view's toolbar: the icon buttons and toggles, the two menus, the search field with its two modes,
// and the findings entries. It only records requests; the view carries them out once the rows are released.
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

#include "findings_view.h"
#include "log_view.h"
#include "platform/ui/icons.h"
#include "platform/ui/text_field.h"
#include "saved_searches_view.h"
#include "style.h"
#include "util_ui.h"

namespace log_view {

namespace {

float glyph_width(const util::Icon& icon) {
  return icon.font->CalcTextSizeA(icon.font->FontSize, FLT_MAX, 0, icon.glyph.data(),
                                  icon.glyph.data() + icon.glyph.size())
      .x;
}

// Lays items out left to right and starts a new line when the next one would not fit. `placed` is called
// right after each item (a menu opened below an item changes what counts as the last item).
class WrapRow {
 public:
  void next(float width) {
    if (!first_) {
      const float x = last_right_ + ImGui::GetStyle().ItemSpacing.x;
      if (x + width <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
    }
    first_ = false;
  }
  void placed() { last_right_ = ImGui::GetItemRectMax().x; }

 private:
  bool first_ = true;
  float last_right_ = 0;
};

bool icon_button(WrapRow& row, const char* glyph, const char* id, const char* hover) {
  const util::Icon icon = util::icon(glyph);
  row.next(glyph_width(icon) + 2 * ImGui::GetStyle().FramePadding.x);
  const bool pressed = icon.button(id);
  row.placed();
  util::hover_text(hover);
  return pressed;
}

// A selectable icon, drawn selected while `selected` holds; true when clicked.
bool icon_toggle(WrapRow& row, const char* glyph, const char* id, bool selected, const char* hover) {
  const util::Icon icon = util::icon(glyph);
  const float w = glyph_width(icon);
  row.next(w);
  ImGui::PushFont(icon.font);
  // On the selection's fill the glyph takes the selection's text colour, as a selected label's text does.
  if (selected) ImGui::PushStyleColor(ImGuiCol_Text, style::visuals().selection_stroke.color.vec4());
  const std::string label = std::string(glyph) + "##" + id;
  const bool pressed = ImGui::Selectable(label.c_str(), selected, 0, ImVec2(w, 0));
  if (selected) ImGui::PopStyleColor();
  ImGui::PopFont();
  row.placed();
  util::hover_text(hover);
  return pressed;
}

// The toolkit's drop-down menu below the last item, open after a click on it.
template <class Body>
void drop_down(bool clicked, const char* id, Body&& body) {
  if (clicked) ImGui::OpenPopup(id);
  ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y), ImGuiCond_Appearing);
  if (ImGui::BeginPopup(id)) {
    body();
    ImGui::EndPopup();
  }
}

constexpr float kSearchFieldWidth = 220.0f;
constexpr float kMinFindingsWidth = 160.0f;

}  // namespace

std::string search_pattern(std::string_view text, bool regex_search) {
  if (regex_search) return std::string(text);
  std::string out = "(?i)";
  out.reserve(out.size() + text.size() * 2);
  // One pass gives the same text as replacing the characters one after the other, backslash first: an escape
  // added for one character is never escaped again.
  static constexpr std::string_view kSpecial = "\\+*?^$()[]{}|.";
  for (const char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

void LogView::toolbar_ui(app_view::AppCtx& ctx) {
  const float zoom = style::zoom_factor();
  WrapRow row;
  row.next(6 * zoom);
  ImGui::Dummy(ImVec2(6 * zoom, ImGui::GetFrameHeight()));
  row.placed();

  const bool columns_clicked = icon_button(row, icons::gear, "select_columns", "Select columns");
  drop_down(columns_clicked, "select_columns_menu", [&] { column_menu(ctx); });

  if (log_type == LogType::K8s) {
    if (icon_toggle(row, icons::chart_bar, "toggle_timeline", show_timeline, "Toggle timeline"))
      show_timeline = !show_timeline;
    if (icon_button(row, icons::floppy_disk, "save_log", "Save log to disk")) toolbar.save_log_data = true;
  }
  if (icon_button(row, icons::broom, "clear_log", "Clear log data")) toolbar.clear_log_data = true;
  if (icon_toggle(row, icons::arrow_fat_down, "scroll_to_bottom", follow_tail, "Scroll to bottom")) {
    follow_tail = !follow_tail;
    if (follow_tail) jump_to_end = true;
  }
  const bool saved_clicked = icon_button(row, icons::magnifying_glass, "saved_searches", "Saved searches");
  drop_down(saved_clicked, "saved_searches_menu",
            [&] { saved_searches_view::show(saved_searches_filter, ctx, toolbar.saved_search); });

  row.next(kSearchFieldWidth * zoom);
  search_field();
  row.placed();

  if (icon_toggle(row, icons::text_aa, "case_insensitive", !regex_search, "Search case insensitive"))
    regex_search = false;
  if (icon_toggle(row, icons::asterisk, "regex", regex_search, "Regex search")) regex_search = true;

  // The findings entries in a horizontal scroll area over the rest of the row.
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const float min_w = kMinFindingsWidth * zoom;
  row.next(min_w);
  const float width = std::max(min_w, right - ImGui::GetCursorScreenPos().x);
  const float height = ImGui::GetFrameHeight() + ImGui::GetStyle().ScrollbarSize;
  ImGui::BeginChild("findings_list", ImVec2(width, height), false, ImGuiWindowFlags_HorizontalScrollbar);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetStyle().FramePadding.y);  // level with the buttons
  if (std::shared_ptr<kube_svc::Search> removed = findings.show()) toolbar.remove_search = std::move(removed);
  ImGui::EndChild();
}

void LogView::search_field() {
  if (std::exchange(focus_search_field, false)) ImGui::SetKeyboardFocusHere();
  const bool was_active = ImGui::GetActiveID() == search_field_id;
  ImGui::SetNextItemWidth(kSearchFieldWidth * style::zoom_factor());
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  text_field::input(search_box_name_.c_str(), "Search", search_text);
  ImGui::PopStyleColor();
  if (ImGui::IsItemActive() && !was_active) {
    // Gaining the focus empties the field, an unsent text included; the field's edit buffer was filled from
    // the text when it became active in this frame, so it is emptied too (and so is what Escape restores).
    search_text.clear();
    if (ImGuiInputTextState* st = ImGui::GetInputTextState(search_field_id)) {
      st->ClearText();
      st->ClearSelection();
      st->InitialTextA.resize(1);
      st->InitialTextA[0] = '\0';
    }
  }
  if (ImGui::IsItemDeactivated() && findings_view::enter_pressed() && !search_text.empty())
    toolbar.search = ToolbarRequests::Search{search_text, search_pattern(search_text, regex_search)};
}

}  // namespace log_view
