// Facet filter operations.
#include "facet_filters.h"

namespace log_view {

void FacetFilters::clear_inactive() {
  for (auto it = filters.begin(); it != filters.end();) {
    auto& values = it->second;
    std::erase_if(values, [](const auto& kv) { return !kv.second; });
    if (values.empty())
      it = filters.erase(it);
    else
      ++it;
  }
}

bool FacetFilters::matches(const log_processor::LogData& row) const {
  if (enabled_count == 0) return true;
  for (const auto& [column, values] : filters) {
    bool pass = row.read_fields([&](const log_processor::Fields& f) {
      auto v = f.get(column);
      if (!v) return false;
      // Heterogeneous lookup is not available for this map: compare in place for small value sets.
      if (values.size() <= 8) {
        for (const auto& kv : values)
          if (kv.first == *v) return true;
        return false;
      }
      return values.count(std::string(*v)) != 0;
    });
    if (!pass) return false;
  }
  return true;
}

}  // namespace log_view
