// A saved search: a named, coloured pattern kept in the settings record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/regex.h"
#include "platform/core/uuid.h"

namespace kube_svc {

// 8-bit RGBA colour, free of the GUI toolkit.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

struct SavedSearch {
  uuid::Uuid id;
  std::string name;
  regex::Regex query;
  Rgba color;
  std::string icon;  // one character, UTF-8 (stored as a character of the settings notation)
  bool default_ = false;
  // Not stored: marks a search being edited in the saved-searches panel.
  bool editing = false;
  bool operator==(const SavedSearch& o) const {
    return id == o.id && name == o.name && query.pattern() == o.query.pattern() && color == o.color &&
           icon == o.icon && default_ == o.default_;
  }
};

}  // namespace kube_svc
