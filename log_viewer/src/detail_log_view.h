// The state and text of a log view's "Log Details" window: the rows from the clicked one on, with optional
// pod, container and timestamp prefixes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "components/log_data_table.h"
#include "custom_columns.h"
#include "util_ui.h"

namespace detail_log_view {

inline constexpr uint32_t kRowStep = 100;

struct DetailLogView {
  explicit DetailLogView(extract_custom_columns::LogType log_type);

  // Fields in their documented order.
  std::optional<size_t> start_row;  // in the row list the log view shows
  std::optional<std::string> text;  // absent until the window is first opened
  std::string window_id;            // from a new random UUID
  std::optional<util::SizePos> window_rect;
  uint32_t row_count = kRowStep;
  bool scroll_to_top = false;
  bool open = false;
  bool show_pod = false;
  bool show_container = false;
  bool show_timestamp = false;
  extract_custom_columns::LogType log_type;

  // Rebuilds `text` from at most `row_count` rows from `start_row` on; indices past the end are skipped.
  // Nothing happens while `start_row` is absent.
  void set_detail_log_data(components::log_data_table::RowsView rows);

  // Opens the window at a row: 100 rows from it, shown from the start of the text.
  void open_at(size_t row, components::log_data_table::RowsView rows);

  // The "Log Details" window over the rows the log view shows, once the text exists: Escape (anywhere)
  // closes it; pod views offer the three prefixes; the text grows by 100 rows whenever its end is in view.
  void show(components::log_data_table::RowsView rows);

 private:
  // Lines of `text`, counted when it changes, so that a frame does not measure the whole text.
  size_t text_lines_ = 0;
  // The id of the text field in the last frame; 0 before it is first drawn.
  unsigned int field_id_ = 0;
  // The zoom at which the window was last placed; 0 before it is first drawn.
  float placed_zoom_ = 0;
  void count_lines();
};

}  // namespace detail_log_view
