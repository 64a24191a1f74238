// The sidebar's panes (the namespace list above the pod list) and the behaviour that draws them.
#pragma once

#include <memory>

#include "app_view.h"
#include "platform/ui/tiles.h"

namespace side_pane_behavior {

struct SidePane {
  std::unique_ptr<app_view::AppView> view;
};

// Keeps the component's defaults except for the pane frame, the active tab's fill and the outline. The default
// tab bar colour is the sidebar's: the extreme background in the dark theme, the panel fill at 0.8 in the light.
class SidePaneBehavior : public tiles::Behavior<SidePane> {
 public:
  explicit SidePaneBehavior(app_view::AppCtx& ctx) : ctx(ctx) {}

  tiles::UiResponse pane_ui(SidePane& pane, tiles::TileId id) override;
  std::string tab_title_for_pane(SidePane& pane) override { return pane.view->title(); }
  look::Color32 tab_bg_color(const look::Visuals&, tiles::Tiles<SidePane>&, tiles::TileId,
                              const tiles::TabState& s) override {
    return s.active ? look::Color32{0, 71, 128, 255} : look::Color32{0, 0, 0, 0};
  }
  look::Stroke tab_outline_stroke(const look::Visuals&, tiles::Tiles<SidePane>&, tiles::TileId,
                                   const tiles::TabState&) override {
    return {};
  }

  app_view::AppCtx& ctx;
};

}  // namespace side_pane_behavior
