// The settings record: saved searches, the last kube context, skipped versions, the theme and the custom
// column sets; its stored text in the settings notation, the built-in defaults, loading and the one-time upgrade.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config_notation.h"
#include "custom_columns.h"
#include "platform/core/result.h"
#include "quillet_theme.h"
#include "saved_search.h"

namespace storage {
class Storage;
}

namespace config {

// The storage key of the record's text, and the key that keeps an unreadable text until it is looked at.
inline constexpr std::string_view kStorageKey = "config";
inline constexpr std::string_view kUnreadableKey = "config.unreadable";

struct AppConfig {
  std::optional<int32_t> version;  // 1 once the saved-search upgrade has run
  std::vector<kube_svc::SavedSearch> saved_searches;
  std::optional<std::string> context;
  std::optional<std::set<std::string>> suppress_version_check;
  style::QuilletTheme theme = style::QuilletTheme::Light;
  // Column sets by the set's identifier text, in byte order of the keys.
  std::optional<std::map<std::string, extract_custom_columns::CustomColumnConfig>> custom_column_config;

  bool operator==(const AppConfig&) const = default;

  // One compact line of the settings notation.
  std::string serialize() const;

  // Reads a whole stored text; any error discards all of it. `error`, when given, receives the reader's
  // error with its kind and position; the result's message is its printed form.
  static Result<AppConfig> deserialize(std::string_view text, notation::Error* error = nullptr);
};

// The record's stored text, as the shell's save writes it.
inline std::string serialize(const AppConfig& config) { return config.serialize(); }

// "Errors" and "Warnings", each with a new random id.
std::vector<kube_svc::SavedSearch> default_saved_searches();

// Version 1, the built-in saved searches, theme Light, nothing else.
AppConfig default_config();

// The record for this run from the text stored under "config": the default record when there is no storage,
// no text or an unreadable one (which is then kept under "config.unreadable" so that the next save cannot
// destroy it); a record whose version is absent or not 1 is upgraded.
AppConfig load_config(storage::Storage* storage);

// Gives the saved searches named exactly "Errors" and "Warnings" the built-in colours and sets version 1.
void upgrade_saved_searches(AppConfig& config);

}  // namespace config
