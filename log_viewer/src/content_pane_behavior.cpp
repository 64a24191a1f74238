// Drawing of a log tab's panes: the view straight into the pane's region, with no margin and no fill.
#include "content_pane_behavior.h"

namespace content_pane_behavior {

tiles::UiResponse ContentPaneBehavior::pane_ui(ContentPane& pane, tiles::TileId) {
  pane.view->show(ctx);
  return tiles::UiResponse::None;
}

}  // namespace content_pane_behavior
