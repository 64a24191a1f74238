// The "Log Details" window in headless frames: its text field over multi-byte UTF-8 (what it shows, what the
// user types and what a copy hands to the clipboard) and its size and controls at the zoom.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "detail_log_view.h"
#include "log_processor.h"
#include "style.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/shown_text.h"

namespace {

using log_processor::Row;

std::vector<Row> rows_of(const std::vector<std::string>& contents) {
  std::vector<Row> rows;
  for (const std::string& c : contents)
    rows.push_back(log_processor::make_record(std::nullopt, false, c,
                                              log_processor::Fields(log_processor::SourceRef::make("", ""))));
  return rows;
}

class DetailWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { detail_.window_rect = util::SizePos{ImVec2(1000, 400), ImVec2(300, 200)}; }

  std::function<void()> body() {
    return [this] { detail_.show(rows_); };
  }
  ImGuiWindow* window() { return ImGui::FindWindowByName(("Log Details###" + detail_.window_id).c_str()); }
  // A click on the text field (it fills the window below its options).
  void click_into_text() {
    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    test_support::click(ui_, body(), w->Rect().GetCenter());
  }
  // A key held for a frame and released in the next, as a user presses it.
  void key(SDL_Scancode sc, bool ctrl = false) {
    ui_.press_key(sc, ctrl);
    ui_.frame(body());
    ui_.release_keys();
    ImGui::GetIO().KeyCtrl = false;
    ui_.frame(body());
  }
  void open_at(size_t row) {
    detail_.open_at(row, rows_);
    ui_.frame(body());
  }

  test_support::HeadlessUi ui_;
  detail_log_view::DetailLogView detail_{extract_custom_columns::LogType::File};
  std::vector<Row> rows_;
};

// The world's scripts: CJK, Korean, an emoji beyond U+FFFF, a combining accent, a symbol.
const std::string kWorld = "東京 订单 한국어 🚚 e\xcc\x81 ◆ ✓";

TEST_F(DetailWindowTest, TextFieldShowsCopiesAndEditsExactlyItsUtf8Text) {
  // An earlier, longer text in the same field: nothing of it may show after the new text's last line.
  rows_ = rows_of({"[ii] plain ascii text that is longer than the next one, ending in YZYZYZYZYZYZYZYZYZYZ"});
  open_at(0);
  click_into_text();
  key(SDL_SCANCODE_ESCAPE);  // leaves the field and closes the window
  ASSERT_FALSE(detail_.open);

  rows_ = rows_of({kWorld, "🚚🚚 second 🚚", "third"});
  open_at(0);
  const std::string expected = kWorld + "\n🚚🚚 second 🚚\nthird\n";
  ASSERT_EQ(detail_.text, expected);
  click_into_text();

  // What the field draws while it has the focus is its text, and nothing after it.
  const std::string shown = test_support::shown_text(ui_, body());
  EXPECT_TRUE(test_support::contains(shown, kWorld)) << shown;
  EXPECT_TRUE(test_support::contains(shown, "🚚🚚 second 🚚")) << shown;
  EXPECT_FALSE(test_support::contains(shown, "YZ")) << shown;
  EXPECT_FALSE(test_support::contains(shown, "\xef\xbf\xbd")) << shown;

  // Typed at the end of the text: the buffer holds the typed characters.
  key(SDL_SCANCODE_END, true);
  ImGui::GetIO().AddInputCharactersUTF8("Z한🚚");
  ui_.frame(body());
  EXPECT_EQ(detail_.text, expected + "Z한🚚");

  // Select all and copy: the clipboard holds the same bytes.
  ImGui::SetClipboardText("");
  key(SDL_SCANCODE_A, true);
  key(SDL_SCANCODE_C, true);
  const char* clip = ImGui::GetClipboardText();
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(std::string(clip), expected + "Z한🚚");
}

TEST_F(DetailWindowTest, TextGrowsToTheEndWhileTheFieldHasTheFocus) {
  std::vector<std::string> contents;
  for (int i = 0; i < 250; ++i) contents.push_back("行 " + std::to_string(i) + " 🚚");
  rows_ = rows_of(contents);
  open_at(0);
  click_into_text();
  ASSERT_NE(ImGui::GetActiveID(), 0u);  // the text field has the focus
  // Scrolled down with the wheel over the field, the "Loading" line comes into view and the text grows until it
  // covers every row; what the field then shows is the grown text.
  const ImVec2 over_text = window()->Rect().GetCenter();
  ui_.mouse_move(over_text);
  // Wheel steps, each in a frame of its own, as a user scrolls; a generous bound on their number.
  for (int step = 0; step < 200 && detail_.row_count < 300; ++step) {
    ImGui::GetIO().MouseWheel = -5;
    ui_.frame(body());
  }
  EXPECT_EQ(detail_.row_count, 300u);
  ASSERT_TRUE(detail_.text);
  EXPECT_EQ(std::count(detail_.text->begin(), detail_.text->end(), '\n'), 250);
  for (int i = 0; i < 3; ++i) ui_.frame(body());
  EXPECT_EQ(std::count(detail_.text->begin(), detail_.text->end(), '\n'), 250);
  const std::string shown = test_support::shown_text(ui_, body());
  EXPECT_TRUE(test_support::contains(shown, "行 249 🚚")) << shown.substr(0, 200);
}

TEST_F(DetailWindowTest, WindowFollowsTheZoomAndKeepsItsControlsWithinReach) {
  detail_ = detail_log_view::DetailLogView(extract_custom_columns::LogType::K8s);
  SetUp();
  rows_ = rows_of({kWorld, "second"});
  struct Case {
    float zoom;
    ImVec2 size;
  };
  // 1000 x 400 points around the same centre, within the 1600 x 800 application window.
  const Case cases[] = {{1.0f, {1000, 400}}, {1.5f, {1500, 600}}, {2.0f, {1600, 800}}, {1.0f, {1000, 400}}};
  open_at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    style::set_zoom_factor(c.zoom);
    ui_.frame(body());
    ui_.frame(body());
    ImGuiWindow* w = window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->Size.x, c.size.x);
    EXPECT_EQ(w->Size.y, c.size.y);
    EXPECT_GE(w->Pos.x, 0.0f);
    EXPECT_GE(w->Pos.y, 0.0f);
    EXPECT_LE(w->Pos.x + w->Size.x, 1600.0f);
    EXPECT_LE(w->Pos.y + w->Size.y, 800.0f);
  }

  // At zoom 2 every option and the close button can be reached and used with the pointer.
  style::set_zoom_factor(2.0f);
  ui_.frame(body());
  ui_.frame(body());
  ImGuiWindow* w = window();
  ASSERT_NE(w, nullptr);
  const float options_y = w->Pos.y + w->TitleBarHeight() + ImGui::GetStyle().WindowPadding.y + ImGui::GetFrameHeight() / 2;
  bool* flags[] = {&detail_.show_pod, &detail_.show_container, &detail_.show_timestamp};
  const char* labels[] = {"Show pod", "Show container", "Show timestamp"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(labels[i]);
    const auto at = test_support::sweep_to(ui_, body(), test_support::item_id(window(), labels[i]),
                                           ImVec2(w->Pos.x + 1, options_y), ImVec2(1599, options_y));
    ASSERT_TRUE(at);
    test_support::click(ui_, body(), *at);
    EXPECT_TRUE(*flags[i]);
  }
  const ImGuiID close = test_support::item_id(window(), "#CLOSE");
  const float title_y = w->Pos.y + w->TitleBarHeight() / 2;
  const auto at = test_support::sweep_to(ui_, body(), close, ImVec2(w->Pos.x + 1, title_y), ImVec2(1599, title_y));
  ASSERT_TRUE(at);
  test_support::click(ui_, body(), *at);
  EXPECT_FALSE(detail_.open);
  style::set_zoom_factor(1.0f);
}

}  // namespace
