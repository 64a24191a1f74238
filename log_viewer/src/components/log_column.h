// The kind of a log-table column, free of the GUI toolkit so that records and settings can name it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace components::log_data_table {

struct LogColumn {
  enum class Kind : uint8_t { Line = 0, Matches = 1, Timestamp = 2, Actions = 3, Content = 4, Custom = 5 };
  Kind kind = Kind::Content;
  std::string name;  // Custom only

  static LogColumn line() { return {Kind::Line, {}}; }
  static LogColumn matches() { return {Kind::Matches, {}}; }
  static LogColumn timestamp() { return {Kind::Timestamp, {}}; }
  static LogColumn actions() { return {Kind::Actions, {}}; }
  static LogColumn content() { return {Kind::Content, {}}; }
  static LogColumn custom(std::string n) { return {Kind::Custom, std::move(n)}; }

  bool is_custom() const { return kind == Kind::Custom; }
  // Equal when the same kind and, for Custom, the same name byte for byte.
  bool operator==(const LogColumn& o) const { return kind == o.kind && (kind != Kind::Custom || name == o.name); }
};

}  // namespace components::log_data_table

template <>
struct std::hash<components::log_data_table::LogColumn> {
  size_t operator()(const components::log_data_table::LogColumn& c) const noexcept {
    size_t h = static_cast<size_t>(c.kind) * 0x9E3779B97F4A7C15ull;
    if (c.kind == components::log_data_table::LogColumn::Kind::Custom) h ^= std::hash<std::string>{}(c.name) + 0x7f4a7c15 + (h << 6) + (h >> 2);
    return h;
  }
};
