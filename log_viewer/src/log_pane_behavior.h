// The log area's panes: one per log tab.
#pragma once

#include <memory>

#include "app_view.h"
#include "platform/tiles.h"

namespace log_pane_behavior {

struct LogPane {
  std::unique_ptr<app_view::AppView> view;
};

}  // namespace log_pane_behavior
