// The panes of a log tab's inner tree (the log view and the facet view) and the behaviour that draws them.
#pragma once

#include <memory>

#include "app_view.h"
#include "platform/ui/tiles.h"

namespace content_pane_behavior {

struct ContentPane {
  std::shared_ptr<app_view::AppView> view;
};

// The component's defaults except for the pane's frame, the title and the tab colours: the tab bar in a grey
// of the theme, the active tab in the side panel's blue, no outline.
class ContentPaneBehavior : public tiles::Behavior<ContentPane> {
 public:
  explicit ContentPaneBehavior(app_view::AppCtx& ctx) : ctx(ctx) {}

  tiles::UiResponse pane_ui(ContentPane& pane, tiles::TileId id) override;
  std::string tab_title_for_pane(ContentPane& pane) override { return pane.view->title(); }
  look::Color32 tab_bar_color(const look::Visuals& v) override {
    return v.dark_mode ? look::gray(61) : look::gray(190);
  }
  look::Color32 tab_bg_color(const look::Visuals&, tiles::Tiles<ContentPane>&, tiles::TileId,
                              const tiles::TabState& s) override {
    return s.active ? look::Color32{0, 71, 128, 255} : look::Color32{0, 0, 0, 0};
  }
  look::Stroke tab_outline_stroke(const look::Visuals&, tiles::Tiles<ContentPane>&, tiles::TileId,
                                   const tiles::TabState&) override {
    return {};
  }

  app_view::AppCtx& ctx;
};

}  // namespace content_pane_behavior
