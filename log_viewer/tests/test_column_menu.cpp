// The "Select columns" menu and applying column sets: the column list of a file view and of a pod view, a real
// drag of "Content" above "Line", ticking columns off and on, the "Custom columns" submenu and what Apply and Edit
// do in the frame, and LogView::apply_column_config with its refusals and log lines.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>

#include "columns_fixture.h"
#include "constants.h"
#include "style.h"
#include "extract_custom_columns.h"
#include "support/imgui_probe.h"
#include "support/log_capture.h"
#include "support/shown_text.h"

namespace log_view {
// Reaches the menu's content, which the toolbar draws in its "Select columns" menu.
struct ColumnMenuAccess {
  static void menu(LogView& v, app_view::AppCtx& ctx) { v.column_menu(ctx); }
};
}  // namespace log_view

namespace {

using test_support::mono_width;

using columns_test::ColumnsTest;
using columns_test::eventually;
using columns_test::tab_line;
using components::log_data_table::ColumnDef;
using components::log_data_table::LogColumn;
using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::CustomColumnData;
using log_view::LogType;

std::vector<std::string> titles(const std::vector<ColumnDef>& cols) {
  std::vector<std::string> out;
  for (const ColumnDef& c : cols) out.push_back(c.name);
  return out;
}

CustomColumnData column(LogColumn ty, std::string name, bool visible, LogType log_type = LogType::All,
                        std::optional<bool> facet = std::nullopt, bool is_default = false) {
  CustomColumnData d;
  d.ty = std::move(ty);
  d.name = std::move(name);
  d.visible = visible;
  d.log_type = log_type;
  d.facet = facet;
  d.is_default = is_default;
  return d;
}

// A set over "date<TAB>level<TAB>msg" lines: the built-in columns, then level (a facet), msg (the default) and
// a pod-only facet column.
CustomColumnConfig tab_set(const std::string& regex = "^(?<date>[^\\t]*)\\t(?<level>[^\\t]*)\\t(?<msg>.*)$") {
  CustomColumnConfig s{"Tabbed", regex, 1, extract_custom_columns::init_column_data()};
  s.column_data.push_back(column(LogColumn::custom("level"), "Level", true, LogType::All, true));
  s.column_data.push_back(column(LogColumn::custom("msg"), "Message", true, LogType::All, false, true));
  s.column_data.push_back(column(LogColumn::custom("Pod"), "Pod", true, LogType::K8s, true));
  return s;
}

class ColumnMenuTest : public ColumnsTest {
 protected:
  // The view in the host window and, while `menu_open_`, the menu's content in a popup opened at (60, 60).
  std::function<void()> menu_body(log_view::LogView& v, bool capture = false) {
    return [this, &v, capture] {
      test_support::in_host_window(1000, 600, [&] {
        v.show(ctx_);
        if (std::exchange(open_now_, false)) {
          ImGui::SetNextWindowPos(ImVec2(60, 60));
          ImGui::OpenPopup("columns_menu");
        }
        if (ImGui::BeginPopup("columns_menu")) {
          if (capture) {
            ImGui::SetClipboardText("");
            ImGui::LogToClipboard();
          }
          log_view::ColumnMenuAccess::menu(v, ctx_);
          ImGui::EndPopup();
          if (capture) text_ = ImGui::GetClipboardText();
        }
      });
    };
  }
  void open_menu(log_view::LogView& v) {
    open_now_ = true;
    ui_.mouse_move(ImVec2(500, 500));
    ui_.frame(menu_body(v));
    ui_.frame(menu_body(v));
  }
  // The menu's popup: the first open popup.
  ImGuiWindow* menu_window() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack[0].Window : nullptr;
  }
  // The position of the item `label` of the column row `key` in the menu.
  std::optional<ImVec2> menu_item(log_view::LogView& v, const std::string& key, const char* label, float dx) {
    ImGuiWindow* w = menu_window();
    if (!w) return std::nullopt;
    return find(menu_body(v), w, columns_test::dnd_item_id(w, "colcfg", key, label), dx);
  }

  // Ticks or unticks the check box of the column row `key`: press and release in separate frames.
  void tick(log_view::LogView& v, const std::string& key, const char* label) {
    open_menu(v);
    const std::optional<ImVec2> box = menu_item(v, key, label, 30);
    ASSERT_TRUE(box) << label;
    click(menu_body(v), *box);
  }
  // Drags the column row `from` by its handle above the row `to` and drops it there.
  void drag(log_view::LogView& v, const std::string& from, const std::string& to) {
    open_menu(v);
    const std::optional<ImVec2> a = menu_item(v, from, "##handle", 8);
    const std::optional<ImVec2> b = menu_item(v, to, "##handle", 8);
    ASSERT_TRUE(a && b);
    auto body = menu_body(v);
    ui_.mouse_move(*a);
    ui_.frame(body);
    ui_.mouse_button(0, true);
    ui_.frame(body);
    for (int i = 1; i <= 12; ++i) {
      ui_.mouse_move(ImVec2(a->x + 2, a->y + (b->y - 3 - a->y) * i / 12));
      ui_.frame(body);
    }
    ui_.mouse_button(0, false);
    ui_.frame(body);
  }

  bool open_now_ = false;
};

// The log view's table as drawn in the last frame: the widest active table with more than two columns.
ImGuiTable* log_table() {
  ImGuiContext& g = *GImGui;
  ImGuiTable* best = nullptr;
  for (int n = 0; n < g.Tables.GetMapSize(); n++) {
    ImGuiTable* t = g.Tables.TryGetMapData(n);
    if (!t || t->ColumnsCount < 2 || t->LastFrameActive < g.FrameCount - 1) continue;
    if (!best || t->InnerRect.GetWidth() > best->InnerRect.GetWidth()) best = t;
  }
  return best;
}

TEST_F(ColumnMenuTest, FileViewsLeaveOutPodColumnsPodViewsShowThem) {
  struct Case {
    LogType type;
    std::vector<std::string> listed, absent;
  };
  const std::vector<Case> cases = {
      {LogType::File, {"Line", "Matches", "Content"}, {"Timestamp", "Pod", "Container", "Actions"}},
      {LogType::K8s, {"Line", "Matches", "Timestamp", "Pod", "Container", "Content"}, {"Actions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type == LogType::File ? "file view" : "pod view");
    auto w = tab({tab_line(0)}, c.type);
    open_menu(*w->log_view);
    ui_.frame(menu_body(*w->log_view, true));
    for (const std::string& s : c.listed) EXPECT_TRUE(test_support::contains(text_, "] " + s)) << s << "\n" << text_;
    for (const std::string& s : c.absent) EXPECT_FALSE(test_support::contains(text_, s)) << s << "\n" << text_;
    EXPECT_FALSE(test_support::contains(text_, "Custom columns"));  // no stored set
    // The columns left out keep their places in the working copy.
    ASSERT_TRUE(w->log_view->edited_columns);
    EXPECT_EQ(titles(*w->log_view->edited_columns), titles(w->log_view->table_columns));
    EXPECT_EQ(w->log_view->edited_columns->size(), 7u);
  }
}

TEST_F(ColumnMenuTest, DraggingContentAboveLineMakesItTheFirstColumn) {
  auto w = tab({tab_line(0), tab_line(1)});
  log_view::LogView& v = *w->log_view;
  open_menu(v);
  const std::optional<ImVec2> content = menu_item(v, "4", "##handle", 8);
  const std::optional<ImVec2> line = menu_item(v, "0", "##handle", 8);
  ASSERT_TRUE(content && line);
  ASSERT_GT(content->y, line->y);
  v.table.reset_column_widths = false;

  // Press on the handle, move up over many frames, release over Line in a later frame.
  auto b = menu_body(v);
  ui_.mouse_move(*content);
  ui_.frame(b);
  ui_.mouse_button(0, true);
  ui_.frame(b);
  const int steps = 12;
  for (int i = 1; i <= steps; ++i) {
    ui_.mouse_move(ImVec2(content->x + 2, content->y + (line->y - 3 - content->y) * i / steps));
    ui_.frame(b);
    EXPECT_EQ(titles(v.table_columns)[1], "Line");  // nothing moves while dragging
  }
  bool floating = false;
  for (ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
    if (win->Active && std::string(win->Name).rfind("##dnd_floating_", 0) == 0) floating = true;
  EXPECT_TRUE(floating);
  ui_.mouse_button(0, false);
  ui_.frame(b);
  EXPECT_EQ(titles(v.table_columns),
            (std::vector<std::string>{"Actions", "Content", "Line", "Matches", "Timestamp", "Pod", "Container"}));
  EXPECT_TRUE(v.table.reset_column_widths);
  EXPECT_FALSE(v.edited_columns);
  frame(v, true);
  EXPECT_TRUE(test_support::contains(text_, "| Content | Line | Matches |")) << text_;
}

TEST_F(ColumnMenuTest, UntickingAColumnHidesItInTheSameFrame) {
  auto w = tab({tab_line(0)});
  log_view::LogView& v = *w->log_view;
  open_menu(v);
  for (bool visible : {false, true}) {
    const std::optional<ImVec2> box = menu_item(v, "1", "Matches", 30);
    ASSERT_TRUE(box);
    ui_.mouse_move(*box);
    ui_.frame(menu_body(v));
    ui_.mouse_button(0, true);
    ui_.frame(menu_body(v));
    ui_.mouse_button(0, false);
    ui_.frame(menu_body(v, true));
    EXPECT_EQ(v.table_columns[2].visible, visible);
    EXPECT_FALSE(v.edited_columns);
    frame(v, true);
    EXPECT_EQ(test_support::contains(text_, "Matches"), visible) << text_;
    open_menu(v);
  }
}

// After every change of the column list, made in the menu as a user does (ticking, unticking, ticking again,
// dragging) or by applying a column set, the table lays its columns out anew in file and pod views: each
// automatic column as wide as its header and its cells in view need, "Content" the rest of the view.
TEST_F(ColumnMenuTest, EveryChangeOfTheColumnsLaysTheTableOutAnewInFileAndPodViews) {
  const std::string pod_name = "orders-5c4d9f-q7w2e";
  // What each column needs: its header or the widest text its cells show here.
  auto need = [&](const std::string& title) {
    float w = ImGui::CalcTextSize(title.c_str()).x;
    if (title == "Timestamp") w = std::max(w, mono_width("2024-05-02 14:00:09 UTC"));
    if (title == "Pod") w = std::max(w, mono_width(pod_name));
    if (title == "Container") w = std::max(w, mono_width("web"));
    if (title == "Level") w = std::max(w, mono_width("ERROR"));
    if (title == "Line") w = std::max(w, ImGui::CalcTextSize("10").x);
    return std::ceil(w);
  };
  using Change = std::function<void(log_view::LogView&)>;
  struct Step {
    const char* what;
    Change change;
    std::vector<std::string> titles;
  };
  struct Case {
    LogType type;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {LogType::K8s,
       {{"tick Timestamp", [&](log_view::LogView& v) { tick(v, "2", "Timestamp"); },
         {"Line", "Matches", "Timestamp", "Content"}},
        {"tick Pod", [&](log_view::LogView& v) { tick(v, "5Pod", "Pod"); },
         {"Line", "Matches", "Timestamp", "Pod", "Content"}},
        {"untick Timestamp", [&](log_view::LogView& v) { tick(v, "2", "Timestamp"); },
         {"Line", "Matches", "Pod", "Content"}},
        {"tick Timestamp again", [&](log_view::LogView& v) { tick(v, "2", "Timestamp"); },
         {"Line", "Matches", "Timestamp", "Pod", "Content"}},
        {"drag Content above Line", [&](log_view::LogView& v) { drag(v, "4", "0"); },
         {"Content", "Line", "Matches", "Timestamp", "Pod"}},
        {"apply a column set", [&](log_view::LogView& v) { v.apply_column_config(tab_set()); },
         {"Line", "Matches", "Content", "Level", "Message", "Pod"}}}},
      {LogType::File,
       {{"untick Matches", [&](log_view::LogView& v) { tick(v, "1", "Matches"); }, {"Line", "Content"}},
        {"tick Matches again", [&](log_view::LogView& v) { tick(v, "1", "Matches"); },
         {"Line", "Matches", "Content"}},
        {"drag Content above Line", [&](log_view::LogView& v) { drag(v, "4", "0"); },
         {"Content", "Line", "Matches"}},
        {"apply a column set", [&](log_view::LogView& v) { v.apply_column_config(tab_set()); },
         {"Line", "Matches", "Content", "Level", "Message"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type == LogType::File ? "file view" : "pod view");
    std::vector<std::string> lines;
    for (size_t i = 0; i < 10; ++i)
      lines.push_back((c.type == LogType::K8s ? "2024-05-02T14:00:0" + std::to_string(i) + ".000000000Z " : "") +
                      tab_line(i, i == 9 ? "ERROR" : "INFO"));
    auto w = tab({}, c.type);
    send_lines(*w, lines, c.type == LogType::K8s ? pod_name : "", c.type == LogType::K8s ? "web" : "");
    log_view::LogView& v = *w->log_view;
    ASSERT_TRUE(ui_.frames_until(body(v), [&] { return log_view::LogView::get_row_count(v.stream) == 10; }));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      step.change(v);
      // The worker fills a column set's fields in the background; the table measures what it shows.
      ASSERT_TRUE(ui_.frames_until(body(v), [&] {
        return v.stream->rows->read()->back()->read_fields(
                   [](const log_processor::Fields& f) { return f.get("level").has_value(); }) ||
               std::string(step.what) != "apply a column set";
      }));
      for (int i = 0; i < 3; ++i) frame(v);
      ImGuiTable* t = log_table();
      ASSERT_TRUE(t);
      std::vector<std::string> titles;
      float others = 0;
      for (int i = 0; i < t->ColumnsCount; ++i) {
        const std::string title = ImGui::TableGetColumnName(t, i);
        titles.push_back(title);
        if (title == "Content") continue;
        const float width = t->Columns[i].WidthGiven;
        if (title == "Message") {
          // The column that shows the whole line until the worker has extracted the set's fields: as wide as its
          // values, or as the whole lines drawn before them, but never more than a quarter of the view.
          EXPECT_GE(width, std::ceil(mono_width("message number 9")) - 1) << title;
          EXPECT_LE(width, std::floor(std::max(160.0f, t->InnerWindow->InnerRect.GetWidth() / 4)) + 1) << title;
        } else
          EXPECT_NEAR(width, need(title), 1) << title;
        others += width;
      }
      EXPECT_EQ(titles, step.titles);
      ImGuiWindow* inner = t->InnerWindow;
      EXPECT_EQ(inner->ScrollMax.x, 0);
      EXPECT_NEAR(t->Columns[t->ColumnsCount - 1].MaxX, inner->InnerRect.Max.x, 2);
    }
  }
}

TEST_F(ColumnMenuTest, CustomColumnsSubmenuAppliesOrEditsAStoredSet) {
  auto w = tab({tab_line(0, "ERROR"), tab_line(1)});
  log_view::LogView& v = *w->log_view;
  ctx_.config->custom_column_config.emplace();
  ctx_.config->custom_column_config->emplace("b-set", tab_set());
  ctx_.config->custom_column_config->emplace("a-set", tab_set("(?<other>.*)"));
  ctx_.config->custom_column_config->at("a-set").name = "Other";
  open_menu(v);
  auto b = menu_body(v);
  ImGuiWindow* menu = menu_window();
  ASSERT_TRUE(menu);
  const std::optional<ImVec2> sub = find(b, menu, ImHashStr("Custom columns", 0, menu->ID), 20);
  ASSERT_TRUE(sub) << "no Custom columns submenu";
  ui_.frame(b);
  ui_.frame(b);
  ImGuiWindow* submenu = test_support::top_popup();
  ASSERT_TRUE(submenu && submenu != menu);
  // One row per set in the order of the ids: "Other" (a-set) first, then "Tabbed".
  const ImGuiID apply = ImHashStr("Tabbed", 0, ImHashStr("b-set", 0, submenu->ID));
  const ImGuiID other = ImHashStr("Other", 0, ImHashStr("a-set", 0, submenu->ID));
  std::optional<ImVec2> at_other, at_apply;
  for (float dx : {30.f, 40.f, 50.f, 60.f})
    if ((at_apply = find(b, submenu, apply, dx))) break;
  for (float dx : {30.f, 40.f, 50.f, 60.f})
    if ((at_other = find(b, submenu, other, dx))) break;
  ASSERT_TRUE(at_apply && at_other);
  EXPECT_LT(at_other->y, at_apply->y);
  ui_.mouse_move(*at_apply);
  ui_.frame(b);
  ui_.mouse_button(0, true);
  ui_.frame(b);
  ui_.mouse_button(0, false);
  ui_.frame(b);
  EXPECT_FALSE(menu_window());  // the menu closed
  ASSERT_TRUE(v.toolbar.column_action);
  // Here the menu is drawn after the view; the toolbar draws it before step 14 of the same frame.
  frame(v);
  EXPECT_FALSE(v.toolbar.column_action);
  EXPECT_EQ(titles(v.table_columns),
            (std::vector<std::string>{"Actions", "Line", "Matches", "Content", "Level", "Message"}));
  EXPECT_TRUE(eventually([&] {
    const auto svc = w->search_svc->read();
    const auto f = svc->facets.read();
    return f->columns.count("level") && f->columns.at("level").size() == 2;
  }));

  // Edit opens the editor on the stored set.
  open_menu(v);
  b = menu_body(v);
  menu = menu_window();
  ASSERT_TRUE(find(b, menu, ImHashStr("Custom columns", 0, menu->ID), 20));
  ui_.frame(b);
  ui_.frame(b);
  submenu = test_support::top_popup();
  const ImGuiID edit = ImHashStr("\xee\x8e\xae##edit", 0, ImHashStr("a-set", 0, submenu->ID));
  const std::optional<ImVec2> at_edit = find(b, submenu, edit, 14);
  ASSERT_TRUE(at_edit);
  click(b, *at_edit);
  frame(v);
  EXPECT_TRUE(v.column_editor.open);
  EXPECT_EQ(v.column_editor.edit_id, "a-set");
  EXPECT_EQ(v.column_editor.config.name, "Other");
}

TEST_F(ColumnMenuTest, ApplyingASetRefusesBadPatternsAndLeavesOutTheOtherLogKind) {
  test_support::LogCapture log;
  // Without a stream nothing changes.
  {
    auto [tx, rx] = log_view::log_view_channel();
    log_view::LogView idle(ctx_, LogType::File, tx);
    idle.apply_column_config(tab_set());
    EXPECT_EQ(idle.table_columns, constants::default_columns());
  }
  auto w = tab({tab_line(0, "ERROR"), tab_line(1), "no tabs in this line"}, LogType::File);
  log_view::LogView& v = *w->log_view;
  const CustomColumnConfig set = tab_set();
  // A pattern that does not compile: logged, the columns stay, the worker is not asked.
  v.apply_column_config(tab_set("(?<level>"));
  EXPECT_EQ(v.table_columns, constants::default_columns());
  EXPECT_EQ(log.matching("missing closing parenthesis").size(), 1u);

  // A file view leaves out the pod-only columns and counts only the facets of file logs.
  v.edited_columns = v.table_columns;
  v.table.reset_column_widths = false;
  v.apply_column_config(set);
  EXPECT_EQ(titles(v.table_columns),
            (std::vector<std::string>{"Actions", "Line", "Matches", "Content", "Level", "Message"}));
  EXPECT_EQ(v.table_columns[5].width, components::log_data_table::ColumnWidth::automatic(80));
  EXPECT_TRUE(v.table_columns[5].is_default);
  ASSERT_TRUE(v.edited_columns);
  EXPECT_EQ(*v.edited_columns, v.table_columns);
  EXPECT_TRUE(v.table.reset_column_widths);
  ASSERT_TRUE(eventually([&] {
    const auto svc = w->search_svc->read();
    const auto f = svc->facets.read();
    return f->columns.count("level") && f->columns.at("level").size() == 2;
  }));
  {
    const auto svc = w->search_svc->read();
    EXPECT_FALSE(svc->facets.read()->columns.count("Pod"));
  }
  // The facet view got the set.
  std::optional<log_view::LogViewMsg> msg = w->facet_view->receiver.try_recv();
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<log_view::ColumnConfig>(*msg).config, set);
  // The line the pattern does not match shows its content in the default column.
  const log_processor::Row plain = (*v.stream->rows->read())[2];
  EXPECT_FALSE(plain->read_fields([](const log_processor::Fields& f) { return f.get("msg").has_value(); }));

  // A pod view keeps the pod-only column and counts it.
  auto pods = tab({}, LogType::K8s);
  send_lines(*pods, {"2024-05-02T14:00:00.000000000Z 2024-05-02\tWARN\tfrom a pod"}, "api-1", "api");
  ASSERT_TRUE(eventually([&] { return log_view::LogView::get_row_count(pods->log_view->stream) == 1; }));
  pods->log_view->apply_column_config(tab_set());
  EXPECT_EQ(titles(pods->log_view->table_columns),
            (std::vector<std::string>{"Actions", "Line", "Matches", "Timestamp", "Pod", "Container", "Content",
                                      "Level", "Message", "Pod"}));
  EXPECT_EQ(pods->log_view->table_columns[9].width, components::log_data_table::ColumnWidth::automatic(80));
  EXPECT_TRUE(eventually([&] {
    const auto svc = pods->search_svc->read();
    const auto f = svc->facets.read();
    return f->columns.count("Pod") && f->columns.at("Pod").count("api-1") && f->columns.count("level");
  }));
}

TEST_F(ColumnMenuTest, AGoneFacetViewOrWorkerIsLoggedAndTheColumnsStillChange) {
  test_support::LogCapture log;
  // A view whose facet view is gone.
  auto [tx, rx] = log_view::log_view_channel();
  { log_view::LogViewReceiver gone = std::move(rx); }
  log_view::LogView v(ctx_, LogType::File, tx);
  v.start_stream(rt(), {}, [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {}, false);
  const kube_svc::SharedSearchSvc svc = v.stream->search_svc;
  ASSERT_TRUE(kube_svc::worker_sender(svc).blocking_send(kube_svc::WorkerMsg::LogLine{tab_line(0), "", ""}));
  ASSERT_TRUE(eventually([&] { return log_view::LogView::get_row_count(v.stream) == 1; }));
  v.apply_column_config(tab_set());
  EXPECT_EQ(log.matching("Could not update column config: ").size(), 1u);
  EXPECT_TRUE(eventually([&] { return svc->read()->facets.read()->columns.count("level") == 1; }));

  // The worker ends; the next set still changes the table and logs the failed send.
  ASSERT_TRUE(kube_svc::worker_sender(svc).blocking_send(kube_svc::WorkerMsg::Stop{}));
  ASSERT_TRUE(eventually([&] { return kube_svc::worker_sender(svc).is_closed(); }));
  CustomColumnConfig other = tab_set("(?<only>.*)");
  other.column_data.resize(7);
  other.column_data.push_back(column(LogColumn::custom("only"), "Only", true));
  v.apply_column_config(other);
  EXPECT_EQ(titles(v.table_columns), (std::vector<std::string>{"Actions", "Line", "Matches", "Content", "Only"}));
  EXPECT_EQ(log.matching("Failed to extract column data: ").size(), 1u);
}

}  // namespace
