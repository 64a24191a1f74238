// The column-set editor "Configure custom columns" that every log view carries: a named pattern tested against a
// row's text, the columns its named groups make, the column that takes the whole line when the pattern does
// not match, the order, visibility, titles and facet flags of all columns, and storing or deleting the set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_view.h"
#include "components/log_data_table.h"
#include "custom_columns.h"
#include "platform/core/regex.h"
#include "platform/ui/regex_highlight.h"

namespace extract_custom_columns {

// The column data of the built-in columns, in the order of the table's default columns.
std::vector<CustomColumnData> init_column_data();

// Completes a stored set of version 0: without a Timestamp column, the built-in Timestamp, Pod and Container
// columns (hidden) go in after the first three columns (at the end of a shorter set) and the version becomes 1.
void upgrade_version_0(CustomColumnConfig& set);

// The key of a column in a drag-and-drop list: its kind and, for a Custom column, its name.
std::string column_key(const components::log_data_table::LogColumn& ty);

// Whether `name` equals one of `reserved` in any mix of case.
bool is_reserved(std::string_view name, const std::vector<std::string>& reserved);

class ExtractCustomColumnsView {
 public:
  ExtractCustomColumnsView();

  // Opens the editor for a new set whose test data is a row's content.
  void open_new(std::string test_data);
  // Opens the editor for the stored set `id` (a copy), completing a set of version 0 first.
  void open_stored(std::string id, CustomColumnConfig set);

  // Draws the window `window_name` (its title "Configure custom columns", then an id) while open. Returns the
  // set to apply to the log when "Apply" was pressed.
  std::optional<CustomColumnConfig> show(app_view::AppCtx& ctx, const char* window_name);

  // The window's content; "Apply" and "Delete" set `close_requested`.
  std::optional<CustomColumnConfig> content(app_view::AppCtx& ctx);

  // Compiles the pattern and, when it compiles, rebuilds the columns from the built-in ones and the groups that
  // took part in the first match in the test data.
  void recompile();

  // The first column marked to take the whole line, if any.
  const CustomColumnData* default_column() const;
  // A default column exists, the set has a name, the pattern compiles and uses no reserved name.
  bool apply_enabled() const;

  // Fields in their documented order.
  std::string test_data;
  CustomColumnConfig config;
  std::vector<std::string> reserved_columns{"Pod", "Container"};
  std::optional<std::string> edit_id;
  components::log_data_table::HiddenColumns hidden_columns;
  std::optional<regex::Regex> compiled_regex;
  bool open = false;
  bool has_reserved_columns = false;
  // The pattern's field, which keeps the highlight of the pattern it last drew.
  regex_highlight::RegexField regex_field;

 private:
  void reset_compiled();
  void default_column_combo();
  void column_list();
  bool close_requested_ = false;
  bool bring_to_front_ = false;
  // Whether the set's pattern compiles: a set that cannot be applied is not offered to "Apply".
  bool pattern_compiles_ = true;
};

}  // namespace extract_custom_columns
