// The log area: adding and closing tabs, the close button, the tab context menu and the bus dispatch.
#include <gtest/gtest.h>

#include <memory>

#include "log_main_view.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/log_capture.h"
#include "style.h"

namespace {

using log_main_view::LogMainView;
using tiles::ContainerKind;
using tiles::TileId;

// What happened to the dummy views of a test.
struct Events {
  // Names in call order, so a test can compare the exact sequence of closes, destructions or draws
  // with a Names literal.
  std::vector<std::string> closed;
  std::vector<std::string> destroyed;
  std::vector<std::string> shown;
};

// Records each call into the shared Events under its name; title() returns that name, so tabs()
// and the expectations identify tabs by the constructor's first argument.
class DummyView : public app_view::AppView {
 public:
  // details() returns the optional given here, empty by default; only the close-button test passes
  // one.
  DummyView(std::string name, Events* events, std::optional<std::string> details = std::nullopt)
      : name_(std::move(name)), details_(std::move(details)), events_(events) {}
  // Recording destruction lets a test tell a closed view (on_close, then destroyed) from one
  // dropped without on_close.
  ~DummyView() override { events_->destroyed.push_back(name_); }
  // Appends only when the tree draws this view in a frame, so shown lists the views actually
  // drawn, e.g. just the active tab of a tab container.
  void show(app_view::AppCtx&) override {
    events_->shown.push_back(name_);
    ImGui::TextUnformatted(name_.c_str());
  }
  std::string title() const override { return name_; }
  std::optional<std::string> details() const override { return details_; }
  void on_close(app_view::AppCtx&) override { events_->closed.push_back(name_); }

 private:
  std::string name_;
  std::optional<std::string> details_;
  Events* events_;
};

using Names = std::vector<std::string>;

class LogAreaTest : public ::testing::Test {
 protected:
  // The context gets a fresh default config and a null second argument; tests edit ctx_.config
  // before publishing messages.
  LogAreaTest() : ctx_(std::make_shared<config::AppConfig>(), nullptr) {
    // As the application object makes it: an empty tab container as root.
    lm_.log_tree.emplace("logs");
    // The root is a Tabs container with no children: a frame before any add prunes it, while an
    // add before the first frame lets the pane take it.
    lm_.log_tree->set_root(lm_.log_tree->insert_container({ContainerKind::Tabs, {}, {}, {}}));
    lm_.about_view.emplace();
    // Subscribed before any publish, so messages the tests publish reach lm_ when the next frame
    // dispatches them.
    lm_.log_subscription.emplace(ctx_.subscribe_updates());
    // One undecorated 1600 by 800 window named "central" per frame; tab_bar_colours looks for its
    // child windows by that name.
    body_ = [this] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1600, 800));
      ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      lm_.default_central_panel(ctx_);
      ImGui::End();
    };
  }

  // lm_ draws, dispatches messages and prunes the tree only inside a frame, so tests interleave
  // frame() with their checks.
  void frame() { ui_.frame(body_); }
  TileId add(const std::string& name, std::optional<std::string> details = std::nullopt) {
    lm_.add_log_pane(std::make_unique<DummyView>(name, &events_, std::move(details)));
    // Relies on the new pane's id being the last one in the store's ids().
    return tree().tiles().ids().back();
  }
  log_main_view::LogTree& tree() { return *lm_.log_tree; }
  // Dereferences without checks: only valid while a root exists and is a container.
  tiles::Container& root() { return *tree().tiles().container(*tree().root()); }
  // The titles of the root's tabs, the active one marked '*'.
  Names tabs() {
    Names out;
    // children order is tab order; active names at most one of them.
    for (TileId id : root().children) {
      const std::string title = tree().tiles().pane(id)->view->title();
      out.push_back(root().active == id ? "*" + title : title);
    }
    return out;
  }
  // Dereferences the result, so the tab must already have been laid out by a frame.
  tiles::Rect tab_rect(TileId id) { return *tree().tab_rect(id); }

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  Events events_;  // outlives the views, which record their destruction
  // Declared after events_: members are destroyed in reverse order, so lm_ and the views it holds
  // go first and can still record into events_.
  LogMainView lm_;
  std::function<void()> body_;
};

TEST_F(LogAreaTest, NewTabsGoLastAndBecomeActive) {
  frame();  // the empty tab container is pruned: no tile, "No logs loaded"
  EXPECT_TRUE(tree().tiles().empty());
  EXPECT_FALSE(tree().root());

  // With no root left after the prune, adding still yields a Tabs root holding the new pane.
  add("one");
  EXPECT_EQ(root().kind, ContainerKind::Tabs);
  EXPECT_EQ(tabs(), (Names{"*one"}));
  add("two");
  EXPECT_EQ(tabs(), (Names{"one", "*two"}));
  frame();
  // Only the active tab draws its view, so "one" never shows.
  EXPECT_EQ(events_.shown, (Names{"two"}));
}

TEST_F(LogAreaTest, TheStartUpRootTakesTheFirstTab) {
  add("one");
  EXPECT_EQ(tabs(), (Names{"*one"}));
  frame();
  EXPECT_EQ(tabs(), (Names{"*one"}));
  EXPECT_EQ(events_.shown, (Names{"one"}));
}

TEST_F(LogAreaTest, APaneRootLosesTheNewTabWithAWarning) {
  test_support::LogCapture log;
  // A pane as root, not a container, so add_log_pane has no tab container to append to.
  tree().set_root(tree().insert_pane({std::make_unique<DummyView>("root", &events_)}));
  add("lost");
  EXPECT_EQ(log.matching("Expected root tile to be a container").size(), 1u);
  frame();
  // The refused view lives until the frame's clean-up destroys it.
  EXPECT_EQ(events_.destroyed, (Names{"lost"}));  // dropped by the clean-up, without on_close
  EXPECT_TRUE(events_.closed.empty());
  EXPECT_EQ(tabs(), (Names{"*root"}));  // the pane got its tab container
}

TEST_F(LogAreaTest, CloseActiveTab) {
  frame();
  // No tab exists, since the frame pruned the empty root; closing must then do nothing.
  lm_.close_active_log(ctx_);  // no tab: nothing happens
  EXPECT_TRUE(events_.closed.empty());

  add("a");
  const TileId b = add("b");
  add("c");
  // Activates the middle tab, so the close hits b rather than the last one added.
  tree().make_active(b);
  frame();
  lm_.close_active_log(ctx_);
  EXPECT_EQ(events_.closed, (Names{"b"}));
  EXPECT_EQ(events_.destroyed, (Names{"b"}));
  frame();
  EXPECT_EQ(tabs(), (Names{"a", "*c"}));  // the store's last tile is active
}

// With two groups side by side each has its own active tab; close_active_log picks the right
// group's b even though a was activated last.
TEST_F(LogAreaTest, CloseActiveTabTakesTheLastGroupMetDepthFirst) {
  const TileId a = add("a");
  const TileId b = add("b");
  frame();
  // b right of a: two tab groups side by side.
  tree().move_tile(b, {*tree().root(), ContainerKind::Horizontal, 1});
  frame();
  ASSERT_EQ(root().kind, ContainerKind::Horizontal);
  tree().make_active(a);
  lm_.close_active_log(ctx_);
  EXPECT_EQ(events_.closed, (Names{"b"}));
  frame();
  EXPECT_EQ(tabs(), (Names{"*a"}));
}

TEST_F(LogAreaTest, TheCloseButtonClosesItsTab) {
  test_support::LogCapture log;
  const TileId a = add("a", "details of a");
  add("b");
  frame();
  const tiles::Rect r = tab_rect(a);
  const float s = style::font(style::TextStyle::Button)->FontSize / 1.3f;
  // A real click: the button stays down for several frames before it is released.
  ui_.mouse_move(ImVec2(r.max.x - 8 - s / 2, r.center().y));
  frame();
  ui_.mouse_button(0, true);
  for (int i = 0; i < 6; ++i) frame();
  EXPECT_TRUE(events_.closed.empty());  // a press alone closes nothing
  ui_.mouse_button(0, false);
  frame();
  EXPECT_EQ(events_.closed, (Names{"a"}));
  // The close is logged once, with the tile's id.
  EXPECT_EQ(log.matching("Close tab: #" + std::to_string(a)).size(), 1u);
  frame();
  EXPECT_EQ(tabs(), (Names{"*b"}));

  // Elsewhere on a tab, a click only activates it.
  add("c");
  frame();
  // 10 pixels inside the left edge of the first tab, b, at the same height; c was active after
  // being added.
  test_support::click(ui_, body_, ImVec2(tab_rect(root().children.front()).min.x + 10, r.center().y));
  EXPECT_EQ(events_.closed, (Names{"a"}));
  // b becomes active and nothing else is closed.
  EXPECT_EQ(tabs(), (Names{"*b", "c"}));
}

// The tab bar and its close buttons scale with the zoom; at zoom 3 a held click on the close button still closes
// its tab.
TEST_F(LogAreaTest, TabBarAndCloseButtonScaleWithTheZoom) {
  const TileId a = add("a");
  add("b");
  // Each zoom gets two frames before measuring; the bar height must be within 1 pixel of
  // kTabBarHeight times the zoom, about 3 times taller at zoom 3.
  for (float zoom : {1.0f, 3.0f}) {
    SCOPED_TRACE(zoom);
    style::set_zoom_factor(zoom);
    frame();
    frame();
    EXPECT_NEAR(tab_rect(a).height(), tiles::kTabBarHeight * zoom, 1);
    // The title's height: the close glyph fits in the bar.
    EXPECT_GE(tab_rect(a).height(), style::font(style::TextStyle::Button)->FontSize);
  }
  const tiles::Rect r = tab_rect(a);
  const float s = style::font(style::TextStyle::Button)->FontSize / 1.3f;
  // At zoom 3 the 8-pixel margin becomes 24, and s comes from the zoomed button font.
  ui_.mouse_move(ImVec2(r.max.x - 8 * 3 - s / 2, r.center().y));
  frame();
  ui_.mouse_button(0, true);
  for (int i = 0; i < 4; ++i) frame();
  ui_.mouse_button(0, false);
  frame();
  EXPECT_EQ(events_.closed, (Names{"a"}));
  // Zoom is global style state, reset so later tests start at 1.
  style::set_zoom_factor(1.0f);
  frame();
}

TEST_F(LogAreaTest, ContextMenuClosesAllOrOthers) {
  struct Case {
    const char* entry;
    Names closed;
    bool empty_after;
  };
  // "Close all" closes all three and empties the store; "Close others" closes a and c and leaves
  // b, the right-clicked tab, as the only and active tab.
  for (const Case& c : {Case{"Close all", {"a", "b", "c"}, true}, Case{"Close others", {"a", "c"}, false}}) {
    SCOPED_TRACE(c.entry);
    // A fresh tree with no root for each case; add creates one, and events_ is cleared so the
    // closes compare per case.
    lm_.log_tree.emplace("logs");
    events_ = {};
    add("a");
    const TileId b = add("b");
    add("c");
    frame();
    // Button 1, the right button, held for 5 frames over b's centre.
    test_support::click(ui_, body_, tab_rect(b).center(), 1, 5);  // a right click held for several frames
    frame();
    ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, c.entry));
    EXPECT_EQ(events_.closed, c.closed);
    frame();
    EXPECT_EQ(tree().tiles().empty(), c.empty_after);
    if (!c.empty_after) {
      EXPECT_EQ(tabs(), (Names{"*b"}));
    }
    // Choosing an entry closes the context menu.
    EXPECT_EQ(test_support::open_popup_count(), 0u);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The bus

kube_svc::SavedSearch search(std::string name, bool is_default) {
  // A saved search with a fresh id, the given name and default flag and the pattern "x"; the
  // dereference requires compile to succeed.
  return kube_svc::SavedSearch{uuid::new_v4(), std::move(name), *regex::Regex::compile("x"), {}, "x", is_default, false};
}

// Three messages published before one frame are handled one per frame, in publication order, each
// making a tab.
TEST_F(LogAreaTest, MessagesOpenTabsThroughTheFactoryOnePerFrame) {
  test_support::LogCapture log;
  ctx_.config->saved_searches = {search("Errors", true), search("Mine", false), search("Warnings", true)};
  std::vector<std::string> made;
  // Only searches flagged default reach the factory, in config order, so "Mine" is left out.
  lm_.make_tab.file_logs = [&](app_view::AppCtx&, const std::string& path, const std::vector<kube_svc::SavedSearch>& s) {
    Names names;
    for (const auto& x : s) names.push_back(x.name);
    EXPECT_EQ(names, (Names{"Errors", "Warnings"}));
    made.push_back(path);
    return std::make_unique<DummyView>(path, &events_);
  };
  lm_.make_tab.pod_logs = [&](app_view::AppCtx&, const pod_list_view::LoadPodsData& d,
                              const std::vector<kube_svc::SavedSearch>&) {
    made.push_back("pods@" + d.kube_context);
    return std::make_unique<DummyView>(d.kube_context, &events_);
  };
  std::optional<std::string> picked = "/tmp/picked.log";
  // pick_file answers an Open message with a path; an empty optional is a cancelled dialog.
  lm_.pick_file = [&] { return picked; };

  ctx_.publish(app_view::OpenFile{"/tmp/a.log"});
  ctx_.publish(app_view::Open{});
  pod_list_view::LoadPodsData pods;
  pods.kube_context = "kind";
  ctx_.publish(app_view::LoadSelectedPods{pods});
  frame();
  // After one frame only the first message has been handled.
  EXPECT_EQ(made, (Names{"/tmp/a.log"}));
  EXPECT_EQ(log.matching("Loading log from path: /tmp/a.log").size(), 1u);
  frame();
  frame();
  EXPECT_EQ(made, (Names{"/tmp/a.log", "/tmp/picked.log", "pods@kind"}));
  EXPECT_EQ(tabs(), (Names{"/tmp/a.log", "/tmp/picked.log", "*kind"}));
  // Only the OpenFile path is logged this way; the picked path is not.
  EXPECT_TRUE(log.matching("Loading log from path: /tmp/picked.log").empty());

  // A cancelled dialog opens nothing.
  picked.reset();
  ctx_.publish(app_view::Open{});
  frame();
  EXPECT_EQ(made.size(), 3u);
}

// With no make_tab factories set, OpenFile is only logged and Open still calls pick_file, but no
// tab appears.
TEST_F(LogAreaTest, WithoutAFactoryOpenFileIsOnlyLogged) {
  test_support::LogCapture log;
  bool asked = false;
  lm_.pick_file = [&] {
    asked = true;
    return std::optional<std::string>("/tmp/x.log");
  };
  ctx_.publish(app_view::OpenFile{"/tmp/b.log"});
  ctx_.publish(app_view::Open{});
  frame();
  frame();
  EXPECT_EQ(log.matching("Loading log from path: /tmp/b.log").size(), 1u);
  EXPECT_TRUE(asked);
  EXPECT_TRUE(tree().tiles().empty());
}

}  // namespace

namespace {

// The colours of the vertices drawn into the tab bar of the log tree.
std::set<ImU32> tab_bar_colours() {
  std::set<ImU32> out;
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (!w->Active || std::string(w->Name).find("central/") != 0 || w->ParentWindow == nullptr ||
        w->Size.y > tiles::kTabBarHeight + 1)
      continue;
    for (const ImDrawVert& v : w->DrawList->VtxBuffer) out.insert(v.col);
  }
  return out;
}

TEST_F(LogAreaTest, TitleColoursFollowTheThemeAndTheActiveTab) {
  add("inactive");
  add("active");
  struct Case {
    style::QuilletTheme theme;
    bool dark_grey_text;
  };
  // Inactive titles use the dark grey in the light theme only; both themes draw the active tab in
  // white.
  for (const Case& c : {Case{style::QuilletTheme::Light, true}, Case{style::QuilletTheme::Dark, false}}) {
    style::apply_theme(c.theme);
    frame();
    const std::set<ImU32> colours = tab_bar_colours();
    EXPECT_EQ(colours.count(IM_COL32(41, 41, 41, 255)), c.dark_grey_text ? 1u : 0u);
    EXPECT_EQ(colours.count(IM_COL32(255, 255, 255, 255)), 1u);  // the active tab's title and glyph
  }
  // The theme is global, restored for later tests.
  style::apply_theme(style::QuilletTheme::Light);
}

TEST_F(LogAreaTest, LongTitlesAreCutAt200) {
  ui_.frame([] {
    ImGui::PushFont(style::font(style::TextStyle::Button));
    const std::string long_title(80, 'w');
    // elide cuts to a pixel width in the current font and ends the result with a three-byte mark.
    const std::string cut = log_pane_behavior::elide(long_title, 200);
    EXPECT_LE(ImGui::CalcTextSize(cut.c_str()).x, 200.0f);
    // The cut keeps as much as fits: between 180 and 200 pixels wide.
    EXPECT_GT(ImGui::CalcTextSize(cut.c_str()).x, 180.0f);
    EXPECT_EQ(cut.substr(cut.size() - 3), "\xe2\x80\xa6");
    EXPECT_EQ(log_pane_behavior::elide("short.log", 200), "short.log");
    const std::string accents = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // never cut inside a character
    // The width of two characters plus 1 pixel; the result must still end on character boundaries,
    // so its byte count is odd.
    const std::string cut_accents = log_pane_behavior::elide(accents, ImGui::CalcTextSize("\xc3\xa9\xc3\xa9").x + 1);
    EXPECT_EQ(cut_accents.size() % 2, 1u);  // whole two-byte characters plus the three-byte mark
    ImGui::PopFont();
  });
}

}  // namespace
