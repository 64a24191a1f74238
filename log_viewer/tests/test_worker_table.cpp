// Rows made by the stream worker drawn by the log table in headless frames: empty texts (a blank line, a pod
// line that is only a timestamp, a file of empty lines, binary bytes) are texts like any other.
#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

#include "components/log_data_table.h"
#include "constants.h"
#include "detail_log_view.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "worker_fixture.h"

using namespace worker_test;
using components::log_data_table::LogDataTable;

namespace {

// Draws `rows` in a table with every column shown (content, timestamp, pod, container and a custom column that
// falls back to the content) for a few frames, hovering and clicking the first content cell.
void draw_rows(const std::vector<Row>& rows) {
  test_support::HeadlessUi ui;
  LogDataTable table;
  std::vector<components::log_data_table::ColumnDef> columns = constants::default_columns();
  for (auto& c : columns) c.visible = true;
  auto custom = columns.back();
  custom.name = "Message";
  custom.ty = components::log_data_table::LogColumn::custom("Message");
  custom.is_default = true;
  columns.insert(columns.end() - 1, custom);
  for (int f = 0; f < 6; ++f) {
    if (f == 2) ui.mouse_move(ImVec2(700, 40));
    if (f == 3) ui.mouse_button(0, true);
    if (f == 4) ui.mouse_button(0, false);
    ui.frame([&] { test_support::in_host_window(1000, 600, [&] { table.show(rows, columns, nullptr); }); });
  }
  // The details text from the first row on, with every prefix.
  detail_log_view::DetailLogView details(extract_custom_columns::LogType::K8s);
  details.show_pod = details.show_container = details.show_timestamp = true;
  details.open_at(0, rows);
  EXPECT_TRUE(details.text.has_value());
}

TEST(WorkerTable, EmptyTextsAreDrawnLikeAnyOther) {
  const std::string nul_bytes("\0\0\0", 3);
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string pod;  // empty for a file
    std::vector<std::string> contents;
  };
  const std::vector<Case> cases = {
      {"blank line in a pod log", {"", "2024-05-01T10:00:00.000000000Z after"}, "pod", {"", "after"}},
      {"pod line that is only a timestamp", {"2024-05-01T10:00:00.000000000Z "}, "pod", {""}},
      {"file of empty lines", {"", "", ""}, "", {"", "", ""}},
      {"binary file", {nul_bytes, "\xff\xfe", ""}, "", {nul_bytes, "\xef\xbf\xbd\xef\xbf\xbd", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tab tab({make_search("x")});
    for (auto& l : c.lines) tab.send(line(l, c.pod, c.pod.empty() ? "" : "c"));
    tab.sync();
    const std::vector<Row> rows = tab.all_rows();
    ASSERT_EQ(rows.size(), c.contents.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]->content(), c.contents[i]) << i;
      EXPECT_NE(rows[i]->with_content([](std::string_view t) { return t.data(); }), nullptr) << i;
      EXPECT_NE(rows[i]->with_line([](std::string_view t) { return t.data(); }), nullptr) << i;
    }
    draw_rows(rows);
  }
}

TEST(WorkerTable, EmptyRecordMadeDirectlyIsDrawn) {
  const std::vector<Row> rows = {
      log_processor::make_record(std::nullopt, false, std::string_view(), log_processor::Fields()),
      log_processor::make_record(5, true, std::string_view(), log_processor::Fields())};
  for (const Row& r : rows) EXPECT_NE(r->with_content([](std::string_view t) { return t.data(); }), nullptr);
  draw_rows(rows);
}

}  // namespace
