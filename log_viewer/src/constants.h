// The log table's built-in columns of a new log view and the column kinds that are never drawn.
#pragma once

#include <vector>

#include "components/log_data_table.h"

namespace constants {

// Actions, Line, Matches, Timestamp (off), Pod (off), Container (off), Content: a new list each call.
std::vector<components::log_data_table::ColumnDef> default_columns();

// { Actions }: never drawn, even when marked visible.
components::log_data_table::HiddenColumns hidden_columns();

}  // namespace constants
