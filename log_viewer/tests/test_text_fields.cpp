// The program's text fields driven as a user does it: a click into a field pre-filled with a stored or loaded
// text (emoji, CJK, combining marks, malformed UTF-8, a NUL byte), keys held over frames, typing and pasting;
// what the field's string holds after each frame.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_view.h"
#include "config.h"
#include "extract_custom_columns.h"
#include "kube_svc.h"
#include "platform/core/runtime.h"
#include "platform/ui/text_field.h"
#include "platform/core/utf8.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"

namespace {

using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::ExtractCustomColumnsView;

const std::string kBad = "\xef\xbf\xbd";  // U+FFFD

std::string shown(const std::string& s) {  // the bytes of `s` for a failure message
  std::string out;
  for (unsigned char c : s) {
    char b[8];
    std::snprintf(b, sizeof b, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
    out += b;
  }
  return out;
}

class TextFieldTest : public ::testing::Test {
 public:  // the cases' actions use these

  TextFieldTest()
      : ctx_(std::make_shared<config::AppConfig>(config::default_config()),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(1))) {
    text_field::filter_clipboard(ImGui::GetIO());  // as the window does
  }

  std::function<void()> body() {
    return [this] { editor_.show(ctx_, "Configure custom columns###fields"); };
  }
  // One frame; the strings of both fields are checked after it.
  void frame() {
    ui_.frame(body());
    for (const std::string* s : {&editor_.config.name, &editor_.test_data}) {
      EXPECT_TRUE(utf8::is_valid(*s)) << shown(*s);
      EXPECT_EQ(s->find('\0'), std::string::npos) << shown(*s);
    }
  }
  // Clicks into the field `label` near the right end of its first line (after its short text): a press and a release in
  // different frames.
  void click_into(const char* label) {
    frame();
    ImGuiWindow* w = ImGui::FindWindowByName("Configure custom columns###fields");
    ASSERT_NE(w, nullptr);
    const ImGuiID id = ImHashStr(label, 0, w->ID);
    const float x = w->Pos.x + w->Size.x - 40;
    const std::optional<ImVec2> at =
        test_support::sweep_to(ui_, body(), id, ImVec2(x, w->Pos.y + 1), ImVec2(x, w->Pos.y + w->Size.y - 1));
    ASSERT_TRUE(at) << "no field " << label;
    // The sweep stops on the field's top edge; the click goes to the middle of its first line.
    test_support::click(ui_, body(), ImVec2(at->x, at->y + ImGui::GetFrameHeight() / 2));
    frame();
    ASSERT_EQ(ImGui::GetActiveID(), id);
  }
  // The key held down for `frames` frames, then released.
  void hold(SDL_Scancode key, int frames = 1, bool ctrl = false) {
    for (int i = 0; i < frames; ++i) {
      ui_.press_key(key, ctrl);
      frame();
    }
    ui_.release_keys();
    frame();
  }
  // Backspace held until `text` is empty (at most ten seconds of frames).
  void backspace_until_empty(const std::string& text) {
    for (int i = 0; i < 600 && !text.empty(); ++i) {
      ui_.press_key(SDL_SCANCODE_BACKSPACE);
      frame();
    }
    ui_.release_keys();
    frame();
  }
  void type(const char* utf8_text) {
    ImGui::GetIO().AddInputCharactersUTF8(utf8_text);
    frame();
  }

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  ExtractCustomColumnsView editor_;
};

TEST_F(TextFieldTest, EditsLeaveValidTextWithoutNulBytes) {
  enum class Field { StoredName, TestData };
  struct Case {
    const char* what;
    Field field;
    std::string before;
    std::function<void(TextFieldTest&)> act;
    std::string after;
  };
  const auto backspace = [](TextFieldTest& t) { t.hold(SDL_SCANCODE_BACKSPACE); };
  const std::vector<Case> cases = {
      {"an emoji taken away", Field::StoredName, "Set 😀", backspace, "Set "},
      {"a skin-tone modifier taken away, then CJK and a combining mark typed", Field::TestData, "漢字 👍🏽",
       [](TextFieldTest& t) {
         t.hold(SDL_SCANCODE_BACKSPACE);
         t.type("e\xcc\x81字");
       },
       "漢字 👍e\xcc\x81字"},
      {"a malformed 4-byte sequence taken away", Field::StoredName, "a\xf0\x8f\xbf\xbf", backspace,
       "a" + kBad + kBad + kBad},
      {"a sequence beyond U+10FFFF deleted from the start", Field::TestData, "\xf5\x80\x80\x80z",
       [](TextFieldTest& t) {
         t.hold(SDL_SCANCODE_HOME);
         t.hold(SDL_SCANCODE_DELETE);
       },
       kBad + kBad + kBad + "z"},
      {"a stray byte under a held Backspace", Field::StoredName, "x\x80y",
       [](TextFieldTest& t) { t.backspace_until_empty(t.editor_.config.name); }, ""},
      {"an overlong NUL under a held Backspace", Field::TestData, "p\xc0\x80q",
       [](TextFieldTest& t) { t.backspace_until_empty(t.editor_.test_data); }, ""},
      {"a cut-off sequence before letters", Field::StoredName, "\xe2" "AB", [](TextFieldTest& t) { t.type("C"); },
       kBad + "ABC"},
      {"a NUL byte inside", Field::StoredName, std::string("name\0hidden", 11),
       [](TextFieldTest& t) { t.type("!"); }, "namehidden!"},
      {"malformed bytes pasted", Field::StoredName, "n",
       [](TextFieldTest& t) {
         ImGui::SetClipboardText("\xe2" "AB\xed\xa0\x80");
         t.hold(SDL_SCANCODE_V, 1, true);
       },
       "n" + kBad + "AB" + kBad + kBad + kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.field == Field::StoredName) {
      CustomColumnConfig set;
      set.name = c.before;
      set.regex = "(?<a>.*)";
      editor_.open_stored("stored", set);
    } else {
      editor_.open_new(c.before);
    }
    click_into(c.field == Field::StoredName ? "##column_set_name" : "##column_set_test_data");
    c.act(*this);
    const std::string& got = c.field == Field::StoredName ? editor_.config.name : editor_.test_data;
    EXPECT_EQ(shown(got), shown(c.after));
    hold(SDL_SCANCODE_ESCAPE);  // leaves the field
    ui_.frame([] {});
  }
}

}  // namespace
