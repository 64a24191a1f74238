// The log view and its tab in headless frames: titles and hover text, the stream start, follow mode, the paging
// keys, the row menu, "Clear log data", the facet pane's visibility, closing, and a followed file end to end.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config.h"
#include "log_view.h"
#include "log_view_wrapper.h"
#include "support/eventually.h"
#include "support/imgui_fixture.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using log_view::LogView;
using log_view::LogType;

std::string line(size_t i, const char* text = "INFO request handled") {
  char ts[64];
  std::snprintf(ts, sizeof ts, "2024-05-02T14:%02zu:%02zu.000000000Z", (i / 60) % 60, i % 60);
  return std::string(ts) + " " + text + " " + std::to_string(i);
}

using test_support::eventually;

class LogViewTest : public ::testing::Test {
 protected:
  LogViewTest()
      : ctx_(std::make_shared<config::AppConfig>(config::default_config()),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))) {
    setenv("KUBECONFIG", "/nonexistent/quillet-test-kubeconfig", 1);
  }
  ~LogViewTest() override { unsetenv("KUBECONFIG"); }

  runtime::Runtime& rt() { return ctx_.kube_svc->runtime(); }

  // A view whose stream's worker is fed directly: `n` lines, and `searches` started with it.
  std::unique_ptr<LogView> view_with_rows(size_t n, const std::vector<kube_svc::SavedSearch>& searches = {},
                                          const std::function<std::string(size_t)>& make = {}) {
    auto [tx, rx] = log_view::log_view_channel();
    receivers_.push_back(std::move(rx));
    auto view = std::make_unique<LogView>(ctx_, LogType::File, std::move(tx));
    view->start_stream(rt(), searches, [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {},
                       false);
    kube_svc::WorkerSender sender = kube_svc::worker_sender(view->stream->search_svc);
    for (size_t i = 0; i < n; ++i)
      EXPECT_TRUE(sender.blocking_send(kube_svc::WorkerMsg::LogLine{make ? make(i) : line(i), "", ""}));
    EXPECT_TRUE(eventually([&] { return LogView::get_row_count(view->stream) == n; }));
    return view;
  }
  // A view of `n` rows drawn twice with the pointer over its table, so that it has settled where it follows.
  std::unique_ptr<LogView> settled_view(size_t n) {
    std::unique_ptr<LogView> view = view_with_rows(n);
    ui_.mouse_move(ImVec2(500, 300));
    frame(*view);
    frame(*view);
    return view;
  }

  // Rows [from, to) sent to the view's worker, and the wait until the view has them all.
  void more_rows(LogView& view, size_t from, size_t to) {
    kube_svc::WorkerSender sender = kube_svc::worker_sender(view.stream->search_svc);
    for (size_t i = from; i < to; ++i) ASSERT_TRUE(sender.blocking_send(kube_svc::WorkerMsg::LogLine{line(i), "", ""}));
    ASSERT_TRUE(eventually([&] { return LogView::get_row_count(view.stream) == to; }));
  }

  // One frame of a host window that shows `view`; `capture` keeps the drawn text in text_.
  void frame(app_view::AppView& view, bool capture = false) {
    ui_.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 600));
      ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      if (capture) ImGui::LogToBuffer();
      view.show(ctx_);
      if (capture) {
        text_ = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
      }
      ImGui::End();
    });
  }
  void press(app_view::AppView& view, SDL_Scancode key, bool ctrl = false) {
    ui_.press_key(key, ctrl);
    frame(view);
    ui_.release_keys();
    frame(view);
  }

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  std::vector<log_view::LogViewReceiver> receivers_;
  std::string text_;
};

// ---------------------------------------------------------------------------------------------------------------
// Titles and hover text

TEST(Titles, PodAndFileTitles) {
  auto pods = [](std::vector<std::string> names) {
    std::vector<kube_svc::PodData> out;
    for (auto& n : names) out.push_back(kube_svc::PodData{std::nullopt, n, "ns", false, {}, {}});
    return out;
  };
  EXPECT_EQ(log_view::pod_title(pods({"api-7d9f8c-x2k4z", "db"})), "api (x2k4z) / db");
  EXPECT_EQ(log_view::pod_title(pods({"web-5d8f7b9c4-abcde"})), "web (abcde)");
  EXPECT_EQ(log_view::pod_title(pods({"web-1"})), "web-1");
  EXPECT_EQ(log_view::pod_title(pods({"my-app-5d8f7b9c4-abcde"})), "my-app (abcde)");
  EXPECT_EQ(log_view::pod_title(pods({"a--b"})), "a (b)");  // empty parts count

  EXPECT_EQ(log_view_wrapper::file_title("/var/log/app.log"), "app.log");
  EXPECT_EQ(log_view_wrapper::file_title("relative.txt"), "relative.txt");
  EXPECT_EQ(log_view_wrapper::file_title("/var/log/"), "File");
  EXPECT_EQ(log_view_wrapper::file_title(""), "File");
  EXPECT_EQ(log_view_wrapper::file_title("/tmp/\xff\xfe.log"), "File");
}

TEST_F(LogViewTest, HoverTextOfFileAndPodViews) {
  auto [tx, rx] = log_view::log_view_channel();
  LogView file(ctx_, LogType::File, tx);
  file.title_text = "app.log";
  EXPECT_EQ(file.details(), "app.log");

  LogView pod(ctx_, LogType::K8s, tx);
  EXPECT_EQ(pod.details(), std::nullopt);
  pod_list_view::LoadPodsData data;
  data.kube_context = "kind-dev";
  data.pods = {kube_svc::PodData{std::nullopt, "api-1", "prod", true, {"init", "api"}, {}},
               kube_svc::PodData{std::nullopt, "api-2", "prod", true, {"api"}, {}},
               kube_svc::PodData{std::nullopt, "db-0", "data", true, {"db"}, {}}};
  pod.load_pods_data = data;
  EXPECT_EQ(pod.details(),
            "kind-dev\nprod\n  \xe2\x98\xb0 api-1\n      \xe2\x9b\xad init\n      \xe2\x9b\xad api\n"
            "  \xe2\x98\xb0 api-2\n      \xe2\x9b\xad api\ndata\n  \xe2\x98\xb0 db-0\n      \xe2\x9b\xad db");
}

// ---------------------------------------------------------------------------------------------------------------
// Making the view and starting its stream

TEST_F(LogViewTest, ViewIdComesBeforeItsSubscriptionAndTheWrapperForwardsClosing) {
  test_support::LogCapture log;
  log_view_wrapper::LogViewWrapper w(ctx_, LogType::File);
  const uint64_t sub = w.log_view->subscription.id();
  EXPECT_EQ(w.log_view->view_id + 1, sub);
  EXPECT_TRUE(ctx_.subscribers.count(sub));
  EXPECT_EQ(w.tree.id(), "sidebar");
  const tiles::Container* root = w.tree.tiles().container(*w.tree.root());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, tiles::ContainerKind::Horizontal);
  ASSERT_EQ(root->children.size(), 2u);
  EXPECT_EQ(root->children[1], w.facet_pane);
  EXPECT_FLOAT_EQ(root->share(root->children[0]), 2.5f);
  EXPECT_FLOAT_EQ(root->share(w.facet_pane), 1.0f);
  EXPECT_EQ(w.tree.tiles().pane(w.facet_pane)->view->title(), "Facets");
  EXPECT_FALSE(w.search_svc);

  w.on_close(ctx_);
  EXPECT_FALSE(ctx_.subscribers.count(sub));
  EXPECT_EQ(log.matching("Closing log view").size(), 1u);
}

TEST_F(LogViewTest, PodLoadKeepsTheRequestTitlesTheViewAndStartsTheStream) {
  test_support::LogCapture log;
  log_view_wrapper::LogViewWrapper w(ctx_, LogType::K8s);
  pod_list_view::LoadPodsData data{{kube_svc::PodData{std::nullopt, "api-7d9f8c-x2k4z", "prod", true, {"api"}, {}},
                                    kube_svc::PodData{std::nullopt, "db", "prod", true, {"db"}, {}}},
                                   1800, "no-such-context", false};
  config::AppConfig& cfg = *ctx_.config;
  const std::vector<kube_svc::SavedSearch> defaults = cfg.saved_searches;
  w.load_k8s_logs(rt(), data, defaults);
  EXPECT_EQ(w.title(), "api (x2k4z) / db");
  EXPECT_EQ(w.log_view->load_pods_data, data);
  ASSERT_TRUE(w.log_view->stream);
  EXPECT_EQ(w.search_svc, w.log_view->stream->search_svc);
  EXPECT_EQ(w.facet_view->search_svc, w.search_svc);
  EXPECT_EQ(w.log_view->findings.search_svc, w.search_svc);
  // The starting searches: the saved ones, in order, each with an id of this tab.
  const auto svc = w.search_svc->read();
  ASSERT_EQ(svc->searches.size(), defaults.size());
  for (size_t i = 0; i < defaults.size(); ++i) {
    EXPECT_EQ(svc->searches[i]->name(), defaults[i].name);
    EXPECT_NE(svc->searches[i]->id, defaults[i].id);
  }
  EXPECT_EQ(log.matching("Starting log stream").size(), 1u);
}

TEST_F(LogViewTest, WithoutStreamAPromptWithoutRowsASpinner) {
  auto [tx, rx] = log_view::log_view_channel();
  LogView idle(ctx_, LogType::K8s, tx);
  frame(idle, true);
  EXPECT_NE(text_.find("Please select a pod"), std::string::npos);

  std::unique_ptr<LogView> empty = view_with_rows(0);
  frame(*empty, true);
  EXPECT_EQ(text_.find("Please select a pod"), std::string::npos);
  EXPECT_EQ(text_.find("Content"), std::string::npos);  // no table yet

  std::unique_ptr<LogView> some = view_with_rows(3);
  frame(*some, true);
  EXPECT_NE(text_.find("| Line | Matches | Content |"), std::string::npos) << text_;
}

// ---------------------------------------------------------------------------------------------------------------
// Follow mode and keys

TEST_F(LogViewTest, FollowModeShowsNewRowsAndTheWheelEndsIt) {
  std::unique_ptr<LogView> view = settled_view(200);
  EXPECT_EQ(view->last_shown_row, 199u);
  more_rows(*view, 200, 201);
  frame(*view);
  EXPECT_EQ(view->last_shown_row, 200u);

  ImGui::SetCurrentContext(ui_.context());
  ImGui::GetIO().MouseWheel = 1.0f;
  frame(*view);
  EXPECT_FALSE(view->follow_tail);
  EXPECT_FALSE(view->table.stick_to_bottom);

  // "Scroll to bottom" switched on again: one jump to the end, then following.
  view->follow_tail = true;
  view->jump_to_end = true;
  frame(*view);
  EXPECT_FALSE(view->jump_to_end);
  EXPECT_TRUE(view->table.stick_to_bottom);
  frame(*view);
  EXPECT_EQ(view->last_shown_row, 200u);
}

// A click on the scroll bar's track moves the view away from the end: the view stops following, so "Scroll to
// bottom" (drawn from the view's follow flag) no longer shows it on, and rows that arrive later leave the view
// where the user put it.
TEST_F(LogViewTest, AClickOnTheScrollBarTrackEndsFollowMode) {
  std::unique_ptr<LogView> view = settled_view(500);
  ASSERT_EQ(view->last_shown_row, 499u);
  ASSERT_TRUE(view->follow_tail);
  // The table's window: the child window that scrolls the most rows.
  ImGuiWindow* inner = nullptr;
  for (ImGuiWindow* w : GImGui->Windows)
    if (w->Active && w->ScrollbarY && (!inner || w->ScrollMax.y > inner->ScrollMax.y)) inner = w;
  ASSERT_TRUE(inner);
  const ImRect bar = ImGui::GetWindowScrollbarRect(inner, ImGuiAxis_Y);
  const ImVec2 track(bar.GetCenter().x, bar.Min.y + 20);
  ui_.mouse_move(track);
  frame(*view);
  ui_.mouse_button(0, true);
  frame(*view);
  ui_.mouse_button(0, false);
  frame(*view);
  ui_.mouse_move(ImVec2(500, 300));
  frame(*view);
  EXPECT_FALSE(view->follow_tail) << "the view no longer follows, and the toggle must say so";
  const size_t first = view->first_shown_row;
  EXPECT_LT(view->last_shown_row, 400u);

  more_rows(*view, 500, 520);
  for (int i = 0; i < 3; ++i) frame(*view);
  EXPECT_EQ(view->first_shown_row, first);
}

TEST_F(LogViewTest, PagingKeysScrollByTheShownRange) {
  std::unique_ptr<LogView> view = view_with_rows(100);
  struct Case {
    const char* what;
    SDL_Scancode key;
    size_t first, last;
    std::optional<size_t> to;
  };
  const std::vector<Case> cases = {
      {"PageUp near the start", SDL_SCANCODE_PAGEUP, 10, 30, 0},
      {"PageUp", SDL_SCANCODE_PAGEUP, 50, 70, 30},
      {"PageUp with one row shown", SDL_SCANCODE_PAGEUP, 40, 40, std::nullopt},
      {"PageDown", SDL_SCANCODE_PAGEDOWN, 10, 30, 30},
      {"PageDown at the end", SDL_SCANCODE_PAGEDOWN, 80, 99, std::nullopt},
      {"ArrowDown", SDL_SCANCODE_DOWN, 5, 20, 6},
      {"ArrowDown at the end", SDL_SCANCODE_DOWN, 80, 99, std::nullopt},
      {"ArrowUp", SDL_SCANCODE_UP, 5, 20, 4},
      {"ArrowUp on the first row", SDL_SCANCODE_UP, 0, 20, std::nullopt},
  };
  ui_.mouse_move(ImVec2(500, 300));
  frame(*view);
  frame(*view);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->follow_tail = true;
    view->first_shown_row = c.first;
    view->last_shown_row = c.last;
    test_support::LogCapture log(spdlog::level::debug);
    press(*view, c.key);
    const auto scrolled = log.matching("Scroll to row:");
    if (c.to) {
      ASSERT_EQ(scrolled.size(), 1u);
      EXPECT_NE(scrolled[0].find("Scroll to row: " + std::to_string(*c.to) + "."), std::string::npos) << scrolled[0];
      EXPECT_FALSE(view->follow_tail);
    } else {
      EXPECT_TRUE(scrolled.empty());
      EXPECT_TRUE(view->follow_tail);
    }
  }

  // Outside the view the keys do nothing.
  ui_.mouse_move(ImVec2(1300, 700));
  frame(*view);
  view->follow_tail = true;
  view->first_shown_row = 50;
  view->last_shown_row = 70;
  test_support::LogCapture log(spdlog::level::debug);
  press(*view, SDL_SCANCODE_PAGEUP);
  EXPECT_TRUE(log.matching("Scroll to row:").empty());
  EXPECT_TRUE(view->follow_tail);
}

// The log view's table and where one of its body rows lies on screen.
ImGuiTable* view_table() {
  ImGuiWindow* host = ImGui::FindWindowByName("host");
  return ImGui::TableFindByID(ImHashStr("log_data_table", 0, ImHashStr("log_view_content", 0, host->ID)));
}
ImVec2 row_pos(size_t row) {
  ImGuiTable* t = view_table();
  const float stride = components::log_data_table::LogDataTable::row_stride();
  const float y = t->InnerWindow->InnerRect.Min.y + components::log_data_table::LogDataTable::header_height() +
                  stride * static_cast<float>(row) - t->InnerWindow->Scroll.y + stride / 2;
  return ImVec2(t->Columns[t->ColumnsCount - 1].MinX + 12, y);
}

// After a click on a row the keys still page by one screen of rows, wherever the clicked row has gone: the row
// holding the keyboard focus is drawn out of view but is not part of the shown range. Held keys repeat.
TEST_F(LogViewTest, PagingMovesOneScreenAfterARowClickAndRepeatsWhileHeld) {
  std::unique_ptr<LogView> view = view_with_rows(3000);
  ui_.mouse_move(ImVec2(500, 300));
  for (int i = 0; i < 5; ++i) frame(*view);  // following: the last rows are shown
  ASSERT_EQ(view->last_shown_row, 2999u);
  const size_t page_at_end = view->last_shown_row - view->first_shown_row;
  ASSERT_GT(page_at_end, 10u);

  // A click on a row near the bottom (press and release in different frames), then the wheel to the top.
  const ImVec2 at = row_pos(view->last_shown_row - 2);
  ui_.mouse_move(at);
  frame(*view);
  ui_.mouse_button(0, true);
  frame(*view);
  ui_.mouse_button(0, false);
  frame(*view);
  // The click opened the row's details; Escape closes them again, the row keeps the keyboard focus.
  ASSERT_TRUE(view->detail.open);
  press(*view, SDL_SCANCODE_ESCAPE);
  ASSERT_FALSE(view->detail.open);
  ui_.mouse_move(ImVec2(500, 300));
  for (int i = 0; i < 400 && view->first_shown_row > 0; ++i) {
    ImGui::GetIO().MouseWheel = 20.0f;
    frame(*view);
  }
  ImGui::GetIO().MouseWheel = 0;
  frame(*view);
  ASSERT_EQ(view->first_shown_row, 0u);
  // A screen holds as many rows at the top as at the end, give or take the one cut by the view's edge.
  const size_t page = view->last_shown_row;
  EXPECT_LE(page > page_at_end ? page - page_at_end : page_at_end - page, 1u);

  // PageDown from the first row moves one screen, not to the clicked row at the end.
  press(*view, SDL_SCANCODE_PAGEDOWN);
  EXPECT_EQ(view->first_shown_row, page);

  // Held, the key repeats; every step is one screen.
  std::vector<size_t> firsts{view->first_shown_row};
  ui_.press_key(SDL_SCANCODE_PAGEDOWN);
  for (int i = 0; i < 60; ++i) {  // one second of frames
    frame(*view);
    if (view->first_shown_row != firsts.back()) firsts.push_back(view->first_shown_row);
  }
  ui_.release_keys();
  frame(*view);
  ASSERT_GE(firsts.size(), 5u) << "the held key did not repeat";
  for (size_t i = 1; i < firsts.size(); ++i) EXPECT_EQ(firsts[i] - firsts[i - 1], page) << i;

  // PageUp back from there: one screen per press, not to the top at once.
  const size_t before = view->first_shown_row;
  press(*view, SDL_SCANCODE_PAGEUP);
  EXPECT_EQ(view->first_shown_row, before - page);
  press(*view, SDL_SCANCODE_PAGEUP);
  EXPECT_EQ(view->first_shown_row, before - 2 * page);
}

TEST_F(LogViewTest, WithoutRowsTheRowCountWrapsSoDownKeysStillLeaveFollowMode) {
  // "Number of rows minus 1" wraps to the largest value with no rows: PageDown and ArrowDown apply (and have
  // no table to scroll), while PageUp and ArrowUp at the start do not.
  std::unique_ptr<LogView> view = view_with_rows(0);
  ui_.mouse_move(ImVec2(500, 300));
  frame(*view);
  for (auto [key, leaves] : {std::pair{SDL_SCANCODE_UP, false}, std::pair{SDL_SCANCODE_PAGEUP, false},
                             std::pair{SDL_SCANCODE_PAGEDOWN, true}, std::pair{SDL_SCANCODE_DOWN, true}}) {
    view->follow_tail = true;
    press(*view, key);
    EXPECT_EQ(view->follow_tail, !leaves) << key;
  }
}

TEST_F(LogViewTest, CtrlFMovesTheKeyboardFocusToTheSearchField) {
  std::unique_ptr<LogView> view = view_with_rows(1);
  ui_.mouse_move(ImVec2(500, 300));
  frame(*view);
  EXPECT_EQ(view->search_field_id, ImGui::FindWindowByName("host")->GetID(
                                       ("##search_box_" + std::to_string(view->view_id)).c_str()));
  EXPECT_NE(ImGui::GetActiveID(), view->search_field_id);
  press(*view, SDL_SCANCODE_F, true);
  frame(*view);
  EXPECT_EQ(ImGui::GetActiveID(), view->search_field_id);
}

// ---------------------------------------------------------------------------------------------------------------
// The row menu and "Clear log data"

TEST_F(LogViewTest, RowMenuOpensTheColumnEditorWithTheRowAsTestData) {
  std::unique_ptr<LogView> view = view_with_rows(3);
  frame(*view);
  const log_processor::Row row = (*view->stream->rows->read())[1];
  view->table.context_menu_action = components::log_data_table::ConfigureCustomColumns{row};
  frame(*view);
  EXPECT_TRUE(view->column_editor.open);
  EXPECT_EQ(view->column_editor.test_data, "2024-05-02T14:00:01.000000000Z INFO request handled 1");
  EXPECT_FALSE(view->column_editor.edit_id);
  EXPECT_EQ(view->column_editor.config.version, 1);
  EXPECT_EQ(view->column_editor.config.column_data.size(), 7u);
  EXPECT_FALSE(view->table.context_menu_action);
}

TEST_F(LogViewTest, ClearLogDataEmptiesRowsCountsAndFindingsButKeepsFilteredRowsAndMinutes) {
  const std::vector<kube_svc::SavedSearch> searches = ctx_.config->saved_searches;  // "Errors", "Warnings"
  std::unique_ptr<LogView> view =
      view_with_rows(20, searches, [](size_t i) { return line(i, i % 2 ? "request failed error" : "ok"); });
  kube_svc::SharedSearchSvc svc = view->stream->search_svc;
  ASSERT_TRUE(eventually([&] {
    const auto s = svc->read();
    return !s->findings.at(s->searches[0]->id).empty();
  }));
  svc->read()->facets.write()->columns["level"]["INFO"] = 3;
  view->stream->filtered_rows->write()->push_back((*view->stream->rows->read())[0]);
  const size_t minutes = svc->read()->timeline.minutes.size();
  ASSERT_GT(minutes, 0u);

  view->toolbar.clear_log_data = true;
  frame(*view);
  EXPECT_FALSE(view->toolbar.clear_log_data);
  EXPECT_EQ(LogView::get_row_count(view->stream), 0u);
  EXPECT_EQ(view->stream->filtered_rows->read()->size(), 1u);
  const auto s = svc->read();
  EXPECT_EQ(s->searches.size(), 2u);
  for (const auto& search : s->searches) {
    ASSERT_TRUE(s->findings.count(search->id));
    EXPECT_TRUE(s->findings.at(search->id).empty());
  }
  for (const auto& [id, counts] : s->timeline.histograms) EXPECT_TRUE(counts.empty());
  EXPECT_EQ(s->timeline.minutes.size(), minutes);
  EXPECT_TRUE(s->facets.read()->columns.empty());
}

TEST_F(LogViewTest, SavedSearchAndSearchRequestsReachTheWorkerAfterTheRows) {
  std::unique_ptr<LogView> view = view_with_rows(4, {}, [](size_t i) { return line(i, i == 2 ? "boom" : "calm"); });
  kube_svc::SharedSearchSvc svc = view->stream->search_svc;
  kube_svc::SavedSearch saved = ctx_.config->saved_searches[0];
  saved.query = *regex::Regex::compile("boom");
  view->toolbar.saved_search = saved;
  view->search_text = "calm";
  view->toolbar.search = log_view::ToolbarRequests::Search{"calm", "(?i)calm"};
  frame(*view);
  EXPECT_TRUE(view->search_text.empty());
  ASSERT_TRUE(eventually([&] { return svc->read()->searches.size() == 2; }));
  const auto s = svc->read();
  EXPECT_EQ(s->searches[0]->name(), "calm");  // the typed search is started first (step 13)
  EXPECT_EQ(s->searches[1]->name(), saved.name);
  EXPECT_NE(s->searches[1]->id, saved.id);
  EXPECT_TRUE(eventually([&] { return svc->read()->findings.at(svc->read()->searches[1]->id).size() == 1; }));
}

TEST_F(LogViewTest, InvalidTypedSearchKeepsTheTextAndLogs) {
  test_support::LogCapture log;
  std::unique_ptr<LogView> view = view_with_rows(1);
  view->search_text = "(";
  view->toolbar.search = log_view::ToolbarRequests::Search{"(", "("};
  frame(*view);
  EXPECT_EQ(view->search_text, "(");
  EXPECT_EQ(log.matching("Failed to search:").size(), 1u);
}

TEST_F(LogViewTest, SaveRequestFromTheFindingsBecomesASavedSearch) {
  std::unique_ptr<LogView> view = view_with_rows(1);
  const size_t before = ctx_.config->saved_searches.size();
  auto search = std::make_shared<kube_svc::Search>(*regex::Regex::compile("a+b"), uuid::new_v4(), "ab", "x",
                                                   kube_svc::Rgba{1, 2, 3, 255});
  view->findings.save_request = search;
  frame(*view);
  ASSERT_EQ(ctx_.config->saved_searches.size(), before + 1);
  const kube_svc::SavedSearch& s = ctx_.config->saved_searches.back();
  EXPECT_EQ(s.name, "ab");
  EXPECT_EQ(s.query.pattern(), "a+b");
  EXPECT_EQ(s.color, (kube_svc::Rgba{1, 2, 3, 255}));
  EXPECT_EQ(s.icon, "x");
  EXPECT_FALSE(s.default_);
  EXPECT_NE(s.id, search->id);
  EXPECT_FALSE(view->findings.save_request);
}

// ---------------------------------------------------------------------------------------------------------------
// The tab

TEST_F(LogViewTest, FacetPaneShowsOnceAFacetValueIsCountedAndHidesAfterClearing) {
  log_view_wrapper::LogViewWrapper w(ctx_, LogType::File);
  frame(w);
  EXPECT_FALSE(w.tree.is_visible(w.facet_pane));  // no service yet
  w.log_view->start_stream(rt(), {}, [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {},
                           false);
  w.take_search_svc();
  frame(w);
  EXPECT_FALSE(w.tree.is_visible(w.facet_pane));
  w.search_svc->read()->facets.write()->columns["level"]["INFO"] = 1;
  frame(w);
  EXPECT_TRUE(w.tree.is_visible(w.facet_pane));
  w.log_view->toolbar.clear_log_data = true;
  frame(w);
  frame(w);
  EXPECT_FALSE(w.tree.is_visible(w.facet_pane));
}

TEST_F(LogViewTest, FileTabReadsTheFileAndFollowsItAsItGrows) {
  char tmpl[] = "/tmp/quillet-view-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path path = dir / "app.log";
  {
    std::ofstream out(path);
    for (size_t i = 0; i < 1000; ++i) out << line(i) << "\n";
  }
  auto wrapper = log_view_wrapper::file_logs(ctx_, path.string(), ctx_.config->saved_searches);
  auto& w = static_cast<log_view_wrapper::LogViewWrapper&>(*wrapper);
  EXPECT_EQ(w.title(), "app.log");
  EXPECT_EQ(w.details(), "app.log");
  ASSERT_TRUE(eventually([&] { return LogView::get_row_count(w.log_view->stream) == 1000; }));
  frame(w);
  frame(w);
  EXPECT_EQ(w.log_view->last_shown_row, 999u);
  {
    std::ofstream out(path, std::ios::app);
    for (size_t i = 1000; i < 1003; ++i) out << line(i) << "\n";
  }
  ASSERT_TRUE(eventually([&] { return LogView::get_row_count(w.log_view->stream) == 1003; }));
  frame(w);
  EXPECT_EQ(w.log_view->last_shown_row, 1002u);
  wrapper.reset();
  fs::remove_all(dir);
}

}  // namespace
