// A tile tree: panes and containers (tabs, horizontal and vertical linear layouts, grids) in a store keyed by tile
// id, with a root, simplified, cleaned up, laid out and drawn each frame through the callbacks of a behaviour.
// Tabs can be dragged to reorder them or to move them into another tab group or a split; linear shares resize.
//
// Index
//   - Ids, containers and the tile store
//   - Behaviour: the callbacks a tree asks its owner for, with the component's defaults
//   - Tree: simplification, clean-up, active tiles, moves, drawing and dragging
#pragma once

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/ui/look.h"

namespace tiles {

// =============================================================================================================
// Ids, containers and the tile store
// =============================================================================================================

// Ids are handed out by the store and never reused. Written "#<number>" in log lines.
using TileId = uint64_t;

enum class ContainerKind { Tabs, Horizontal, Vertical, Grid };

// A container of tiles. Linear containers size their children by share (1.0 when not set).
struct Container {
  ContainerKind kind = ContainerKind::Tabs;
  std::vector<TileId> children;
  std::optional<TileId> active;    // tabs: the shown child
  std::map<TileId, float> shares;  // linear: relative sizes

  float share(TileId id) const;
  bool is_linear() const { return kind == ContainerKind::Horizontal || kind == ContainerKind::Vertical; }
  std::optional<size_t> index_of(TileId id) const;
  void insert_child(size_t index, TileId id);
  // Takes a child out (with its share); a tab container forgets it as active tab.
  void remove_child(TileId id);
  // Puts `with` in the place of `child`, keeping its position, share and active mark.
  void replace_child(TileId child, TileId with);
};

template <class Pane>
using Tile = std::variant<Pane, Container>;

// A rectangle in screen coordinates.
struct Rect {
  ImVec2 min, max;
  bool contains(ImVec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  ImVec2 center() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

template <class Pane>
class Tree;

// The store of a tree: every tile by id, and which tiles are hidden.
template <class Pane>
class Tiles {
 public:
  TileId insert_pane(Pane pane) { return insert(Tile<Pane>(std::in_place_index<0>, std::move(pane))); }
  TileId insert_container(Container c) { return insert(Tile<Pane>(std::in_place_index<1>, std::move(c))); }
  TileId insert(Tile<Pane> tile) {
    TileId id = ++next_;
    tiles_.emplace(id, std::move(tile));
    return id;
  }

  Tile<Pane>* get(TileId id) {
    auto it = tiles_.find(id);
    return it == tiles_.end() ? nullptr : &it->second;
  }
  const Tile<Pane>* get(TileId id) const {
    auto it = tiles_.find(id);
    return it == tiles_.end() ? nullptr : &it->second;
  }
  Pane* pane(TileId id) {
    auto* t = get(id);
    return t ? std::get_if<Pane>(t) : nullptr;
  }
  Container* container(TileId id) {
    auto* t = get(id);
    return t ? std::get_if<Container>(t) : nullptr;
  }
  const Container* container(TileId id) const {
    auto* t = get(id);
    return t ? std::get_if<Container>(t) : nullptr;
  }
  bool contains(TileId id) const { return tiles_.count(id) != 0; }

  // Takes a tile out of the store and hands it back. Containers that list it keep the id until the next
  // simplification; a removed container's children stay in the store until the clean-up drops them.
  std::optional<Tile<Pane>> remove(TileId id) {
    auto it = tiles_.find(id);
    if (it == tiles_.end()) return std::nullopt;
    Tile<Pane> t = std::move(it->second);
    tiles_.erase(it);
    invisible_.erase(id);
    return t;
  }

  bool empty() const { return tiles_.empty(); }
  size_t size() const { return tiles_.size(); }
  // Every id, in the store's iteration order.
  std::vector<TileId> ids() const {
    std::vector<TileId> out;
    out.reserve(tiles_.size());
    for (const auto& [id, t] : tiles_) out.push_back(id);
    return out;
  }
  auto begin() { return tiles_.begin(); }
  auto end() { return tiles_.end(); }

  bool is_visible(TileId id) const { return invisible_.count(id) == 0; }
  void set_visible(TileId id, bool visible) {
    if (visible)
      invisible_.erase(id);
    else
      invisible_.insert(id);
  }

 private:
  std::map<TileId, Tile<Pane>> tiles_;
  std::set<TileId> invisible_;
  TileId next_ = 0;
};

// =============================================================================================================
// Behaviour
// =============================================================================================================

// What a pane's drawing asks of the tree.
enum class UiResponse { None, DragStarted };

// The six rules a tree applies before it is drawn.
struct SimplificationOptions {
  bool prune_empty_tabs = true;
  bool prune_empty_containers = true;
  bool prune_single_child_tabs = true;
  bool prune_single_child_containers = true;
  bool all_panes_must_have_tabs = false;
  bool join_nested_linear_containers = true;
  bool operator==(const SimplificationOptions&) const = default;
};

struct TabState {
  bool active = false;
  bool is_being_dragged = false;
};

// What a drawn tab reports: where it lies and how the pointer used it. A press activates the tab; a held press
// that moves starts a drag.
struct TabResponse {
  Rect rect;
  bool hovered = false;
  bool pressed = false;
  bool held = false;
};

// Lays out a tab item of `size` at the cursor under `id` and senses presses and holds on it. Items submitted
// before it in the frame (a close button on top of it) keep the pointer.
TabResponse sense_tab(ImGuiID id, ImVec2 size);

// Senses the resize handle of a gap between two tiles. The pointer is tested by hand, and before the tiles are
// drawn: their child windows would otherwise take it at the gap's edges.
struct GapState {
  bool hovered = false;
  bool held = false;
};
GapState sense_gap(ImGuiID id, Rect grab, bool vertical);

// The title of a container tab: its kind.
const char* container_title(ContainerKind kind);

template <class Pane>
class Behavior {
 public:
  virtual ~Behavior() = default;

  // Draws a pane into the child region the tree opened for it.
  virtual UiResponse pane_ui(Pane& pane, TileId id) = 0;
  virtual std::string tab_title_for_pane(Pane& pane) = 0;

  // Draws one tab at the cursor, taking the tab bar's height. The store may be changed here (a context menu
  // that closes tabs); the tree looks its tiles up again afterwards.
  virtual TabResponse tab_ui(Tiles<Pane>& tiles, ImGuiID tab_id, TileId tile_id, const TabState& state);

  virtual SimplificationOptions simplification_options() { return {}; }

  virtual look::Color32 tab_bar_color(const look::Visuals& v) {
    if (v.dark_mode) return v.extreme_bg;
    auto dim = [](uint8_t c) { return static_cast<uint8_t>(static_cast<float>(c) * 0.8f); };
    return {dim(v.panel_fill.r), dim(v.panel_fill.g), dim(v.panel_fill.b), v.panel_fill.a};
  }
  virtual look::Color32 tab_bg_color(const look::Visuals& v, Tiles<Pane>&, TileId, const TabState& state) {
    return state.active ? v.panel_fill : look::Color32{0, 0, 0, 0};
  }
  virtual look::Stroke tab_outline_stroke(const look::Visuals& v, Tiles<Pane>&, TileId, const TabState& state) {
    return state.active ? v.noninteractive.bg_stroke : look::Stroke{};
  }
  // The fill of the area a dragged tab would land in.
  virtual look::Color32 drag_preview_color(const look::Visuals& v) {
    const look::Color32 c = v.selection_stroke.color;
    return {static_cast<uint8_t>(c.r / 2), static_cast<uint8_t>(c.g / 2), static_cast<uint8_t>(c.b / 2),
            static_cast<uint8_t>(c.a / 2)};
  }

  // A pane's title, or the kind of a container.
  std::string tab_title_for_tile(Tiles<Pane>& tiles, TileId id) {
    if (Pane* p = tiles.pane(id)) return tab_title_for_pane(*p);
    if (const Container* c = tiles.container(id)) return container_title(c->kind);
    return "MISSING TILE";
  }
};

// The component's plain tab: the title with a margin, the tab's fill and outline.
void draw_plain_tab(const TabResponse& r, const std::string& title, look::Color32 bg, look::Stroke outline,
                    bool active);

template <class Pane>
TabResponse Behavior<Pane>::tab_ui(Tiles<Pane>& tiles, ImGuiID tab_id, TileId tile_id, const TabState& state) {
  const std::string title = tab_title_for_tile(tiles, tile_id);
  const float text_w = ImGui::CalcTextSize(title.c_str()).x;
  TabResponse r = sense_tab(tab_id, ImVec2(text_w + 16 * look::zoom_factor(), ImGui::GetContentRegionAvail().y));
  if (!state.is_being_dragged && ImGui::IsItemVisible())
    draw_plain_tab(r, title, tab_bg_color(look::current(), tiles, tile_id, state),
                   tab_outline_stroke(look::current(), tiles, tile_id, state), state.active);
  return r;
}

// =============================================================================================================
// Tree
// =============================================================================================================

// Where a moved tile goes: into `target` when it is a container of `kind`, at `index`; otherwise `target` is
// wrapped into a new container of `kind` together with the moved tile (index 0: before it, else after).
struct InsertionPoint {
  TileId target = 0;
  ContainerKind kind = ContainerKind::Tabs;
  size_t index = 0;
};

// The layout constants of every tree, in points: multiplied by the zoom factor where they are used.
inline constexpr float kTabBarHeight = 24.0f;
inline float tab_bar_height() { return kTabBarHeight * look::zoom_factor(); }
inline constexpr float kGapWidth = 1.0f;
inline constexpr float kResizeGrab = 3.0f;  // pointer slack on each side of a gap
inline constexpr float kMinPaneLength = 16.0f;

template <class Pane>
class Tree {
 public:
  explicit Tree(std::string id) : id_(std::move(id)) {}
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  const std::string& id() const { return id_; }
  std::optional<TileId> root() const { return root_; }
  void set_root(std::optional<TileId> id) { root_ = id; }
  Tiles<Pane>& tiles() { return tiles_; }
  const Tiles<Pane>& tiles() const { return tiles_; }

  TileId insert_pane(Pane pane) { return tiles_.insert_pane(std::move(pane)); }
  TileId insert_container(Container c) { return tiles_.insert_container(std::move(c)); }

  bool is_visible(TileId id) const { return tiles_.is_visible(id); }
  void set_visible(TileId id, bool visible) { tiles_.set_visible(id, visible); }

  // The active tiles depth-first from the root: a tile, then for a tab container its active child, for a linear
  // or grid container every child. Hidden tiles are skipped with everything below them.
  std::vector<TileId> active_tiles() const;

  // Activates every tab container on the path from the root to the tile. False when the root does not reach it.
  bool make_active(TileId id);

  // The container that lists the tile, if any.
  std::optional<TileId> parent_of(TileId id) const;

  // Applies the options from the root down, then drops every tile the root no longer reaches (without any
  // callback: the tiles are simply destroyed) and repairs the active tabs.
  void simplify(const SimplificationOptions& options);
  // Drops the tiles the root no longer reaches.
  void gc();

  // Moves a tile (with everything below it) to an insertion point and makes it active. Moving a tile into
  // itself or below itself does nothing.
  void move_tile(TileId id, InsertionPoint at);

  // Simplifies and draws the tree into the rest of the current window's content region, and handles tab drags.
  void ui(Behavior<Pane>& behavior);

  // Where a tile and a tab were drawn in the last frame.
  std::optional<Rect> tile_rect(TileId id) const;
  std::optional<Rect> tab_rect(TileId id) const;
  // The tile being dragged, if a drag is under way.
  std::optional<TileId> dragged() const { return drag_; }

 private:
  enum class Action { Keep, Remove, Replace };
  struct Simplified {
    Action action = Action::Keep;
    TileId with = 0;
  };
  struct TabBar {
    TileId container;
    Rect bar;
    Rect content;
    std::vector<std::pair<TileId, Rect>> tabs;
  };
  struct DropTarget {
    InsertionPoint at;
    Rect preview;
  };

  Simplified simplify_tile(const SimplificationOptions& o, TileId id);
  void join_linear(Container& c);
  void wrap_panes_in_tabs(TileId id, std::optional<TileId> parent);
  void replace_in_parent(TileId old_id, std::optional<TileId> parent, TileId with);
  void repair_active();
  bool find_path(TileId from, TileId to, std::vector<TileId>& path) const;
  bool is_below(TileId ancestor, TileId id) const;
  std::vector<TileId> visible_children(const Container& c) const;

  void draw_tile(Behavior<Pane>& b, TileId id, Rect rect);
  void draw_linear(Behavior<Pane>& b, TileId id, Rect rect);
  void draw_grid(Behavior<Pane>& b, TileId id, Rect rect);
  void draw_tabs(Behavior<Pane>& b, TileId id, Rect rect);
  void handle_drag(Behavior<Pane>& b);
  std::optional<DropTarget> drop_target(ImVec2 mouse) const;

  std::string id_;
  Tiles<Pane> tiles_;
  std::optional<TileId> root_;

  // Kept between frames: the dragged tile, each tab bar's horizontal scroll.
  std::optional<TileId> drag_;
  std::map<TileId, float> tab_scroll_;
  // Rebuilt every frame by the layout.
  std::vector<std::pair<TileId, Rect>> tile_rects_;
  std::vector<TabBar> tab_bars_;
};

// ---------------------------------------------------------------------------------------------------------------
// Tree: store queries

template <class Pane>
std::vector<TileId> Tree<Pane>::active_tiles() const {
  std::vector<TileId> out;
  if (!root_ || !is_visible(*root_)) return out;
  std::function<void(TileId)> collect = [&](TileId id) {
    if (!tiles_.contains(id) || !is_visible(id)) return;
    out.push_back(id);
    const Container* c = tiles_.container(id);
    if (!c) return;
    if (c->kind == ContainerKind::Tabs) {
      if (c->active) collect(*c->active);
    } else {
      for (TileId child : c->children) collect(child);
    }
  };
  collect(*root_);
  return out;
}

template <class Pane>
bool Tree<Pane>::find_path(TileId from, TileId to, std::vector<TileId>& path) const {
  if (!tiles_.contains(from)) return false;
  path.push_back(from);
  if (from == to) return true;
  if (const Container* c = tiles_.container(from))
    for (TileId child : c->children)
      if (find_path(child, to, path)) return true;
  path.pop_back();
  return false;
}

template <class Pane>
bool Tree<Pane>::make_active(TileId id) {
  std::vector<TileId> path;
  if (!root_ || !find_path(*root_, id, path)) return false;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Container* c = tiles_.container(path[i]);
    if (c && c->kind == ContainerKind::Tabs) c->active = path[i + 1];
  }
  return true;
}

template <class Pane>
std::optional<TileId> Tree<Pane>::parent_of(TileId id) const {
  for (const auto& cid : tiles_.ids()) {
    const Container* c = tiles_.container(cid);
    if (c && c->index_of(id)) return cid;
  }
  return std::nullopt;
}

template <class Pane>
bool Tree<Pane>::is_below(TileId ancestor, TileId id) const {
  std::vector<TileId> path;
  return find_path(ancestor, id, path);
}

template <class Pane>
std::vector<TileId> Tree<Pane>::visible_children(const Container& c) const {
  std::vector<TileId> out;
  for (TileId child : c.children)
    if (tiles_.contains(child) && is_visible(child)) out.push_back(child);
  return out;
}

template <class Pane>
std::optional<Rect> Tree<Pane>::tile_rect(TileId id) const {
  for (const auto& [tid, r] : tile_rects_)
    if (tid == id) return r;
  return std::nullopt;
}

template <class Pane>
std::optional<Rect> Tree<Pane>::tab_rect(TileId id) const {
  for (const TabBar& bar : tab_bars_)
    for (const auto& [tid, r] : bar.tabs)
      if (tid == id) return r;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Tree: simplification and clean-up

template <class Pane>
void Tree<Pane>::join_linear(Container& c) {
  std::vector<TileId> children;
  std::map<TileId, float> shares;
  for (TileId child : c.children) {
    Container* inner = tiles_.container(child);
    if (inner && inner->kind == c.kind) {
      // The inner children split the inner container's share in their own proportions.
      float total = 0;
      for (TileId g : inner->children) total += inner->share(g);
      const float outer = c.share(child);
      for (TileId g : inner->children) {
        children.push_back(g);
        shares[g] = total > 0 ? outer * inner->share(g) / total : 1.0f;
      }
      tiles_.remove(child);
    } else {
      children.push_back(child);
      if (auto it = c.shares.find(child); it != c.shares.end()) shares[child] = it->second;
    }
  }
  c.children = std::move(children);
  c.shares = std::move(shares);
}

template <class Pane>
typename Tree<Pane>::Simplified Tree<Pane>::simplify_tile(const SimplificationOptions& o, TileId id) {
  if (!tiles_.contains(id)) return {Action::Remove, 0};  // a child whose tile was removed
  if (!tiles_.container(id)) return {Action::Keep, 0};
  const std::vector<TileId> children = tiles_.container(id)->children;
  for (TileId child : children) {
    Simplified s = simplify_tile(o, child);
    Container& c = *tiles_.container(id);
    if (s.action == Action::Remove) {
      c.remove_child(child);
      tiles_.remove(child);
    } else if (s.action == Action::Replace) {
      c.replace_child(child, s.with);
      tiles_.remove(child);
    }
  }
  Container& c = *tiles_.container(id);
  if (c.kind == ContainerKind::Tabs) {
    if (o.prune_empty_tabs && c.children.empty()) return {Action::Remove, 0};
    if (o.prune_single_child_tabs && c.children.size() == 1) {
      // A lone pane keeps its tab container when every pane must have one.
      const bool pane_child = tiles_.pane(c.children[0]) != nullptr;
      if (!(o.all_panes_must_have_tabs && pane_child)) return {Action::Replace, c.children[0]};
    }
  } else {
    if (o.join_nested_linear_containers && c.is_linear()) join_linear(c);
    if (o.prune_empty_containers && c.children.empty()) return {Action::Remove, 0};
    if (o.prune_single_child_containers && c.children.size() == 1) return {Action::Replace, c.children[0]};
  }
  return {Action::Keep, 0};
}

template <class Pane>
void Tree<Pane>::replace_in_parent(TileId old_id, std::optional<TileId> parent, TileId with) {
  if (parent) {
    if (Container* p = tiles_.container(*parent)) p->replace_child(old_id, with);
  } else if (root_ == old_id) {
    root_ = with;
  }
}

template <class Pane>
void Tree<Pane>::wrap_panes_in_tabs(TileId id, std::optional<TileId> parent) {
  if (tiles_.pane(id)) {
    const Container* p = parent ? tiles_.container(*parent) : nullptr;
    if (p && p->kind == ContainerKind::Tabs) return;
    TileId tabs = tiles_.insert_container({ContainerKind::Tabs, {id}, id, {}});
    replace_in_parent(id, parent, tabs);
    return;
  }
  const Container* c = tiles_.container(id);
  if (!c) return;
  const std::vector<TileId> children = c->children;
  for (TileId child : children) wrap_panes_in_tabs(child, id);
}

template <class Pane>
void Tree<Pane>::gc() {
  std::set<TileId> reachable;
  std::function<void(TileId)> visit = [&](TileId id) {
    if (!tiles_.contains(id) || !reachable.insert(id).second) return;
    if (const Container* c = tiles_.container(id))
      for (TileId child : c->children) visit(child);
  };
  if (root_) visit(*root_);
  for (TileId id : tiles_.ids())
    if (!reachable.count(id)) tiles_.remove(id);
  for (auto it = tab_scroll_.begin(); it != tab_scroll_.end();)
    it = reachable.count(it->first) ? std::next(it) : tab_scroll_.erase(it);
}

template <class Pane>
void Tree<Pane>::repair_active() {
  for (auto& [id, tile] : tiles_) {
    Container* c = std::get_if<Container>(&tile);
    if (!c || c->kind != ContainerKind::Tabs) continue;
    const std::vector<TileId> shown = visible_children(*c);
    if (c->active && std::find(shown.begin(), shown.end(), *c->active) != shown.end()) continue;
    c->active = shown.empty() ? std::nullopt : std::optional<TileId>(shown.front());
  }
}

template <class Pane>
void Tree<Pane>::simplify(const SimplificationOptions& options) {
  if (root_) {
    Simplified s = simplify_tile(options, *root_);
    if (s.action == Action::Remove) {
      tiles_.remove(*root_);
      root_.reset();
    } else if (s.action == Action::Replace) {
      tiles_.remove(*root_);
      root_ = s.with;
    }
  }
  if (options.all_panes_must_have_tabs && root_) wrap_panes_in_tabs(*root_, std::nullopt);
  gc();
  repair_active();
}

// ---------------------------------------------------------------------------------------------------------------
// Tree: moves

template <class Pane>
void Tree<Pane>::move_tile(TileId id, InsertionPoint at) {
  if (!tiles_.contains(id) || !tiles_.contains(at.target) || is_below(id, at.target) || root_ == id) return;
  if (auto parent = parent_of(id)) {
    Container& p = *tiles_.container(*parent);
    const size_t old_index = *p.index_of(id);
    p.remove_child(id);
    if (*parent == at.target && p.kind == at.kind && old_index < at.index) --at.index;
  } else {
    return;  // not attached anywhere: nothing sensible to move
  }
  Container* target = tiles_.container(at.target);
  if (target && target->kind == at.kind) {
    target->insert_child(std::min(at.index, target->children.size()), id);
  } else {
    const std::optional<TileId> target_parent = parent_of(at.target);
    Container wrap{at.kind, {at.target}, std::nullopt, {}};
    wrap.insert_child(std::min<size_t>(at.index, 1), id);
    TileId wrap_id = tiles_.insert_container(std::move(wrap));
    replace_in_parent(at.target, target_parent, wrap_id);
  }
  make_active(id);
}

// ---------------------------------------------------------------------------------------------------------------
// Tree: drawing

template <class Pane>
void Tree<Pane>::ui(Behavior<Pane>& behavior) {
  simplify(behavior.simplification_options());
  tile_rects_.clear();
  tab_bars_.clear();
  if (!root_) {
    drag_.reset();
    return;
  }
  ImGui::PushID(id_.c_str());
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImVec2 avail = ImGui::GetContentRegionAvail();
  avail.x = std::max(avail.x, 1.0f);
  avail.y = std::max(avail.y, 1.0f);
  if (is_visible(*root_)) draw_tile(behavior, *root_, Rect{origin, ImVec2(origin.x + avail.x, origin.y + avail.y)});
  handle_drag(behavior);
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(avail);
  ImGui::PopID();
}

template <class Pane>
void Tree<Pane>::draw_tile(Behavior<Pane>& b, TileId id, Rect rect) {
  if (!tiles_.contains(id)) return;
  tile_rects_.emplace_back(id, rect);
  if (Pane* pane = tiles_.pane(id)) {
    ImGui::SetCursorScreenPos(rect.min);
    ImGui::PushID(static_cast<int>(id));
    const ImGuiID child_id = ImGui::GetID("pane");
    ImGui::PopID();
    if (ImGui::BeginChild(child_id, ImVec2(rect.width(), rect.height()), false)) {
      if (b.pane_ui(*pane, id) == UiResponse::DragStarted && !drag_) drag_ = id;
    }
    ImGui::EndChild();
    return;
  }
  switch (tiles_.container(id)->kind) {
    case ContainerKind::Tabs: draw_tabs(b, id, rect); break;
    case ContainerKind::Horizontal:
    case ContainerKind::Vertical: draw_linear(b, id, rect); break;
    case ContainerKind::Grid: draw_grid(b, id, rect); break;
  }
}

template <class Pane>
void Tree<Pane>::draw_linear(Behavior<Pane>& b, TileId id, Rect rect) {
  const Container& c = *tiles_.container(id);
  const bool vertical = c.kind == ContainerKind::Vertical;
  const std::vector<TileId> shown = visible_children(c);
  if (shown.empty()) return;
  float total = 0;
  for (TileId child : shown) total += c.share(child);
  const float full = vertical ? rect.height() : rect.width();
  const float length = std::max(0.0f, full - kGapWidth * static_cast<float>(shown.size() - 1));
  // Whole-pixel edges: child windows sit on whole pixels, so the gaps stay free of them.
  std::vector<Rect> rects;
  const float start = vertical ? rect.min.y : rect.min.x;
  float pos = start;
  for (size_t i = 0; i < shown.size(); ++i) {
    const float part = total > 0 ? length * c.share(shown[i]) / total : length / static_cast<float>(shown.size());
    const float from = std::round(pos);
    const float to = i + 1 == shown.size() ? start + full : std::round(pos + part);
    rects.push_back(vertical ? Rect{ImVec2(rect.min.x, from), ImVec2(rect.max.x, to)}
                             : Rect{ImVec2(from, rect.min.y), ImVec2(to, rect.max.y)});
    pos += part + kGapWidth;
  }

  // The gaps between neighbours move their shares; sensed before the children are drawn (see sense_gap).
  std::vector<ImGuiCol> gap_colors;
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    const float at = vertical ? rects[i].max.y : rects[i].max.x;
    const Rect grab = vertical
                          ? Rect{ImVec2(rect.min.x, at - kResizeGrab), ImVec2(rect.max.x, at + kGapWidth + kResizeGrab)}
                          : Rect{ImVec2(at - kResizeGrab, rect.min.y), ImVec2(at + kGapWidth + kResizeGrab, rect.max.y)};
    ImGui::PushID(static_cast<int>(id));
    const ImGuiID resize_id = ImGui::GetID(reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    ImGui::PopID();
    const GapState gap = sense_gap(resize_id, grab, vertical);
    const bool hovered = gap.hovered, held = gap.held;
    if (held && total > 0 && length > 0) {
      const float delta = vertical ? ImGui::GetIO().MouseDelta.y : ImGui::GetIO().MouseDelta.x;
      const float per_px = total / length;
      Container& mc = *tiles_.container(id);
      const float a = mc.share(shown[i]), z = mc.share(shown[i + 1]);
      const float min_share = kMinPaneLength * per_px;
      if (a + z > 2 * min_share) {
        const float d = std::clamp(delta * per_px, min_share - a, z - min_share);
        mc.shares[shown[i]] = a + d;
        mc.shares[shown[i + 1]] = z - d;
      }
    }
    gap_colors.push_back(held ? ImGuiCol_SeparatorActive : hovered ? ImGuiCol_SeparatorHovered : ImGuiCol_Separator);
  }

  for (size_t i = 0; i < shown.size(); ++i) draw_tile(b, shown[i], rects[i]);

  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    const ImU32 col = ImGui::GetColorU32(gap_colors[i]);
    if (vertical)
      dl->AddRectFilled(ImVec2(rect.min.x, rects[i].max.y), ImVec2(rect.max.x, rects[i + 1].min.y), col);
    else
      dl->AddRectFilled(ImVec2(rects[i].max.x, rect.min.y), ImVec2(rects[i + 1].min.x, rect.max.y), col);
  }
}

template <class Pane>
void Tree<Pane>::draw_grid(Behavior<Pane>& b, TileId id, Rect rect) {
  const std::vector<TileId> shown = visible_children(*tiles_.container(id));
  if (shown.empty()) return;
  size_t cols = 1;
  while (cols * cols < shown.size()) ++cols;
  const size_t rows = (shown.size() + cols - 1) / cols;
  const float w = (rect.width() - kGapWidth * static_cast<float>(cols - 1)) / static_cast<float>(cols);
  const float h = (rect.height() - kGapWidth * static_cast<float>(rows - 1)) / static_cast<float>(rows);
  for (size_t i = 0; i < shown.size(); ++i) {
    const float x = rect.min.x + static_cast<float>(i % cols) * (w + kGapWidth);
    const float y = rect.min.y + static_cast<float>(i / cols) * (h + kGapWidth);
    draw_tile(b, shown[i], Rect{ImVec2(x, y), ImVec2(x + w, y + h)});
  }
}

template <class Pane>
void Tree<Pane>::draw_tabs(Behavior<Pane>& b, TileId id, Rect rect) {
  const look::Visuals& vis = look::current();
  const float bar_h = std::min(tab_bar_height(), rect.height());
  TabBar bar{id, Rect{rect.min, ImVec2(rect.max.x, rect.min.y + bar_h)},
             Rect{ImVec2(rect.min.x, rect.min.y + bar_h), rect.max}, {}};

  ImGui::SetCursorScreenPos(bar.bar.min);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, b.tab_bar_color(vis).vec4());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushID(static_cast<int>(id));
  const ImGuiID bar_id = ImGui::GetID("tab_bar");
  ImGui::PopID();
  const bool open = ImGui::BeginChild(bar_id, ImVec2(bar.bar.width(), bar_h), false,
                                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  bool container_gone = false;
  if (open) {
    // Tabs wider than the bar scroll with the wheel.
    float& scroll = tab_scroll_[id];
    if (ImGui::IsWindowHovered()) {
      const ImGuiIO& io = ImGui::GetIO();
      scroll -= (io.MouseWheel + io.MouseWheelH) * 30.0f;
    }
    scroll = std::clamp(scroll, 0.0f, std::max(0.0f, ImGui::GetScrollMaxX()));
    ImGui::SetScrollX(scroll);
    const Container& c = *tiles_.container(id);
    const std::vector<TileId> shown = visible_children(c);
    const std::optional<TileId> active = c.active;
    for (size_t i = 0; i < shown.size(); ++i) {
      const TileId child = shown[i];
      if (i > 0) ImGui::SameLine(0, 0);
      const TabState state{active == child, drag_ == child};
      const ImGuiID tab_id = ImGui::GetID(reinterpret_cast<void*>(static_cast<intptr_t>(child)));
      const TabResponse r = b.tab_ui(tiles_, tab_id, child, state);
      Container* now = tiles_.container(id);
      if (!now) {
        container_gone = true;  // the tab's callback closed everything
        break;
      }
      if (!tiles_.contains(child)) continue;
      bar.tabs.emplace_back(child, r.rect);
      if (r.pressed) now->active = child;
      if (r.held && !drag_ && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) drag_ = child;
    }
  }
  ImGui::EndChild();
  tab_bars_.push_back(std::move(bar));
  if (container_gone) return;
  const Container& c = *tiles_.container(id);
  if (c.active && tiles_.contains(*c.active) && is_visible(*c.active)) draw_tile(b, *c.active, tab_bars_.back().content);
}

// ---------------------------------------------------------------------------------------------------------------
// Tree: dragging

template <class Pane>
std::optional<typename Tree<Pane>::DropTarget> Tree<Pane>::drop_target(ImVec2 mouse) const {
  const TileId dragged = *drag_;
  const std::optional<TileId> dragged_parent = parent_of(dragged);
  auto allowed = [&](TileId target) { return target != dragged && !is_below(dragged, target); };

  // Over a tab bar: between the tabs, or after the last one.
  for (const TabBar& bar : tab_bars_) {
    if (!bar.bar.contains(mouse) || !allowed(bar.container)) continue;
    size_t index = 0;
    for (const auto& [tid, r] : bar.tabs) {
      if (mouse.x < r.center().x) break;
      ++index;
    }
    const Container* c = tiles_.container(bar.container);
    if (c) {
      // Count hidden tabs before the place too, so the index is one of the container's own.
      size_t shown = 0, real = 0;
      for (; real < c->children.size() && shown < index; ++real)
        if (is_visible(c->children[real])) ++shown;
      index = real;
    }
    return DropTarget{{bar.container, ContainerKind::Tabs, index}, bar.content};
  }

  // Over a pane: its middle joins the pane's tab group (or makes one), its edges split the group (or the pane).
  for (auto it = tile_rects_.rbegin(); it != tile_rects_.rend(); ++it) {
    const auto& [tid, r] = *it;
    if (!tiles_.get(tid) || std::holds_alternative<Container>(*tiles_.get(tid)) || !r.contains(mouse)) continue;
    TileId target = tid;
    Rect area = r;
    const std::optional<TileId> parent = parent_of(tid);
    const Container* pc = parent ? tiles_.container(*parent) : nullptr;
    if (pc && pc->kind == ContainerKind::Tabs) {
      target = *parent;
      if (auto pr = tile_rect(*parent)) area = *pr;
    }
    if (!allowed(target)) return std::nullopt;
    // A group holding only the dragged tab cannot take it again.
    if (dragged_parent && target == *dragged_parent && tiles_.container(target)->children.size() <= 1)
      return std::nullopt;
    const float fx = (mouse.x - area.min.x) / std::max(1.0f, area.width());
    const float fy = (mouse.y - area.min.y) / std::max(1.0f, area.height());
    const ImVec2 mid = area.center();
    if (fx < 0.25f) return DropTarget{{target, ContainerKind::Horizontal, 0}, Rect{area.min, ImVec2(mid.x, area.max.y)}};
    if (fx > 0.75f) return DropTarget{{target, ContainerKind::Horizontal, 1}, Rect{ImVec2(mid.x, area.min.y), area.max}};
    if (fy < 0.25f) return DropTarget{{target, ContainerKind::Vertical, 0}, Rect{area.min, ImVec2(area.max.x, mid.y)}};
    if (fy > 0.75f) return DropTarget{{target, ContainerKind::Vertical, 1}, Rect{ImVec2(area.min.x, mid.y), area.max}};
    if (target == dragged_parent) return std::nullopt;  // dropped back where it is
    const Container* tc = tiles_.container(target);
    const size_t end = tc ? tc->children.size() : 1;
    return DropTarget{{target, ContainerKind::Tabs, end}, area};
  }
  return std::nullopt;
}

template <class Pane>
void Tree<Pane>::handle_drag(Behavior<Pane>& b) {
  if (!drag_) return;
  if (!tiles_.contains(*drag_)) {
    drag_.reset();
    return;
  }
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const std::optional<DropTarget> target = drop_target(mouse);
  if (!ImGui::IsMouseDown(ImGuiMouseButton_Left)) {
    const TileId moved = *drag_;
    drag_.reset();
    if (target) move_tile(moved, target->at);
    return;
  }
  const look::Visuals& vis = look::current();
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  if (target) fg->AddRectFilled(target->preview.min, target->preview.max, b.drag_preview_color(vis).u32());
  // The dragged tab's title follows the pointer.
  const std::string title = b.tab_title_for_tile(tiles_, *drag_);
  const ImVec2 size = ImGui::CalcTextSize(title.c_str());
  const ImVec2 at(mouse.x + 12, mouse.y + 4);
  const float zoom = look::zoom_factor();
  fg->AddRectFilled(at, ImVec2(at.x + size.x + 16 * zoom, at.y + tab_bar_height()), b.tab_bar_color(vis).u32());
  fg->AddText(ImVec2(at.x + 8 * zoom, at.y + (tab_bar_height() - size.y) / 2), ImGui::GetColorU32(ImGuiCol_Text),
              title.c_str());
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace tiles
