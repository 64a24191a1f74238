// The settings record and its stored text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillet_theme.h"

namespace storage {
class Storage;
}

namespace config {

struct AppConfig {
  std::optional<int32_t> version = 1;
  style::QuilletTheme theme = style::QuilletTheme::Light;
  bool operator==(const AppConfig&) const = default;
};

AppConfig default_config();

// The compact stored text of the record.
std::string serialize(const AppConfig& config);

// The record stored under "config", or the default record.
AppConfig load_config(storage::Storage* storage);

}  // namespace config
