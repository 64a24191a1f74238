// The sidebar's panes and the behaviour that draws them.
#pragma once

#include <memory>

#include "app_view.h"
#include "platform/tiles.h"

namespace side_pane_behavior {

struct SidePane {
  std::unique_ptr<app_view::AppView> view;
};

class SidePaneBehavior : public tiles::Behavior<SidePane> {
 public:
  explicit SidePaneBehavior(app_view::AppCtx& ctx) : ctx(ctx) {}
  void pane_ui(SidePane& pane, tiles::TileId id) override;
  std::string tab_title_for_pane(SidePane& pane) override { return pane.view->title(); }

  app_view::AppCtx& ctx;
};

}  // namespace side_pane_behavior
