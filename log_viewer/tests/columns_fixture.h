// A log tab in headless frames for the column-set editor, the column menu and the facet pane: a wrapper whose
// worker is fed lines directly, frames of its log view or facet view in a host window, and the ids and
// positions of the widgets a user presses, drags and types into.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "config.h"
#include "extract_custom_columns.h"
#include "facet_view.h"
#include "log_view.h"
#include "log_view_wrapper.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"

namespace columns_test {

using log_view::LogType;

// Lines of a file log: a date, a tab, a level, a tab and a message.
inline std::string tab_line(size_t i, const char* level = "INFO") {
  return "2024-05-02\t" + std::string(level) + "\tmessage number " + std::to_string(i);
}

// Lines of a file log with a service: a date, a tab, a level, a tab, a service, a tab and a message.
inline std::string line(const char* level, const char* service, int i) {
  return "2024-05-02\t" + std::string(level) + "\t" + service + "\tmessage " + std::to_string(i);
}

// A column set for those lines in which level and service are facets, shown as "Level" and "Service".
inline extract_custom_columns::CustomColumnConfig facet_set() {
  using components::log_data_table::LogColumn;
  extract_custom_columns::CustomColumnConfig s{
      "Facets", "^(?<date>[^\\t]*)\\t(?<level>[^\\t]*)\\t(?<service>[^\\t]*)\\t(?<msg>.*)$", 1,
      extract_custom_columns::init_column_data()};
  for (auto [key, name] : {std::pair{"level", "Level"}, std::pair{"service", "Service"}}) {
    extract_custom_columns::CustomColumnData d;
    d.ty = LogColumn::custom(key);
    d.name = name;
    d.visible = true;
    d.facet = true;
    s.column_data.push_back(d);
  }
  return s;
}

using test_support::eventually;

// The id of an item `label` drawn in a row of the drag-and-drop list `list` of `window`, the row keyed `key`.
inline ImGuiID dnd_item_id(ImGuiWindow* window, const char* list, const std::string& key, const char* label) {
  const ImGuiID base = ImHashStr(list, 0, window->ID);
  const int key_id = static_cast<int>(ImHashStr(key.c_str(), key.size(), base));
  const ImGuiID row = ImHashData(&key_id, sizeof(int), base);
  return ImHashStr(label, 0, row);
}

// The child window of `parent` whose name starts with "<parent>/<name>_".
inline ImGuiWindow* child_window(ImGuiWindow* parent, const char* name) {
  if (!parent) return nullptr;
  const std::string prefix = std::string(parent->Name) + "/" + name + "_";
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if (std::string(w->Name).rfind(prefix, 0) == 0) return w;
  return nullptr;
}

class ColumnsTest : public ::testing::Test {
 protected:
  ColumnsTest()
      : ctx_(std::make_shared<config::AppConfig>(config::default_config()),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))) {}

  runtime::Runtime& rt() { return ctx_.kube_svc->runtime(); }

  // A tab of `log_type` whose worker gets `lines` directly.
  std::unique_ptr<log_view_wrapper::LogViewWrapper> tab(const std::vector<std::string>& lines,
                                                        LogType log_type = LogType::File) {
    auto w = std::make_unique<log_view_wrapper::LogViewWrapper>(ctx_, log_type);
    w->log_view->start_stream(rt(), {}, [](kube_svc::StopReceiver, kube_svc::WorkerSender, kube_svc::ClosedFlag) {},
                              false);
    w->take_search_svc();
    send_lines(*w, lines);
    const size_t n = lines.size();
    EXPECT_TRUE(eventually([&] { return log_view::LogView::get_row_count(w->log_view->stream) == n; }));
    return w;
  }
  void send_lines(log_view_wrapper::LogViewWrapper& w, const std::vector<std::string>& lines,
                  const std::string& pod = "", const std::string& container = "") {
    kube_svc::WorkerSender tx = kube_svc::worker_sender(w.search_svc);
    for (const std::string& l : lines) EXPECT_TRUE(tx.blocking_send(kube_svc::WorkerMsg::LogLine{l, pod, container}));
  }

  // The body of one frame: `view` in a host window 1000 x 600 at the origin; `capture` keeps the text that the
  // first top-level window ended in the frame drew.
  std::function<void()> body(app_view::AppView& view, bool capture = false) {
    return [this, &view, capture] {
      test_support::in_host_window(1000, 600, [&] {
        if (capture) {
          // The text log ends with the first top-level window that ends and hands its text to the clipboard.
          ImGui::SetClipboardText("");
          ImGui::LogToClipboard();
        }
        view.show(ctx_);
        if (capture) {
          ImGui::LogFinish();
          const char* t = ImGui::GetClipboardText();
          text_ = t ? t : "";
        }
      });
    };
  }
  void frame(app_view::AppView& view, bool capture = false) { ui_.frame(body(view, capture)); }

  // The middle of the content cell of body row `row` (counted from the top of the view) of the log table drawn
  // in the last frame: the widest visible table holding more than two columns.
  static ImVec2 row_cell(size_t row) {
    ImGuiContext& g = *GImGui;
    ImGuiTable* best = nullptr;
    for (int n = 0; n < g.Tables.GetMapSize(); n++) {
      ImGuiTable* t = g.Tables.TryGetMapData(n);
      if (!t || t->ColumnsCount <= 2 || t->LastFrameActive < g.FrameCount - 1) continue;
      if (!best || t->InnerRect.GetWidth() > best->InnerRect.GetWidth()) best = t;
    }
    if (!best) return ImVec2(150, 45);
    const float stride = components::log_data_table::LogDataTable::row_stride();
    const float y = best->InnerWindow->InnerRect.Min.y + components::log_data_table::LogDataTable::header_height() +
                    stride * (static_cast<float>(row) + 0.5f);
    return ImVec2(best->Columns[best->ColumnsCount - 1].MinX + 12, y);
  }

  // Clicks the check box of `value` in `column` of the facet pane (press and release in two frames).
  void tick(facet_view::FacetView& pane, const std::string& column, const std::string& value) {
    auto b = body(pane);
    ui_.frame(b);
    ImGuiWindow* list = child_window(child_window(ImGui::FindWindowByName("host"), "facet_pane"), "facet_list");
    ASSERT_TRUE(list);
    const ImGuiID id = ImHashStr(
        "##tick", 0, ImHashStr("value", 0, ImHashStr(value.c_str(), 0, ImHashStr(column.c_str(), 0, list->ID))));
    const std::optional<ImVec2> at = find(b, list, id, 10);
    ASSERT_TRUE(at) << column << " " << value;
    click(b, *at);
  }

  // Clicks at `at`: move, press, release, each in its own frame.
  void click(const std::function<void()>& b, ImVec2 at, int button = 0) { test_support::click(ui_, b, at, button); }

  // Sweeps down the column x = `x` of `window` for the item `id`; its position, or nothing.
  std::optional<ImVec2> find(const std::function<void()>& b, ImGuiWindow* window, ImGuiID id, float dx = 30) {
    if (!window) return std::nullopt;
    const float x = window->Pos.x + dx;
    return test_support::sweep_to(ui_, b, id, ImVec2(x, window->Pos.y + 1), ImVec2(x, window->Pos.y + window->Size.y - 1),
                                  300);
  }

  // Clicks the text field `id` of `window` near its right end (so that the cursor goes to the end of its text)
  // and types `text`, one character per frame.
  void type_into(const std::function<void()>& b, ImGuiWindow* window, ImGuiID id, const std::string& text,
                 float right = 70) {
    const std::optional<ImVec2> at = find(b, window, id);
    ASSERT_TRUE(at) << "text field not found";
    click(b, ImVec2(window->Pos.x + window->Size.x - right, at->y));
    type(b, text);
  }
  void type(const std::function<void()>& b, const std::string& text) {
    for (char c : text) {
      const char s[2] = {c, 0};
      ImGui::GetIO().AddInputCharactersUTF8(s);
      ui_.frame(b);
    }
    ui_.frame(b);
  }

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  std::string text_;
};

}  // namespace columns_test
