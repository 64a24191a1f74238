// Toasts: stacked in the top right corner 8 points from the edges, and gone after their duration, counted from the
// first frame that shows them.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "platform/ui/toasts.h"
#include "support/imgui_fixture.h"

namespace {

TEST(Toasts, StackInTheTopRightCornerAndExpire) {
  test_support::HeadlessUi ui(1600, 800);
  toasts::Toasts t;
  t.info("Added to saved searches");
  t.error("Error: no kubeconfig", 10.0);
  ASSERT_EQ(t.items().size(), 2u);
  EXPECT_EQ(t.items()[0].duration, 3.5);
  EXPECT_EQ(t.items()[1].kind, toasts::Kind::Error);

  // Two frames: auto-sized windows settle their size on the second.
  for (int i = 0; i < 2; ++i) ui.frame([&] { t.show(); }, 0.01f);
  ImGuiWindow* first = ImGui::FindWindowByName("##toast0");
  ImGuiWindow* second = ImGui::FindWindowByName("##toast1");
  ASSERT_TRUE(first && second);
  EXPECT_FLOAT_EQ(first->Pos.x + first->Size.x, 1600 - 8);
  EXPECT_FLOAT_EQ(first->Pos.y, 8);
  EXPECT_FLOAT_EQ(second->Pos.x + second->Size.x, 1600 - 8);
  EXPECT_GT(second->Pos.y, first->Pos.y + first->Size.y);

  // After 3.5 seconds only the 10-second toast is left; after 10 none.
  ui.frame([&] { t.show(); }, 3.5f);
  ASSERT_EQ(t.items().size(), 1u);
  EXPECT_EQ(t.items()[0].text, "Error: no kubeconfig");
  ui.frame([&] { t.show(); }, 6.5f);
  EXPECT_TRUE(t.items().empty());
}

// A toast added by something that happened while no frame was drawn (a save that failed while the window sat
// idle, or while a modal dialog held the frame) is shown for its whole time, however long that frame took.
TEST(Toasts, TimeRunsFromTheFirstFrameThatShowsThem) {
  test_support::HeadlessUi ui(1600, 800);
  toasts::Toasts t;
  ui.frame([&] { t.show(); }, 0.01f);
  t.error("Error: Failed to save to file /dev/full: No space left on device", 10.0);
  ui.frame([&] { t.show(); }, 30.0f);
  ASSERT_EQ(t.items().size(), 1u) << "gone before it was seen";
  EXPECT_TRUE(ImGui::FindWindowByName("##toast0"));
  ui.frame([&] { t.show(); }, 9.5f);
  EXPECT_EQ(t.items().size(), 1u);
  ui.frame([&] { t.show(); }, 0.6f);
  EXPECT_TRUE(t.items().empty());
}

}  // namespace
