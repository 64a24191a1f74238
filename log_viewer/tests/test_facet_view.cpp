// The facet pane in headless frames: headings with the applied set's names or the keys, the filter field and
// "No matches", the 50-value cap, and ticking values with the pointer — within one column, across columns,
// unticking the last — with the rows the log view then shows, a row without the field included.
#include <gtest/gtest.h>

#include "columns_fixture.h"
#include "extract_custom_columns.h"
#include "support/log_capture.h"
#include "support/shown_text.h"

namespace {

using columns_test::ColumnsTest;
using columns_test::eventually;
using components::log_data_table::LogColumn;
using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::CustomColumnData;
using log_view::LogType;

using columns_test::facet_set;
using columns_test::line;

class FacetViewTest : public ColumnsTest {
 protected:
  void SetUp() override {
    lines_ = {line("ERROR", "api", 0), line("INFO", "api", 1), line("WARN", "db", 2), line("ERROR", "db", 3),
              line("INFO", "db", 4), "a line without tabs"};
    w_ = tab(lines_);
    w_->log_view->apply_column_config(facet_set());
    ASSERT_TRUE(eventually([&] {
      const auto svc = w_->search_svc->read();
      const auto f = svc->facets.read();
      return f->columns.count("service") && f->columns.at("service").size() == 2 &&
             f->columns.at("service").at("db") == 3 && f->columns.at("level").at("ERROR") == 2;
    }));
  }

  facet_view::FacetView& pane() { return *w_->facet_view; }

  // Clicks the check box of `value` in `column` (press and release in two frames).
  void tick(const std::string& column, const std::string& value) { ColumnsTest::tick(pane(), column, value); }

  // The contents of the rows the log view shows: the filtered rows while a filter is active, else all rows.
  std::vector<std::string> shown() {
    const bool active = w_->search_svc->read()->filter_active;
    const auto rows = (active ? w_->log_view->stream->filtered_rows : w_->log_view->stream->rows)->read();
    std::vector<std::string> out;
    for (const log_processor::Row& r : *rows) out.push_back(std::string(r->content()));
    return out;
  }
  // Waits until the log view shows exactly the lines with these indices.
  ::testing::AssertionResult shows(const std::vector<size_t>& indices) {
    std::vector<std::string> want;
    for (size_t i : indices) want.push_back(lines_[i]);
    if (eventually([&] { return shown() == want; })) return ::testing::AssertionSuccess();
    std::string got;
    for (const std::string& s : shown()) got += "\n  " + s;
    return ::testing::AssertionFailure() << "shown:" << got;
  }

  std::vector<std::string> lines_;
  std::unique_ptr<log_view_wrapper::LogViewWrapper> w_;
};

TEST_F(FacetViewTest, TickingValuesFiltersWithinAndAcrossColumns) {
  frame(pane(), true);
  // The set's display names, the values in order with their counts (the text log breaks the line after a
  // value's check box group).
  EXPECT_TRUE(test_support::contains(text_, "Level")) << text_;
  EXPECT_TRUE(test_support::contains(text_, "Service"));
  EXPECT_TRUE(test_support::contains(text_, "ERROR\n2")) << text_;
  EXPECT_TRUE(test_support::contains(text_, "db\n3"));
  EXPECT_LT(text_.find("ERROR"), text_.find("INFO"));
  EXPECT_LT(text_.find("INFO"), text_.find("WARN"));

  struct Step {
    const char* what;
    const char* column;
    const char* value;
    uint16_t enabled;
    std::vector<size_t> rows;
  };
  const std::vector<Step> steps = {
      {"one level", "level", "ERROR", 1, {0, 3}},
      {"a second level of the same column: either", "level", "WARN", 2, {0, 2, 3}},
      {"a service as well: both columns must match", "service", "db", 3, {2, 3}},
      {"the level unticked", "level", "ERROR", 2, {2}},
      {"the other level unticked", "level", "WARN", 1, {2, 3, 4}},
      {"the last unticked: every row again, the one without the field included", "service", "db", 0,
       {0, 1, 2, 3, 4, 5}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    tick(s.column, s.value);
    EXPECT_EQ(pane().facet_filters.enabled_count, s.enabled);
    EXPECT_TRUE(shows(s.rows));
    // The log view draws the rows that the worker keeps for it.
    frame(*w_->log_view);
  }
  EXPECT_FALSE(w_->search_svc->read()->filter_active);
  // The switched-off values stay in the pane's filter with their flag off.
  EXPECT_EQ(pane().facet_filters.filters.at("level").at("ERROR"), false);
}

TEST_F(FacetViewTest, ARowWithoutTheFieldNeverPassesAndLateRowsAreFiltered) {
  tick("level", "INFO");
  EXPECT_TRUE(shows({1, 4}));
  // Rows arriving while the filter is on: only those that pass join the shown rows.
  lines_.push_back(line("INFO", "api", 6));
  lines_.push_back(line("ERROR", "api", 7));
  lines_.push_back("INFO but no tabs");
  send_lines(*w_, {lines_[6], lines_[7], lines_[8]});
  EXPECT_TRUE(shows({1, 4, 6}));
}

TEST_F(FacetViewTest, ATickedValueANewSetNoLongerCountsStaysListedAndCanBeUnticked) {
  tick("level", "WARN");
  EXPECT_TRUE(shows({2}));
  // A set whose only facet is the service: the level is no longer counted, but its ticked value still filters.
  CustomColumnConfig services = facet_set();
  services.column_data[7].facet = false;
  w_->log_view->apply_column_config(services);
  ASSERT_TRUE(eventually([&] {
    const auto svc = w_->search_svc->read();
    const auto f = svc->facets.read();
    return !f->columns.count("level") && f->columns.count("service");
  }));
  frame(pane(), true);
  EXPECT_TRUE(test_support::contains(text_, "[x] WARN\n0")) << text_;
  tick("level", "WARN");
  EXPECT_EQ(pane().facet_filters.enabled_count, 0);
  EXPECT_TRUE(shows({0, 1, 2, 3, 4, 5}));
  frame(pane(), true);
  EXPECT_FALSE(test_support::contains(text_, "WARN")) << text_;
}

TEST_F(FacetViewTest, ThePaneStaysWhileValuesAreTickedAfterTheCountsAreCleared) {
  tick("level", "ERROR");
  EXPECT_TRUE(shows({0, 3}));
  w_->log_view->toolbar.clear_log_data = true;
  frame(*w_);
  frame(*w_);
  EXPECT_TRUE(w_->search_svc->read()->facets.read()->columns.empty());
  EXPECT_TRUE(w_->tree.is_visible(w_->facet_pane));
  frame(pane(), true);
  EXPECT_TRUE(test_support::contains(text_, "[x] ERROR\n0")) << text_;
}

TEST_F(FacetViewTest, FilterTextNamesAndTheValueCap) {
  // A filter text that matches no value: each heading with "No matches"; case does not matter.
  auto b = body(pane());
  frame(pane());
  ImGuiWindow* host_pane = columns_test::child_window(ImGui::FindWindowByName("host"), "facet_pane");
  ASSERT_TRUE(host_pane);
  type_into(b, host_pane, ImHashStr("##facet_filter", 0, host_pane->ID), "zzz", 40);
  EXPECT_EQ(pane().filter, "zzz");
  frame(pane(), true);
  size_t n = 0;
  for (size_t at = text_.find("No matches"); at != std::string::npos; at = text_.find("No matches", at + 1)) ++n;
  EXPECT_EQ(n, 2u) << text_;
  click(b, ImVec2(host_pane->Pos.x + 20, host_pane->Pos.y + 12));  // off the field, which lets it go
  pane().filter = "Db";
  frame(pane(), true);
  EXPECT_TRUE(test_support::contains(text_, "db\n3")) << text_;
  EXPECT_FALSE(test_support::contains(text_, "api"));

  // 60 values: the first 50 in value order; a key without a display name is shown by its key.
  pane().filter.clear();
  {
    const auto svc = w_->search_svc->read();
    auto f = svc->facets.write();
    for (int i = 0; i < 60; ++i) {
      char v[8];
      std::snprintf(v, sizeof v, "v%02d", i);
      f->columns["zone"][v] = static_cast<uint32_t>(i + 1);
    }
  }
  frame(pane(), true);
  EXPECT_TRUE(test_support::contains(text_, "zone")) << text_;
  EXPECT_TRUE(test_support::contains(text_, "v49\n50"));
  EXPECT_FALSE(test_support::contains(text_, "v50"));
}

// The filter ignores case for every letter, not for ASCII only: "ä" finds "Ärger", "ß" finds "STRASSE".
TEST_F(FacetViewTest, TheFilterIgnoresTheCaseOfEveryLetter) {
  {
    const auto svc = w_->search_svc->read();
    auto f = svc->facets.write();
    for (const char* v : {"\xC3\x84rger", "STRASSE", "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0", "plain"})
      f->columns["mood"][v] = 1;
  }
  struct Case {
    const char* filter;
    std::vector<std::string> listed;
  } cases[] = {
      {"\xC3\xA4", {"\xC3\x84rger"}},                                          // ä
      {"\xC3\x84RGER", {"\xC3\x84rger"}},                                      // ÄRGER
      {"stra\xC3\x9F" "e", {"STRASSE"}},                                       // straße
      {"\xD0\xBE\xD1\x88\xD0\xB8\xD0\xB1", {"\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0"}},  // ошиб
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    pane().filter = c.filter;
    frame(pane(), true);
    for (const std::string& v : c.listed) EXPECT_TRUE(test_support::contains(text_, v + "\n1")) << text_;
    EXPECT_FALSE(test_support::contains(text_, "plain")) << text_;
  }
}

TEST_F(FacetViewTest, WithoutAServiceThePaneShowsItsHeadingOnly) {
  auto [tx, rx] = log_view::log_view_channel();
  facet_view::FacetView empty(std::move(rx));
  frame(empty, true);
  EXPECT_TRUE(test_support::contains(text_, "Facets"));
  EXPECT_FALSE(test_support::contains(text_, "No matches"));
  EXPECT_EQ(empty.title(), "Facets");
}

TEST_F(FacetViewTest, AFailedSendIsLoggedAndTheNextChangeSendsTheWholeFilter) {
  test_support::LogCapture log;
  tick("level", "ERROR");
  EXPECT_TRUE(shows({0, 3}));
  ASSERT_TRUE(kube_svc::worker_sender(w_->search_svc).blocking_send(kube_svc::WorkerMsg::Stop{}));
  ASSERT_TRUE(eventually([&] { return kube_svc::worker_sender(w_->search_svc).is_closed(); }));
  tick("level", "WARN");
  EXPECT_EQ(pane().facet_filters.enabled_count, 2);
  EXPECT_EQ(log.matching("Failed to apply facet filters: ").size(), 1u);
}

}  // namespace
