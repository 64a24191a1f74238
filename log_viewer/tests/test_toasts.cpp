// Toasts: stacked in the top right corner 8 points from the edges, and gone after their duration.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "platform/toasts.h"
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

}  // namespace
