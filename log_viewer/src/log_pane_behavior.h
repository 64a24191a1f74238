// The log area's panes (one per log tab) and the behaviour that draws them and their tabs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_view.h"
#include "platform/ui/tiles.h"

namespace log_pane_behavior {

struct LogPane {
  std::unique_ptr<app_view::AppView> view;
};

using LogTiles = tiles::Tiles<LogPane>;

// Removes a tile from the store: a pane's view gets on_close and is then dropped; a container is dropped (its
// children stay until the tree's clean-up).
void close_tile(LogTiles& tiles, tiles::TileId id, app_view::AppCtx& ctx);

// "Close all": every tile of the store. "Close others": every pane but `keep`; containers stay.
void close_all(LogTiles& tiles, app_view::AppCtx& ctx);
void close_others(LogTiles& tiles, tiles::TileId keep, app_view::AppCtx& ctx);

// `text` cut with "…" so that it is at most `max_width` wide in the current font.
std::string elide(const std::string& text, float max_width);

// Made fresh every frame by the log area. A tab's close button leaves its tile id in `close_request`; the log
// area removes the tile once the tree is drawn.
class TabBehavior : public tiles::Behavior<LogPane> {
 public:
  explicit TabBehavior(app_view::AppCtx& ctx) : ctx(ctx) {}

  tiles::UiResponse pane_ui(LogPane& pane, tiles::TileId id) override;
  std::string tab_title_for_pane(LogPane& pane) override { return pane.view->title(); }
  tiles::TabResponse tab_ui(LogTiles& tiles, ImGuiID tab_id, tiles::TileId tile_id,
                            const tiles::TabState& state) override;
  tiles::SimplificationOptions simplification_options() override;
  look::Color32 tab_bar_color(const look::Visuals& v) override { return v.extreme_bg; }
  look::Color32 tab_bg_color(const look::Visuals& v, LogTiles&, tiles::TileId, const tiles::TabState& s) override {
    return s.active ? v.selection_bg : look::Color32{0, 0, 0, 0};
  }
  look::Stroke tab_outline_stroke(const look::Visuals&, LogTiles&, tiles::TileId, const tiles::TabState&) override {
    return {};
  }
  look::Color32 drag_preview_color(const look::Visuals&) override { return {35, 71, 99, 128}; }

  std::optional<tiles::TileId> close_request;
  app_view::AppCtx& ctx;

 private:
  void tab_context_menu(LogTiles& tiles, tiles::TileId tile_id);
};

}  // namespace log_pane_behavior
