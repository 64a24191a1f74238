// A tile tree: panes and containers (tabs, linear, grid) in a store keyed by tile id, with a root, drawn by
// the tree with callbacks of a behaviour. Panes are owned by the tree.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tiles {

using TileId = uint64_t;

enum class ContainerKind { Tabs, Horizontal, Vertical, Grid };

struct Container {
  ContainerKind kind = ContainerKind::Tabs;
  std::vector<TileId> children;
  std::optional<TileId> active;      // tabs: the shown child
  std::map<TileId, float> shares;    // linear: relative sizes, 1.0 when not set
  float share(TileId id) const {
    auto it = shares.find(id);
    return it == shares.end() ? 1.0f : it->second;
  }
};

template <class Pane>
using Tile = std::variant<Pane, Container>;

template <class Pane>
class Tree;

// What a tree asks of its owner while drawing.
template <class Pane>
class Behavior {
 public:
  virtual ~Behavior() = default;
  // Draws a pane into the current ImGui child region of the given size.
  virtual void pane_ui(Pane& pane, TileId id) = 0;
  virtual std::string tab_title_for_pane(Pane& pane) = 0;
};

template <class Pane>
class Tree {
 public:
  explicit Tree(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  TileId insert_pane(Pane pane) {
    TileId id = ++next_;
    tiles_.emplace(id, Tile<Pane>(std::in_place_index<0>, std::move(pane)));
    return id;
  }
  TileId insert_container(Container c) {
    TileId id = ++next_;
    tiles_.emplace(id, Tile<Pane>(std::in_place_index<1>, std::move(c)));
    return id;
  }
  std::optional<TileId> root() const { return root_; }
  void set_root(std::optional<TileId> id) { root_ = id; }

  Tile<Pane>* get(TileId id) {
    auto it = tiles_.find(id);
    return it == tiles_.end() ? nullptr : &it->second;
  }
  Container* container(TileId id) {
    auto* t = get(id);
    return t ? std::get_if<Container>(t) : nullptr;
  }
  Pane* pane(TileId id) {
    auto* t = get(id);
    return t ? std::get_if<Pane>(t) : nullptr;
  }
  // Removes a tile from the store and hands it back (its children stay in the store).
  std::optional<Tile<Pane>> remove(TileId id) {
    auto it = tiles_.find(id);
    if (it == tiles_.end()) return std::nullopt;
    Tile<Pane> t = std::move(it->second);
    tiles_.erase(it);
    return t;
  }
  bool empty() const { return tiles_.empty(); }
  size_t size() const { return tiles_.size(); }
  std::map<TileId, Tile<Pane>>& tiles() { return tiles_; }

  // Draws the tree into the current ImGui window's content region.
  void ui(Behavior<Pane>& behavior) {
    if (!root_) return;
    ImVec2 avail = ImGui::GetContentRegionAvail();
    draw_tile(behavior, *root_, avail);
  }

 private:
  void draw_tile(Behavior<Pane>& behavior, TileId id, ImVec2 size) {
    auto* tile = get(id);
    if (!tile) return;
    if (auto* p = std::get_if<Pane>(tile)) {
      std::string child_id = id_ + "#" + std::to_string(id);
      ImGui::BeginChild(child_id.c_str(), size, false);
      behavior.pane_ui(*p, id);
      ImGui::EndChild();
      return;
    }
    Container& c = std::get<Container>(*tile);
    if (c.kind == ContainerKind::Vertical || c.kind == ContainerKind::Horizontal) {
      bool vertical = c.kind == ContainerKind::Vertical;
      float total = 0;
      for (TileId child : c.children) total += c.share(child);
      float spacing = vertical ? ImGui::GetStyle().ItemSpacing.y : ImGui::GetStyle().ItemSpacing.x;
      float length = (vertical ? size.y : size.x) - spacing * static_cast<float>(c.children.size() > 0 ? c.children.size() - 1 : 0);
      for (size_t i = 0; i < c.children.size(); ++i) {
        TileId child = c.children[i];
        float part = total > 0 ? length * c.share(child) / total : 0;
        if (!vertical && i > 0) ImGui::SameLine();
        draw_tile(behavior, child, vertical ? ImVec2(size.x, part) : ImVec2(part, size.y));
      }
      return;
    }
    // Tabs and grids: the active child (tab bars and grids are drawn by the log area's own component).
    if (c.active) draw_tile(behavior, *c.active, size);
  }

  std::string id_;
  std::map<TileId, Tile<Pane>> tiles_;
  std::optional<TileId> root_;
  TileId next_ = 0;
};

}  // namespace tiles
