// The column editor's pattern field: long hostile patterns are split in time that grows with their length, and
// the field scans its text once for each text it is drawn with, not once a frame.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/ui/regex_highlight.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"

namespace {

using regex_highlight::Token;

std::string repeated(const std::string& piece, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += piece;
  return s;
}

TEST(RegexHighlightScan, LongPatternsTakeTimeInProportionToTheirLength) {
  // 200 KB of each: unfinished classes, escapes, groups and counts that each could make the scanner look
  // ahead to the end of the text again and again. Linear work takes milliseconds here; a scan that looks
  // ahead from every piece takes many seconds.
  const size_t kBytes = 200 * 1024;
  const std::vector<std::string> pieces = {"[[:", "[[:alpha", "[\\x{", "\\k<a", "(?<a(", "(*V", "(?#", "{1,2",
                                           "[a-z[:digit:]]+", "(?<n>[^\\t]*)\\t"};
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(piece);
    const std::string pattern = repeated(piece, kBytes);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Token> tokens = regex_highlight::tokenize(pattern);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 2.0);
    size_t at = 0;
    for (const Token& t : tokens) {
      ASSERT_EQ(t.begin, at);  // the pieces cover every byte, in order
      ASSERT_GT(t.end, t.begin);
      at = t.end;
    }
    EXPECT_EQ(at, pattern.size());
  }
  // A "[:" whose ":]" comes later still closes at that first ":]".
  const std::string late = "[[:[:alpha:]x]";
  const std::vector<Token> tokens = regex_highlight::tokenize(late);
  ASSERT_GE(tokens.size(), 3u);
  EXPECT_EQ(late.substr(tokens[1].begin, tokens[1].end - tokens[1].begin), "[:[:alpha:]");
}

TEST(RegexHighlightField, ScansItsTextOncePerChange) {
  test_support::HeadlessUi ui;
  regex_highlight::RegexField field;
  std::string text = "^(?<date>[^\\t]*)";
  ImRect rect;
  ImGuiID id = 0;
  const auto body = [&] {
    test_support::in_host_window(800, 200, [&] {
      field.show("##pattern", "hint", text, 600, regex_highlight::CodeTheme::Light);
      rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      id = ImGui::GetItemID();
    });
  };
  ui.frame(body);
  ASSERT_EQ(field.scans(), 1u);

  // Focused by a click, the cursor moved with an arrow key held for a second, idle frames with the cursor
  // blinking: the text is the same, and so are its pieces.
  test_support::click(ui, body, ImVec2(rect.Max.x - 20, rect.GetCenter().y));
  ASSERT_EQ(ImGui::GetActiveID(), id);
  for (int i = 0; i < 60; ++i) {
    ui.press_key(SDL_SCANCODE_LEFT);
    ui.frame(body);
  }
  ui.release_keys();
  for (int i = 0; i < 60; ++i) ui.frame(body);
  EXPECT_EQ(field.scans(), 1u);

  // Each typed character (one a frame) changes the text once; so does a text set by the program.
  ui.press_key(SDL_SCANCODE_END);
  ui.frame(body);
  ui.release_keys();
  for (const char* c : {"\\", "t", "字"}) {
    ImGui::GetIO().AddInputCharactersUTF8(c);
    ui.frame(body);
    ui.frame(body);
  }
  EXPECT_EQ(text, "^(?<date>[^\\t]*)\\t字");
  EXPECT_EQ(field.scans(), 4u);
  test_support::click(ui, body, ImVec2(rect.Min.x, rect.Max.y + 60));  // leaves the field
  ASSERT_EQ(ImGui::GetActiveID(), 0u);
  EXPECT_EQ(field.scans(), 4u);
  text = "(?<level>\\w+)";
  for (int i = 0; i < 10; ++i) ui.frame(body);
  EXPECT_EQ(field.scans(), 5u);
}

}  // namespace
