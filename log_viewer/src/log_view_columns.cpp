// The log view's columns: the "Select columns" menu (drag to reorder, tick to show, the "Custom columns"
// submenu), applying a column set to the table, the facet view and the worker, and the column requests of the
// frame, carried out once the rows' lock is released.
#include <imgui.h>

#include <unordered_set>

#include "extract_custom_columns.h"
#include "log_view.h"
#include "platform/ui/dnd_list.h"
#include "platform/ui/icons.h"
#include "platform/core/logging.h"
#include "style.h"
#include "util_ui.h"

namespace log_view {

using components::log_data_table::ColumnWidth;
using components::log_data_table::LogColumn;
using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::CustomColumnData;

namespace {

// Whether a column of `column` kind of log exists in a view of `view` kind.
bool applies_to(LogType column, LogType view) { return column == LogType::All || view == LogType::All || column == view; }

void hand_cursor_and_hover(const char* text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImGui::SetTooltip("%s", text);
}

// The table column of a set's column.
ColumnDef column_def(const CustomColumnData& c) {
  switch (c.ty.kind) {
    case LogColumn::Kind::Line: return ColumnDef::line(c.visible);
    case LogColumn::Kind::Matches: return ColumnDef::matches(c.visible);
    case LogColumn::Kind::Timestamp: return ColumnDef::timestamp(c.visible);
    case LogColumn::Kind::Actions: return ColumnDef::actions(c.visible);
    case LogColumn::Kind::Content: return ColumnDef::content(c.visible);
    case LogColumn::Kind::Custom: break;
  }
  return ColumnDef::make(c.name, LogColumn::custom(c.ty.name), ColumnWidth::automatic(80), c.visible, c.is_default,
                         c.log_type);
}

}  // namespace

void LogView::column_menu(app_view::AppCtx& ctx) {
  // 1. The working copy.
  if (!edited_columns) edited_columns = table_columns;
  std::vector<ColumnDef>& columns = *edited_columns;

  // 2, 3. The list; hidden columns and those of the other kind of log keep their places without a row.
  bool changed = false;
  dnd::List list("colcfg");
  ImFont* icon_font = style::font(style::FontFamily::Phosphor);
  for (size_t i = 0; i < columns.size(); ++i) {
    ColumnDef& c = columns[i];
    if (hidden_columns.count(c.ty) || !applies_to(c.log_type, log_type)) continue;
    list.row(extract_custom_columns::column_key(c.ty), i, icons::dots_six_vertical, icon_font, [&](bool floating) {
      if (floating) {
        bool copy = c.visible;
        ImGui::Checkbox(c.name.c_str(), &copy);
      } else {
        changed |= ImGui::Checkbox(c.name.c_str(), &c.visible);
      }
    });
  }
  const std::optional<dnd::Move> move = list.end();
  if (move) dnd::apply(columns, *move);

  // 4. A change is taken over at once.
  if (move || changed) {
    table_columns = std::move(*edited_columns);
    edited_columns.reset();
    table.reset_column_widths = true;
  }

  // 5. The stored sets.
  const auto& sets = ctx.config->custom_column_config;
  if (!sets || sets->empty()) return;
  if (ImGui::BeginMenu("Custom columns")) {
    for (const auto& [id, set] : *sets) {
      ImGui::PushID(id.c_str());
      if (util::icon(icons::pencil).button("edit")) {
        toolbar.column_action = Edit{id, set};
        ImGui::CloseCurrentPopup();
      }
      hand_cursor_and_hover("Edit");
      ImGui::SameLine();
      if (ImGui::Button(set.name.c_str())) {
        toolbar.column_action = Apply{set};
        ImGui::CloseCurrentPopup();
      }
      hand_cursor_and_hover("Apply column set");
      ImGui::PopID();
    }
    ImGui::EndMenu();
  }
}

void LogView::apply_column_config(const CustomColumnConfig& set) {
  // 1. Nothing without a stream.
  if (!stream) return;
  kube_svc::WorkerSender worker_tx;
  std::optional<regex::Regex> pattern;
  std::unordered_set<std::string> facets;
  {
    // 2. The service's write lock, held until the send below.
    const auto svc = stream->search_svc->write();
    worker_tx = svc->worker_tx;
    // 3. The pattern.
    Result<regex::Regex> compiled = regex::Regex::compile(set.regex);
    if (!compiled) {
      LOG_ERROR(kTarget, "{}", compiled.error());
      return;
    }
    pattern = std::move(*compiled);
    // 4, 5. The table's columns, without those of the other kind of log.
    std::vector<ColumnDef> columns;
    for (const CustomColumnData& c : set.column_data) {
      ColumnDef def = column_def(c);
      if (applies_to(def.log_type, log_type)) columns.push_back(std::move(def));
    }
    table_columns = std::move(columns);
    // 6. The facet view learns the set.
    if (Result<std::monostate> sent = column_msg_tx.send(ColumnConfig{set}); !sent)
      LOG_WARN(kTarget, "Could not update column config: {}", sent.error());
    // 7. The menu's working copy follows; the table lays its columns out anew.
    if (edited_columns) edited_columns = table_columns;
    table.reset_column_widths = true;
    // 8. The facet columns of this kind of log.
    for (const CustomColumnData& c : set.column_data)
      if (c.ty.is_custom() && c.facet.value_or(false) &&
          (c.log_type == LogType::All || c.log_type == log_type))
        facets.insert(c.ty.name);
  }
  // 9. Sent with no lock held; it goes behind the queued lines at once, however full the queue is.
  if (kube_svc::Status sent = kube_svc::send_to_worker(
          worker_tx, kube_svc::WorkerMsg::CustomColumns{std::move(*pattern), std::move(facets)});
      !sent)
    LOG_ERROR(kTarget, "Failed to extract column data: {}", sent.error());
}

void LogView::column_requests() {
  if (std::optional<CustomColumnConfig> set = std::exchange(editor_result, std::nullopt)) apply_column_config(*set);
  if (std::optional<CustomColumnAction> action = std::exchange(toolbar.column_action, std::nullopt)) {
    if (Apply* apply = std::get_if<Apply>(&*action))
      apply_column_config(apply->config);
    else if (Edit* edit = std::get_if<Edit>(&*action))
      column_editor.open_stored(std::move(edit->id), std::move(edit->config));
  }
}

}  // namespace log_view
