// The settings record and its stored text.
#include "config.h"

#include "platform/storage.h"

namespace config {

AppConfig default_config() { return AppConfig{}; }

std::string serialize(const AppConfig& config) {
  return std::string("(version:Some(1),theme:") + (config.theme == style::QuilletTheme::Dark ? "Dark" : "Light") + ")";
}

AppConfig load_config(storage::Storage* storage) {
  AppConfig config = default_config();
  if (storage) {
    if (auto text = storage->get_string("config"); text && text->find("theme:Dark") != std::string::npos)
      config.theme = style::QuilletTheme::Dark;
  }
  return config;
}

}  // namespace config
