// The log table in headless frames: columns, cells, the matches marker, scroll requests, the highlight and its
// expiry, following the newest rows, clicks and the row menu; and the details text.
//
// Index
//   - Columns and cells
//   - Matches marker
//   - Scroll requests and the highlight
//   - Following the newest rows
//   - Column widths when the column list changes shape
//   - Clicks and the row menu
//   - The details text
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/log_data_table.h"
#include "constants.h"
#include "platform/ui/icons.h"
#include "detail_log_view.h"
#include "search_svc.h"
#include "style.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/log_capture.h"

namespace {

using namespace components::log_data_table;
using log_processor::Row;
using test_support::mono_width;

constexpr int64_t kBase = 1714658587'000000000;  // 2024-05-02T14:03:07Z

Row make_row(std::string content, std::optional<int64_t> ts = std::nullopt, std::string pod = {},
             std::string container = {}) {
  return log_processor::make_record(ts, ts.has_value(), content,
                                    log_processor::Fields(log_processor::SourceRef::make(pod, container)));
}

std::vector<Row> numbered_rows(size_t n) {
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(make_row("row" + std::to_string(i), kBase + int64_t(i) * 1'000'000'000));
  return rows;
}

// One table line as the toolkit's text capture writes it: "| a | | c |".
std::string cells(const std::vector<std::string>& texts) {
  std::string out = "|";
  for (const std::string& t : texts) out += (t.empty() ? " " : " " + t + " ") + "|";
  return out;
}

std::shared_ptr<kube_svc::Search> make_search(const char* name, kube_svc::Rgba color) {
  return std::make_shared<kube_svc::Search>(*regex::Regex::compile("x"), uuid::new_v4(), name, "\xe2\x8f\xba", color);
}

// A host window with a table in it, and the text the frame drew (the toolkit's text capture).
class TableTest : public ::testing::Test {
 protected:
  void frame(const std::vector<Row>& rows, const std::vector<ColumnDef>& columns, const HiddenColumns* hidden) {
    ui_.frame([&] { draw(rows, columns, hidden); });
  }
  // The body of one frame: the host window with the table.
  void draw(const std::vector<Row>& rows, const std::vector<ColumnDef>& columns, const HiddenColumns* hidden) {
    {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 600));
      ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      // The text capture turns the list clipper off, so it is used only where a test reads the text.
      if (capture_) ImGui::LogToBuffer();
      table_.show(rows, columns, hidden);
      if (capture_) {
        text_ = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
      }
      ImGui::End();
    }
  }
  void frame(const std::vector<Row>& rows) { frame(rows, columns_, &hidden_); }

  ImGuiTable* imgui_table() { return ImGui::TableFindByID(ImGui::FindWindowByName("host")->GetID("log_data_table")); }
  float scroll_y() { return imgui_table()->InnerWindow->Scroll.y; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text_.size()) {
      size_t nl = text_.find('\n', from);
      if (nl == std::string::npos) nl = text_.size();
      std::string line = text_.substr(from, nl - from);
      while (!line.empty() && line.front() == ' ') line.erase(0, 1);
      if (!line.empty()) out.push_back(line);
      from = nl + 1;
    }
    return out;
  }
  // The screen position of the middle of a body cell (row index in the drawn list, column index among shown).
  ImVec2 cell_pos(size_t row, int column) {
    ImGuiTable* t = imgui_table();
    const ImGuiTableColumn& c = t->Columns[column];
    const float y = t->OuterRect.Min.y + LogDataTable::header_height() + LogDataTable::row_stride() * float(row) -
                    scroll_y() + kRowHeight / 2;
    return ImVec2(c.MinX + 6, y);
  }
  // The horizontal extent of the vertices drawn in one colour in the last frame, if any.
  std::optional<std::pair<float, float>> extent_of(style::Color32 c) {
    std::optional<std::pair<float, float>> out;
    ImDrawData* dd = ImGui::GetDrawData();
    for (int l = 0; l < dd->CmdListsCount; ++l)
      for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
        if (v.col == c.u32()) {
          if (!out) out = {v.pos.x, v.pos.x};
          out->first = std::min(out->first, v.pos.x);
          out->second = std::max(out->second, v.pos.x);
        }
    return out;
  }

  test_support::HeadlessUi ui_;
  LogDataTable table_;
  std::vector<ColumnDef> columns_ = constants::default_columns();
  HiddenColumns hidden_ = constants::hidden_columns();
  std::string text_;
  bool capture_ = false;
};

// ---------------------------------------------------------------------------------------------------------------
// Columns and cells

TEST(ColumnDefs, BuiltInColumnsAndHiddenKinds) {
  using extract_custom_columns::LogType;
  const std::vector<ColumnDef> cols = constants::default_columns();
  std::vector<std::tuple<std::string, bool, ColumnWidth, LogType>> got;
  for (const ColumnDef& c : cols) got.emplace_back(c.name, c.visible, c.width, c.log_type);
  const std::vector<std::tuple<std::string, bool, ColumnWidth, LogType>> want = {
      {"Actions", true, ColumnWidth::automatic(45), LogType::All},
      {"Line", true, ColumnWidth::automatic(20), LogType::All},
      {"Matches", true, ColumnWidth::automatic(50), LogType::All},
      {"Timestamp", false, ColumnWidth::automatic(80), LogType::K8s},
      {"Pod", false, ColumnWidth::automatic(50), LogType::K8s},
      {"Container", false, ColumnWidth::automatic(50), LogType::K8s},
      {"Content", true, ColumnWidth::remainder(), LogType::All}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(cols[4].ty, LogColumn::custom("Pod"));
  EXPECT_EQ(cols[5].ty, LogColumn::custom("Container"));
  EXPECT_EQ(constants::hidden_columns(), HiddenColumns{LogColumn::actions()});
  // Equal kinds hash alike; Custom compares its name.
  EXPECT_EQ(std::hash<LogColumn>{}(LogColumn::custom("a")), std::hash<LogColumn>{}(LogColumn::custom("a")));
  EXPECT_NE(LogColumn::custom("a"), LogColumn::custom("A"));
}

TEST_F(TableTest, OnlyVisibleColumnsThatAreNotHiddenAreDrawn) {
  capture_ = true;
  struct Case {
    const char* what;
    bool timestamp_visible;
    bool pass_hidden;
    std::vector<std::string> header;
    std::string cells;
  };
  const std::vector<Case> cases = {
      {"log view", false, true, {"Line", "Matches", "Content"}, cells({"1", "", "hello"})},
      {"timestamp switched on", true, true, {"Line", "Matches", "Timestamp", "Content"},
       cells({"1", "", "2024-05-02 14:03:07 UTC", "hello"})},
      {"findings window (nothing hidden)", false, false, {"Actions", "Line", "Matches", "Content"},
       cells({"[ " + std::string(icons::crosshair_simple) + " ]", "1", "", "hello"})},
  };
  const std::vector<Row> rows = {make_row("hello", kBase)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ColumnDef> cols = constants::default_columns();
    cols[3].visible = c.timestamp_visible;
    frame(rows, cols, c.pass_hidden ? &hidden_ : nullptr);
    ImGuiTable* t = imgui_table();
    std::vector<std::string> header;
    for (int i = 0; i < t->ColumnsCount; ++i) header.push_back(ImGui::TableGetColumnName(t, i));
    EXPECT_EQ(header, c.header);
    const std::vector<std::string> drawn = lines();
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0], cells(c.header));
    EXPECT_EQ(drawn[1], c.cells);
  }
}

TEST_F(TableTest, NoRowsDrawsOnlyTheHeader) {
  capture_ = true;
  frame({});
  EXPECT_EQ(lines(), std::vector<std::string>{cells({"Line", "Matches", "Content"})});
  EXPECT_FALSE(table_.first_visible_row);
  EXPECT_EQ(table_.last_visible_row, 0u);
}

TEST_F(TableTest, LineColumnCountsTheShownList) {
  capture_ = true;
  // A filtered list: its first row is 1, whatever its place in the full store.
  const std::vector<Row> all = numbered_rows(10);
  const std::vector<Row> shown = {all[4], all[7]};
  frame(shown);
  EXPECT_EQ(lines(), (std::vector<std::string>{cells({"Line", "Matches", "Content"}), cells({"1", "", "row4"}),
                                               cells({"2", "", "row7"})}));
}

TEST_F(TableTest, CustomColumnsShowTheirFieldOrTheContentInTheDefaultColumn) {
  capture_ = true;
  using extract_custom_columns::LogType;
  const std::vector<ColumnDef> cols = {
      ColumnDef::line(true),
      ColumnDef::make("Level", LogColumn::custom("level"), ColumnWidth::automatic(80), true, false, LogType::All),
      ColumnDef::make("Message", LogColumn::custom("msg"), ColumnWidth::automatic(80), true, true, LogType::All),
      ColumnDef::make("Pod", LogColumn::custom("Pod"), ColumnWidth::automatic(80), true, false, LogType::K8s)};
  Row with = make_row("INFO started", kBase, "api-1");
  with->write_fields([](log_processor::Fields& f) {
    f.set("level", "INFO");
    f.set("msg", "started");
  });
  Row without = make_row("unparsed line", kBase, "api-1");
  frame({with, without}, cols, &hidden_);
  EXPECT_EQ(lines(), (std::vector<std::string>{cells({"Line", "Level", "Message", "Pod"}),
                                               cells({"1", "INFO", "started", "api-1"}),
                                               cells({"2", "", "unparsed line", "api-1"})}));
}

TEST(Timestamp, FractionHasTheFewestDigitsThatHoldIt) {
  const std::vector<std::pair<int64_t, const char*>> cases = {
      {0, "2024-05-02 14:03:07 UTC"},
      {500'000'000, "2024-05-02 14:03:07.500 UTC"},
      {123'456'000, "2024-05-02 14:03:07.123456 UTC"},
      {1, "2024-05-02 14:03:07.000000001 UTC"},
      {120'000, "2024-05-02 14:03:07.000120 UTC"},
  };
  for (auto [ns, want] : cases)
    EXPECT_EQ(format_timestamp(datetime::DateTime(std::chrono::nanoseconds(kBase + ns))), want) << ns;
  EXPECT_EQ(format_timestamp(datetime::DateTime(std::chrono::nanoseconds(0))), "1970-01-01 00:00:00 UTC");
}

TEST_F(TableTest, RowWithoutTimestampHasAnEmptyTimestampCell) {
  capture_ = true;
  std::vector<ColumnDef> cols = columns_;
  cols[3].visible = true;
  frame({make_row("no time"), make_row("timed", kBase + 250'000'000)}, cols, &hidden_);
  EXPECT_EQ(lines(), (std::vector<std::string>{cells({"Line", "Matches", "Timestamp", "Content"}),
                                               cells({"1", "", "", "no time"}),
                                               cells({"2", "", "2024-05-02 14:03:07.250 UTC", "timed"})}));
}

// ---------------------------------------------------------------------------------------------------------------
// Matches marker

TEST_F(TableTest, MatchesMarkerShowsLiveSearchesOverlappingAndNoMatchOtherwise) {
  capture_ = true;
  const kube_svc::Rgba red{200, 10, 10, 255}, blue{10, 10, 200, 255};
  auto errors = make_search("Errors", red);
  auto warnings = make_search("Warnings", blue);
  auto removed = make_search("Gone", {1, 2, 3, 255});
  Row none = make_row("none");
  Row both = make_row("both");
  both->write_searches([&](log_processor::SearchRefs& s) {
    s.push_back(errors);
    s.push_back(warnings);
  });
  Row stale = make_row("stale");
  stale->write_searches([&](log_processor::SearchRefs& s) { s.push_back(removed); });
  removed.reset();
  const std::vector<Row> rows = {none, both, stale};
  const style::Color32 grey = style::gray(200);  // light theme

  for (int i = 0; i < 3; ++i) frame(rows);  // columns measured
  // Two coloured icons, the second starting before the first ends.
  const auto r = extent_of({red.r, red.g, red.b, red.a}), b = extent_of({blue.r, blue.g, blue.b, blue.a});
  ASSERT_TRUE(r && b);
  EXPECT_LT(b->first, r->second);
  EXPECT_GT(b->first, r->first);
  EXPECT_TRUE(extent_of(grey));

  struct Case {
    size_t row;
    const char* tooltip;
  };
  for (const Case& c : {Case{0, "No match"}, Case{1, "Errors / Warnings"}, Case{2, "No match"}}) {
    SCOPED_TRACE(c.tooltip);
    ImVec2 at = cell_pos(c.row, 1);
    at.y += 3;  // the marker sits at the bottom of the row
    ui_.mouse_move(at);
    frame(rows);
    frame(rows);
    frame(rows);
    // The tooltip window ends the text capture, so it is recognised by its content's width.
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_TRUE(tip && tip->Active);
    ImFont* body = style::font(style::TextStyle::Body);
    EXPECT_NEAR(tip->ContentSize.x, body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, c.tooltip).x, 1.0f);
  }
}

TEST_F(TableTest, NoMatchMarkerFollowsTheTheme) {
  const std::vector<Row> rows = {make_row("x")};
  style::apply_theme(style::QuilletTheme::Dark);
  frame(rows);
  frame(rows);
  EXPECT_TRUE(extent_of({49, 49, 53, 255}));
  style::apply_theme(style::QuilletTheme::Light);
  frame(rows);
  EXPECT_TRUE(extent_of(style::gray(200)));
  EXPECT_FALSE(extent_of({49, 49, 53, 255}));
}

// ---------------------------------------------------------------------------------------------------------------
// Scroll requests and the highlight

TEST_F(TableTest, ScrollRequestsMoveTheViewUnlessAHighlightedRowIsInView) {
  const std::vector<Row> rows = numbered_rows(1000);
  struct Case {
    size_t row;
    bool highlight;
    bool scrolls;
  };
  const std::vector<Case> cases = {
      {10, true, false},  // in view: highlighted where it is
      {10, false, true},  // without highlight the row comes first
      {500, true, true},  // out of view
      {500, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << (c.highlight ? " with" : " without") << " highlight");
    table_ = LogDataTable{};
    table_.stick_to_bottom = false;
    ImGui::SetCurrentContext(ui_.context());
    frame(rows);
    frame(rows);
    ASSERT_EQ(table_.first_visible_row, 0u);
    const size_t last = table_.last_visible_row;
    ASSERT_GT(last, 20u);
    ASSERT_EQ(scroll_y(), 0.0f);
    test_support::LogCapture log;
    table_.scroll_request = ScrollRequest{c.row, c.highlight};
    frame(rows);
    EXPECT_FALSE(table_.scroll_request);
    EXPECT_FALSE(table_.stick_to_bottom);
    const auto logged = log.matching("Scroll to row:");
    if (c.scrolls) {
      EXPECT_FLOAT_EQ(scroll_y(), float(c.row) * LogDataTable::row_stride());
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_NE(logged[0].find("Scroll to row: " + std::to_string(c.row) + ". Current range: 0-" +
                               std::to_string(last) + "."),
                std::string::npos)
          << logged[0];
      EXPECT_LE(table_.first_visible_row.value_or(0), c.row);
      EXPECT_GE(table_.first_visible_row.value_or(0) + 1, c.row);
    } else {
      EXPECT_EQ(scroll_y(), 0.0f);
      EXPECT_TRUE(logged.empty());
    }
    EXPECT_EQ(table_.highlight_since.has_value(), c.highlight);
    if (c.highlight) {
      EXPECT_EQ(table_.highlight_row, c.row);
    }
    // Reset the view for the next case.
    table_.scroll_request = ScrollRequest{0, false};
    frame(rows);
  }
}

TEST_F(TableTest, HighlightEndsInTheFirstFrameFromSixWholeSeconds) {
  const std::vector<Row> rows = numbered_rows(5);
  struct Case {
    style::QuilletTheme theme;
    style::Color32 color;
    double elapsed;
    bool still_highlighted;
  };
  const std::vector<Case> cases = {
      {style::QuilletTheme::Light, {226, 224, 102, 255}, 5.9, true},
      {style::QuilletTheme::Light, {226, 224, 102, 255}, 6.0, false},
      {style::QuilletTheme::Dark, {126, 124, 2, 255}, 5.9, true},
      {style::QuilletTheme::Dark, {126, 124, 2, 255}, 6.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.elapsed << "s");
    style::apply_theme(c.theme);
    frame(rows);  // the new fonts
    table_.highlight_row = 2;
    table_.highlight_since = LogDataTable::Clock::now() - std::chrono::duration_cast<LogDataTable::Clock::duration>(
                                                              std::chrono::duration<double>(c.elapsed));
    frame(rows);
    EXPECT_EQ(table_.highlight_since.has_value(), c.still_highlighted);
    frame(rows);
    EXPECT_EQ(extent_of(c.color).has_value(), c.still_highlighted);
  }
  style::apply_theme(style::QuilletTheme::Light);
}

TEST_F(TableTest, HighlightedRequestHighlightsOnlyThatRow) {
  const std::vector<Row> rows = numbered_rows(5);
  table_.stick_to_bottom = false;
  frame(rows);
  table_.scroll_request = ScrollRequest{3, true};
  frame(rows);
  const auto lit = extent_of({226, 224, 102, 255});
  ASSERT_TRUE(lit);
  // Only the row's cells carry the background: none of it lies in the row above.
  ImDrawData* dd = ImGui::GetDrawData();
  const float top = cell_pos(3, 0).y - kRowHeight / 2, bottom = top + kRowHeight;
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.col == style::Color32{226, 224, 102, 255}.u32()) {
        EXPECT_GE(v.pos.y, top - 1);
        EXPECT_LE(v.pos.y, bottom + 1);
      }
}

// ---------------------------------------------------------------------------------------------------------------
// Following the newest rows

TEST_F(TableTest, StickToBottomFollowsGrowingRowsAndScrollToBottomJumpsOnce) {
  std::vector<Row> rows = numbered_rows(100);
  frame(rows);
  frame(rows);
  EXPECT_EQ(table_.last_visible_row, 99u);
  for (int i = 0; i < 3; ++i) {
    rows.push_back(make_row("new" + std::to_string(i)));
    frame(rows);
    EXPECT_EQ(table_.last_visible_row, rows.size() - 1) << "rows " << rows.size();
  }
  // Not following: new rows leave the view where it is.
  table_.stick_to_bottom = false;
  table_.scroll_request = ScrollRequest{0, false};
  frame(rows);
  rows.push_back(make_row("later"));
  frame(rows);
  EXPECT_EQ(table_.first_visible_row, 0u);
  table_.scroll_to_bottom = true;
  frame(rows);
  EXPECT_FALSE(table_.scroll_to_bottom);
  EXPECT_EQ(table_.last_visible_row, rows.size() - 1);
}

// The table scrolls sideways: the content column grows to the widest line drawn so far and the scroll range
// reaches its end; with short lines the columns fill the view exactly and nothing scrolls sideways.
TEST_F(TableTest, LongLinesWidenTheContentColumnAndScrollSideways) {
  struct Case {
    const char* what;
    size_t length;
    bool scrolls;
  };
  for (const Case& c : {Case{"short lines", 40, false}, Case{"short lines at zoom 2", 40, false},
                        Case{"a line of 3000 characters", 3000, true}}) {
    SCOPED_TRACE(c.what);
    style::set_zoom_factor(1.0f);
    table_ = LogDataTable{};
    std::vector<Row> rows = numbered_rows(30);
    rows[25] = make_row(std::string(c.length - 1, 'x') + "E");  // in view: the table follows the last rows
    for (int i = 0; i < 10; ++i) frame(rows);
    if (std::string(c.what).find("zoom 2") != std::string::npos) {
      for (float z = 1.1f; z < 2.05f; z += 0.1f) {  // zoom steps on a table already shown
        style::set_zoom_factor(z);
        frame(rows);
      }
      for (int i = 0; i < 5; ++i) frame(rows);
    }
    ImGuiTable* t = imgui_table();
    ImGuiWindow* inner = t->InnerWindow;
    const int content = t->ColumnsCount - 1;
    const std::string text = rows[25]->content();
    const float text_w = mono_width(text);
    // The horizontal scroll bar that a long line brings does not count as the user leaving the end.
    EXPECT_TRUE(table_.stick_to_bottom);
    EXPECT_EQ(table_.last_visible_row, rows.size() - 1);
    if (c.scrolls) {
      EXPECT_GE(t->Columns[content].WidthGiven + 0.5f, text_w);
      EXPECT_GT(inner->ScrollMax.x, text_w - inner->InnerRect.GetWidth() - 1);
      // Scrolled to the far right, the line's last character is inside the view.
      for (int i = 0; i < 200 && inner->Scroll.x < inner->ScrollMax.x; ++i) {
        ui_.mouse_move(ImVec2(500, 300));
        ImGui::GetIO().MouseWheelH = -20.0f;
        frame(rows);
      }
      ImGui::GetIO().MouseWheelH = 0;
      frame(rows);
      EXPECT_NEAR(inner->Scroll.x, inner->ScrollMax.x, 1);
      EXPECT_LE(t->Columns[content].MinX + t->CellPaddingX + text_w, inner->InnerRect.Max.x + 1);
    } else {
      EXPECT_EQ(inner->ScrollMax.x, 0);
      EXPECT_NEAR(t->Columns[content].MaxX, inner->InnerRect.Max.x, 2);  // the remaining width
    }
  }
}

// Columns measured to their content widen as wider content comes into view: the line numbers of the last rows
// of a long list are not cut. A width the user dragged stays.
TEST_F(TableTest, MeasuredColumnsGrowWithTheirContent) {
  const std::vector<Row> rows = numbered_rows(120000);
  table_.stick_to_bottom = false;
  for (int i = 0; i < 3; ++i) frame(rows);  // the first rows: one-digit line numbers
  const int line = 0;                        // Line is the first shown column
  const float narrow = imgui_table()->Columns[line].WidthGiven;
  table_.scroll_to_bottom = true;
  for (int i = 0; i < 3; ++i) frame(rows);
  ASSERT_EQ(table_.last_visible_row, rows.size() - 1);
  const float six_digits = ImGui::CalcTextSize("120000").x;
  EXPECT_GE(imgui_table()->Columns[line].WidthGiven + 0.5f, six_digits);
  EXPECT_GT(imgui_table()->Columns[line].WidthGiven, narrow);

  imgui_table()->Columns[line].WidthRequest = 15;  // as a drag of the column's edge leaves it
  for (int i = 0; i < 3; ++i) frame(rows);
  EXPECT_NEAR(imgui_table()->Columns[line].WidthGiven, 15, 1);
}

// A zoom step changes the row stride; the first row shown stays the first row shown.
TEST_F(TableTest, ZoomKeepsTheFirstShownRow) {
  const std::vector<Row> rows = numbered_rows(2000);
  table_.stick_to_bottom = false;
  frame(rows);
  table_.scroll_request = ScrollRequest{700, false};
  for (int i = 0; i < 3; ++i) frame(rows);
  ASSERT_EQ(table_.first_visible_row, 700u);
  for (float zoom : {2.0f, 1.3f, 1.0f}) {
    style::set_zoom_factor(zoom);
    for (int i = 0; i < 3; ++i) frame(rows);
    EXPECT_EQ(table_.first_visible_row, 700u) << "zoom " << zoom;
  }
}

// A reset request measures the columns anew: a column that grew for a long value it no longer shows becomes as
// narrow as what is in view now. A width the user dragged stays.
TEST_F(TableTest, ResetColumnWidthsMeasuresTheColumnsAnewAndKeepsTheUsersWidths) {
  using extract_custom_columns::LogType;
  const std::vector<ColumnDef> cols = {ColumnDef::line(true), ColumnDef::make("Pod", LogColumn::custom("Pod"),
                                                                              ColumnWidth::automatic(50), true, false,
                                                                              LogType::K8s),
                                       ColumnDef::content(true)};
  std::vector<Row> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(make_row("row", kBase, "a-long-pod-name-0123456789"));
  for (int i = 0; i < 3; ++i) frame(rows, cols, &hidden_);
  const float wide = imgui_table()->Columns[1].WidthGiven;
  imgui_table()->Columns[0].WidthRequest = 300;  // as a drag of the column's edge leaves it
  for (Row& r : rows) r = make_row("row", kBase, "db");
  for (int i = 0; i < 3; ++i) frame(rows, cols, &hidden_);
  ASSERT_NEAR(imgui_table()->Columns[0].WidthGiven, 300, 1);
  EXPECT_EQ(imgui_table()->Columns[1].WidthGiven, wide) << "measured columns only grow between resets";
  table_.reset_column_widths = true;
  for (int i = 0; i < 3; ++i) frame(rows, cols, &hidden_);
  EXPECT_FALSE(table_.reset_column_widths);
  EXPECT_NEAR(imgui_table()->Columns[1].WidthGiven, std::ceil(ImGui::CalcTextSize("Pod").x), 1);
  EXPECT_NEAR(imgui_table()->Columns[0].WidthGiven, 300, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Column widths when the column list changes shape

// The widths the table gave its columns in the last frame, by title.
std::map<std::string, float> widths_by_title(ImGuiTable* t) {
  std::map<std::string, float> out;
  for (int i = 0; i < t->ColumnsCount; ++i) out[ImGui::TableGetColumnName(t, i)] = t->Columns[i].WidthGiven;
  return out;
}

// Every change of the column list (ticking, unticking, re-ticking, moving a column, a column set's list) lays
// the columns out anew: each automatic column as wide as its header and the cells in view need, the content
// column the rest of the view. No column inherits the width of the column that stood at its place.
TEST_F(TableTest, EveryColumnListIsLaidOutAnewFromItsHeadersAndVisibleCells) {
  using extract_custom_columns::LogType;
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i)
    rows.push_back(make_row("GET /api/orders " + std::to_string(i), kBase + int64_t(i) * 1'000'000'000,
                            "api-7d9f8c-x2k4z", "web"));
  rows.back() = make_row("the newest line", kBase + 123456789, "orders-5c4d-q7w2e", "sidecar-proxy");
  const std::string newest_ts = "2024-05-02 14:03:07.123456789 UTC";

  // The width each column needs: its header or its widest text in view (the table follows the newest rows, and
  // all of them fit the view).
  auto need = [&](const std::string& title) -> float {
    float w = ImGui::CalcTextSize(title.c_str()).x;
    if (title == "Line") w = std::max(w, ImGui::CalcTextSize("40").x);
    if (title == "Timestamp") w = std::max(w, mono_width(newest_ts));
    if (title == "Pod") w = std::max(w, mono_width("orders-5c4d-q7w2e"));
    if (title == "Container") w = std::max(w, mono_width("sidecar-proxy"));
    if (title == "Level") w = std::max(w, mono_width("INFO"));
    return std::ceil(w);
  };
  auto pod = ColumnDef::pod();
  pod.visible = true;
  auto container = ColumnDef::container();
  container.visible = true;
  const ColumnDef level =
      ColumnDef::make("Level", LogColumn::custom("level"), ColumnWidth::automatic(80), true, false, LogType::All);
  for (Row& r : rows) r->write_fields([](log_processor::Fields& f) { f.set("level", "INFO"); });

  struct Step {
    const char* what;
    std::vector<ColumnDef> columns;
  };
  const std::vector<Step> steps = {
      {"the first columns", {ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::content(true)}},
      {"Timestamp ticked",
       {ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::timestamp(true), ColumnDef::content(true)}},
      {"Pod and Container ticked",
       {ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::timestamp(true), pod, container,
        ColumnDef::content(true)}},
      {"Timestamp unticked", {ColumnDef::line(true), ColumnDef::matches(true), pod, container, ColumnDef::content(true)}},
      {"Timestamp ticked again",
       {ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::timestamp(true), pod, container,
        ColumnDef::content(true)}},
      {"Content dragged first",
       {ColumnDef::content(true), ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::timestamp(true), pod,
        container}},
      {"a column set's list", {ColumnDef::line(true), ColumnDef::timestamp(true), level, ColumnDef::content(true)}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (int i = 0; i < 3; ++i) frame(rows, step.columns, &hidden_);
    ImGuiTable* t = imgui_table();
    const std::map<std::string, float> got = widths_by_title(t);
    float others = 0;
    for (const auto& [title, width] : got) {
      if (title == "Content") continue;
      EXPECT_NEAR(width, need(title), 1) << title;
      others += width;
    }
    // Content: the rest of the view, which nothing scrolls past.
    ImGuiWindow* inner = t->InnerWindow;
    EXPECT_EQ(inner->ScrollMax.x, 0);
    EXPECT_NEAR(t->Columns[t->ColumnsCount - 1].MaxX, inner->InnerRect.Max.x, 2);
    EXPECT_GT(got.at("Content"), inner->InnerRect.GetWidth() - others - 60);
  }
}

// A field's column grows with its widest value in view up to a quarter of the view (at least 160 points), so
// one long value cannot push the content out of sight.
TEST_F(TableTest, AFieldColumnStopsGrowingAtAQuarterOfTheView) {
  auto pod = ColumnDef::pod();
  pod.visible = true;
  const std::vector<ColumnDef> cols = {ColumnDef::line(true), pod, ColumnDef::content(true)};
  const std::vector<Row> rows = {make_row("short", kBase, std::string(150, 'p')), make_row("line", kBase, "db")};
  for (int i = 0; i < 3; ++i) frame(rows, cols, &hidden_);
  ImGuiTable* t = imgui_table();
  const float view = t->InnerWindow->InnerRect.GetWidth();
  EXPECT_NEAR(t->Columns[1].WidthGiven, std::floor(std::max(160.0f, view / 4)), 1);
  EXPECT_GT(t->Columns[2].WidthGiven, view / 2);
  EXPECT_EQ(t->InnerWindow->ScrollMax.x, 0);
}

// A width the user dragged goes with its column (by identity, not by place) through every change of the list,
// and a double click on the column's edge gives it back its own width.
TEST_F(TableTest, AWidthTheUserDraggedStaysWithItsColumnUntilItsEdgeIsDoubleClicked) {
  table_.stick_to_bottom = false;
  const std::vector<Row> rows = numbered_rows(5);
  std::vector<ColumnDef> cols = {ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::content(true)};
  auto body = [&] { draw(rows, cols, &hidden_); };
  for (int i = 0; i < 3; ++i) ui_.frame(body);
  const float matches = imgui_table()->Columns[1].WidthGiven;
  const float line = imgui_table()->Columns[0].WidthGiven;
  // Drag the right edge of Matches 60 points to the right: press, move over several frames, release.
  const float edge = imgui_table()->Columns[1].MaxX;
  const float y = imgui_table()->OuterRect.Min.y + LogDataTable::header_height() / 2;
  ui_.mouse_move(ImVec2(edge, y));
  ui_.frame(body);
  ui_.frame(body);
  ui_.mouse_button(0, true);
  ui_.frame(body);
  for (int i = 1; i <= 6; ++i) {
    ui_.mouse_move(ImVec2(edge + 10.0f * float(i), y));
    ui_.frame(body);
  }
  ui_.mouse_button(0, false);
  ui_.frame(body);
  ui_.mouse_move(ImVec2(500, 500));
  for (int i = 0; i < 3; ++i) ui_.frame(body);
  const float dragged = imgui_table()->Columns[1].WidthGiven;
  ASSERT_NEAR(dragged, matches + 60, 2);

  // Content moved first and Timestamp switched on: Matches moves to another place and keeps its width; the
  // column now at its old place (Line) is measured for itself.
  cols = {ColumnDef::content(true), ColumnDef::line(true), ColumnDef::matches(true), ColumnDef::timestamp(true)};
  for (int i = 0; i < 3; ++i) ui_.frame(body);
  std::map<std::string, float> got = widths_by_title(imgui_table());
  EXPECT_NEAR(got["Matches"], dragged, 1);
  EXPECT_NEAR(got["Line"], line, 1);
  EXPECT_NEAR(got["Timestamp"], std::ceil(mono_width("2024-05-02 14:03:07 UTC")), 1);

  // A double click on Matches' edge: its own width again.
  const float edge2 = imgui_table()->Columns[2].MaxX;
  ui_.mouse_move(ImVec2(edge2, y));
  ui_.frame(body);
  ui_.frame(body);
  for (int k = 0; k < 2; ++k) {
    ui_.mouse_button(0, true);
    ui_.frame(body);
    ui_.mouse_button(0, false);
    ui_.frame(body);
  }
  ui_.mouse_move(ImVec2(500, 500));
  for (int i = 0; i < 3; ++i) ui_.frame(body);
  EXPECT_NEAR(widths_by_title(imgui_table())["Matches"], matches, 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Clicks and the row menu

TEST_F(TableTest, ClicksSelectRowsAndTheRowMenuAsksForCustomColumns) {
  const std::vector<Row> rows = numbered_rows(5);
  const std::vector<ColumnDef> cols = {ColumnDef::actions(true), ColumnDef::line(true), ColumnDef::content(true)};
  table_.stick_to_bottom = false;
  const std::function<void()> draw_body = [&] { draw(rows, cols, nullptr); };
  auto body = [&] { ui_.frame(draw_body); };
  frame(rows, cols, nullptr);
  frame(rows, cols, nullptr);

  // A click on a content cell: the row is selected and asks for its details.
  ImVec2 content = cell_pos(2, 2);
  ui_.mouse_move(content);
  body();
  ui_.mouse_button(0, true);
  body();
  ui_.mouse_button(0, false);
  body();
  EXPECT_EQ(table_.selected_row, 2u);
  EXPECT_EQ(table_.clicked_row, (ClickedRow{true, rows[2]->id()}));
  table_.selected_row.reset();
  table_.clicked_row.reset();

  // The Actions button: show the row in the log.
  ImGuiTable* t = imgui_table();
  ui_.mouse_move(ImVec2((t->Columns[0].MinX + t->Columns[0].MaxX) / 2, cell_pos(4, 0).y));
  body();
  ui_.mouse_button(0, true);
  body();
  ui_.mouse_button(0, false);
  body();
  EXPECT_EQ(table_.clicked_row, (ClickedRow{false, rows[4]->id()}));
  EXPECT_FALSE(table_.selected_row);

  // Right-click: the row's menu with one entry.
  ui_.mouse_move(cell_pos(1, 2));
  body();
  ui_.mouse_button(1, true);
  body();
  ui_.mouse_button(1, false);
  body();
  ASSERT_EQ(test_support::open_popup_count(), 1u);
  EXPECT_EQ(test_support::top_popup()->WindowPadding.x, 5.0f);  // the menu margin
  EXPECT_EQ(test_support::top_popup()->WindowPadding.y, 5.0f);
  ASSERT_TRUE(test_support::click_popup_entry(ui_, draw_body, "Configure custom columns"));
  ASSERT_TRUE(table_.context_menu_action);
  EXPECT_EQ(std::get<ConfigureCustomColumns>(*table_.context_menu_action).row, rows[1]);
  EXPECT_EQ(test_support::open_popup_count(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// The details text

TEST(DetailText, OptionsPrefixTheRows) {
  Row a = make_row("first", kBase + 500'000'000, "api-1", "web");
  Row b = make_row("second");  // no timestamp; empty pod and container
  Row c = make_row("third", kBase);  // a file row: empty pod and container
  const std::vector<Row> rows = {a, b, c};
  struct Case {
    bool pod, container, timestamp;
    std::string text;
  };
  const std::vector<Case> cases = {
      {false, false, false, "first\nsecond\nthird\n"},
      {true, false, false, "api-1  first\n  second\n  third\n"},
      {false, true, false, "web  first\n  second\n  third\n"},
      {false, false, true, "2024-05-02 14:03:07.500 UTC  first\n second\n2024-05-02 14:03:07 UTC  third\n"},
      {true, true, true, "api-1 web 2024-05-02 14:03:07.500 UTC  first\n   second\n  2024-05-02 14:03:07 UTC  third\n"},
  };
  for (const Case& k : cases) {
    detail_log_view::DetailLogView d(extract_custom_columns::LogType::K8s);
    d.show_pod = k.pod;
    d.show_container = k.container;
    d.show_timestamp = k.timestamp;
    d.start_row = 0;
    d.set_detail_log_data(rows);
    EXPECT_EQ(d.text, k.text) << k.pod << k.container << k.timestamp;
  }
}

TEST(DetailText, CoversAtMostRowCountRowsAndNothingWithoutAStartRow) {
  const std::vector<Row> rows = numbered_rows(250);
  detail_log_view::DetailLogView d(extract_custom_columns::LogType::File);
  d.set_detail_log_data(rows);
  EXPECT_FALSE(d.text);

  auto count = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  d.open_at(10, rows);
  EXPECT_TRUE(d.open && d.scroll_to_top);
  EXPECT_EQ(count(*d.text), 100);
  EXPECT_EQ(d.text->substr(0, 6), "row10\n");
  d.open_at(230, rows);  // near the end: fewer than 100
  EXPECT_EQ(count(*d.text), 20);
  d.row_count = 200;
  d.set_detail_log_data(std::vector<Row>(rows.begin(), rows.begin() + 240));  // the list shrank
  EXPECT_EQ(count(*d.text), 10);
}

}  // namespace
