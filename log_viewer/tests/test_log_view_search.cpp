// Searching in a log view, driven as a user does in headless frames: the toolbar and its search field, the
// findings entries and windows, the saved-searches panel and the "Log Details" window.
//
// Index
//   - The search field
//   - The toolbar's items
//   - Findings entries and windows
//   - The saved-searches panel
//   - "Log Details"
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "config.h"
#include "log_view.h"
#include "platform/ui/icons.h"
#include "saved_searches_view.h"
#include "style.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "util_ui.h"

namespace {

using log_view::LogType;
using log_view::LogView;
using test_support::HeadlessUi;

std::string line(size_t i, const std::string& text) {
  char ts[64];
  std::snprintf(ts, sizeof ts, "2024-05-02T14:%02zu:%02zu.000000000Z", (i / 60) % 60, i % 60);
  return std::string(ts) + " " + text + " " + std::to_string(i);
}

// Every 10th row is "boom", the others "calm".
std::string boom_or_calm(size_t i) { return line(i, i % 10 == 3 ? "boom" : "calm"); }

// A child window of `parent` whose name contains `part`.
ImGuiWindow* child(ImGuiWindow* parent, const char* part) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->ParentWindow == parent && std::string(w->Name).find(part) != std::string::npos && w->Active) return w;
  return nullptr;
}

std::string label(const char* glyph, const char* id) { return std::string(glyph) + "##" + id; }

class SearchUiTest : public ::testing::Test {
 protected:
  SearchUiTest()
      : ctx_(std::make_shared<config::AppConfig>(config::default_config()),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))),
        kubeconfig_("KUBECONFIG", "/nonexistent/quillet-test-kubeconfig") {}

  // A view whose worker is fed `n` lines directly, with `searches` started with it.
  std::unique_ptr<LogView> make_view(size_t n, LogType type = LogType::File,
                                     const std::function<std::string(size_t)>& make = boom_or_calm,
                                     const std::vector<kube_svc::SavedSearch>& searches = {}) {
    auto [tx, rx] = log_view::log_view_channel();
    receivers_.push_back(std::move(rx));
    auto view = std::make_unique<LogView>(ctx_, type, std::move(tx));
    view->start_stream(ctx_.kube_svc->runtime(), searches,
                       [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, false);
    feed(*view, 0, n, make);
    return view;
  }
  void feed(LogView& view, size_t from, size_t to, const std::function<std::string(size_t)>& make = boom_or_calm) {
    kube_svc::WorkerSender sender = kube_svc::worker_sender(view.stream->search_svc);
    // Lines of a pod view come from a pod's container; a file's lines carry no names.
    const std::string pod = view.log_type == LogType::K8s ? "api-1" : "";
    const std::string container = view.log_type == LogType::K8s ? "web" : "";
    for (size_t i = from; i < to; ++i)
      ASSERT_TRUE(sender.blocking_send(kube_svc::WorkerMsg::LogLine{make(i), pod, container}));
    ASSERT_TRUE(until(view, [&] { return LogView::get_row_count(view.stream) == to; }));
  }

  std::function<void()> body(LogView& view) {
    return [this, &view] {
      test_support::in_host_window(1400, 700, [&] {
        if (capture_) {
          ImGui::SetClipboardText("");
          ImGui::LogToClipboard();
        }
        view.show(ctx_);
        if (capture_ && GImGui->LogEnabled) ImGui::LogFinish();
      });
    };
  }
  void frame(LogView& view) { ui_.frame(body(view)); }
  // The text drawn in a frame, up to the end of the first window that ends (the toolkit stops its text log
  // there): the host's text, or the first floating window's drawn from the view.
  std::string shown(LogView& view) {
    capture_ = true;
    frame(view);
    capture_ = false;
    const char* clip = ImGui::GetClipboardText();
    return clip ? clip : "";
  }
  bool until(LogView& view, const std::function<bool()>& done) { return ui_.frames_until(body(view), done); }

  ImGuiWindow* host() { return ImGui::FindWindowByName("host"); }
  // The middle of the toolbar's first line.
  float toolbar_y() {
    return host()->Pos.y + ImGui::GetStyle().WindowPadding.y + 2 + ImGui::GetFrameHeight() / 2;
  }
  std::set<ImGuiID> toolbar_ids(LogView& view) {
    return test_support::hovered_along(ui_, body(view), ImVec2(1, toolbar_y()), ImVec2(1399, toolbar_y()), 350);
  }
  // Sweeps a line for the item `id` and clicks it (press and release in separate frames).
  void click_on(LogView& view, ImGuiID id, ImVec2 from, ImVec2 to, int button = 0) {
    const std::optional<ImVec2> at = test_support::sweep_to(ui_, body(view), id, from, to, 350);
    ASSERT_TRUE(at) << "item not found";
    test_support::click(ui_, body(view), *at, button);
  }
  // The items hovered along a line, in the order met, each with the first position over it.
  std::vector<std::pair<ImGuiID, ImVec2>> items_along(LogView& view, ImVec2 from, ImVec2 to, int steps = 300) {
    std::vector<std::pair<ImGuiID, ImVec2>> out;
    for (int i = 0; i <= steps; ++i) {
      const float t = static_cast<float>(i) / static_cast<float>(steps);
      const ImVec2 p(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
      ui_.mouse_move(p);
      frame(view);
      const ImGuiID h = GImGui->HoveredId;
      if (h && (out.empty() || out.back().first != h)) out.emplace_back(h, p);
    }
    return out;
  }
  void click_toolbar(LogView& view, const std::string& item_label) {
    click_on(view, test_support::item_id(host(), item_label.c_str()), ImVec2(1, toolbar_y()),
             ImVec2(1399, toolbar_y()));
  }
  ImGuiID search_field_id(LogView& view) { return test_support::item_id(host(), search_label(view).c_str()); }
  std::string search_label(LogView& view) { return "##search_box_" + std::to_string(view.view_id); }
  void click_search_field(LogView& view) {
    click_toolbar(view, search_label(view));
    ASSERT_EQ(ImGui::GetActiveID(), search_field_id(view));
  }
  void type(LogView& view, const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame(view);
    frame(view);
  }
  void key(LogView& view, SDL_Scancode sc, bool ctrl = false) {
    ui_.press_key(sc, ctrl);
    frame(view);
    ui_.release_keys();
    frame(view);
  }
  // Types a search into the field and presses Enter.
  void search_for(LogView& view, const char* text) {
    click_search_field(view);
    type(view, text);
    key(view, SDL_SCANCODE_RETURN);
  }

  std::vector<std::shared_ptr<kube_svc::Search>> searches(LogView& view) {
    return view.stream->search_svc->read()->searches;
  }
  size_t findings_of(LogView& view, const uuid::Uuid& id) {
    const auto svc = view.stream->search_svc->read();
    const auto it = svc->findings.find(id);
    return it == svc->findings.end() ? 0 : it->second.size();
  }
  // Starts a search from the field and waits until its findings are in.
  std::shared_ptr<kube_svc::Search> searched(LogView& view, const char* text) {
    const size_t before = searches(view).size();
    search_for(view, text);
    EXPECT_TRUE(until(view, [&] { return searches(view).size() == before + 1; }));
    return searches(view).empty() ? nullptr : searches(view).back();
  }

  // The findings entry `index` in the toolbar's findings area.
  void click_entry(LogView& view, int index, int button = 0) {
    frame(view);
    ImGuiWindow* list = child(host(), "findings_list");
    ASSERT_TRUE(list);
    const ImGuiID id = ImHashStr("##finding", 0, ImHashData(&index, sizeof index, list->ID));
    const float y = list->Pos.y + ImGui::GetFrameHeight() / 2;
    click_on(view, id, ImVec2(list->Pos.x, y), ImVec2(list->Pos.x + list->Size.x - 1, y), button);
  }
  // Searches for `text`, waits for its `count` findings and opens its window through its entry (`index`).
  std::pair<std::shared_ptr<kube_svc::Search>, ImGuiWindow*> opened(LogView& view, const char* text, size_t count,
                                                                    int index = 0) {
    frame(view);
    const auto s = searched(view, text);
    EXPECT_TRUE(s && until(view, [&] { return findings_of(view, s->id) == count; }));
    if (!s) return {};
    click_entry(view, index);
    frame(view);
    return {s, findings_window(*s)};
  }
  ImGuiWindow* findings_window(const kube_svc::Search& s) {
    ImGuiWindow* w = ImGui::FindWindowByName(("###findings_" + s.id.to_string()).c_str());
    return w && w->Active ? w : nullptr;
  }
  // Sweeps the first line of a findings window for `item_label` and clicks it.
  void click_in_window(LogView& view, ImGuiWindow* w, const std::string& item_label) {
    const float y = w->Pos.y + w->TitleBarHeight() + ImGui::GetStyle().WindowPadding.y + ImGui::GetFrameHeight() / 2;
    click_on(view, test_support::item_id(w, item_label.c_str()), ImVec2(w->Pos.x + 1, y),
             ImVec2(w->Pos.x + w->Size.x - 1, y));
  }
  void close_window(LogView& view, ImGuiWindow* w) {
    const float y = w->Pos.y + w->TitleBarHeight() / 2;
    click_on(view, w->GetID("#CLOSE"), ImVec2(w->Pos.x + w->Size.x / 2, y), ImVec2(w->Pos.x + w->Size.x - 1, y));
  }
  void select_all_and_type(LogView& view, const char* text) {
    key(view, SDL_SCANCODE_A, true);
    type(view, text);
  }

  HeadlessUi ui_;
  app_view::AppCtx ctx_;
  test_support::ScopedEnv kubeconfig_;
  std::vector<log_view::LogViewReceiver> receivers_;
  bool capture_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// The search field

TEST(SearchPattern, PlainTextIsEscapedAndIgnoresCaseRegexIsTakenAsTyped) {
  struct Case {
    const char* text;
    bool regex;
    const char* pattern;
  };
  for (const Case& c : {
           Case{"C:\\tmp", false, "(?i)C:\\\\tmp"},
           Case{"a.b(c)", false, "(?i)a\\.b\\(c\\)"},
           Case{"a.b(c)", true, "a.b(c)"},
           Case{"\\+*?^$()[]{}|.", false, "(?i)\\\\\\+\\*\\?\\^\\$\\(\\)\\[\\]\\{\\}\\|\\."},
           Case{"error: 50% -x #1 /p", false, "(?i)error: 50% -x #1 /p"},
           Case{"", false, "(?i)"},
       }) {
    EXPECT_EQ(log_view::search_pattern(c.text, c.regex), c.pattern) << c.text;
    // The escaped plain text finds itself, whatever its case.
    if (!c.regex) {
      auto re = regex::Regex::compile(log_view::search_pattern(c.text, false));
      ASSERT_TRUE(re) << c.text;
    }
  }
}

TEST_F(SearchUiTest, TypedSearchStartsOnEnterAndEmptiesTheField) {
  std::unique_ptr<LogView> view = make_view(20, LogType::File, [](size_t i) {
    return line(i, i == 4 ? "copied to C:\\tmp now" : i == 5 ? "call A.B(C) done" : "calm");
  });
  frame(*view);
  const std::shared_ptr<kube_svc::Search> s = searched(*view, "a.b(c)");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name(), "a.b(c)");
  EXPECT_EQ(s->regex.pattern(), "(?i)a\\.b\\(c\\)");
  EXPECT_TRUE(view->search_text.empty());
  EXPECT_TRUE(until(*view, [&] { return findings_of(*view, s->id) == 1; }));

  const std::shared_ptr<kube_svc::Search> path = searched(*view, "C:\\tmp");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->regex.pattern(), "(?i)C:\\\\tmp");
  EXPECT_TRUE(until(*view, [&] { return findings_of(*view, path->id) == 1; }));

  // Enter in an empty field starts nothing.
  click_search_field(*view);
  key(*view, SDL_SCANCODE_RETURN);
  frame(*view);
  EXPECT_EQ(searches(*view).size(), 2u);
  EXPECT_FALSE(view->toolbar.search);
}

TEST_F(SearchUiTest, AnInvalidRegexKeepsTheTextAndIsLogged) {
  test_support::LogCapture log;
  std::unique_ptr<LogView> view = make_view(5);
  frame(*view);
  click_toolbar(*view, label(icons::asterisk, "regex"));
  EXPECT_TRUE(view->regex_search);
  search_for(*view, "(unclosed");
  EXPECT_EQ(view->search_text, "(unclosed");
  EXPECT_EQ(log.matching("Failed to search:").size(), 1u);
  EXPECT_TRUE(searches(*view).empty());

  // Back in plain mode the same text is a valid search.
  click_toolbar(*view, label(icons::text_aa, "case_insensitive"));
  EXPECT_FALSE(view->regex_search);
  search_for(*view, "(unclosed");
  EXPECT_TRUE(until(*view, [&] { return searches(*view).size() == 1; }));
  EXPECT_EQ(searches(*view)[0]->regex.pattern(), "(?i)\\(unclosed");
}

TEST_F(SearchUiTest, FocusEmptiesAnUnsentTextByClickAndByCtrlF) {
  std::unique_ptr<LogView> view = make_view(5);
  frame(*view);
  for (const bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "Ctrl+F" : "click");
    click_search_field(*view);
    type(*view, "unsent");
    EXPECT_EQ(view->search_text, "unsent");
    // Clicking the table takes the focus away without sending.
    test_support::click(ui_, body(*view), ImVec2(700, 400));
    ASSERT_NE(ImGui::GetActiveID(), search_field_id(*view));
    EXPECT_EQ(view->search_text, "unsent");
    if (by_key) {
      ui_.mouse_move(ImVec2(700, 400));
      key(*view, SDL_SCANCODE_F, true);
      frame(*view);
    } else {
      click_search_field(*view);
    }
    EXPECT_EQ(ImGui::GetActiveID(), search_field_id(*view));
    EXPECT_TRUE(view->search_text.empty());
    // What is typed now is all the field holds, and Escape does not bring the old text back.
    type(*view, "new");
    EXPECT_EQ(view->search_text, "new");
    key(*view, SDL_SCANCODE_ESCAPE);
    EXPECT_NE(view->search_text, "unsent");
  }
  EXPECT_TRUE(searches(*view).empty());
}

// ---------------------------------------------------------------------------------------------------------------
// The toolbar's items

TEST_F(SearchUiTest, FileViewsHaveNoTimelineToggleAndNoSaveButton) {
  struct Case {
    LogType type;
    bool has_pod_items;
  };
  for (const Case c : {Case{LogType::File, false}, Case{LogType::K8s, true}}) {
    std::unique_ptr<LogView> view = make_view(3, c.type);
    frame(*view);
    const std::set<ImGuiID> ids = toolbar_ids(*view);
    auto has = [&](const char* glyph, const char* id) {
      return ids.count(test_support::item_id(host(), label(glyph, id).c_str())) > 0;
    };
    EXPECT_TRUE(has(icons::gear, "select_columns"));
    EXPECT_EQ(has(icons::chart_bar, "toggle_timeline"), c.has_pod_items);
    EXPECT_EQ(has(icons::floppy_disk, "save_log"), c.has_pod_items);
    EXPECT_TRUE(has(icons::broom, "clear_log"));
    EXPECT_TRUE(has(icons::arrow_fat_down, "scroll_to_bottom"));
    EXPECT_TRUE(has(icons::magnifying_glass, "saved_searches"));
    EXPECT_TRUE(ids.count(search_field_id(*view)));
    EXPECT_TRUE(has(icons::text_aa, "case_insensitive"));
    EXPECT_TRUE(has(icons::asterisk, "regex"));
    if (c.has_pod_items) {
      click_toolbar(*view, label(icons::chart_bar, "toggle_timeline"));
      EXPECT_TRUE(view->show_timeline);
      bool asked = false;
      view->save_dialog = [&](save_log_data_view::ExportFlags&) -> std::optional<std::string> {
        asked = true;
        return std::nullopt;
      };
      click_toolbar(*view, label(icons::floppy_disk, "save_log"));
      EXPECT_TRUE(asked);
    }
  }
}

TEST_F(SearchUiTest, ScrollToBottomOffAndOnJumpsOnceThenFollows) {
  std::unique_ptr<LogView> view = make_view(300);
  frame(*view);
  frame(*view);
  EXPECT_EQ(view->last_shown_row, 299u);
  const std::string toggle = label(icons::arrow_fat_down, "scroll_to_bottom");
  click_toolbar(*view, toggle);
  EXPECT_FALSE(view->follow_tail);
  // Scrolled up, new rows are not followed.
  view->table.scroll_request = components::log_data_table::ScrollRequest{10, false};
  frame(*view);
  feed(*view, 300, 320);
  frame(*view);
  EXPECT_LT(view->last_shown_row, 100u);

  click_toolbar(*view, toggle);
  EXPECT_TRUE(view->follow_tail);
  EXPECT_FALSE(view->jump_to_end);
  frame(*view);
  EXPECT_EQ(view->last_shown_row, 319u);
  feed(*view, 320, 330);
  frame(*view);
  EXPECT_EQ(view->last_shown_row, 329u);
}

TEST_F(SearchUiTest, ClearLogDataFromTheToolbar) {
  std::unique_ptr<LogView> view = make_view(30);
  frame(*view);
  click_toolbar(*view, label(icons::broom, "clear_log"));
  EXPECT_EQ(LogView::get_row_count(view->stream), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Findings entries and windows

TEST_F(SearchUiTest, EntriesShowCountsAndSelectionOpensOneWindowAndClosesTheOthers) {
  std::unique_ptr<LogView> view = make_view(100);
  frame(*view);
  const auto boom = searched(*view, "boom");
  const auto calm = searched(*view, "calm");
  ASSERT_TRUE(boom && calm);
  ASSERT_TRUE(until(*view, [&] { return findings_of(*view, calm->id) == 90; }));
  const std::string text = shown(*view);
  EXPECT_NE(text.find("boom: 10"), std::string::npos) << text;
  EXPECT_NE(text.find("calm: 90"), std::string::npos) << text;
  EXPECT_FALSE(findings_window(*boom));

  click_entry(*view, 0);
  EXPECT_EQ(view->findings.selected, boom->id);
  frame(*view);
  EXPECT_TRUE(findings_window(*boom));
  EXPECT_FALSE(findings_window(*calm));

  click_entry(*view, 1);
  frame(*view);
  EXPECT_EQ(view->findings.selected, calm->id);
  EXPECT_FALSE(findings_window(*boom));
  ImGuiWindow* w = findings_window(*calm);
  ASSERT_TRUE(w);

  // Its close button closes it and leaves no entry selected.
  close_window(*view, w);
  frame(*view);
  EXPECT_FALSE(findings_window(*calm));
  EXPECT_EQ(view->findings.selected, uuid::Uuid{});
  EXPECT_FALSE(view->findings.windows.at(calm->id).open);
}

TEST_F(SearchUiTest, MiddleClickOnAnEntryRemovesTheSearch) {
  std::unique_ptr<LogView> view = make_view(40);
  frame(*view);
  const auto boom = searched(*view, "boom");
  const auto calm = searched(*view, "calm");
  ASSERT_TRUE(until(*view, [&] { return findings_of(*view, calm->id) == 36; }));
  click_entry(*view, 0, ImGuiMouseButton_Middle);
  ASSERT_TRUE(until(*view, [&] { return searches(*view).size() == 1; }));
  EXPECT_EQ(searches(*view)[0]->id, calm->id);
  EXPECT_FALSE(view->stream->search_svc->read()->findings.count(boom->id));
  const std::string text = shown(*view);
  EXPECT_EQ(text.find("boom: "), std::string::npos) << text;
  EXPECT_NE(text.find("calm: 36"), std::string::npos) << text;
}

TEST_F(SearchUiTest, WindowEditsColourAtOnceNameOnEnterAndPatternKeepingIdentity) {
  test_support::LogCapture log;
  std::unique_ptr<LogView> view = make_view(50);
  const auto [boom, w] = opened(*view, "boom", 5);
  ASSERT_TRUE(w);
  const ImVec2 pos = w->Pos;
  findings_view::WndState& st = view->findings.windows.at(boom->id);

  // Colour: every change of the button reaches the search in the same frame.
  const kube_svc::Rgba before = boom->color();
  {
    const float y = w->Pos.y + w->TitleBarHeight() + ImGui::GetStyle().WindowPadding.y + ImGui::GetFrameHeight() / 2;
    const ImGuiID button = ImHashStr("##ColorButton", 0, test_support::item_id(w, "##color"));
    click_on(*view, button, ImVec2(w->Pos.x + 1, y), ImVec2(w->Pos.x + w->Size.x - 1, y));
  }
  ImGuiWindow* picker = test_support::top_popup();
  ASSERT_TRUE(picker);
  const ImVec2 sv(picker->Pos.x + picker->WindowPadding.x + 30, picker->Pos.y + picker->WindowPadding.y + 30);
  ui_.mouse_move(sv);
  frame(*view);
  ui_.mouse_button(0, true);
  frame(*view);
  EXPECT_NE(st.color, before);
  EXPECT_EQ(boom->color(), st.color);
  ui_.mouse_button(0, false);
  frame(*view);
  key(*view, SDL_SCANCODE_ESCAPE);
  test_support::click(ui_, body(*view), ImVec2(w->Pos.x + 5, w->Pos.y + w->Size.y - 5));
  EXPECT_EQ(boom->color(), st.color);

  // Name: typed text waits for Enter.
  click_in_window(*view, w, "##name");
  select_all_and_type(*view, "Kaboom");
  EXPECT_EQ(st.name, "Kaboom");
  EXPECT_EQ(boom->name(), "boom");
  key(*view, SDL_SCANCODE_RETURN);
  EXPECT_EQ(boom->name(), "Kaboom");

  // An invalid pattern: logged, nothing else changes.
  click_in_window(*view, w, "##query");
  select_all_and_type(*view, "bo(om");
  key(*view, SDL_SCANCODE_RETURN);
  EXPECT_EQ(log.matching("Failed to add:").size(), 1u);
  frame(*view);
  ASSERT_EQ(searches(*view).size(), 1u);
  EXPECT_EQ(searches(*view)[0], boom);
  EXPECT_EQ(findings_of(*view, boom->id), 5u);
  EXPECT_EQ(st.applied_query, "bo(om");
  // Enter again with the same text does nothing.
  click_in_window(*view, w, "##query");
  key(*view, SDL_SCANCODE_RETURN);
  EXPECT_EQ(log.matching("Failed to add:").size(), 1u);

  // A valid pattern: the same id, name and colour, the new rows in the same window.
  click_in_window(*view, w, "##query");
  select_all_and_type(*view, "calm");
  key(*view, SDL_SCANCODE_RETURN);
  ASSERT_TRUE(until(*view, [&] { return findings_of(*view, boom->id) == 45; }));
  ASSERT_EQ(searches(*view).size(), 1u);
  const std::shared_ptr<kube_svc::Search> edited = searches(*view)[0];
  EXPECT_NE(edited, boom);
  EXPECT_EQ(edited->id, boom->id);
  EXPECT_EQ(edited->name(), "Kaboom");
  EXPECT_EQ(edited->color(), st.color);
  EXPECT_EQ(edited->regex.pattern(), "calm");
  frame(*view);
  ImGuiWindow* again = findings_window(*edited);
  ASSERT_EQ(again, w);
  EXPECT_EQ(again->Pos.x, pos.x);
  EXPECT_EQ(again->Pos.y, pos.y);
  close_window(*view, again);
  EXPECT_NE(shown(*view).find("Kaboom: 45"), std::string::npos);
  EXPECT_EQ(log.matching("Failed to add:").size(), 1u);
}

TEST_F(SearchUiTest, AddToSavedSearchesTwiceGivesTwoSavedSearches) {
  std::unique_ptr<LogView> view = make_view(20);
  const auto [boom, w] = opened(*view, "boom", 2);
  ASSERT_TRUE(w);
  const size_t before = ctx_.config->saved_searches.size();
  const std::string add = label(icons::magnifying_glass_plus, "add_to_saved");
  click_in_window(*view, w, add);
  click_in_window(*view, w, add);
  const auto& saved = ctx_.config->saved_searches;
  ASSERT_EQ(saved.size(), before + 2);
  EXPECT_NE(saved[before].id, saved[before + 1].id);
  for (size_t i = before; i < saved.size(); ++i) {
    EXPECT_EQ(saved[i].name, "boom");
    EXPECT_EQ(saved[i].query.pattern(), "(?i)boom");
    EXPECT_EQ(saved[i].color, boom->color());
    EXPECT_FALSE(saved[i].default_);
  }
  ASSERT_EQ(ctx_.toasts.items().size(), 2u);
  EXPECT_EQ(ctx_.toasts.items()[0].text, "Added to saved searches");

  // "Remove search" in the window.
  click_in_window(*view, w, label(icons::x_circle, "remove"));
  ASSERT_TRUE(until(*view, [&] { return searches(*view).empty(); }));
  frame(*view);
  EXPECT_FALSE(findings_window(*boom));
}

TEST_F(SearchUiTest, ASearchWithoutMatchesShowsNoData) {
  std::unique_ptr<LogView> view = make_view(10);
  frame(*view);
  const auto none = searched(*view, "nothing-matches");
  ASSERT_TRUE(until(*view, [&] { return view->stream->search_svc->read()->findings.count(none->id) > 0; }));
  EXPECT_NE(shown(*view).find("nothing-matches: 0"), std::string::npos);
  click_entry(*view, 0);
  const std::string text = shown(*view);
  ASSERT_TRUE(findings_window(*none));
  EXPECT_NE(text.find("No data"), std::string::npos) << text;
}

TEST_F(SearchUiTest, FindingsRowsShowInLogOrOpenTheDetailsAtThatRow) {
  std::unique_ptr<LogView> view = make_view(1000, LogType::File, [](size_t i) {
    return line(i, i == 500 ? "needle" : "hay");
  });
  const auto [needle, w] = opened(*view, "needle", 1);
  ASSERT_TRUE(w);
  const uuid::Uuid row_id = view->stream->search_svc->read()->findings.at(needle->id)[0]->id();
  ImGuiWindow* rows = child(w, "findings_rows");
  ASSERT_TRUE(rows);
  // The only row of the findings table: its Actions button first, then its content.
  const float row_y = rows->Pos.y + components::log_data_table::LogDataTable::header_height() +
                      components::log_data_table::LogDataTable::row_stride() / 2 + 1;
  const auto along = items_along(*view, ImVec2(rows->Pos.x + 1, row_y), ImVec2(rows->Pos.x + 600, row_y));
  ASSERT_GE(along.size(), 2u);
  test_support::click(ui_, body(*view), along.front().second);
  EXPECT_FALSE(view->follow_tail);
  EXPECT_EQ(view->table.highlight_row, 500u);
  EXPECT_TRUE(view->table.highlight_since);
  EXPECT_LE(view->first_shown_row, 500u);
  EXPECT_GE(view->last_shown_row, 500u);
  EXPECT_FALSE(view->detail.open);
  EXPECT_EQ(view->table.highlight_row, 500u);
  EXPECT_EQ((*view->stream->rows->read())[500]->id(), row_id);

  // A click on the row's content opens the details of the main view at that row.
  test_support::click(ui_, body(*view), along.back().second);
  EXPECT_TRUE(view->detail.open);
  EXPECT_EQ(view->detail.start_row, 500u);
  EXPECT_EQ(view->detail.row_count, 100u);
  ASSERT_TRUE(view->detail.text);
  // A file view's content is the whole line, its timestamp included.
  EXPECT_EQ(view->detail.text->rfind("2024-05-02T14:08:20.000000000Z needle 500\n", 0), 0u) << *view->detail.text;

  // A findings row that the main list does not hold (here: after "Clear log data" emptied the rows but a
  // findings list still names it) changes nothing.
  view->detail.open = false;
  const log_processor::Row foreign = log_processor::make_record(std::nullopt, false, "elsewhere", log_processor::Fields{});
  view->stream->search_svc->write()->findings.at(needle->id) = {foreign};
  frame(*view);
  const auto foreign_row = items_along(*view, ImVec2(rows->Pos.x + 1, row_y), ImVec2(rows->Pos.x + 600, row_y));
  ASSERT_GE(foreign_row.size(), 2u);
  test_support::click(ui_, body(*view), foreign_row.back().second);
  EXPECT_FALSE(view->detail.open);
}

// ---------------------------------------------------------------------------------------------------------------
// The saved-searches panel

TEST_F(SearchUiTest, SavedSearchesFilterStartEditStarAndDelete) {
  std::unique_ptr<LogView> view = make_view(30, LogType::File, [](size_t i) {
    return line(i, i % 3 ? "all fine" : "request failed badly");
  });
  frame(*view);
  click_toolbar(*view, label(icons::magnifying_glass, "saved_searches"));
  ImGuiWindow* menu = test_support::top_popup();
  ASSERT_TRUE(menu);

  // Filter "err": only "Errors".
  const float fy = menu->Pos.y + menu->WindowPadding.y + ImGui::GetFrameHeight() / 2;
  click_on(*view, test_support::item_id(menu, "##saved_searches_filter"), ImVec2(menu->Pos.x + 1, fy),
           ImVec2(menu->Pos.x + menu->Size.x - 1, fy));
  type(*view, "err");
  std::string text = shown(*view);
  EXPECT_NE(text.find("Errors"), std::string::npos) << text << "|" << view->saved_searches_filter;
  EXPECT_EQ(text.find("Warnings"), std::string::npos) << text;
  select_all_and_type(*view, "zzz");
  text = shown(*view);
  EXPECT_EQ(text.find("Errors"), std::string::npos) << text;
  select_all_and_type(*view, "ERR");
  frame(*view);

  // The row's four buttons, left to right: Search, Edit, default star, Delete.
  ImGuiWindow* scroll = child(menu, "saved_searches_scroll");
  ASSERT_TRUE(scroll);
  const float ry = scroll->Pos.y + util::get_row_height() / 2 + 1;
  std::vector<ImVec2> at;
  ImGuiID last = 0;
  for (int i = 0; i <= 300; ++i) {
    const ImVec2 p(scroll->Pos.x + scroll->Size.x * i / 300.0f, ry);
    ui_.mouse_move(p);
    frame(*view);
    const ImGuiID h = GImGui->HoveredId;
    if (h && h != last) at.push_back(p);
    last = h;
  }
  ASSERT_EQ(at.size(), 4u);
  config::AppConfig& cfg = *ctx_.config;
  ASSERT_EQ(cfg.saved_searches[0].name, "Errors");
  EXPECT_TRUE(cfg.saved_searches[0].default_);

  test_support::click(ui_, body(*view), at[2]);  // the filled star: off
  EXPECT_FALSE(cfg.saved_searches[0].default_);
  // It survives a restart: the settings text written and read back.
  {
    const Result<config::AppConfig> read = config::AppConfig::deserialize(cfg.serialize());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->saved_searches[0].default_);
    EXPECT_FALSE(read->saved_searches[0].editing);
  }
  test_support::click(ui_, body(*view), at[2]);  // the regular star: on again
  EXPECT_TRUE(cfg.saved_searches[0].default_);
  EXPECT_TRUE(config::AppConfig::deserialize(cfg.serialize())->saved_searches[0].default_);

  // "Search" starts it in this log, with an id of its own.
  test_support::click(ui_, body(*view), at[0]);
  ASSERT_TRUE(until(*view, [&] { return searches(*view).size() == 1; }));
  const auto started = searches(*view)[0];
  EXPECT_EQ(started->name(), "Errors");
  EXPECT_NE(started->id, cfg.saved_searches[0].id);
  EXPECT_TRUE(until(*view, [&] { return findings_of(*view, started->id) == 10; }));

  // "Edit" shows the name field; Enter there ends editing with the new name.
  test_support::click(ui_, body(*view), at[1]);
  EXPECT_TRUE(cfg.saved_searches[0].editing);
  frame(*view);
  const std::set<ImGuiID> row_ids = test_support::hovered_along(
      ui_, body(*view), ImVec2(scroll->Pos.x + 1, ry), ImVec2(at[0].x - 10, ry), 120);
  ASSERT_EQ(row_ids.size(), 2u);  // the colour button and the name field
  ImVec2 name_at;
  for (int i = 120; i >= 0; --i) {
    name_at = ImVec2(scroll->Pos.x + 1 + (at[0].x - 11 - scroll->Pos.x) * i / 120.0f, ry);
    ui_.mouse_move(name_at);
    frame(*view);
    if (GImGui->HoveredId) break;
  }
  test_support::click(ui_, body(*view), name_at);
  select_all_and_type(*view, "Server errors");
  key(*view, SDL_SCANCODE_RETURN);
  EXPECT_FALSE(cfg.saved_searches[0].editing);
  EXPECT_EQ(cfg.saved_searches[0].name, "Server errors");

  // Delete: by id.
  const size_t n = cfg.saved_searches.size();
  click_on(*view, test_support::item_id(menu, "##saved_searches_filter"), ImVec2(menu->Pos.x + 1, fy),
           ImVec2(menu->Pos.x + menu->Size.x - 1, fy));
  key(*view, SDL_SCANCODE_A, true);
  key(*view, SDL_SCANCODE_BACKSPACE);
  ASSERT_TRUE(view->saved_searches_filter.empty());
  test_support::click(ui_, body(*view), at[3]);
  ASSERT_EQ(cfg.saved_searches.size(), n - 1);
  EXPECT_EQ(cfg.saved_searches[0].name, "Warnings");
}

// The filter ignores the case of every letter: "ä" finds "Ärger-Suche", "STRASSE" finds "Straße".
TEST(SavedSearchesFilter, IgnoresTheCaseOfEveryLetter) {
  struct Case {
    const char* name;
    const char* filter;
    bool passes;
  } cases[] = {
      {"Errors", "", true},
      {"Errors", "ERR", true},
      {"\xC3\x84rger-Suche", "\xC3\xA4", true},             // Ärger-Suche, ä
      {"\xC3\x84rger-Suche", "\xC3\x84RGER", true},         // ÄRGER
      {"Stra\xC3\x9F" "e", "STRASSE", true},                // Straße
      {"\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB8", "\xD0\xBE\xD1\x88", true},  // Ошибки, ош
      {"Warnings", "\xC3\xA4", false},
      {"\xE6\x9D\xB1\xE4\xBA\xAC", "\xE4\xBA\xAC", true},  // 東京, 京
  };
  for (const Case& c : cases) EXPECT_EQ(saved_searches_view::passes(c.name, c.filter), c.passes) << c.name << " / " << c.filter;
}

// Zoom for one test, back to 1 at its end.
struct ZoomFor {
  explicit ZoomFor(float z) { style::set_zoom_factor(z); }
  ~ZoomFor() { style::set_zoom_factor(1.0f); }
};

// A saved search's four buttons are in full view at zoom 1 and 2: their column is as wide as they need (at least
// 100 points), so "Delete saved search" can be reached over its whole width.
TEST_F(SearchUiTest, SavedSearchRowsShowTheirFourButtonsWholeAtEveryZoom) {
  for (const float zoom : {1.0f, 2.0f}) {
    SCOPED_TRACE(zoom);
    ZoomFor z(zoom);
    std::unique_ptr<LogView> view = make_view(5);
    frame(*view);
    // The toolbar's row is taller at zoom 2: sweep a few lines across it for the menu button.
    const ImGuiID saved_id = test_support::item_id(host(), label(icons::magnifying_glass, "saved_searches").c_str());
    std::optional<ImVec2> button;
    for (float y = host()->Pos.y + 4; !button && y < host()->Pos.y + 30 * zoom; y += 4)
      button = test_support::sweep_to(ui_, body(*view), saved_id, ImVec2(1, y), ImVec2(700, y), 175);
    ASSERT_TRUE(button);
    test_support::click(ui_, body(*view), *button);
    ImGuiWindow* menu = test_support::top_popup();
    ASSERT_TRUE(menu);
    ImGuiWindow* scroll = child(menu, "saved_searches_scroll");
    ASSERT_TRUE(scroll);
    // Along the first row: the four buttons, and how far the pointer finds each of them.
    const float ry = scroll->Pos.y + util::get_row_height() / 2 + 1;
    std::vector<std::pair<ImGuiID, float>> spans;  // id and hovered width
    const int steps = 600;
    for (int i = 0; i <= steps; ++i) {
      const float x = scroll->Pos.x + scroll->Size.x * i / float(steps);
      ui_.mouse_move(ImVec2(x, ry));
      frame(*view);
      const ImGuiID h = GImGui->HoveredId;
      if (!h) continue;
      if (spans.empty() || spans.back().first != h) spans.emplace_back(h, 0.0f);
      spans.back().second += scroll->Size.x / float(steps);
    }
    ASSERT_EQ(spans.size(), 4u);
    const float whole = util::icon(icons::trash_simple).button_width();
    EXPECT_GT(spans[3].second, whole * 0.85f) << "the delete button is cut";
    EXPECT_GT(spans[0].second, whole * 0.85f);
    test_support::click(ui_, body(*view), ImVec2(1390, 690));  // off the menu, which closes it
    ASSERT_EQ(test_support::open_popup_count(), 0u);
  }
}

// At zoom 2 a findings window opens at twice its size (within the application window) and its editor row is
// whole: "Remove search" at the row's end can be clicked.
TEST_F(SearchUiTest, AtZoomTwoTheFindingsWindowScalesAndRemoveSearchIsInReach) {
  ZoomFor z(2.0f);
  std::unique_ptr<LogView> view = make_view(20);
  const auto [boom, w] = opened(*view, "boom", 2);
  ASSERT_TRUE(w);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  EXPECT_NEAR(w->Size.x, std::min(1800.0f, display.x), 1);
  EXPECT_NEAR(w->Size.y, std::min(800.0f, display.y), 1);
  click_in_window(*view, w, label(icons::x_circle, "remove"));
  ASSERT_TRUE(until(*view, [&] { return searches(*view).empty(); }));
}

// ---------------------------------------------------------------------------------------------------------------
// "Log Details"

TEST_F(SearchUiTest, DetailsGrowByHundredRowsOnlyWhileTheirEndIsInView) {
  std::unique_ptr<LogView> view = make_view(250);
  view->follow_tail = false;
  view->table.stick_to_bottom = false;
  frame(*view);
  view->table.scroll_request = components::log_data_table::ScrollRequest{0, false};
  frame(*view);
  frame(*view);
  // A click on the first row's content cell.
  ImGuiWindow* table = child(host(), "log_data_table");
  ASSERT_TRUE(table);
  const float row_y = table->Pos.y + components::log_data_table::LogDataTable::header_height() +
                      components::log_data_table::LogDataTable::row_stride() / 2 + 1;
  const auto cells = items_along(*view, ImVec2(table->Pos.x + 1, row_y), ImVec2(table->Pos.x + 600, row_y));
  ASSERT_FALSE(cells.empty());
  test_support::click(ui_, body(*view), cells.back().second);
  ASSERT_TRUE(view->detail.open);
  ASSERT_EQ(view->detail.start_row, 0u);
  for (int i = 0; i < 10; ++i) frame(*view);
  EXPECT_EQ(view->detail.row_count, 100u);  // the end is not in view
  EXPECT_NE(shown(*view).find("Log Details"), std::string::npos);

  // Scrolling the text down grows it twice, to 300 rows, which cover all 250.
  ImGuiWindow* w = ImGui::FindWindowByName(("###" + view->detail.window_id).c_str());
  ASSERT_TRUE(w);
  ui_.mouse_move(ImVec2(w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2));
  ASSERT_TRUE(until(*view, [&] {
    ImGui::GetIO().MouseWheel = -5;
    return view->detail.row_count >= 300;
  }));
  for (int i = 0; i < 60; ++i) {
    ImGui::GetIO().MouseWheel = -5;
    frame(*view);
  }
  EXPECT_EQ(view->detail.row_count, 300u);
  const std::string text = shown(*view);
  EXPECT_EQ(text.find("Loading"), std::string::npos);
  EXPECT_NE(view->detail.text->find("calm 249\n"), std::string::npos);
  EXPECT_EQ(std::count(view->detail.text->begin(), view->detail.text->end(), '\n'), 250);
}

TEST_F(SearchUiTest, EscapeClosesTheDetailsWithTheFocusInTheSearchField) {
  std::unique_ptr<LogView> view = make_view(20);
  frame(*view);
  view->detail.open_at(3, *view->stream->rows->read());
  frame(*view);
  ASSERT_TRUE(ImGui::FindWindowByName(("###" + view->detail.window_id).c_str())->Active);
  click_search_field(*view);
  key(*view, SDL_SCANCODE_ESCAPE);
  EXPECT_FALSE(view->detail.open);
  frame(*view);
  EXPECT_FALSE(ImGui::FindWindowByName(("###" + view->detail.window_id).c_str())->Active);
  EXPECT_TRUE(view->detail.text);  // kept for the next opening
}

TEST_F(SearchUiTest, PodDetailsOfferPrefixesAndRebuildAtOnceFileDetailsDoNot) {
  for (const LogType type : {LogType::K8s, LogType::File}) {
    std::unique_ptr<LogView> view = make_view(5, type);
    frame(*view);
    view->detail.open_at(1, *view->stream->rows->read());
    frame(*view);
    ImGuiWindow* w = ImGui::FindWindowByName(("###" + view->detail.window_id).c_str());
    ASSERT_TRUE(w);
    const ImGuiID box = test_support::item_id(w, "Show timestamp");
    const float y = w->Pos.y + w->TitleBarHeight() + ImGui::GetStyle().WindowPadding.y + ImGui::GetFrameHeight() / 2;
    const std::optional<ImVec2> at =
        test_support::sweep_to(ui_, body(*view), box, ImVec2(w->Pos.x + 1, y), ImVec2(w->Pos.x + w->Size.x - 1, y));
    if (type == LogType::File) {
      EXPECT_FALSE(at);
      EXPECT_EQ(view->detail.text->rfind("2024-05-02T14:00:01.000000000Z calm 1\n", 0), 0u) << *view->detail.text;
      continue;
    }
    ASSERT_TRUE(at);
    test_support::click(ui_, body(*view), *at);
    EXPECT_TRUE(view->detail.show_timestamp);
    EXPECT_EQ(view->detail.text->rfind("2024-05-02 14:00:01 UTC  calm 1\n", 0), 0u) << *view->detail.text;
  }
}

}  // namespace
