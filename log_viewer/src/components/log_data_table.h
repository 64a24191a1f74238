// The log table: one row per record and one column per ColumnDef, drawn through ImGui's table with the list
// clipper so that only the rows in view cost anything, with its state between frames (LogDataTable).
//
// Index
//   - Columns: ColumnWidth, ColumnDef and its makers
//   - Rows: a view over the two kinds of row lists the table draws
//   - LogDataTable: state, requests in and results out, the frame
//   - Cell helpers: timestamp text, the no-match marker
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "components/log_column.h"
#include "custom_columns.h"
#include "log_processor.h"
#include "platform/core/datetime.h"
#include "platform/core/uuid.h"

struct ImGuiTable;

namespace components::log_data_table {

// =============================================================================================================
// Columns
// =============================================================================================================

// How a column is sized: measured to its content on first display (the initial width being only a suggestion),
// or taking the width the other columns leave. Every column can also be resized by dragging its edge.
struct ColumnWidth {
  enum class Kind : uint8_t { Auto, Remainder };
  Kind kind = Kind::Auto;
  float initial = 0;  // Auto only

  static ColumnWidth automatic(float initial) { return {Kind::Auto, initial}; }
  static ColumnWidth remainder() { return {Kind::Remainder, 0}; }
  bool operator==(const ColumnWidth&) const = default;
};

struct ColumnDef {
  std::string name;  // header title
  LogColumn ty;
  ColumnWidth width;
  bool visible = true;
  // A Custom column with this flag shows the record's content when the record has no value for it.
  bool is_default = false;
  // The logs the column applies to; the table itself does not look at it.
  extract_custom_columns::LogType log_type = extract_custom_columns::LogType::All;

  bool operator==(const ColumnDef&) const = default;

  // Any column, with exactly these values.
  static ColumnDef make(std::string name, LogColumn ty, ColumnWidth width, bool visible, bool is_default,
                        extract_custom_columns::LogType log_type);

  // The built-in columns.
  static ColumnDef line(bool visible);
  static ColumnDef actions(bool visible);
  static ColumnDef matches(bool visible);
  static ColumnDef timestamp(bool visible);
  static ColumnDef pod();
  static ColumnDef container();
  static ColumnDef content(bool visible);
};

using HiddenColumns = std::unordered_set<LogColumn>;

// =============================================================================================================
// Rows
// =============================================================================================================

// The rows a table draws, without copying them: a row store's list or a findings list. The caller holds the
// lock of the list for as long as the view is used.
class RowsView {
 public:
  RowsView(const log_processor::RowList& rows)  // NOLINT: implicit on purpose
      : size_(rows.size()), data_(&rows), at_(&at_list) {}
  RowsView(const std::vector<log_processor::Row>& rows)  // NOLINT
      : size_(rows.size()), data_(&rows), at_(&at_vector) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The row at i, or null past the end.
  const log_processor::Row* at(size_t i) const { return i < size_ ? at_(data_, i) : nullptr; }

 private:
  static const log_processor::Row* at_list(const void* d, size_t i) {
    return &(*static_cast<const log_processor::RowList*>(d))[i];
  }
  static const log_processor::Row* at_vector(const void* d, size_t i) {
    return &(*static_cast<const std::vector<log_processor::Row>*>(d))[i];
  }
  size_t size_;
  const void* data_;
  const log_processor::Row* (*at_)(const void*, size_t);
};

// =============================================================================================================
// LogDataTable
// =============================================================================================================

// What the user chose in a row's context menu.
struct ConfigureCustomColumns {
  log_processor::Row row;
};
using ContextMenuAction = std::variant<ConfigureCustomColumns>;

struct ScrollRequest {
  size_t row = 0;
  bool highlight = false;
  bool operator==(const ScrollRequest&) const = default;
};

// A row that asked for the details window (open_details) or to be shown in the log (the Actions button).
struct ClickedRow {
  bool open_details = false;
  uuid::Uuid id;
  bool operator==(const ClickedRow&) const = default;
};

// Text of a cell: monospace, with the highlight background when the row is highlighted.
struct CellText {
  std::string_view text;
  bool highlighted = false;
};

inline constexpr float kRowHeight = 18.0f;      // points
inline constexpr float kHeaderFallback = 20.0f;  // header height without a heading text size
inline constexpr int kHighlightSeconds = 5;      // the highlight ends once more whole seconds have passed
inline constexpr const char* kTarget = "quillet::components::log_data_table";

// The column widths of one table, kept between frames and keyed by each column's identity (its kind, field
// and title), never by its place: a column list that changes shape (a column ticked, dragged, a column set
// applied) is laid out anew from what the visible rows need, and a width the user dragged stays with its
// column wherever the column goes. A findings window, whose table state is fresh every frame, keeps one of
// these per window.
struct ColumnLayout {
  struct Column {
    std::string key;      // the column's identity
    float header = 0;     // the header label's width, in pixels
    float measured = 0;   // the widest header or cell drawn since the list last changed, in pixels
    float applied = -1;   // the width asked for in the last frame, in pixels; -1 before the first
  };
  std::vector<Column> columns;  // the shown columns of the last frame, in display order
  // Widths the user dragged, in points at zoom 1, by column identity; kept across changes of the column list.
  std::unordered_map<std::string, float> user_widths;
  float font_size = 0;  // the font size the widths were measured at; another one measures them anew
  std::string auto_fit;  // a column whose edge was double-clicked: back to its measured width
  std::string scratch;   // the key being built, so that an unchanged frame allocates nothing
};

class LogDataTable {
 public:
  using Clock = std::chrono::steady_clock;

  // Fields in their documented order. The caller sets the requests before show and takes the results after it.
  std::optional<size_t> selected_row;
  std::optional<size_t> first_visible_row;
  size_t highlight_row = 0;
  std::optional<Clock::time_point> highlight_since;
  std::optional<ScrollRequest> scroll_request;
  size_t last_visible_row = 0;
  std::optional<ContextMenuAction> context_menu_action;
  bool stick_to_bottom = true;
  bool scroll_to_bottom = false;
  bool reset_column_widths = false;
  std::optional<ClickedRow> clicked_row;

  // Draws the table into the rest of the current window for this frame. `hidden` kinds are never drawn. The
  // column widths are kept in `layout` (the table's own when null).
  void show(RowsView rows, const std::vector<ColumnDef>& columns, const HiddenColumns* hidden,
            ColumnLayout* layout = nullptr);

  // The text of a cell of row `row`, with the highlight when it is that row's; ends an expired highlight.
  CellText highlight_text(std::string_view text, size_t row);

  // Draws a cell's text as a frameless button: right-click offers "Configure custom columns", a click selects
  // the row and asks for its details.
  void detail_view_click_handler(const CellText& text, size_t row, const uuid::Uuid& row_id,
                                 const log_processor::Row& record);

  // The distance between the tops of two rows (row height plus the style's vertical item spacing), in pixels.
  static float row_stride();
  // The header row's height, in pixels.
  static float header_height();

 private:
  void draw_cell(const ColumnDef& column, size_t row, const log_processor::Row& record);
  void matches_cell(const log_processor::LogData& record);

  // Buffers kept between frames, so that a frame over unchanged rows does not allocate.
  struct Mark {
    std::string icon;
    uint32_t color = 0;
  };
  std::vector<const ColumnDef*> shown_;
  std::vector<Mark> marks_;
  std::string cell_text_;
  // The cell being drawn belongs to the remaining-width column, whose text is cut where it leaves the view.
  bool clip_cell_text_ = false;

  // Sizes the columns of this frame before its first row: the user's widths, the measured ones, and the
  // remaining width for the remainder column.
  void size_columns(ImGuiTable* table, ColumnLayout& layout, bool fresh);
  // Whether a column that sizes itself measured more than it was given in this frame.
  bool widths_pending(const ColumnLayout& layout) const;
  // Widens the measured widths of a new column list by the rows [first, end) that are about to be drawn.
  void measure_rows(RowsView rows, size_t first, size_t end, ColumnLayout& layout);
  // The text of a text cell (line number, timestamp, content, custom field); null for the other kinds and for a
  // row without a timestamp. Points into `cell_text_` or the record.
  std::optional<std::string_view> cell_text(const ColumnDef& column, size_t row, const log_processor::LogData& r);
  ColumnLayout layout_;
  ColumnLayout* drawing_layout_ = nullptr;  // while the rows are drawn
  float field_cap_ = 0;                     // the widest a field's column sizes itself, in pixels
  size_t remainder_ = 0;                    // the shown column that takes the remaining width
  size_t drawing_column_ = 0;
  // The row stride and scroll offset of the last frame: a zoom step changes the stride, and the first row shown
  // stays first.
  float last_stride_ = 0;
  float last_scroll_y_ = 0;
};

// =============================================================================================================
// Cell helpers
// =============================================================================================================

// "2024-05-02 14:03:07.123 UTC": the fraction left out when zero, else 3, 6 or 9 digits, the fewest that hold
// the nanoseconds exactly.
std::string format_timestamp(datetime::DateTime t);

// The grey "⏺" at `size` points with the hover text "No match".
void no_highlighter_icon(float size);

}  // namespace components::log_data_table
