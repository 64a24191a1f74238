// The log view of one tab: the start of its log stream, its state, and its frame (follow mode, paging keys, the
// table area over the row store, "Clear log data"), with the title and hover text of its tab.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app_view.h"
#include "components/log_data_table.h"
#include "custom_columns.h"
#include "detail_log_view.h"
#include "extract_custom_columns.h"
#include "findings_view.h"
#include "load_pods_data.h"
#include "log_stream.h"
#include "log_view_msg.h"
#include "platform/core/runtime.h"
#include "saved_search.h"
#include "save_log_data_view.h"
#include "search_svc.h"
#include "timeline_view.h"

namespace log_view {

using components::log_data_table::ClickedRow;
using components::log_data_table::ColumnDef;
using components::log_data_table::HiddenColumns;
using components::log_data_table::LogDataTable;
using components::log_data_table::ScrollRequest;
using extract_custom_columns::LogType;

inline constexpr const char* kTarget = "quillet::log_view";

// Starts the reader of a stream, given the stop signal's receiving end, the worker queue's sending end and the
// stream's closed flag. Returns at once.
using StartReader = std::function<void(kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag)>;

// State of the column-set editor window "Configure custom columns".
using ColumnEditorState = extract_custom_columns::ExtractCustomColumnsView;

// What the toolbar asked for in this frame; taken once the rows' lock is released.
struct ToolbarRequests {
  struct Search {
    std::string name;
    std::string pattern;
  };
  std::optional<Search> search;
  // A search whose findings entry was middle-clicked.
  std::shared_ptr<kube_svc::Search> remove_search;
  bool clear_log_data = false;
  bool save_log_data = false;
  std::optional<CustomColumnAction> column_action;
  std::optional<kube_svc::SavedSearch> saved_search;
};

// The pattern of a search typed in the search field: the text itself in regular-expression mode; otherwise
// "(?i)" and the text with each of \ + * ? ^ $ ( ) [ ] { } | . escaped by a backslash, the backslash first.
std::string search_pattern(std::string_view text, bool regex_search);

// "api (x2k4z) / db" for the pods api-7d9f8c-x2k4z and db: names of three or more "-" parts lose their last two
// parts, the last one following in parentheses.
std::string pod_title(const std::vector<kube_svc::PodData>& pods);

class LogView : public app_view::AppView {
 public:
  // Takes a view id and then a subscription from the context.
  LogView(app_view::AppCtx& ctx, LogType log_type, LogViewSender column_msg_tx);

  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return title_text; }
  std::optional<std::string> details() const override;
  void on_close(app_view::AppCtx& ctx) override;

  // Pod logs: keeps the request, titles the view after its pods and starts the pods' stream.
  void load_k8s_logs(runtime::Runtime& rt, const pod_list_view::LoadPodsData& data,
                     const std::vector<kube_svc::SavedSearch>& searches);
  // File logs: starts the file's stream.
  void load_file_logs(runtime::Runtime& rt, const std::string& path, const std::vector<kube_svc::SavedSearch>& searches);
  // Makes the stream's pieces, starts the worker, then the reader, and keeps the handle (dropping the old one).
  void start_stream(runtime::Runtime& rt, const std::vector<kube_svc::SavedSearch>& searches, const StartReader& reader,
                    bool pod_logs);

  // The length of the full row store (whatever the facet filter); 0 without a stream.
  static size_t get_row_count(const std::optional<kube_svc::LogStreamData>& stream);

  // Empties the row store, the facet counts, the findings lists and the per-search minute counts.
  void clear_log_data();

  // Fields by role, in their documented order.
  std::string title_text;  // the tab title
  uint64_t view_id = 0;
  LogType log_type;
  std::optional<pod_list_view::LoadPodsData> load_pods_data;
  std::optional<kube_svc::LogStreamData> stream;
  app_view::Subscription subscription;
  std::vector<ColumnDef> table_columns;
  std::optional<std::vector<ColumnDef>> edited_columns;
  HiddenColumns hidden_columns;
  LogViewSender column_msg_tx;
  std::string search_text;
  bool regex_search = false;
  bool show_timeline = false;
  // The timeline's bars, read from the counts when they change.
  timeline_view::Chart timeline_chart;
  bool follow_tail = true;
  std::optional<bool> jump_to_end;
  std::optional<ClickedRow> pending_row_request;
  size_t first_shown_row = 0;
  size_t last_shown_row = 0;
  // The save dialog's check boxes "Pod", "Container" and "Timestamp" start as these, which "Save log to disk"
  // sets to whether the table shows those columns.
  bool export_pod = false;
  bool export_container = false;
  bool export_timestamp = false;

  // Components the view draws and owns.
  LogDataTable table;
  detail_log_view::DetailLogView detail;
  findings_view::FindingsView findings;
  std::string saved_searches_filter;
  ColumnEditorState column_editor;
  ToolbarRequests toolbar;
  // Asks where "Save log to disk" writes (the GTK save dialog; tests put their own answer here).
  save_log_data_view::SaveDialog save_dialog = save_log_data_view::default_dialog();
  // The search field's id for this frame, and the one-shot request (Ctrl+F) to give it the keyboard focus.
  ImGuiID search_field_id = 0;
  bool focus_search_field = false;

 private:
  // Step 7 of the frame: the scroll that the paging keys ask for, if any.
  std::optional<ScrollRequest> paging_keys();
  // Step 12: the table area over the rows held under their read lock.
  void table_area(app_view::AppCtx& ctx, const log_processor::RowList& rows, std::optional<ScrollRequest> key_scroll);
  // Step 11: the toolbar, and in it the search field.
  void toolbar_ui(app_view::AppCtx& ctx);
  void search_field();
  // Steps 13 to 15: the requests that send to the worker, made with no lock held.
  void after_rows();

  std::string search_box_name_;
  // The frame asked for when the failure line's retry count next goes down.
  std::optional<std::chrono::steady_clock::time_point> countdown_frame_;

  // ----- Column menu and column sets (log_view_columns.cpp) -----
 public:
  // Turns a column set into the table's columns, tells the facet view which columns are facets and sends the
  // set's pattern to the worker. Nothing happens without a stream or when the pattern does not compile.
  void apply_column_config(const extract_custom_columns::CustomColumnConfig& set);
  // The set "Apply" of the editor returned in this frame; applied in step 14, with no lock held.
  std::optional<extract_custom_columns::CustomColumnConfig> editor_result;

 private:
  friend struct ColumnMenuAccess;
  // The content of the toolbar's "Select columns" menu: the column list to drag and tick, and the "Custom
  // columns" submenu, whose choice goes to toolbar.column_action.
  void column_menu(app_view::AppCtx& ctx);
  // Step 14: the editor's set, then the "Custom columns" menu's choice.
  void column_requests();
};

}  // namespace log_view
