// The built-in column list and the hidden column kinds.
#include "constants.h"

namespace constants {

using components::log_data_table::ColumnDef;
using components::log_data_table::LogColumn;

std::vector<ColumnDef> default_columns() {
  return {ColumnDef::actions(true),   ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::timestamp(false),
          ColumnDef::pod(),           ColumnDef::container(), ColumnDef::content(true)};
}

components::log_data_table::HiddenColumns hidden_columns() { return {LogColumn::actions()}; }

}  // namespace constants
