// The menu bar: its entries, which of them keep the menu open, zoom limits and the theme switch.
#include <SDL.h>
#include <gtest/gtest.h>

#include "log_main_view.h"
#include "style.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"

namespace {

using log_main_view::LogMainView;

// zoomed adds step, rounds to one decimal and keeps the result within 0.2 to 5.0: 1.04 + 0.1 gives
// 1.1, 4.95 + 0.1 gives 5.0, 0.25 - 0.1 gives 0.2.
TEST(Zoom, StepsAreClampedAndRounded) {
  struct Case {
    float from, step, expected;
  };
  for (const Case& c : {Case{1.0f, 0.1f, 1.1f}, Case{5.0f, 0.1f, 5.0f}, Case{4.95f, 0.1f, 5.0f}, Case{0.2f, -0.1f, 0.2f},
                        Case{0.25f, -0.1f, 0.2f}, Case{1.04f, 0.1f, 1.1f}, Case{1.0f, -0.1f, 0.9f}}) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.step);
    EXPECT_FLOAT_EQ(log_main_view::zoomed(c.from, c.step), c.expected);
  }
}

class MenuTest : public ::testing::Test {
 protected:
  // sub_ subscribes to ctx_ so published() sees what the menu entries publish.
  MenuTest() : ctx_(std::make_shared<config::AppConfig>(), nullptr), sub_(ctx_.subscribe_updates()) {
    lm_.about_view.emplace();
    body_ = [this] {
      if (ImGui::BeginMainMenuBar()) {
        // The Sidebar test expects clicking its entry to set expanded_ to false; available_
        // decides whether that entry is listed.
        log_main_view::menu_bar(ctx_, lm_, expanded_, available_, shortcuts_);
        ImGui::EndMainMenuBar();
      }
      // Runs after the bar in the same frame, so a test can read the style right after the menu
      // changed it.
      if (after_menu_) after_menu_();
    };
  }
  // Zoom and theme are global; restoring them keeps each test independent of the others.
  ~MenuTest() override {
    style::set_zoom_factor(1.0f);
    style::apply_theme(style::QuilletTheme::Light);
  }

  void frame() { ui_.frame(body_); }
  // Opens a menu of the bar and lets its popup settle.
  void open_menu(const char* label) {
    frame();
    // Sweeps at a quarter of twice the frame height, from x 1 to 600 in 300 steps, until the
    // label's menu id is hovered.
    const float bar_h = ImGui::GetFrameHeight() * 2;
    auto at = test_support::sweep_to(ui_, body_, test_support::main_menu_id(label), ImVec2(1, bar_h / 4),
                                     ImVec2(600, bar_h / 4), 300);
    ASSERT_TRUE(at) << label;
    // Pressed for one frame and released, then one more frame so the popup is up.
    ui_.mouse_button(0, true);
    frame();
    ui_.mouse_button(0, false);
    frame();
    frame();
    ASSERT_NE(test_support::top_popup(), nullptr);
  }
  // Every item hovered along the open menu's left column.
  std::set<ImGuiID> entries() {
    // Sweeps 12 pixels inside the popup from its top to its bottom in 60 steps, collecting each
    // hovered id.
    ImGuiWindow* popup = test_support::top_popup();
    return test_support::hovered_along(ui_, body_, ImVec2(popup->Pos.x + 12, popup->Pos.y + 1),
                                       ImVec2(popup->Pos.x + 12, popup->Pos.y + popup->Size.y - 1), 60);
  }
  // The next published message, or empty when none is waiting.
  std::optional<app_view::AppMsg> published() { return sub_.poll(); }

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  app_view::Subscription sub_;
  LogMainView lm_;
  bool expanded_ = true;
  bool available_ = true;
  log_main_view::Shortcuts shortcuts_;
  std::function<void()> after_menu_;
  std::function<void()> body_;
};

TEST_F(MenuTest, ZoomStaysWithinItsLimitsAndKeepsTheMenuOpen) {
  struct Case {
    float from;
    const char* entry;
    float expected;
  };
  // At 5.0 and at 0.2 the entry changes nothing; from 1.0 Zoom in gives 1.1.
  for (const Case& c : {Case{5.0f, "Zoom in", 5.0f}, Case{0.2f, "Zoom out", 0.2f}, Case{1.0f, "Zoom in", 1.1f}}) {
    SCOPED_TRACE(c.entry);
    style::set_zoom_factor(c.from);
    open_menu("View");
    ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, c.entry));
    EXPECT_FLOAT_EQ(style::zoom_factor(), c.expected);
    frame();
    EXPECT_EQ(test_support::open_popup_count(), 1u);  // still open
    ui_.mouse_move(ImVec2(800, 700));
    // The click far away closes the menu before the next case.
    test_support::click(ui_, body_, ImVec2(800, 700));  // a click elsewhere closes it
  }
}

TEST_F(MenuTest, EscapeClosesTheOpenMenuAndItsSubmenu) {
  struct Case {
    const char* menu;
    const char* submenu;  // opened by hovering it, when given
  };
  for (const Case& c : {Case{"File", nullptr}, Case{"View", nullptr}, Case{"View", "Theme"}, Case{"Help", nullptr}}) {
    SCOPED_TRACE(std::string(c.menu) + (c.submenu ? std::string(" > ") + c.submenu : ""));
    open_menu(c.menu);
    if (c.submenu) {
      ImGuiWindow* menu = test_support::top_popup();
      ASSERT_TRUE(test_support::sweep_to(ui_, body_, test_support::item_id(menu, c.submenu),
                                         ImVec2(menu->Pos.x + 12, menu->Pos.y + 1),
                                         ImVec2(menu->Pos.x + 12, menu->Pos.y + menu->Size.y - 1), 60));
      // The submenu opens from hovering, not at once; frames run until two popups are open, for up
      // to five seconds.
      ASSERT_TRUE(ui_.frames_until(body_, [] { return test_support::open_popup_count() == 2; },
                                   std::chrono::seconds(5)));
    }
    // Held for two frames, as a key is, then let go.
    ui_.press_key(SDL_SCANCODE_ESCAPE);
    frame();
    frame();
    ui_.release_keys();
    frame();
    EXPECT_EQ(test_support::open_popup_count(), 0u);
    EXPECT_FALSE(published()) << "closing a menu chooses nothing";
  }
}

TEST_F(MenuTest, SidebarEntryOnlyWhileThePanelIsAvailable) {
  for (bool available : {true, false}) {
    SCOPED_TRACE(available);
    available_ = available;
    open_menu("View");
    ImGuiWindow* popup = test_support::top_popup();
    const std::set<ImGuiID> seen = entries();
    // Sidebar is listed only while available_ is true; Zoom in always is.
    EXPECT_EQ(seen.count(test_support::item_id(popup, "Sidebar")), available ? 1u : 0u);
    EXPECT_EQ(seen.count(test_support::item_id(popup, "Zoom in")), 1u);
    if (available) {
      ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, "Sidebar", popup));
      EXPECT_FALSE(expanded_);
      EXPECT_EQ(test_support::open_popup_count(), 0u);
    } else {
      // With nothing to choose, a click elsewhere closes the menu before the next case.
      test_support::click(ui_, body_, ImVec2(800, 700));
    }
  }
}

TEST_F(MenuTest, ThemeIsStoredAndAppliedInTheSameFrame) {
  ImVec4 window_bg_after_menu;
  // Captures WindowBg after the menu has run in the current frame.
  after_menu_ = [&] { window_bg_after_menu = ImGui::GetStyle().Colors[ImGuiCol_WindowBg]; };
  for (auto [entry, theme] : {std::pair{"Dark", style::QuilletTheme::Dark}, std::pair{"Light", style::QuilletTheme::Light}}) {
    SCOPED_TRACE(entry);
    open_menu("View");
    ImGuiWindow* view = test_support::top_popup();
    auto at = test_support::sweep_to(ui_, body_, test_support::item_id(view, "Theme"),
                                     ImVec2(view->Pos.x + 12, view->Pos.y + 1),
                                     ImVec2(view->Pos.x + 12, view->Pos.y + view->Size.y - 1), 60);
    ASSERT_TRUE(at);
    frame();
    frame();
    // The View menu and its Theme submenu are both open.
    ASSERT_EQ(test_support::open_popup_count(), 2u);
    ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, entry));
    // The choice goes both into the config and into the active visuals.
    EXPECT_EQ(ctx_.config->theme, theme);
    EXPECT_EQ(style::visuals().theme, theme);
    const ImVec4 expected = style::make_visuals(theme).window_fill.vec4();
    // Only the x component is compared.
    EXPECT_FLOAT_EQ(window_bg_after_menu.x, expected.x);  // the frame of the click already has the new style
    EXPECT_EQ(test_support::open_popup_count(), 0u);
  }
}

TEST_F(MenuTest, FileEntriesPublishAndOnlyExitKeepsTheMenuOpen) {
  open_menu("File");
  ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, "Open file"));
  // Open file publishes Open and closes the menu.
  EXPECT_TRUE(std::holds_alternative<app_view::Open>(published().value()));
  EXPECT_EQ(test_support::open_popup_count(), 0u);

  open_menu("File");
  ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, "Exit"));
  EXPECT_TRUE(std::holds_alternative<app_view::Quit>(published().value()));
  // Exit publishes Quit yet leaves the menu open; the next click closes it.
  EXPECT_EQ(test_support::open_popup_count(), 1u);
  test_support::click(ui_, body_, ImVec2(800, 700));

  open_menu("Help");
  ASSERT_TRUE(test_support::click_popup_entry(ui_, body_, "About"));
  // About sets the about view's is_open flag and closes the menu.
  EXPECT_TRUE(lm_.about_view->is_open);
  EXPECT_EQ(test_support::open_popup_count(), 0u);
}

}  // namespace
