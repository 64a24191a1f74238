// The tile tree: simplification, clean-up, active tiles, moves, and drawing with tab clicks, drags and resizes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui/tiles.h"
#include "support/imgui_fixture.h"

namespace {

using tiles::Container;
using tiles::ContainerKind;
using tiles::TileId;

// A pane that counts its destruction.
struct Probe {
  // Stores the counter it bumps on destruction; the counter must outlive the probe, which Builder
  // ensures by declaring `drops` before the tree.
  explicit Probe(int* drops) : drops(drops) {}
  ~Probe() { ++*drops; }
  int* drops;
};
// The pane owns its probe through a unique_ptr, so a pane is move-only and a moved-from pane holds
// no probe: only the destruction of the pane that finally owns the probe adds one to `drops`.
struct TestPane {
  std::string name;
  std::unique_ptr<Probe> probe;
};
using TestTree = tiles::Tree<TestPane>;

// Records, in draw order, the name of every pane the tree asks it to draw, and returns None so no
// pane requests a change. `options` is what the tree gets when it asks for simplification options,
// so a test sets it before drawing.
class TestBehavior : public tiles::Behavior<TestPane> {
 public:
  tiles::UiResponse pane_ui(TestPane& pane, TileId) override {
    drawn.push_back(pane.name);
    ImGui::TextUnformatted(pane.name.c_str());
    return tiles::UiResponse::None;
  }
  std::string tab_title_for_pane(TestPane& pane) override { return pane.name; }
  tiles::SimplificationOptions simplification_options() override { return options; }

  tiles::SimplificationOptions options;
  std::vector<std::string> drawn;
};

// Starts from default options and turns on only `all_panes_must_have_tabs`; the other fields keep
// their defaults, which the cases built with `{}` rely on.
tiles::SimplificationOptions all_on() {
  tiles::SimplificationOptions o;
  o.all_panes_must_have_tabs = true;
  return o;
}
// The six booleans follow the declaration order of SimplificationOptions; every one is false, so
// simplify leaves the tree as built.
tiles::SimplificationOptions all_off() { return {false, false, false, false, false, false}; }

// The tree as text: panes by name, containers as T[..], H[..], V[..], G[..] with the active tab marked '*'.
std::string describe(TestTree& t, TileId id) {
  // A pane id yields its name, and an id that is neither pane nor container yields "?". The kind
  // letter is taken by the enum's integer value, so Tabs, Horizontal, Vertical and Grid map to
  // 'T', 'H', 'V' and 'G' in that order. Example: a tab container over a and b with b active gives
  // "T[a,*b]".
  if (TestPane* p = t.tiles().pane(id)) return p->name;
  const Container* c = t.tiles().container(id);
  if (!c) return "?";
  static const char* kinds = "THVG";
  std::string out(1, kinds[static_cast<int>(c->kind)]);
  out += "[";
  for (size_t i = 0; i < c->children.size(); ++i) {
    if (i) out += ",";
    if (c->kind == ContainerKind::Tabs && c->active == c->children[i]) out += "*";
    out += describe(t, c->children[i]);
  }
  return out + "]";
}
// A tree with no root is written "-", which is what a fully pruned tree compares against.
std::string describe(TestTree& t) { return t.root() ? describe(t, *t.root()) : "-"; }

// Builds trees from names.
struct Builder {
  // The tree is declared after `drops`, so it is destroyed first and its panes can still count
  // into `drops` while the Builder is torn down.
  int drops = 0;  // outlives the tree, whose panes count into it
  TestTree tree{"test"};
  std::map<std::string, TileId> ids;
  // A repeated name overwrites `ids` with the newest id; the tests give every pane a distinct
  // name.
  TileId pane(const std::string& name) {
    TileId id = tree.insert_pane({name, std::make_unique<Probe>(&drops)});
    ids[name] = id;
    return id;
  }
  // A tab container starts with its first child active, and an empty one has no active tab. Other
  // kinds get no active child. `shares` is keyed by child id and may leave children out.
  TileId box(ContainerKind kind, std::vector<TileId> children, std::map<TileId, float> shares = {}) {
    std::optional<TileId> active;
    if (kind == ContainerKind::Tabs && !children.empty()) active = children.front();
    return tree.insert_container({kind, std::move(children), active, std::move(shares)});
  }
  TileId root(TileId id) {
    tree.set_root(id);
    return id;
  }
};

constexpr auto T = ContainerKind::Tabs;
constexpr auto H = ContainerKind::Horizontal;
constexpr auto V = ContainerKind::Vertical;

TEST(TilesSimplify, AppliesEachOption) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> build;
    tiles::SimplificationOptions options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty tab root is pruned", [](Builder& b) { b.root(b.box(T, {})); }, {}, "-"},
      {"single-pane tabs collapse to the pane", [](Builder& b) { b.root(b.box(T, {b.pane("a")})); }, {}, "a"},
      {"single-pane tabs stay when panes need tabs", [](Builder& b) { b.root(b.box(T, {b.pane("a")})); }, all_on(),
       "T[*a]"},
      {"single-child linear is replaced by its child",
       [](Builder& b) { b.root(b.box(H, {b.box(T, {b.pane("a"), b.pane("b")})})); }, {}, "T[*a,b]"},
      {"same-direction linear containers are joined",
       [](Builder& b) { b.root(b.box(H, {b.pane("a"), b.box(H, {b.pane("b"), b.pane("c")})})); }, {}, "H[a,b,c]"},
      {"other-direction linear containers stay nested",
       [](Builder& b) { b.root(b.box(H, {b.pane("a"), b.box(V, {b.pane("b"), b.pane("c")})})); }, {}, "H[a,V[b,c]]"},
      {"panes outside tabs get a tab container",
       [](Builder& b) { b.root(b.box(H, {b.pane("a"), b.box(T, {b.pane("b")})})); }, all_on(), "H[T[*a],T[*b]]"},
      {"empty children go, then their emptied parent",
       [](Builder& b) { b.root(b.box(H, {b.box(T, {}), b.box(V, {})})); }, {}, "-"},
      {"with every option off nothing changes",
       [](Builder& b) { b.root(b.box(T, {b.box(H, {b.box(T, {b.pane("a")})})})); }, all_off(), "T[*H[T[*a]]]"},
      {"a child whose tile was removed is dropped and the active tab repaired",
       [](Builder& b) {
         // b is made active and then removed straight from the tile map, so the tab container
         // still lists an id that no longer exists; simplify must drop it and move the active mark
         // to c.
         b.root(b.box(T, {b.pane("a"), b.pane("b"), b.pane("c")}));
         b.tree.make_active(b.ids["b"]);
         b.tree.tiles().remove(b.ids["b"]);
       },
       all_on(), "T[a,*c]"},
  };
  // Each case gets a fresh Builder, so no tiles or drop counts carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.build(b);
    b.tree.simplify(c.options);
    EXPECT_EQ(describe(b.tree), c.expected);
  }
}

// The inner container's share of 2 is split by its children's ratio of 1 to 3: x gets 2 × 1/4 =
// 0.5 and y gets 2 × 3/4 = 1.5, while a, which has no entry, reads as 1.
TEST(TilesSimplify, JoinedChildrenSplitTheInnerShare) {
  Builder b;
  const TileId a = b.pane("a"), x = b.pane("x"), y = b.pane("y");
  const TileId inner = b.box(H, {x, y}, {{x, 1.0f}, {y, 3.0f}});
  b.root(b.box(H, {a, inner}, {{inner, 2.0f}}));
  b.tree.simplify({});
  const Container& c = *b.tree.tiles().container(*b.tree.root());
  EXPECT_FLOAT_EQ(c.share(a), 1.0f);
  EXPECT_FLOAT_EQ(c.share(x), 0.5f);
  EXPECT_FLOAT_EQ(c.share(y), 1.5f);
  EXPECT_FALSE(b.tree.tiles().contains(inner));
}

// The H box and its panes x and y are inserted but not reachable from the root. Simplify destroys
// all three, so `drops` counts exactly 2 and only the root tab container and a remain, 2 tiles in
// all.
TEST(TilesSimplify, DropsTilesTheRootNoLongerReaches) {
  Builder b;
  b.root(b.box(T, {b.pane("a")}));
  const TileId orphan_box = b.box(H, {b.pane("x"), b.pane("y")});
  b.tree.simplify(all_on());
  EXPECT_EQ(describe(b.tree), "T[*a]");
  EXPECT_FALSE(b.tree.tiles().contains(orphan_box));
  EXPECT_FALSE(b.tree.tiles().contains(b.ids["x"]));
  EXPECT_EQ(b.drops, 2);  // x and y destroyed, a kept
  EXPECT_EQ(b.tree.tiles().size(), 2u);
}

// Active tiles are listed depth first: each container, then only the active child of a tab
// container. Hiding t2 removes t2 and c; hiding the root empties the list. A pane outside the
// root's tree cannot be made active.
TEST(TilesActive, DepthFirstWithHiddenTilesSkipped) {
  Builder b;
  const TileId t1 = b.box(T, {b.pane("a"), b.pane("b")});
  const TileId t2 = b.box(T, {b.pane("c")});
  const TileId root = b.root(b.box(H, {t1, t2}));
  ASSERT_TRUE(b.tree.make_active(b.ids["b"]));
  EXPECT_EQ(b.tree.active_tiles(), (std::vector<TileId>{root, t1, b.ids["b"], t2, b.ids["c"]}));
  b.tree.set_visible(t2, false);
  EXPECT_EQ(b.tree.active_tiles(), (std::vector<TileId>{root, t1, b.ids["b"]}));
  b.tree.set_visible(root, false);
  EXPECT_TRUE(b.tree.active_tiles().empty());

  const TileId orphan = b.pane("orphan");
  EXPECT_FALSE(b.tree.make_active(orphan));
}

// Each move names a parent tile, a container kind and an index. When the kind differs from the
// target's, the target is split. The moved pane ends up as the active tab, and all_on re-wraps
// loose panes in tab containers before the tree is compared.
TEST(TilesMove, ReordersSplitsAndRefusesCycles) {
  struct Case {
    const char* name;
    const char* moved;
    ContainerKind kind;
    size_t index;
    bool onto_group;  // the target is the tab group, else the moved pane's first sibling
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"to the end of its own group", "a", T, 3, true, "T[b,c,*a]"},
      {"to the front of its own group", "c", T, 0, true, "T[*c,a,b]"},
      {"right of the group", "b", H, 1, true, "H[T[*a,c],T[*b]]"},
      {"below a sibling pane", "c", V, 1, false, "T[*V[T[*a],T[*c]],b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    const TileId group = b.root(b.box(T, {b.pane("a"), b.pane("b"), b.pane("c")}));
    b.tree.move_tile(b.ids[c.moved], {c.onto_group ? group : b.ids["a"], c.kind, c.index});
    b.tree.simplify(all_on());
    EXPECT_EQ(describe(b.tree), c.expected);
  }

  Builder b;
  const TileId inner = b.box(T, {b.pane("a")});
  b.root(b.box(H, {inner, b.pane("b")}));
  // Moving a container under its own child would create a cycle, so the move is refused and the
  // tree stays as it was.
  b.tree.move_tile(inner, {b.ids["a"], T, 0});  // into itself
  EXPECT_EQ(describe(b.tree), "H[T[*a],b]");
}

// ---------------------------------------------------------------------------------------------------------------
// Drawing

class TilesUi : public ::testing::Test {
 protected:
  // The host window has a fixed position and size, so the tab and tile rects stay the same from
  // frame to frame, and positions measured in one frame still hold in the next.
  void frame() {
    ui_.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1600, 800));
      ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      b_.tree.ui(behavior_);
      ImGui::End();
    });
  }
  // The pointer moves one frame before the button goes down, so the press lands on an item that
  // was already hovered in the previous frame.
  void press_at(ImVec2 p) {
    ui_.mouse_move(p);
    frame();
    ui_.mouse_button(0, true);
    frame();
  }
  void release() {
    ui_.mouse_button(0, false);
    frame();
  }
  // The drag passes through the midpoint in a frame of its own before it reaches the target, and
  // one more frame follows the release.
  void drag(ImVec2 from, ImVec2 to) {
    press_at(from);
    ui_.mouse_move(ImVec2((from.x + to.x) / 2, (from.y + to.y) / 2));
    frame();
    ui_.mouse_move(to);
    frame();
    release();
    frame();
  }
  // Both dereference an optional rect, which exists only for a tile drawn in the last frame; a
  // hidden tile has none.
  tiles::Rect tab(const char* name) { return *b_.tree.tab_rect(b_.ids[name]); }
  tiles::Rect tile(const char* name) { return *b_.tree.tile_rect(b_.ids[name]); }

  test_support::HeadlessUi ui_;
  Builder b_;
  TestBehavior behavior_;
};

// Only the active tab's pane is drawn, so the first frame draws a alone and the frame after the
// click draws c alone.
TEST_F(TilesUi, ClickingATabShowsItsPane) {
  behavior_.options = all_on();
  b_.root(b_.box(T, {b_.pane("a"), b_.pane("b"), b_.pane("c")}));
  frame();
  EXPECT_EQ(behavior_.drawn, (std::vector<std::string>{"a"}));
  ASSERT_TRUE(b_.tree.tab_rect(b_.ids["c"]));
  EXPECT_LT(tab("a").max.x, tab("c").min.x);

  press_at(tab("c").center());
  release();
  behavior_.drawn.clear();
  frame();
  EXPECT_EQ(describe(b_.tree), "T[a,b,*c]");
  EXPECT_EQ(behavior_.drawn, (std::vector<std::string>{"c"}));
}

// Dropping past the last tab reorders the tabs within the bar, while dropping near the content's
// right edge splits the group horizontally.
TEST_F(TilesUi, DraggingATabReordersOrSplits) {
  behavior_.options = all_on();
  b_.root(b_.box(T, {b_.pane("a"), b_.pane("b"), b_.pane("c")}));
  frame();

  // Along the bar, past the last tab.
  drag(tab("a").center(), ImVec2(tab("c").max.x + 40, tab("c").center().y));
  EXPECT_EQ(describe(b_.tree), "T[b,c,*a]");
  EXPECT_FALSE(b_.tree.dragged());

  // To the right edge of the content: a split with the tab in a group of its own.
  const tiles::Rect content = tile("a");
  drag(tab("b").center(), ImVec2(content.max.x - 20, content.center().y));
  EXPECT_EQ(describe(b_.tree), "H[T[*c,a],T[*b]]");  // the dragged tab's neighbour takes over
  EXPECT_GT(tile("b").min.x, tile("c").max.x);
}

// The press lands in the middle of the gap between a and b. Moving 100 px right widens a by about
// 100, and the two widths plus the gap still fill the root.
TEST_F(TilesUi, DraggingTheGapMovesTheShares) {
  const TileId root = b_.root(b_.box(H, {b_.pane("a"), b_.pane("b")}));
  frame();
  const float full = b_.tree.tile_rect(root)->width();
  const float a_width = tile("a").width();
  const float gap_x = tile("a").max.x + tiles::kGapWidth / 2;
  press_at(ImVec2(gap_x, 400));
  ui_.mouse_move(ImVec2(gap_x + 100, 400));
  frame();
  release();
  frame();
  EXPECT_NEAR(tile("a").width(), a_width + 100, 1.0f);
  EXPECT_NEAR(tile("a").width() + tile("b").width() + tiles::kGapWidth, full, 0.5f);
}

// A hidden tile gets no rect and its pane is not drawn, so a takes the whole width; simplify does
// not run while drawing, so b stays in the tree.
TEST_F(TilesUi, HiddenTilesGiveTheirRoomAway) {
  const TileId root = b_.root(b_.box(H, {b_.pane("a"), b_.pane("b")}));
  b_.tree.set_visible(b_.ids["b"], false);
  frame();
  EXPECT_NEAR(tile("a").width(), b_.tree.tile_rect(root)->width(), 0.5f);
  EXPECT_FALSE(b_.tree.tile_rect(b_.ids["b"]));
  EXPECT_EQ(behavior_.drawn, (std::vector<std::string>{"a"}));
  EXPECT_EQ(describe(b_.tree), "H[a,b]");  // hidden tiles are kept
}

}  // namespace

namespace {

// Two trees with one id ("sidebar", as every log tab's inner tree has) in two panes of one window: a drag in one
// leaves the other alone.
TEST(TilesUiTwoTrees, SameIdTreesKeepTheirOwnDragState) {
  // Both trees are replaced by ones named "sidebar" before any pane is inserted and are drawn in
  // separate child windows, so the drag begun on the left tree's tab a must show up only in that
  // tree.
  test_support::HeadlessUi ui;
  Builder left, right;
  left.tree = TestTree("sidebar");
  right.tree = TestTree("sidebar");
  for (Builder* b : {&left, &right}) b->root(b->box(T, {b->pane("a"), b->pane("b")}));
  TestBehavior behavior;
  behavior.options = all_on();
  auto body = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1600, 800));
    ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::BeginChild("left", ImVec2(700, 0));
    left.tree.ui(behavior);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("right", ImVec2(700, 0));
    right.tree.ui(behavior);
    ImGui::EndChild();
    ImGui::End();
  };
  ui.frame(body);
  const tiles::Rect a = *left.tree.tab_rect(left.ids["a"]);
  const tiles::Rect b = *left.tree.tab_rect(left.ids["b"]);
  ui.mouse_move(a.center());
  ui.frame(body);
  ui.mouse_button(0, true);
  ui.frame(body);
  ui.mouse_move(ImVec2(b.max.x + 30, b.center().y));
  ui.frame(body);
  EXPECT_TRUE(left.tree.dragged());
  EXPECT_FALSE(right.tree.dragged());
  ui.mouse_button(0, false);
  ui.frame(body);
  EXPECT_EQ(describe(left.tree), "T[b,*a]");
  EXPECT_EQ(describe(right.tree), "T[*a,b]");
}

}  // namespace
