// Custom column sets: a named pattern whose named groups become log-table columns, together with the whole
// list of the table's columns. Free of the GUI toolkit, so that the settings record can hold them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "components/log_column.h"
#include "platform/core/uuid.h"

namespace components::log_data_table {
struct ColumnDef;
}

namespace extract_custom_columns {

// Which logs a column exists in.
enum class LogType { All, K8s, File };

// One column of a set.
struct CustomColumnData {
  uuid::Uuid id = uuid::new_v4();  // never stored: a stored column gets a new id on every start
  components::log_data_table::LogColumn ty;
  bool visible = false;
  std::optional<bool> facet;  // offered as a facet; unset counts as off
  LogType log_type = LogType::All;
  bool is_default = false;  // receives the whole line when the set's pattern does not match
  std::string name;         // the column's title
  std::string example;      // memory only: what the column's group matched in the editor's test data
  bool operator==(const CustomColumnData&) const = default;

  // The column data of a table column: a new id, its title, kind, visibility, log kind and default flag.
  static CustomColumnData from_column_def(const components::log_data_table::ColumnDef& def);
};

// One column set.
struct CustomColumnConfig {
  std::string name;
  std::string regex;  // kept as text; compiled where the set is used
  uint16_t version = 1;
  std::vector<CustomColumnData> column_data;  // display order
  bool operator==(const CustomColumnConfig&) const = default;
};

}  // namespace extract_custom_columns
