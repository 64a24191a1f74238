// The findings entries of the toolbar and the findings windows, with the requests made in them.
#include "findings_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "platform/ui/icons.h"
#include "platform/core/logging.h"
#include "platform/ui/text_field.h"
#include "style.h"
#include "util_ui.h"

namespace findings_view {

using components::log_data_table::ColumnDef;
using components::log_data_table::LogDataTable;
using kube_svc::Search;

namespace {

// The newest search with this id (an edited search is appended once more under the same id).
std::shared_ptr<Search> search_by_id(const kube_svc::SearchSvc& svc, const uuid::Uuid& id) {
  // Scanning from the back returns the last-appended match; nullptr when no search has the id, and
  // show_windows then skips that findings entry.
  for (auto it = svc.searches.rbegin(); it != svc.searches.rend(); ++it)
    if ((*it)->id == id) return *it;
  return nullptr;
}

// A failed removal is only logged, and the caller goes on, so apply still sends the edited search
// after a failed removal.
void log_removal(const kube_svc::Status& st) {
  if (!st) LOG_WARN(kTarget, "Failed to remove active search: {}", st.error());
}

// These sizes are multiplied by style::zoom_factor() where they are used.
constexpr float kWindowWidth = 900.0f, kWindowHeight = 400.0f;  // points, at zoom 1
constexpr float kNameFieldWidth = 160.0f, kMinSearchFieldWidth = 80.0f;

// The editor row's two icon buttons at its right end.
struct EditorButtons {
  // width() is the two button widths plus one ItemSpacing between them.
  util::Icon remove = util::icon(icons::x_circle);
  util::Icon save = util::icon(icons::magnifying_glass_plus);
  float width() const { return remove.button_width() + save.button_width() + ImGui::GetStyle().ItemSpacing.x; }
};

// The narrowest a findings window can be with its whole editor row in view (the buttons at its end included),
// at the current zoom.
float editor_row_width() {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float zoom = style::zoom_factor();
  // The label widths come from the current font, while the fixed field widths are scaled by the
  // zoom; the colour button adds one frame height.
  const float labels = ImGui::CalcTextSize("Name:").x + ImGui::CalcTextSize("Color:").x + ImGui::CalcTextSize("Search:").x;
  const float fields = (kNameFieldWidth + kMinSearchFieldWidth) * zoom + ImGui::GetFrameHeight();  // and the colour
  // The spacing between the row's items and the window padding on both sides are added on top of
  // the labels, fields and buttons.
  return labels + fields + EditorButtons{}.width() + 7 * st.ItemSpacing.x + 2 * st.WindowPadding.x;
}

}  // namespace

// The `false` repeat argument makes a held key count only in the frame in which it went down.
bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

bool input_text_entered(const char* label, std::string& text, const char* hint) {
  // The frame colour is pushed only around this field and popped right after, so other widgets
  // keep the style's colour.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  // The field edits `text` in place every frame, and only the return value marks a commit; focus
  // lost by a click elsewhere returns false, so that edit stays in the field unapplied.
  text_field::input(label, hint, text);
  ImGui::PopStyleColor();
  // A one-line field gives up the keyboard focus when Enter is pressed in it.
  return ImGui::IsItemDeactivated() && enter_pressed();
}

bool color_button(const char* id, kube_svc::Rgba& color) {
  // Converts the 0–255 channels to the 0–1 floats that ColorEdit4 works on.
  float c[4] = {color.r / 255.f, color.g / 255.f, color.b / 255.f, color.a / 255.f};
  if (!ImGui::ColorEdit4(id, c, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel)) return false;
  // Clamps, then rounds to the nearest byte: 0.5f gives 0.5 * 255 + 0.5 = 128.0, so 128.
  auto byte = [](float f) { return static_cast<uint8_t>(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f); };
  const kube_svc::Rgba next{byte(c[0]), byte(c[1]), byte(c[2]), byte(c[3])};
  // An edit that rounds back to the same bytes is not reported as a change.
  if (next == color) return false;
  color = next;
  return true;
}

WndState WndState::from(const Search& search) {
  // Query and applied_query both start as the current pattern, so Enter without an edit sends
  // nothing; window_id follows the id, not the name, so a rename keeps the same window.
  const Search::Display d = search.display();
  return WndState{d.name, search.regex.pattern(), search.regex.pattern(), "findings_" + search.id.to_string(),
                  d.color, false};
}

// =============================================================================================================
// The entries
// =============================================================================================================

std::shared_ptr<Search> FindingsView::show() {
  // Without a service nothing is drawn and nothing is asked to be removed.
  if (!search_svc) return nullptr;
  std::shared_ptr<Search> remove;
  bool changed = false;
  {
    // The read guard lasts to the end of this block, which is why a removal is only returned here
    // and sent by the caller.
    const auto svc = search_svc->read();
    ImFont* font = style::font(style::TextStyle::Body);
    ImGui::PushFont(font);
    const float size = ImGui::GetFontSize();
    const float gap = 2.0f * style::zoom_factor();
    int index = 0;
    for (const std::shared_ptr<Search>& s : svc->searches) {
      const auto found = svc->findings.find(s->id);
      // A search with no findings entry gets no toolbar entry and does not advance the index.
      if (found == svc->findings.end()) continue;
      const Search::Display d = s->display();
      const bool is_selected = s->id == selected;
      // For example, a search named "errors" with 12 rows shows "errors: 12".
      const std::string text = d.name + ": " + std::to_string(found->second.size());
      const float icon_w = font->CalcTextSizeA(size, FLT_MAX, 0, d.icon.c_str()).x;
      const float text_w = ImGui::CalcTextSize(text.c_str()).x;
      if (index > 0) ImGui::SameLine();
      // The per-entry id keeps the selectables apart, since they all share the label "##finding".
      ImGui::PushID(index++);
      const ImVec2 pos = ImGui::GetCursorScreenPos();
      // The selectable has no visible text; the icon, in the search's own colour, and the text are
      // drawn over its area afterwards.
      const bool clicked = ImGui::Selectable("##finding", is_selected, 0, ImVec2(icon_w + gap + text_w, size));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddText(font, size, pos, IM_COL32(d.color.r, d.color.g, d.color.b, d.color.a), d.icon.c_str());
      // The selected entry's text takes the selection stroke colour, and the others take the
      // style's text colour.
      ImGui::PushStyleColor(ImGuiCol_Text, is_selected ? style::visuals().selection_stroke.color.vec4()
                                                       : ImGui::GetStyle().Colors[ImGuiCol_Text]);
      ImGui::RenderText(ImVec2(pos.x + icon_w + gap, pos.y), text.c_str());
      ImGui::PopStyleColor();
      // A click on the already selected entry changes nothing; a newly selected search gets its
      // window state when it has none yet.
      if (clicked && !is_selected) {
        selected = s->id;
        changed = true;
        if (!windows.count(s->id)) windows.emplace(s->id, WndState::from(*s));
      }
      // The Selectable is still the last item here; when several entries are middle-clicked in one
      // frame, the last one wins.
      if (ImGui::IsItemHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Middle)) remove = s;
      ImGui::PopID();
    }
    ImGui::PopFont();
  }
  // Done after the loop, so only the newly selected window is open and every other window is
  // closed.
  if (changed)
    for (auto& [id, st] : windows) st.open = id == selected;
  return remove;
}

// =============================================================================================================
// The windows
// =============================================================================================================

void FindingsView::show_windows(const std::vector<ColumnDef>& columns, app_view::AppCtx& ctx) {
  // Cleared every frame, so clicked_row only holds a click from this frame's tables.
  clicked_row.reset();
  if (!search_svc) return;
  Requests req;
  // 900 x 400 at zoom 1 (at most the application window), centred in the log view, and never so narrow that the
  // editor row is cut.
  const float zoom = style::zoom_factor();
  const ImVec2 area_min = ImGui::GetCursorScreenPos();
  const ImVec2 area = ImGui::GetContentRegionAvail();
  const ImGuiViewport* app = ImGui::GetMainViewport();  // a larger window could not be seen whole
  util::SizePos rect = util::center_in(area_min, ImVec2(area_min.x + area.x, area_min.y + area.y),
                                       std::min(kWindowWidth * zoom, app->Size.x),
                                       std::min(kWindowHeight * zoom, app->Size.y));
  // The window is kept inside the application viewport; because its size is capped by the viewport
  // size, the clamp bounds never cross. An 800-wide viewport at zoom 1 gives width 800 and pos.x =
  // app->Pos.x.
  rect.pos.x = std::clamp(rect.pos.x, app->Pos.x, app->Pos.x + app->Size.x - rect.size.x);
  rect.pos.y = std::clamp(rect.pos.y, app->Pos.y, app->Pos.y + app->Size.y - rect.size.y);
  const float min_width = editor_row_width();
  {
    const auto svc = search_svc->read();
    // Windows follow the findings map; findings whose search no longer exists are skipped.
    for (const auto& [id, rows] : svc->findings) {
      const std::shared_ptr<Search> search = search_by_id(*svc, id);
      if (!search) continue;
      auto it = windows.find(id);
      // A window state made here starts closed, so the window appears only after its entry is
      // selected.
      if (it == windows.end()) it = windows.emplace(id, WndState::from(*search)).first;
      WndState& st = it->second;
      if (!st.open) continue;
      // FirstUseEver applies the rect only while ImGui has no size or position for this window id;
      // after that, the user's moves and resizes are kept.
      ImGui::SetNextWindowPos(rect.pos, ImGuiCond_FirstUseEver);
      ImGui::SetNextWindowSize(rect.size, ImGuiCond_FirstUseEver);
      ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
      // Text after "###" alone forms the ImGui id, so a rename changes the title but not the
      // window's identity.
      const std::string title = search->name() + "###" + st.window_id;
      if (ImGui::Begin(title.c_str(), &st.open, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse))
        window_content(search, st, rows, columns, table_layouts_[id], req);
      ImGui::End();
      // The window was closed from its title bar in this frame, so the selection is cleared.
      if (!st.open) selected = uuid::Uuid{};
    }
  }
  // The requests are applied only after the read guard above has been released.
  apply(req);

  // The exchange clears the request, so each press appends one saved search.
  if (std::shared_ptr<Search> s = std::exchange(save_request, nullptr)) {
    const Search::Display d = s->display();
    ctx.toasts.info("Added to saved searches");
    // The saved search gets a fresh v4 id and copies the name, pattern, colour and icon.
    ctx.config->saved_searches.push_back(kube_svc::SavedSearch{uuid::new_v4(), d.name, s->regex, d.color, d.icon, false});
  }
}

void FindingsView::window_content(const std::shared_ptr<Search>& search, WndState& st,
                                  const std::vector<log_processor::Row>& rows, const std::vector<ColumnDef>& columns,
                                  components::log_data_table::ColumnLayout& layout, Requests& req) {
  const float zoom = style::zoom_factor();
  // The editor row.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("Name:");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(kNameFieldWidth * zoom);
  // A rename is requested on every Enter commit, even when the name is unchanged.
  if (input_text_entered("##name", st.name)) {
    req.rename = search;
    req.name = st.name;
  }
  util::hover_text("Update the name and press enter to apply");
  ImGui::SameLine();
  ImGui::TextUnformatted("Color:");
  ImGui::SameLine();
  // A colour change is requested in the frame it happens, with no Enter needed.
  if (color_button("##color", st.color)) {
    req.recolor = search;
    req.color = st.color;
  }
  ImGui::SameLine();
  ImGui::TextUnformatted("Search:");
  ImGui::SameLine();
  const EditorButtons end_buttons;
  const util::Icon& remove_icon = end_buttons.remove;
  const util::Icon& save_icon = end_buttons.save;
  const ImGuiStyle& style = ImGui::GetStyle();
  const float buttons = end_buttons.width() + style.ItemSpacing.x;
  // The Search field fills the line up to the buttons but never gets narrower than the minimum; at
  // zoom 1 with 500 points left and 60 of buttons, it is 440 wide.
  ImGui::SetNextItemWidth(std::max(kMinSearchFieldWidth * zoom, ImGui::GetContentRegionAvail().x - buttons));
  // applied_query is updated before the pattern is compiled, so pressing Enter again on the same
  // bad pattern sends nothing.
  if (input_text_entered("##query", st.query) && st.query != st.applied_query) {
    st.applied_query = st.query;
    req.repattern = search;
    req.pattern = st.query;
  }
  util::hover_text("Update the search and press enter to apply");
  // The two buttons at the right end, laid out from the right.
  const float line_end = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + style.ItemSpacing.x;
  // The buttons sit at the right end unless a field held at its minimum width already reaches past
  // that point; then they follow the field.
  ImGui::SameLine(std::max(line_end, ImGui::GetWindowContentRegionMax().x - buttons + style.ItemSpacing.x));
  // Handled in show_windows after the requests are applied.
  if (save_icon.button("add_to_saved")) save_request = search;
  util::hover_text("Add to saved searches");
  ImGui::SameLine();
  if (remove_icon.button("remove")) req.remove = search;
  util::hover_text("Remove search");

  ImGui::Separator();

  // The rows, from a fresh table every frame.
  ImGui::BeginChild("findings_rows", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);
  if (rows.empty()) {
    util::text_in_middle("No data");
  } else {
    // Only the column widths in `layout` last from frame to frame.
    LogDataTable table;
    table.show(rows, columns, nullptr, &layout);
    // Only a click overwrites clicked_row, so a later window in the same frame does not clear a
    // click from an earlier one.
    if (table.clicked_row) clicked_row = table.clicked_row;
  }
  ImGui::EndChild();
}

void FindingsView::apply(Requests& req) {
  // No lock of the service is held here: the sends read the service's sending end under it.
  if (req.recolor) req.recolor->set_color(req.color);
  if (req.rename) req.rename->set_name(req.name);
  if (req.remove) log_removal(kube_svc::SearchSvc::remove_search(search_svc, req.remove));
  if (req.repattern) {
    const Result<regex::Regex> compiled = regex::Regex::compile(req.pattern);
    // The pattern is compiled before anything is removed, so an invalid pattern is logged and the
    // old search stays in place.
    if (!compiled) {
      LOG_ERROR(kTarget, "Failed to add: {}", compiled.error());
      return;
    }
    // The removal goes by id, so it is sent before the edited search that keeps the id, name and colour.
    log_removal(kube_svc::SearchSvc::remove_search(search_svc, req.repattern));
    // Name and colour are taken from the old search, so the edited search keeps them.
    const Search::Display d = req.repattern->display();
    const kube_svc::Status st =
        kube_svc::SearchSvc::search(search_svc, req.repattern->id, d.name, req.pattern, d.color);
    if (!st) LOG_ERROR(kTarget, "Failed to add: {}", st.error());
  }
}

}  // namespace findings_view
