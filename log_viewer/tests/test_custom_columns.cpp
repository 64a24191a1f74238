// The column-set editor "Configure custom columns": the built-in column data and the version-0 upgrade, the
// recompile rules, the regular-expression highlighter, and the window driven as a user does it (a right-click
// on a row, typing the pattern, ticking, choosing the default column, "Apply", "Delete", the copy button).
#include <gtest/gtest.h>

#include <algorithm>

#include "columns_fixture.h"
#include "extract_custom_columns.h"
#include "platform/ui/regex_highlight.h"
#include "support/imgui_probe.h"
#include "support/shown_text.h"

namespace {

using columns_test::ColumnsTest;
using columns_test::tab_line;
using components::log_data_table::LogColumn;
using extract_custom_columns::CustomColumnConfig;
using extract_custom_columns::CustomColumnData;
using extract_custom_columns::ExtractCustomColumnsView;
using extract_custom_columns::LogType;

// The pattern is anchored at both ends and has three named groups split by tab characters. A row
// with two tabs therefore yields date, level and msg columns, and a row without tabs does not
// match at all.
constexpr const char* kHintPattern = "^(?<date>.*)\\t(?<level>.*)\\t(?<msg>.*)$";

// Column names in order, so whole column lists can be compared at once.
std::vector<std::string> names(const std::vector<CustomColumnData>& cols) {
  std::vector<std::string> out;
  for (const CustomColumnData& c : cols) out.push_back(c.name);
  return out;
}

// The seven built-in columns in the order init_column_data makes them; pattern columns come after
// them, which is why the checks below index those from 7.
const std::vector<std::string> kBuiltin = {"Actions", "Line", "Matches", "Timestamp", "Pod", "Container", "Content"};

std::vector<std::string> builtin_and(std::vector<std::string> more) {
  std::vector<std::string> out = kBuiltin;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Column data, the version-0 upgrade, the recompile

TEST(ColumnData, BuiltinColumnsFollowTheTableDefaults) {
  // Only Actions, Line, Matches and Content start visible. Timestamp, Pod and Container are hidden
  // and marked K8s, and no built-in column is the default or a facet.
  const std::vector<CustomColumnData> cols = extract_custom_columns::init_column_data();
  EXPECT_EQ(names(cols), kBuiltin);
  const std::vector<bool> visible = {true, true, true, false, false, false, true};
  const std::vector<LogType> types = {LogType::All, LogType::All, LogType::All, LogType::K8s,
                                      LogType::K8s, LogType::K8s, LogType::All};
  for (size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(cols[i].name);
    EXPECT_EQ(cols[i].visible, visible[i]);
    EXPECT_EQ(cols[i].log_type, types[i]);
    EXPECT_FALSE(cols[i].is_default);
    EXPECT_FALSE(cols[i].facet);
    EXPECT_TRUE(cols[i].example.empty());
  }
  // Pod has no kind of its own; it is a custom column named "Pod".
  EXPECT_EQ(cols[4].ty, LogColumn::custom("Pod"));
  // Two calls give different ids for the same column, so ids are fresh on each call.
  EXPECT_NE(cols[0].id, extract_custom_columns::init_column_data()[0].id);  // new ids every time
}

// upgrade_version_0 inserts hidden K8s columns Timestamp, Pod and Container after the third
// column, or at the end when there are fewer than three, and raises the version to 1. A set that
// already has a timestamp column, or is already version 1, is left as it is, version included.
TEST(ColumnData, VersionZeroSetsGainTheirPodColumnsOnce) {
  auto set_of = [](std::vector<LogColumn> kinds, uint16_t version) {
    CustomColumnConfig s{"old", "(?<a>.*)", version, {}};
    for (const LogColumn& k : kinds) {
      CustomColumnData d;
      d.ty = k;
      // Non-custom columns are named by the digit of their kind's value, so the expected lists
      // show where each original column ended up; Line is "0" and Content "4".
      d.name = k.is_custom() ? k.name : std::string(1, static_cast<char>('0' + static_cast<int>(k.kind)));
      d.visible = true;
      s.column_data.push_back(d);
    }
    return s;
  };
  struct Case {
    const char* what;
    CustomColumnConfig set;
    std::vector<std::string> after;
    uint16_t version;
  };
  const std::vector<Case> cases = {
      {"four columns", set_of({LogColumn::actions(), LogColumn::line(), LogColumn::matches(), LogColumn::content()}, 0),
       {"3", "0", "1", "Timestamp", "Pod", "Container", "4"}, 1},
      {"fewer than three", set_of({LogColumn::line(), LogColumn::content()}, 0),
       {"0", "4", "Timestamp", "Pod", "Container"}, 1},
      {"already has a timestamp", set_of({LogColumn::line(), LogColumn::timestamp(), LogColumn::content()}, 0),
       {"0", "2", "4"}, 0},
      {"version 1 is left alone", set_of({LogColumn::line(), LogColumn::content()}, 1), {"0", "4"}, 1},
  };
  // Each case is copied because upgrade_version_0 changes the set in place.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    extract_custom_columns::upgrade_version_0(c.set);
    EXPECT_EQ(names(c.set.column_data), c.after);
    EXPECT_EQ(c.set.version, c.version);
    for (const CustomColumnData& d : c.set.column_data)
      if (d.name == "Timestamp" || d.name == "Pod" || d.name == "Container") {
        EXPECT_FALSE(d.visible) << d.name;
        EXPECT_EQ(d.log_type, LogType::K8s);
      }
  }
}

// recompile matches the pattern against test_data and adds one column per named group that took
// part in the match, with the captured text as its example. Unnamed groups and groups in an
// alternative that was not taken add nothing. A group name equal to pod or container in any letter
// case sets has_reserved_columns, even without a match; "pods" does not.
TEST(ColumnData, RecompileBuildsColumnsFromTheGroupsThatMatched) {
  struct Case {
    const char* what;
    std::string pattern, test_data;
    std::vector<std::string> columns;  // after the built-in ones
    std::vector<std::string> examples;
    bool reserved;
  };
  const std::vector<Case> cases = {
      {"tab-separated row", kHintPattern, "2024-05-02\tINFO\tstarted", {"date", "level", "msg"},
       {"2024-05-02", "INFO", "started"}, false},
      {"no tabs: no match", kHintPattern, "2024-05-02 INFO started", {}, {}, false},
      {"unnamed groups are skipped", "(\\w+) (?<rest>.*)", "a b c", {"rest"}, {"b c"}, false},
      {"a group outside the match gets no column", "(?<a>x)|(?<b>y)", "y", {"b"}, {"y"}, false},
      {"container in lower case is reserved", "(?<container>.*)", "abc", {"container"}, {"abc"}, true},
      {"POD in upper case is reserved", "(?<POD>\\w+)", "abc", {"POD"}, {"abc"}, true},
      {"pods is not reserved", "(?<pods>\\w+)", "abc", {"pods"}, {"abc"}, false},
      {"reserved even without a match", "(?<Pod>\\d+)", "abc", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExtractCustomColumnsView v;
    v.config.regex = c.pattern;
    v.test_data = c.test_data;
    v.recompile();
    // compiled_regex is set even when the test data does not match; in that case the column list
    // simply stays at the built-ins.
    ASSERT_TRUE(v.compiled_regex);
    EXPECT_EQ(names(v.config.column_data), builtin_and(c.columns));
    for (size_t i = 0; i < c.examples.size(); ++i) {
      // The seven built-in columns come before the pattern columns.
      const CustomColumnData& d = v.config.column_data[7 + i];
      EXPECT_EQ(d.example, c.examples[i]);
      EXPECT_EQ(d.ty, LogColumn::custom(c.columns[i]));
      EXPECT_FALSE(d.visible);
      EXPECT_FALSE(d.is_default);
      EXPECT_EQ(d.log_type, LogType::All);
    }
    EXPECT_EQ(v.has_reserved_columns, c.reserved);
  }
}

// A pattern that fails to compile leaves the columns, and the choices made on them, as they were,
// but it disables Apply. The next pattern that compiles rebuilds the list from scratch, so date
// comes back hidden.
TEST(ColumnData, AnUnfinishedPatternKeepsThePreviousColumns) {
  ExtractCustomColumnsView v;
  v.test_data = "2024-05-02\tINFO\tstarted";
  v.config.regex = "^(?<date>[^\\t]*)\\t";
  v.recompile();
  // Seven built-in columns plus date.
  ASSERT_EQ(v.config.column_data.size(), 8u);
  v.config.column_data[7].visible = true;
  v.config.column_data[7].is_default = true;
  v.config.name = "set";
  // The set has a name, a compiled pattern and a default column, so Apply is enabled.
  EXPECT_TRUE(v.apply_enabled());
  v.config.regex = "^(?<date>[^\\t]*)\\t(?<level>";
  v.recompile();
  EXPECT_FALSE(v.compiled_regex);
  EXPECT_EQ(names(v.config.column_data), builtin_and({"date"}));
  EXPECT_TRUE(v.config.column_data[7].visible);
  EXPECT_FALSE(v.apply_enabled());  // a set that cannot be applied is not stored as if it were
  v.config.regex = "^(?<date>[^\\t]*)\\t(?<level>[^\\t]*)";
  v.recompile();
  EXPECT_TRUE(v.compiled_regex);
  EXPECT_EQ(names(v.config.column_data), builtin_and({"date", "level"}));
  EXPECT_FALSE(v.config.column_data[7].visible);  // earlier choices are dropped
}

// ---------------------------------------------------------------------------------------------------------------
// The highlighter

TEST(RegexHighlight, PiecesOfAPattern) {
  using K = regex_highlight::TokenKind;
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, K>> pieces;
  };
  // In these cases, "." is classed as an Anchor, and "x{y" stays one Literal because "{y" is not a
  // repetition. A "]" right after "[^" belongs to the class, which closes only at the later "]".
  // The two UTF-8 bytes of "é" stay in one piece, and an unclosed "[" or "(?<name" still yields
  // tokens.
  const std::vector<Case> cases = {
      {kHintPattern,
       {{"^", K::Anchor}, {"(?<", K::Group}, {"date", K::GroupName}, {">", K::Group}, {".", K::Anchor},
        {"*", K::Quantifier}, {")", K::Group}, {"\\t", K::Escape}, {"(?<", K::Group}, {"level", K::GroupName},
        {">", K::Group}, {".", K::Anchor}, {"*", K::Quantifier}, {")", K::Group}, {"\\t", K::Escape},
        {"(?<", K::Group}, {"msg", K::GroupName}, {">", K::Group}, {".", K::Anchor}, {"*", K::Quantifier},
        {")", K::Group}, {"$", K::Anchor}}},
      {"ab|c+?", {{"ab", K::Literal}, {"|", K::Alternation}, {"c", K::Literal}, {"+?", K::Quantifier}}},
      {"[^]a\\d-]{2,5}x{y",
       {{"[^]", K::Class}, {"a", K::Class}, {"\\d", K::Escape}, {"-", K::Class}, {"]", K::Class},
        {"{2,5}", K::Quantifier}, {"x{y", K::Literal}}},
      {"(?:a)(?i)(?<=b)(?P<n>c)", {{"(?:", K::Group}, {"a", K::Literal}, {")", K::Group}, {"(?i)", K::Group},
                                   {"(?<=", K::Group}, {"b", K::Literal}, {")", K::Group}, {"(?P<", K::Group},
                                   {"n", K::GroupName}, {">", K::Group}, {"c", K::Literal}, {")", K::Group}}},
      {"\\x{263a}é[", {{"\\x{263a}", K::Escape}, {"\xc3\xa9", K::Literal}, {"[", K::Class}}},
      {"(?<unfinished", {{"(?<", K::Group}, {"unfinished", K::GroupName}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Each token carries begin and end byte offsets into the pattern and a kind used for
    // colouring.
    const std::vector<regex_highlight::Token> tokens = regex_highlight::tokenize(c.pattern);
    std::vector<std::pair<std::string, K>> got;
    size_t at = 0;
    for (const regex_highlight::Token& t : tokens) {
      EXPECT_EQ(t.begin, at);  // the pieces cover every byte, in order
      at = t.end;
      got.emplace_back(c.pattern.substr(t.begin, t.end - t.begin), t.kind);
    }
    EXPECT_EQ(at, c.pattern.size());
    EXPECT_EQ(got, c.pieces);
  }
  // The two themes colour the pieces differently.
  EXPECT_NE(regex_highlight::color(regex_highlight::CodeTheme::Dark, K::Group).x,
            regex_highlight::color(regex_highlight::CodeTheme::Light, K::Group).x);
}

// ---------------------------------------------------------------------------------------------------------------
// The window, driven by a user

class EditorTest : public ColumnsTest {
 protected:
  // The "###" part makes ImGui derive the window ID from the suffix alone, so the lookup depends
  // only on the view id and not on the title text.
  ImGuiWindow* editor(const log_view::LogView& v) {
    return ImGui::FindWindowByName(("Configure custom columns###custom_columns_" + std::to_string(v.view_id)).c_str());
  }
  // Hashes the label with the window's ID as seed, which is the ID ImGui gives a widget with that
  // label when nothing else is pushed on the ID stack.
  ImGuiID field(ImGuiWindow* w, const char* label) { return ImHashStr(label, 0, w->ID); }

  // Right-clicks a content cell of one of the first rows and chooses "Configure custom columns"; the window is
  // then made taller, as a user would, so that all of it is in view.
  void open_from_row(log_view_wrapper::LogViewWrapper& w) {
    // Two frames before the click let the table lay out its rows, so row_cell(0) points at a drawn
    // cell.
    auto b = body(*w.log_view);
    frame(*w.log_view);
    frame(*w.log_view);
    click(b, row_cell(0), 1);
    ASSERT_TRUE(test_support::top_popup()) << "no row menu";
    ASSERT_TRUE(test_support::click_popup_entry(ui_, b, "Configure custom columns"));
    frame(*w.log_view);
    ASSERT_TRUE(w.log_view->column_editor.open);
    enlarge(*w.log_view);
  }
  void enlarge(log_view::LogView& v) {
    const std::string name = "Configure custom columns###custom_columns_" + std::to_string(v.view_id);
    // Position and size are set by window name inside a frame before the body draws. The extra
    // frame afterwards lets the window lay out at its new size.
    ui_.frame([&] {
      ImGui::SetWindowPos(name.c_str(), ImVec2(400, 10));
      ImGui::SetWindowSize(name.c_str(), ImVec2(800, 780));
      body(v)();
    });
    frame(v);
  }

  // Clicks the check box `label` of the editor row of column `key`.
  void tick(log_view::LogView& v, const std::string& key, const char* label) {
    // The check box's x offset within its row is not known here, so tick tries a series of offsets
    // until find reports the item.
    auto b = body(v);
    ImGuiWindow* w = editor(v);
    ASSERT_TRUE(w);
    const ImGuiID id = columns_test::dnd_item_id(w, "custom_col_dnd", key, label);
    std::optional<ImVec2> at;
    for (float dx : {60.f, 90.f, 120.f, 150.f, 180.f, 210.f, 240.f, 270.f, 300.f})
      if ((at = find(b, w, id, dx))) break;
    ASSERT_TRUE(at) << "no check box " << label << " for " << key;
    click(b, *at);
  }

  // Opens the default-column combo and chooses the entry of column `index`.
  void choose_default(log_view::LogView& v, int index) {
    auto b = body(v);
    ImGuiWindow* w = editor(v);
    const std::optional<ImVec2> at = find(b, w, field(w, "##default_column"));
    ASSERT_TRUE(at);
    click(b, *at);
    ui_.frame(b);  // the popup takes its place and size in its second frame
    ImGuiWindow* popup = test_support::top_popup();
    ASSERT_TRUE(popup);
    ASSERT_LT(static_cast<size_t>(index), v.column_editor.config.column_data.size());
    const std::string& name = v.column_editor.config.column_data[static_cast<size_t>(index)].name;
    // Reproduces the ID of an entry labelled with the column name under the column index pushed as
    // an integer ID in the popup, the way ImGui hashes an integer ID.
    const ImGuiID id = ImHashStr(name.c_str(), 0, ImHashData(&index, sizeof index, popup->ID));
    const std::optional<ImVec2> entry = find(b, popup, id, 12);
    ASSERT_TRUE(entry) << "no entry " << name;
    click(b, *entry);
  }

  // The buttons sit at different places across the 800-wide window, from the left edge to the
  // right, so several x offsets are tried.
  void press_button(log_view::LogView& v, const char* label) {
    auto b = body(v);
    ImGuiWindow* w = editor(v);
    ASSERT_TRUE(w);
    std::optional<ImVec2> at;
    for (float dx : {20.f, 60.f, 400.f, 700.f, 760.f, 780.f})
      if ((at = find(b, w, field(w, label), dx))) break;
    ASSERT_TRUE(at) << "no button " << label;
    click(b, *at);
  }

  size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // Restarting one byte after each hit also counts overlapping occurrences.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(EditorTest, FromARowToAnAppliedSet) {
  const std::vector<std::string> lines = {tab_line(0), tab_line(1, "ERROR"), tab_line(2, "WARN")};
  auto w = tab(lines);
  log_view::LogView& v = *w->log_view;
  open_from_row(*w);
  // Which row the click lands on depends on layout, so the test looks up the line that became
  // test_data and uses its index r for the expected examples.
  const auto clicked = std::find(lines.begin(), lines.end(), v.column_editor.test_data);
  ASSERT_NE(clicked, lines.end()) << v.column_editor.test_data;
  const size_t r = static_cast<size_t>(clicked - lines.begin());
  // A new set has no edit_id.
  EXPECT_FALSE(v.column_editor.edit_id);
  frame(v, true);
  EXPECT_EQ(count(text_, "Visible"), 6u) << text_;  // Actions has no row
  EXPECT_FALSE(test_support::contains(text_, "Delete"));

  // Typed up to an unfinished group: the columns of the last pattern that compiled stay.
  auto b = body(v);
  // Typing passes through prefixes of the pattern. The last one that compiled ended after the
  // first \t, so only its date column is present while "(?<lev" is still open.
  type_into(b, editor(v), field(editor(v), "##column_set_regex"), "^(?<date>[^\\t]*)\\t(?<lev");
  EXPECT_FALSE(v.column_editor.compiled_regex);
  EXPECT_EQ(names(v.column_editor.config.column_data), builtin_and({"date"}));
  // The rest of the pattern: date, level and msg, hidden, with the row's parts as examples.
  type(b, "el>[^\\t]*)\\t(?<msg>.*)$");
  ASSERT_EQ(v.column_editor.config.regex, "^(?<date>[^\\t]*)\\t(?<level>[^\\t]*)\\t(?<msg>.*)$");
  ASSERT_EQ(names(v.column_editor.config.column_data), builtin_and({"date", "level", "msg"}));
  const std::vector<std::string> examples = {"2024-05-02", std::vector<std::string>{"INFO", "ERROR", "WARN"}[r],
                                             "message number " + std::to_string(r)};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(v.column_editor.config.column_data[7 + i].example, examples[i]);
    EXPECT_FALSE(v.column_editor.config.column_data[7 + i].visible);
  }
  frame(v, true);
  // Nine check boxes now: the six built-in rows plus date, level and msg.
  EXPECT_EQ(count(text_, "Visible"), 9u);
  // "No selection" stands in the default-column combo until one is chosen.
  EXPECT_TRUE(test_support::contains(text_, "No selection"));

  // A name but no default column: "Apply" stays disabled; choosing one enables it, another moves it.
  type_into(b, editor(v), field(editor(v), "##column_set_name"), "Tabbed");
  EXPECT_EQ(v.column_editor.config.name, "Tabbed");
  EXPECT_FALSE(v.column_editor.apply_enabled());
  // Pressing a disabled Apply does nothing: the window stays open and nothing is stored.
  press_button(v, "Apply");
  EXPECT_TRUE(v.column_editor.open);
  EXPECT_FALSE(ctx_.config->custom_column_config);
  // Index 7 is date, 8 level and 9 msg. Choosing a new default moves the flag rather than adding a
  // second one.
  choose_default(v, 8);
  EXPECT_TRUE(v.column_editor.config.column_data[8].is_default);
  choose_default(v, 9);
  EXPECT_FALSE(v.column_editor.config.column_data[8].is_default);
  EXPECT_TRUE(v.column_editor.config.column_data[9].is_default);
  EXPECT_TRUE(v.column_editor.apply_enabled());
  choose_default(v, 9);  // choosing the default again keeps it
  EXPECT_TRUE(v.column_editor.config.column_data[9].is_default);

  // The level column made a facet and visible.
  tick(v, "5level", "Facet");
  tick(v, "5level", "Visible");
  EXPECT_EQ(v.column_editor.config.column_data[8].facet, true);
  EXPECT_TRUE(v.column_editor.config.column_data[8].visible);

  // Apply: stored under a new UUID key, applied to this log, the window closed.
  press_button(v, "Apply");
  EXPECT_FALSE(v.column_editor.open);
  ASSERT_TRUE(ctx_.config->custom_column_config);
  ASSERT_EQ(ctx_.config->custom_column_config->size(), 1u);
  const auto& [key, stored] = *ctx_.config->custom_column_config->begin();
  // The key must parse as a UUID and print back identically, so it is stored in its canonical text
  // form.
  const std::optional<uuid::Uuid> id = uuid::Uuid::parse(key);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->to_string(), key);
  EXPECT_EQ(stored.name, "Tabbed");
  std::vector<std::string> shown;
  for (const auto& c : v.table_columns) shown.push_back(c.name);
  // Applying replaced the log's columns: the three K8s columns are absent and the pattern columns
  // follow Content.
  EXPECT_EQ(shown, (std::vector<std::string>{"Actions", "Line", "Matches", "Content", "date", "level", "msg"}));
  // Facets are filled in by the search service apart from the test's own steps, so the check polls
  // until the level facet has one entry per row, three here.
  EXPECT_TRUE(columns_test::eventually([&] {
    const auto svc = w->search_svc->read();
    const auto f = svc->facets.read();
    return f->columns.count("level") && f->columns.at("level").size() == 3;
  }));
  // Row 1 is the ERROR line, so its level field shows that the applied pattern extracts fields
  // from rows already loaded.
  const log_processor::Row row = (*v.stream->rows->read())[1];
  EXPECT_EQ(row->read_fields([](const log_processor::Fields& f) { return std::string(*f.get("level")); }), "ERROR");
}

// A reserved name in any letter case shows a label naming both reserved columns. It keeps Apply
// disabled even though a name and a default column are set.
TEST_F(EditorTest, ReservedNamesShowTheLabelOnTheNextFrameAndKeepApplyDisabled) {
  auto w = tab({"abc def with a message long enough to be right-clicked"});
  log_view::LogView& v = *w->log_view;
  open_from_row(*w);
  auto b = body(v);
  type_into(b, editor(v), field(editor(v), "##column_set_name"), "set");
  type_into(b, editor(v), field(editor(v), "##column_set_regex"), "(?<cOnTaInEr>\\w+) (?<msg>.*)");
  frame(v, true);
  EXPECT_TRUE(test_support::contains(text_, "The columns Pod, Container are reserved and cannot be used.")) << text_;
  choose_default(v, 8);
  EXPECT_FALSE(v.column_editor.apply_enabled());
  press_button(v, "Apply");
  EXPECT_TRUE(v.column_editor.open);
  EXPECT_FALSE(ctx_.config->custom_column_config);

  // Renamed, the next recompile clears it.
  v.column_editor.config.regex = "(?<where>\\w+) (?<msg>.";
  type_into(b, editor(v), field(editor(v), "##column_set_regex"), "*)");
  EXPECT_EQ(v.column_editor.config.regex, "(?<where>\\w+) (?<msg>.*)");
  frame(v, true);
  EXPECT_FALSE(v.column_editor.has_reserved_columns);
  EXPECT_FALSE(test_support::contains(text_, "reserved"));
}

TEST_F(EditorTest, StoredSetsAreEditedUnderTheirKeyAndDeleted) {
  auto w = tab({tab_line(0)});
  log_view::LogView& v = *w->log_view;
  // A stored set of version 0 with the columns Actions, Line, Matches, Content and a pattern column.
  CustomColumnConfig old{"Old", "^(?<date>[^\\t]*)\\t(?<msg>.*)$", 0, {}};
  for (const char* n : {"Actions", "Line", "Matches", "Content"}) {
    // A line column definition serves as a template; the name and type are overwritten for each
    // built-in.
    CustomColumnData d = CustomColumnData::from_column_def(components::log_data_table::ColumnDef::line(true));
    d.name = n;
    d.ty = std::string(n) == "Actions" ? LogColumn::actions()
           : std::string(n) == "Line"  ? LogColumn::line()
           : std::string(n) == "Matches" ? LogColumn::matches()
                                         : LogColumn::content();
    old.column_data.push_back(d);
  }
  CustomColumnData msg;
  msg.ty = LogColumn::custom("msg");
  msg.name = "msg";
  msg.is_default = true;
  msg.visible = true;
  old.column_data.push_back(msg);
  // The map has to exist before the set can be stored in it.
  ctx_.config->custom_column_config.emplace();
  const std::string key = "0b4c5a0e-94a3-4b8e-9a53-1c7b3f1e2d11";
  ctx_.config->custom_column_config->emplace(key, old);

  // A stored set whose pattern does not compile (edited by hand) cannot be applied, only deleted.
  v.column_editor.open_stored("broken", CustomColumnConfig{"Broken", "(?<a>", 1, old.column_data});
  EXPECT_FALSE(v.column_editor.apply_enabled());

  // A reserved-name flag left by an earlier new set does not lock the stored set.
  v.column_editor.has_reserved_columns = true;
  // An Edit column action on the toolbar opens the editor for that key on the next frame.
  v.toolbar.column_action = log_view::Edit{key, old};
  frame(v);
  enlarge(v);
  frame(v, true);
  ASSERT_TRUE(v.column_editor.open);
  EXPECT_EQ(v.column_editor.edit_id, key);
  EXPECT_FALSE(v.column_editor.has_reserved_columns);
  // Opening the stored set ran the version-0 upgrade: the three K8s columns went in after Matches,
  // msg stayed last, and the version became 1.
  EXPECT_EQ(names(v.column_editor.config.column_data),
            (std::vector<std::string>{"Actions", "Line", "Matches", "Timestamp", "Pod", "Container", "Content", "msg"}));
  EXPECT_EQ(v.column_editor.config.version, 1);
  EXPECT_TRUE(test_support::contains(text_, "Delete"));
  // A stored set shows no test-data field.
  EXPECT_FALSE(test_support::contains(text_, "Test data"));

  // The pattern field is read-only; the name can change; Apply replaces the set under its key.
  auto b = body(v);
  // Typing into the read-only pattern field leaves the pattern unchanged.
  type_into(b, editor(v), field(editor(v), "##column_set_regex"), "zzz");
  EXPECT_EQ(v.column_editor.config.regex, old.regex);
  // " v2" is appended to the existing name.
  type_into(b, editor(v), field(editor(v), "##column_set_name"), " v2");
  press_button(v, "Apply");
  EXPECT_FALSE(v.column_editor.open);
  ASSERT_EQ(ctx_.config->custom_column_config->size(), 1u);
  EXPECT_EQ(ctx_.config->custom_column_config->at(key).name, "Old v2");
  // The stored set has eight columns, because it includes those added by the upgrade.
  EXPECT_EQ(ctx_.config->custom_column_config->at(key).column_data.size(), 8u);
  // Kept to show that Delete leaves the table's columns untouched.
  const std::vector<components::log_data_table::ColumnDef> applied = v.table_columns;

  // Delete removes it and leaves the log's columns as they are.
  v.toolbar.column_action = log_view::Edit{key, ctx_.config->custom_column_config->at(key)};
  // The set is opened again through the toolbar before Delete is pressed.
  frame(v);
  enlarge(v);
  press_button(v, "Delete");
  EXPECT_FALSE(v.column_editor.open);
  EXPECT_TRUE(ctx_.config->custom_column_config->empty());
  EXPECT_EQ(v.table_columns, applied);
}

TEST_F(EditorTest, CopyButtonPutsThePatternOnTheClipboardWithAToast) {
  auto w = tab({"x"});
  log_view::LogView& v = *w->log_view;
  // open_new with empty test data; the next frames check the empty field's hint.
  v.column_editor.open_new("");
  frame(v);
  frame(v, true);
  EXPECT_TRUE(test_support::contains(text_, "Text to test your regex")) << text_;  // the empty field's hint
  // Set directly; the next frame picks up the new pattern before the window is enlarged.
  v.column_editor.config.regex = "(?<a>x)";
  frame(v);
  enlarge(v);
  // The clipboard is cleared first, so the check sees only what the button wrote.
  ImGui::SetClipboardText("");
  // The button's ID hashes its whole label, including the bytes before "##copy_regex", so the
  // label is given exactly.
  press_button(v, "\xee\x87\x8a##copy_regex");
  EXPECT_STREQ(ImGui::GetClipboardText(), "(?<a>x)");
  ASSERT_FALSE(ctx_.toasts.items().empty());
  EXPECT_EQ(ctx_.toasts.items().back().text, "Regex copied to clipboard");
  // An Info toast confirms the copy.
  EXPECT_EQ(ctx_.toasts.items().back().kind, toasts::Kind::Info);
}

}  // namespace
