// The log view: starting its stream, its frame in the documented order of steps, the paging keys, the table
// area, "Clear log data", the tab title of a pod view and the hover text of its tab.
#include "log_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "constants.h"
#include "log_processor.h"
#include "platform/core/logging.h"
#include "platform/core/repaint.h"
#include "platform/ui/shell.h"
#include "save_log_data_view.h"
#include "style.h"
#include "timeline_view.h"
#include "util.h"
#include "util_ui.h"

namespace log_view {

namespace {

// The first row whose timestamp falls in the same minute as `t`; rows without a timestamp are passed over.
std::optional<size_t> first_in_minute(const log_processor::RowList& rows, datetime::DateTime t) {
  const datetime::DateTime minute = util::timestamp_without_seconds(t);
  size_t i = 0;
  for (const log_processor::Row& r : rows) {
    if (const auto ts = r->timestamp(); ts && util::timestamp_without_seconds(*ts) == minute) return i;
    ++i;
  }
  return std::nullopt;
}

// A horizontal line over the available width that takes `spacing` points of height.
void separator(float spacing) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + w, p.y), ImGui::GetColorU32(ImGuiCol_Separator));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::Dummy(ImVec2(w, spacing * style::zoom_factor()));
  ImGui::PopStyleVar();
}

// A key pressed in this frame, or repeating while held; the shell's key state is indexed by scancode.
bool key_pressed(SDL_Scancode key) { return ImGui::IsKeyPressed(key, true); }

const shell::Shortcut kFocusSearch{SDLK_f, "Ctrl+F"};

}  // namespace

// =============================================================================================================
// Titles, column data
// =============================================================================================================

std::string pod_title(const std::vector<kube_svc::PodData>& pods) {
  std::string out;
  for (const kube_svc::PodData& pod : pods) {
    if (!out.empty()) out += " / ";
    std::vector<std::string_view> parts;
    std::string_view name = pod.name;
    for (size_t from = 0;;) {
      const size_t dash = name.find('-', from);
      parts.push_back(name.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
      if (dash == std::string_view::npos) break;
      from = dash + 1;
    }
    if (parts.size() < 3) {
      out += pod.name;
      continue;
    }
    for (size_t i = 0; i + 2 < parts.size(); ++i) {
      if (i > 0) out += '-';
      out += parts[i];
    }
    out += " (";
    out += parts.back();
    out += ')';
  }
  return out;
}

// =============================================================================================================
// Making the view and starting its stream
// =============================================================================================================

LogView::LogView(app_view::AppCtx& ctx, LogType log_type, LogViewSender column_msg_tx)
    : view_id(ctx.take_id()),
      log_type(log_type),
      subscription(ctx.subscribe_updates()),
      table_columns(constants::default_columns()),
      hidden_columns(constants::hidden_columns()),
      column_msg_tx(std::move(column_msg_tx)),
      detail(log_type),
      search_box_name_("##search_box_" + std::to_string(view_id)) {
}

void LogView::load_k8s_logs(runtime::Runtime& rt, const pod_list_view::LoadPodsData& data,
                            const std::vector<kube_svc::SavedSearch>& searches) {
  load_pods_data = data;
  title_text = pod_title(data.pods);
  start_stream(
      rt, searches,
      [&rt, pods = data.pods, context = data.kube_context, since = data.since_seconds,
       previous = data.load_previous_logs](kube_svc::StopReceiver stop_rx, kube_svc::WorkerSender tx,
                                           kube_svc::ClosedFlag closed) {
        kube_svc::get_k8s_log_stream(rt, context, pods, std::move(stop_rx), std::move(tx), std::move(closed), since,
                                     previous);
      },
      true);
}

void LogView::load_file_logs(runtime::Runtime& rt, const std::string& path,
                             const std::vector<kube_svc::SavedSearch>& searches) {
  start_stream(
      rt, searches,
      [&rt, path](kube_svc::StopReceiver stop_rx, kube_svc::WorkerSender tx, kube_svc::ClosedFlag) {
        kube_svc::get_file_log_stream(rt, path, std::move(stop_rx), std::move(tx));
      },
      false);
}

void LogView::start_stream(runtime::Runtime& rt, const std::vector<kube_svc::SavedSearch>& searches,
                           const StartReader& reader, bool pod_logs) {
  // 1. The window's repaint handle, for the worker after each batch.
  std::function<void()> repaint = [] { repaint::request(); };
  // 2. (The pods and the context travel in the reader.)
  if (pod_logs) LOG_INFO("quillet::kube_svc", "Starting log stream");
  // 3. Stop signal, worker queue, row stores.
  auto [stop_tx, stop_rx] = kube_svc::stop_signal();
  auto [tx, rx] = kube_svc::worker_channel();
  log_processor::SharedRows rows = log_processor::make_rows();
  log_processor::SharedRows filtered_rows = log_processor::make_rows();
  // 4. The starting searches, each with an id of this tab.
  std::vector<std::shared_ptr<kube_svc::Search>> starting;
  starting.reserve(searches.size());
  for (const kube_svc::SavedSearch& s : searches) starting.push_back(kube_svc::Search::from_saved(s));
  // 5. The service and the closed flag.
  kube_svc::SharedSearchSvc svc = kube_svc::SearchSvc::make(std::move(starting), tx);
  kube_svc::ClosedFlag closed = kube_svc::make_closed_flag();
  // 6. The worker, then the reader.
  log_processor::create_log_stream(rt, rows, filtered_rows, svc, std::move(rx), std::move(repaint));
  reader(std::move(stop_rx), std::move(tx), closed);
  // 7. The findings get the service.
  findings.set_data(svc);
  // 8. The handle; one held before is dropped first, which stops its stream.
  stream.reset();
  stream.emplace(std::move(stop_tx), std::move(closed), std::move(rows), std::move(filtered_rows), std::move(svc));
}

size_t LogView::get_row_count(const std::optional<kube_svc::LogStreamData>& stream) {
  return stream ? stream->rows->read()->size() : 0;
}

// =============================================================================================================
// AppView
// =============================================================================================================

std::optional<std::string> LogView::details() const {
  if (log_type != LogType::K8s) return title_text;
  if (!load_pods_data) return std::nullopt;
  // The context, then per pod its namespace when it changes, the pod ("☰") and its containers ("⛭"), indented
  // under it. The tab's hover text is plain text, so the indents are spaces.
  std::string out = load_pods_data->kube_context + "\n";
  std::string previous_ns;
  const std::vector<kube_svc::PodData>& pods = load_pods_data->pods;
  for (size_t p = 0; p < pods.size(); ++p) {
    const kube_svc::PodData& pod = pods[p];
    if (pod.namespace_ != previous_ns) out += pod.namespace_ + "\n";
    previous_ns = pod.namespace_;
    out += "  \xe2\x98\xb0 " + pod.name + "\n";
    for (const std::string& c : pod.containers) out += "      \xe2\x9b\xad " + c + "\n";
  }
  if (!out.empty() && out.back() == '\n' && !pods.empty() && !pods.back().containers.empty()) out.pop_back();
  return out;
}

void LogView::on_close(app_view::AppCtx& ctx) {
  LOG_INFO(kTarget, "Closing log view");
  ctx.unsubscribe(subscription.id());
}

// =============================================================================================================
// The frame
// =============================================================================================================

std::optional<ScrollRequest> LogView::paging_keys() {
  std::optional<ScrollRequest> scroll;
  if (shell::consume_shortcut(kFocusSearch)) focus_search_field = true;
  // The last row's index; wraps to the largest value without rows, so no key finds a row below.
  const size_t last_row = get_row_count(stream) - 1;
  if (key_pressed(SDL_SCANCODE_PAGEDOWN) && last_shown_row < last_row) {
    scroll = ScrollRequest{last_shown_row, false};
    follow_tail = false;
  }
  if (key_pressed(SDL_SCANCODE_PAGEUP) && first_shown_row < last_shown_row) {
    const size_t d = last_shown_row - first_shown_row;
    scroll = ScrollRequest{first_shown_row < d ? 0 : first_shown_row - d, false};
    follow_tail = false;
  }
  if (key_pressed(SDL_SCANCODE_DOWN) && last_shown_row < last_row) {
    scroll = ScrollRequest{first_shown_row + 1, false};
    follow_tail = false;
  }
  if (key_pressed(SDL_SCANCODE_UP) && first_shown_row > 0) {
    scroll = ScrollRequest{first_shown_row - 1, false};
    follow_tail = false;
  }
  return scroll;
}

void LogView::show(app_view::AppCtx& ctx) {
  const bool pointer_here = util::ui_contains_pointer();

  // 1. The column-set editor window; a set it applies is taken in step 14.
  if (column_editor.open) {
    const std::string name = "Configure custom columns###custom_columns_" + std::to_string(view_id);
    if (std::optional<extract_custom_columns::CustomColumnConfig> set = column_editor.show(ctx, name.c_str()))
      editor_result = std::move(set);
  }

  // 2. Scrolling over the view leaves follow mode.
  const float wheel = ImGui::GetIO().MouseWheel;
  if (!(wheel == 0.0f) && pointer_here) follow_tail = false;

  // 3. The view's own bus messages are not used.
  (void)subscription.poll();

  // 4. The findings windows; a search the user asked to keep becomes a saved search.
  findings.show_windows(table_columns, ctx);

  // 5. The findings' row request of this frame.
  pending_row_request = std::exchange(findings.clicked_row, std::nullopt);

  // 6. The search field's id.
  search_field_id = ImGui::GetID(search_box_name_.c_str());

  // 7. Keys, while the pointer is over the view.
  std::optional<ScrollRequest> key_scroll;
  if (pointer_here) key_scroll = paging_keys();

  if (!stream) {
    // 8. Nothing loaded yet.
    ImGui::TextUnformatted("Please select a pod");
  } else {
    // 9. The rows the view shows, read-locked until the table area is done.
    const bool filter_active = stream->search_svc->read()->filter_active;
    const log_processor::SharedRows store = filter_active ? stream->filtered_rows : stream->rows;
    const log_processor::RowStore::ReadRef rows = store->read();
    if (!detail.window_rect) detail.window_rect = util::get_rect_center_pos(1000);

    // 10. The "Log Details" window, once its text exists.
    detail.show(*rows);

    // 11. A row to show in the log leaves follow mode; then the toolbar in a frame with a margin of 2.
    if (pending_row_request && !pending_row_request->open_details) follow_tail = false;
    const float margin = 2.0f * style::zoom_factor();
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + margin, ImGui::GetCursorPosY() + margin));
    ImGui::BeginGroup();
    toolbar_ui(ctx);
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, margin));

    // 12. The table area.
    table_area(ctx, *rows, key_scroll);
  }

  // 13 to 15.
  after_rows();
}

namespace {

struct FailureLine {
  bool shown = false;
  // When the text drawn changes with time alone (a retry count going down).
  std::optional<std::chrono::steady_clock::time_point> changes;
};

// What the tab's readers report as failed, one line above the table (the full list in its tooltip), with the
// seconds until a failed source is tried again.
FailureLine stream_failure_line(const kube_svc::StreamStatus* status) {
  const std::vector<kube_svc::StreamStatus::Failure> failures =
      status ? status->failures() : std::vector<kube_svc::StreamStatus::Failure>{};
  if (failures.empty()) return {};
  const auto now = std::chrono::steady_clock::now();
  FailureLine line{true, std::nullopt};
  auto described = [&](const kube_svc::StreamStatus::Failure& f) {
    if (auto at = kube_svc::retry_text_changes(f, now); at && (!line.changes || *at < *line.changes))
      line.changes = at;
    return f.source + ": " + f.text + kube_svc::retry_text(f, now);
  };
  std::string text = described(failures[0]);
  if (failures.size() > 1) text += " (and " + std::to_string(failures.size() - 1) + " more)";
  ImGui::PushStyleColor(ImGuiCol_Text, style::visuals().error_fg.vec4());
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
  if (ImGui::IsItemHovered() && failures.size() > 1) {
    ImGui::BeginTooltip();
    for (const auto& f : failures) ImGui::TextUnformatted(described(f).c_str());
    ImGui::EndTooltip();
  }
  return line;
}

// Asks for a frame at a moment to come, from a timer on the runtime.
void request_frame_at(runtime::Runtime& rt, std::chrono::steady_clock::time_point at) {
  rt.spawn([](std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
    co_await runtime::sleep_for(at - std::chrono::steady_clock::now());
    repaint::request();
  }(at));
}

}  // namespace

void LogView::table_area(app_view::AppCtx& ctx, const log_processor::RowList& rows,
                         std::optional<ScrollRequest> key_scroll) {
  const FailureLine failure = stream_failure_line(stream ? stream->status.get() : nullptr);
  const bool failed = failure.shown;
  // A count that goes down asks for the frame that shows its next number, so it moves without any input.
  if (failure.changes && ctx.kube_svc &&
      (!countdown_frame_ || *countdown_frame_ <= std::chrono::steady_clock::now() ||
       *failure.changes < *countdown_frame_)) {
    countdown_frame_ = failure.changes;
    request_frame_at(ctx.kube_svc->runtime(), *failure.changes);
  }
  if (rows.empty()) {
    if (!failed) loading_spinner();
    return;
  }
  // The timeline chart of a pod view, read under the service's lock, names a time to scroll to when clicked.
  std::optional<datetime::DateTime> clicked_time;
  if (show_timeline && log_type == LogType::K8s)
    clicked_time = timeline_view::show(*stream->search_svc->read(), timeline_chart);
  else
    separator(1.0f);

  // The scroll target of this frame.
  std::optional<ScrollRequest> target;
  std::optional<size_t> details_at;
  if (clicked_time) {
    if (const std::optional<size_t> i = first_in_minute(rows, *clicked_time)) {
      target = ScrollRequest{*i, false};
      follow_tail = false;
    }
  } else if (pending_row_request) {
    if (const std::optional<size_t> i = rows.index_of(pending_row_request->id)) {
      if (pending_row_request->open_details)
        details_at = *i;
      else
        target = ScrollRequest{*i, true};
    }
  } else {
    target = key_scroll;
  }

  // Follow mode.
  if (jump_to_end) {
    jump_to_end.reset();
    if (!table.stick_to_bottom) table.scroll_to_bottom = true;
    table.stick_to_bottom = true;
  } else {
    if (follow_tail && !table.stick_to_bottom) table.scroll_to_bottom = true;
    table.stick_to_bottom = follow_tail;
  }

  // The table.
  if (target) table.scroll_request = target;
  ImGui::PushID("log_view_content");
  table.show(rows, table_columns, &hidden_columns);
  ImGui::PopID();
  if (std::optional<components::log_data_table::ContextMenuAction> action =
          std::exchange(table.context_menu_action, std::nullopt)) {
    const auto& configure = std::get<components::log_data_table::ConfigureCustomColumns>(*action);
    column_editor.open_new(std::string(configure.row->content()));
  }

  // The table stops following when the user moves it away from the end (the scroll bar's track or thumb), and
  // so does the view: "Scroll to bottom" shows whether the view follows.
  if (!table.stick_to_bottom) follow_tail = false;
  first_shown_row = table.first_visible_row.value_or(0);
  last_shown_row = table.last_visible_row;
  table.clicked_row.reset();  // the view's own table has no Actions column; a cell click is the selected row
  if (const std::optional<size_t> selected = std::exchange(table.selected_row, std::nullopt)) details_at = *selected;
  if (details_at) detail.open_at(*details_at, rows);
}

void LogView::after_rows() {
  // 13. A search typed in the toolbar, a search whose findings entry asked for its removal, then "Clear log
  // data".
  if (std::optional<ToolbarRequests::Search> s = std::exchange(toolbar.search, std::nullopt); s && stream) {
    const kube_svc::Status st = kube_svc::SearchSvc::search(stream->search_svc, std::nullopt, s->name, s->pattern,
                                                            std::nullopt);
    if (st)
      search_text.clear();
    else
      LOG_ERROR(kTarget, "Failed to search: {}", st.error());
  }
  if (std::shared_ptr<kube_svc::Search> s = std::exchange(toolbar.remove_search, nullptr); s && stream) {
    const kube_svc::Status st = kube_svc::SearchSvc::remove_search(stream->search_svc, s);
    if (!st) LOG_WARN(findings_view::kTarget, "Failed to remove active search: {}", st.error());
  }
  if (std::exchange(toolbar.clear_log_data, false) && stream) clear_log_data();
  // "Save log to disk": the dialog runs here, with no lock held; the rows are written by a thread of their own.
  // The dialog's check boxes start as the table shows the timestamp, pod and container, so a saved file says by
  // default what the user saw.
  if (std::exchange(toolbar.save_log_data, false)) {
    using components::log_data_table::LogColumn;
    auto shown = [&](const LogColumn& ty) {
      return !hidden_columns.contains(ty) &&
             std::any_of(table_columns.begin(), table_columns.end(),
                         [&](const ColumnDef& c) { return c.visible && c.ty == ty; });
    };
    export_timestamp = shown(LogColumn::timestamp());
    export_pod = shown(LogColumn::custom(std::string(log_processor::kPodField)));
    export_container = shown(LogColumn::custom(std::string(log_processor::kContainerField)));
    save_log_data_view::save_log_data(stream ? stream->rows : nullptr,
                                      {export_timestamp, export_pod, export_container}, save_dialog);
  }

  // 14. The set the editor applied, then the "Custom columns" menu's choice.
  column_requests();

  // 15. A saved search to start in this log.
  if (std::optional<kube_svc::SavedSearch> saved = std::exchange(toolbar.saved_search, std::nullopt); saved && stream) {
    const kube_svc::Status st = kube_svc::SearchSvc::add_search(stream->search_svc, kube_svc::Search::from_saved(*saved));
    if (!st) LOG_ERROR(kTarget, "Failed to add search: {}", st.error());
  }
}

void LogView::clear_log_data() {
  // One lock at a time, in the worker's order: rows, the service (read) with its facet counts, the service.
  stream->rows->write()->clear();
  kube_svc::SearchSvc::clear_log_data(stream->search_svc);
}

}  // namespace log_view
