// The facet filter of a log tab: per facet column the values the user switched on, and the test of a record.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "row_store.h"

namespace log_view {

struct FacetFilters {
  // Facet column key (the name used in the rows' fields) -> value text -> enabled.
  std::unordered_map<std::string, std::unordered_map<std::string, bool>> filters;
  // Values switched on; the filter is active while this is not 0.
  uint16_t enabled_count = 0;

  bool operator==(const FacetFilters&) const = default;

  bool is_active() const { return enabled_count != 0; }

  // Drops the values switched off, then the columns left without values.
  void clear_inactive();

  // Whether the row passes: always while inactive; otherwise, for every filtered column, the row has that field
  // and its value is one of the column's values (byte for byte).
  bool matches(const log_processor::LogData& row) const;
};

}  // namespace log_view
