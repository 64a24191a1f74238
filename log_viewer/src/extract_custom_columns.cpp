// The column-set editor: the built-in column data, the upgrade of version-0 sets, opening, the window and its
// content from top to bottom, the recompile of the pattern against the test data, and "Apply" / "Delete".
#include "extract_custom_columns.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cfloat>

#include "constants.h"
#include "platform/core/ascii.h"
#include "platform/ui/dnd_list.h"
#include "platform/ui/icons.h"
#include "platform/ui/regex_highlight.h"
#include "platform/ui/text_field.h"
#include "style.h"
#include "util_ui.h"

namespace extract_custom_columns {

using components::log_data_table::ColumnDef;
using components::log_data_table::LogColumn;

namespace {

// Vertical gap, in points, put between the editor's sections through `space`.
constexpr float kSpace = 7.0f;
// Placeholder of the pattern field; each named group in the example would become one column.
constexpr const char* kRegexHint =
    "Use named capture groups like to following to create columns: ^(?<date>.*)\\t(?<level>.*)\\t(?<msg>.*)$";

// An invisible item `points` high times the zoom factor, so that gaps grow and shrink with the
// rest of the UI.
void space(float points) { ImGui::Dummy(ImVec2(0, points * style::zoom_factor())); }

// The font push and pop are paired, so the font stack is left as it was found.
void heading(const char* text) {
  ImGui::PushFont(style::font(style::TextStyle::Heading));
  ImGui::TextUnformatted(text);
  ImGui::PopFont();
}

// A label cut short with an ellipsis where it does not fit into `width`.
void ellipsis_label(const std::string& text, float width) {
  // The box is one frame height tall, so the label lines up with the check boxes and text fields
  // drawn on the same row.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + h));
  ImGui::ItemSize(bb);
  // A clipped item draws nothing and shows no tooltip.
  if (!ImGui::ItemAdd(bb, 0)) return;
  // The text is moved down by the frame padding, so it sits where text inside a frame would.
  const float y = pos.y + ImGui::GetStyle().FramePadding.y;
  const char* b = text.data();
  const char* e = b + text.size();
  const ImVec2 size = ImGui::CalcTextSize(b, e, false);
  // Both the clip edge and the ellipsis edge are the box's right side, so the text never spills
  // past `width`.
  ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(pos.x, y), ImVec2(bb.Max.x, y + size.y), bb.Max.x,
                            bb.Max.x, b, e, &size);
  // The full text appears on hover only when it was actually cut.
  if (size.x > width) util::hover_text(text.c_str());
}

}  // namespace

// =============================================================================================================
// Column data
// =============================================================================================================

CustomColumnData CustomColumnData::from_column_def(const ColumnDef& def) {
  // Only kind, visibility, log type, default flag and title come from the definition; every other
  // field keeps its default value.
  CustomColumnData d;
  d.ty = def.ty;
  d.visible = def.visible;
  d.log_type = def.log_type;
  d.is_default = def.is_default;
  d.name = def.name;
  return d;
}

// One entry per table default column, in the same order.
std::vector<CustomColumnData> init_column_data() {
  std::vector<CustomColumnData> out;
  for (const ColumnDef& c : constants::default_columns()) out.push_back(CustomColumnData::from_column_def(c));
  return out;
}

// Only version 0 is touched. A version-0 set that already has a Timestamp column returns before
// the version is raised, so it stays at version 0.
void upgrade_version_0(CustomColumnConfig& set) {
  if (set.version != 0) return;
  const bool has_timestamp = std::any_of(set.column_data.begin(), set.column_data.end(), [](const CustomColumnData& c) {
    return c.ty.kind == LogColumn::Kind::Timestamp;
  });
  if (has_timestamp) return;
  // The insert index is min(size, 3). With five columns, the three built-ins land at 3, 4 and 5
  // and the old fourth and fifth move to 6 and 7. With two columns, they are appended.
  const size_t at = set.column_data.size() < 3 ? set.column_data.size() : 3;
  // Inserted one after the other at the same place, so they end up as Timestamp, Pod, Container.
  for (const ColumnDef& def : {ColumnDef::container(), ColumnDef::pod(), ColumnDef::timestamp(false)})
    set.column_data.insert(set.column_data.begin() + static_cast<std::ptrdiff_t>(at),
                           CustomColumnData::from_column_def(def));
  set.version = 1;
}

// The first character is '0' plus the kind's integer value, so built-in columns are keyed by kind
// alone. A Custom column adds its name, so two Custom columns with the same name share a key.
std::string column_key(const LogColumn& ty) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(ty.kind)));
  if (ty.is_custom()) key += ty.name;
  return key;
}

// With `reserved` holding "Pod", both "pod" and "POD" count as reserved. An empty list reserves
// nothing.
bool is_reserved(std::string_view name, const std::vector<std::string>& reserved) {
  return std::any_of(reserved.begin(), reserved.end(), [&](const std::string& r) { return ascii::iequals(r, name); });
}

// =============================================================================================================
// The editor
// =============================================================================================================

ExtractCustomColumnsView::ExtractCustomColumnsView() : hidden_columns(constants::hidden_columns()) {
  // A new editor starts like `open_new`: version 1 with only the built-in columns.
  config.version = 1;
  config.column_data = init_column_data();
}

// `pattern_compiles_` is not touched here; each opener sets it for its own set.
void ExtractCustomColumnsView::reset_compiled() {
  // A reserved-name warning left by an earlier set would otherwise lock "Apply" of the set now opened.
  compiled_regex.reset();
  has_reserved_columns = false;
}

// Any unsaved edits are dropped. Clearing `edit_id` makes the pattern editable, shows the test
// data and makes "Apply" store the set under a new UUID.
void ExtractCustomColumnsView::open_new(std::string data) {
  config = CustomColumnConfig{};
  config.version = 1;
  config.column_data = init_column_data();
  edit_id.reset();
  test_data = std::move(data);
  reset_compiled();
  pattern_compiles_ = true;  // the empty pattern
  open = true;
  bring_to_front_ = true;
}

// The set is upgraded before it becomes `config`. Its columns are kept as stored, since nothing
// recompiles them on opening.
void ExtractCustomColumnsView::open_stored(std::string id, CustomColumnConfig set) {
  upgrade_version_0(set);
  config = std::move(set);
  edit_id = std::move(id);
  reset_compiled();
  pattern_compiles_ = regex::Regex::compile(config.regex).ok();  // a hand-edited set may hold a broken one
  open = true;
  bring_to_front_ = true;
}

// The pointer points into `config.column_data`, so it is only valid until that vector changes, as
// in `recompile` or a drag move.
const CustomColumnData* ExtractCustomColumnsView::default_column() const {
  for (const CustomColumnData& c : config.column_data)
    if (c.is_default) return &c;
  return nullptr;
}

// All four conditions must hold at once. For example, a named set with a compiling pattern but no
// default column keeps "Apply" disabled.
bool ExtractCustomColumnsView::apply_enabled() const {
  return default_column() && !config.name.empty() && !has_reserved_columns && pattern_compiles_;
}

// On success the column list is rebuilt from scratch. Titles, visibility, facet flags and the
// default choice of earlier custom columns are lost.
void ExtractCustomColumnsView::recompile() {
  Result<regex::Regex> compiled = regex::Regex::compile(config.regex);
  pattern_compiles_ = compiled.ok();
  if (!compiled) {
    compiled_regex.reset();  // the columns and the reserved flag stay as they were
    return;
  }
  compiled_regex = std::move(*compiled);
  config.column_data = init_column_data();
  // Each entry pairs a group name with its group index in the match.
  const std::vector<std::pair<std::string, int>>& names = compiled_regex->names();
  // The reserved flag depends only on the group names, so it is set even when the test data does
  // not match.
  has_reserved_columns = std::any_of(names.begin(), names.end(),
                                     [&](const auto& n) { return is_reserved(n.first, reserved_columns); });
  const auto caps = compiled_regex->captures(test_data);
  // Without a match in the test data only the built-in columns remain.
  if (!caps) return;
  for (const auto& [name, group] : names) {
    // Groups outside the match or without a value, such as an optional group that did not take
    // part, make no column.
    if (group < 0 || static_cast<size_t>(group) >= caps->size() || !(*caps)[group]) continue;
    CustomColumnData c;
    c.ty = LogColumn::custom(name);
    c.name = name;
    c.example = std::string(*(*caps)[group]);
    c.visible = false;
    c.log_type = LogType::All;
    config.column_data.push_back(std::move(c));
  }
}

// The window is 800 by 400 points at the zoom and centred. `ImGuiCond_Appearing` places it anew
// each time it opens, and the constraint keeps it from shrinking below that size.
std::optional<CustomColumnConfig> ExtractCustomColumnsView::show(app_view::AppCtx& ctx, const char* window_name) {
  if (!open) return std::nullopt;
  const float zoom = style::zoom_factor();
  const util::SizePos r = util::get_wnd_center_pos(800 * zoom, 400 * zoom);
  ImGui::SetNextWindowPos(r.pos, ImGuiCond_Appearing);
  ImGui::SetNextWindowSize(r.size, ImGuiCond_Appearing);
  ImGui::SetNextWindowSizeConstraints(r.size, ImVec2(FLT_MAX, FLT_MAX));
  std::optional<CustomColumnConfig> result;
  // Reset each frame; only "Apply" or "Delete" in `content` sets it.
  close_requested_ = false;
  // Opened from a menu, whose closing gives the focus back to the log view's window: the editor comes first.
  if (std::exchange(bring_to_front_, false)) ImGui::SetNextWindowFocus();
  // With `NoSavedSettings` the window's place and size are not kept between runs.
  if (ImGui::Begin(window_name, &open, ImGuiWindowFlags_NoSavedSettings)) result = content(ctx);
  ImGui::End();
  // Closing is done after `End`, so the `Begin`/`End` pair is never broken.
  if (close_requested_) open = false;
  return result;
}

std::optional<CustomColumnConfig> ExtractCustomColumnsView::content(app_view::AppCtx& ctx) {
  std::optional<CustomColumnConfig> result;
  const float zoom = style::zoom_factor();

  // 1. Name.
  heading("Name");
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  text_field::input("##column_set_name", "The name of the column set", config.name);
  ImGui::PopStyleColor();

  // 2, 3. The pattern, highlighted, read-only for a stored set; the copy button.
  space(kSpace);
  heading("Regex");
  const regex_highlight::CodeTheme theme =
      style::visuals().dark_mode ? regex_highlight::CodeTheme::Dark : regex_highlight::CodeTheme::Light;
  ImGui::BeginDisabled(edit_id.has_value());
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  // The field leaves 48 points, times the zoom, for the copy button on the same line.
  const bool regex_changed = regex_field.show("##column_set_regex", kRegexHint, config.regex,
                                             ImGui::GetContentRegionAvail().x - 48 * zoom, theme);
  ImGui::PopStyleColor();
  ImGui::EndDisabled();
  ImGui::SameLine();
  // The copy button works for a stored set too, whose pattern field is disabled.
  if (util::icon(icons::copy).button("copy_regex")) {
    ImGui::SetClipboardText(config.regex.c_str());
    ctx.toasts.info("Regex copied to clipboard");
  }
  util::hover_text("Copy to clipboard");

  // 4. The reserved names, as the last recompile left the flag.
  if (has_reserved_columns) {
    std::string names;
    // All reserved names are listed, not only the ones the pattern uses; with the defaults the
    // text reads "Pod, Container".
    for (const std::string& n : reserved_columns) names += (names.empty() ? "" : ", ") + n;
    ImGui::TextWrapped("The columns %s are reserved and cannot be used.", names.c_str());
  }

  // 5. Test data, for a new set only.
  bool test_changed = false;
  if (!edit_id) {
    space(kSpace);
    heading("Test data");
    // Four text lines plus the frame's top and bottom padding.
    const ImVec2 size(ImGui::GetContentRegionAvail().x, ImGui::GetTextLineHeight() * 4 + 2 * ImGui::GetStyle().FramePadding.y);
    test_changed = text_field::input("##column_set_test_data", "Text to test your regex", test_data,
                                    ImGuiInputTextFlags_Multiline, size);
  }

  // 6. Recompile.
  if ((!edit_id && (regex_changed || test_changed)) || (edit_id && regex_changed)) recompile();

  // 7, 8. The default column.
  heading("Columns");
  ImGui::TextWrapped(
      "Select the column which will show the row content if the regex does not match (usually your log message "
      "column).");
  default_column_combo();

  // 9, 10. Facets and the column list.
  space(kSpace);
  ImGui::TextWrapped(
      "Facets are attributes of your data that consist of a limited number of unique values, e.g. the log-level.");
  column_list();

  // 11. Apply and Delete.
  space(kSpace);
  ImGui::BeginDisabled(!apply_enabled());
  const bool apply = ImGui::Button("Apply");
  ImGui::EndDisabled();
  if (apply) {
    // The map of stored sets is created on the first write.
    std::optional<std::map<std::string, CustomColumnConfig>>& sets = ctx.config->custom_column_config;
    if (!sets) sets.emplace();
    // An opened stored set is overwritten under its own id, and a new set gets a fresh UUID.
    const std::string key = edit_id ? *edit_id : uuid::new_v4().to_string();
    sets->insert_or_assign(key, config);
    // A copy goes back to the caller to apply to the log; the editor keeps its own.
    result = config;
    close_requested_ = true;
  }
  if (edit_id) {
    const float w = ImGui::CalcTextSize("Delete").x + 2 * ImGui::GetStyle().FramePadding.x;
    // The button sits at the right edge, but never left of the cursor, so on a narrow window it
    // does not overlap "Apply".
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
    if (ImGui::Button("Delete")) {
      std::optional<std::map<std::string, CustomColumnConfig>>& sets = ctx.config->custom_column_config;
      if (!sets) sets.emplace();
      // Erasing an absent id does nothing. `result` stays empty, so nothing is applied.
      sets->erase(*edit_id);
      close_requested_ = true;
    }
  }
  return result;
}

void ExtractCustomColumnsView::default_column_combo() {
  const CustomColumnData* current = default_column();
  // "No selection" shows, for example, after a recompile leaves no column marked as default.
  const std::string preview = current ? current->name : "No selection";
  std::optional<uuid::Uuid> chosen;
  if (ImGui::BeginCombo("##default_column", preview.c_str())) {
    for (size_t i = 0; i < config.column_data.size(); ++i) {
      CustomColumnData& c = config.column_data[i];
      // Only Custom columns are offered as the default column.
      if (!c.ty.is_custom()) continue;
      ImGui::PushID(static_cast<int>(i));  // titles may repeat
      if (ImGui::Selectable(c.name.c_str(), c.is_default)) {
        c.is_default = !c.is_default;
        chosen = c.id;
      }
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  // The chosen column becomes the only default column, even when it was already the default.
  if (chosen)
    for (CustomColumnData& c : config.column_data) c.is_default = c.id == *chosen;
}

void ExtractCustomColumnsView::column_list() {
  const float zoom = style::zoom_factor();
  const ImGuiStyle& st = ImGui::GetStyle();
  const float name_w = 200 * zoom;
  const float example_w = 220 * zoom;
  // The rows are the same width, so the list is centred across the window.
  const float row_w = ImGui::GetFrameHeight() * 4 + ImGui::CalcTextSize("Facet").x + ImGui::CalcTextSize("Visible").x +
                      st.ItemInnerSpacing.x * 2 + name_w + example_w + st.ItemSpacing.x * 5;
  // With 1000 wide available and a row of 800, the indent is 100. A row wider than the window gets
  // no indent.
  const float indent = std::max(0.0f, (ImGui::GetContentRegionAvail().x - row_w) / 2.0f);
  ImFont* icon_font = style::font(style::FontFamily::Phosphor);

  dnd::List list("custom_col_dnd");
  for (size_t i = 0; i < config.column_data.size(); ++i) {
    CustomColumnData& c = config.column_data[i];
    // A hidden column is skipped but keeps its index, so list rows and moves refer to positions in
    // the full vector.
    if (hidden_columns.count(c.ty)) continue;
    // An unset facet flag becomes false, so that `*c.facet` below can be dereferenced.
    if (!c.facet) c.facet = false;
    if (indent > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + indent);
    list.row(column_key(c.ty), i, icons::dots_six_vertical, icon_font, [&](bool floating) {
      const bool pod_only = c.ty.is_custom() && (c.ty.name == "Pod" || c.ty.name == "Container");
      util::icon(pod_only ? icons::info : icons::check_circle).show();
      util::hover_text(pod_only ? "This column won't be available in log files"
                          : "This column will be available in all of your logs");
      ImGui::SameLine();
      // While a row floats under the drag, its check boxes bind to these locals and its title to a
      // read-only copy, so the preview changes nothing in the set.
      bool facet = *c.facet, visible = c.visible;
      ImGui::Checkbox("Facet", floating ? &facet : &*c.facet);
      ImGui::SameLine();
      ImGui::Checkbox("Visible", floating ? &visible : &c.visible);
      ImGui::SameLine();
      ImGui::SetNextItemWidth(name_w);
      if (floating) {
        std::string copy = c.name;
        ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
        text_field::input("##name", nullptr, copy, ImGuiInputTextFlags_ReadOnly);
        ImGui::PopStyleColor();
      } else {
        ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
        text_field::input("##name", nullptr, c.name);
        ImGui::PopStyleColor();
      }
      ImGui::SameLine();
      ellipsis_label(c.example, example_w);
    });
  }
  // The move is applied after the loop, so the vector is not reordered while `c` still refers into
  // it.
  if (const std::optional<dnd::Move> move = list.end()) dnd::apply(config.column_data, *move);
}

}  // namespace extract_custom_columns
