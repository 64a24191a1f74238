// The text of the "Log Details" window.
#include "detail_log_view.h"

#include "platform/uuid.h"

namespace detail_log_view {

DetailLogView::DetailLogView(extract_custom_columns::LogType log_type)
    : window_id(uuid::new_v4().to_string()), log_type(log_type) {}

void DetailLogView::set_detail_log_data(components::log_data_table::RowsView rows) {
  if (!start_row) return;
  std::string out;
  const size_t end = std::min(rows.size(), *start_row + static_cast<size_t>(row_count));
  auto append_field = [&out](const log_processor::LogData& r, std::string_view name) {
    r.read_fields([&](const log_processor::Fields& f) {
      if (const std::optional<std::string_view> v = f.get(name)) {
        out.append(*v);
        out += ' ';
      }
    });
  };
  for (size_t i = *start_row; i < end; ++i) {
    const log_processor::LogData& r = **rows.at(i);
    if (show_pod) append_field(r, log_processor::kPodField);
    if (show_container) append_field(r, log_processor::kContainerField);
    if (show_timestamp) {
      if (const std::optional<datetime::DateTime> ts = r.timestamp()) {
        out += components::log_data_table::format_timestamp(*ts);
        out += ' ';
      }
    }
    if (show_pod || show_container || show_timestamp) out += ' ';
    out.append(r.content());
    out += '\n';
  }
  text = std::move(out);
}

void DetailLogView::open_at(size_t row, components::log_data_table::RowsView rows) {
  start_row = row;
  row_count = kRowStep;
  scroll_to_top = true;
  open = true;
  set_detail_log_data(rows);
}

}  // namespace detail_log_view
