// The log table's frame: columns, scroll requests and following the newest rows, the clipped body and its
// cells (row number, matches marker, timestamp, actions, content, custom fields), clicks and the row menu.
#include "components/log_data_table.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/icons.h"
#include "platform/logging.h"
#include "search_svc.h"
#include "style.h"
#include "util_ui.h"

namespace components::log_data_table {

// =============================================================================================================
// Columns
// =============================================================================================================

using extract_custom_columns::LogType;
using log_processor::LogData;

ColumnDef ColumnDef::make(std::string name, LogColumn ty, ColumnWidth width, bool visible, bool is_default,
                          LogType log_type) {
  return ColumnDef{std::move(name), std::move(ty), width, visible, is_default, log_type};
}

ColumnDef ColumnDef::line(bool visible) {
  return make("Line", LogColumn::line(), ColumnWidth::automatic(20), visible, false, LogType::All);
}
ColumnDef ColumnDef::actions(bool visible) {
  return make("Actions", LogColumn::actions(), ColumnWidth::automatic(45), visible, false, LogType::All);
}
ColumnDef ColumnDef::matches(bool visible) {
  return make("Matches", LogColumn::matches(), ColumnWidth::automatic(50), visible, false, LogType::All);
}
ColumnDef ColumnDef::timestamp(bool visible) {
  return make("Timestamp", LogColumn::timestamp(), ColumnWidth::automatic(80), visible, false, LogType::K8s);
}
ColumnDef ColumnDef::pod() {
  return make("Pod", LogColumn::custom("Pod"), ColumnWidth::automatic(50), false, false, LogType::K8s);
}
ColumnDef ColumnDef::container() {
  return make("Container", LogColumn::custom("Container"), ColumnWidth::automatic(50), false, false, LogType::K8s);
}
ColumnDef ColumnDef::content(bool visible) {
  return make("Content", LogColumn::content(), ColumnWidth::remainder(), visible, false, LogType::All);
}

// =============================================================================================================
// Helpers
// =============================================================================================================

namespace {

constexpr const char* kTableId = "log_data_table";

float zoom() { return style::zoom_factor(); }
float row_height() { return kRowHeight * zoom(); }

style::Color32 hovered_text_color() {
  return style::visuals().dark_mode ? style::gray(240) : style::gray(110);
}
style::Color32 highlight_color() {
  return style::visuals().dark_mode ? style::Color32{126, 124, 2, 255} : style::Color32{226, 224, 102, 255};
}
style::Color32 no_match_color() {
  return style::visuals().dark_mode ? style::Color32{49, 49, 53, 255} : style::gray(200);
}

// Moves the cursor down so that an item `h` high sits in the middle of the row.
void centre_in_row(float h) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (row_height() - h) / 2.0f));
}

[[noreturn]] void no_data_at(size_t i) {
  LOG_ERROR(kTarget, "No data at index {}", i);
  std::fprintf(stderr, "No data at index %zu\n", i);
  std::abort();
}

}  // namespace

std::string format_timestamp(datetime::DateTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{t - day};
  const long long ns = tod.subseconds().count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(tod.hours().count()), static_cast<long long>(tod.minutes().count()),
                        static_cast<long long>(tod.seconds().count()));
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", ns / 1'000);
    else
      n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", ns);
  }
  std::snprintf(buf + n, sizeof buf - n, " UTC");
  return buf;
}

void no_highlighter_icon(float size) {
  static constexpr const char* kDot = "\xe2\x8f\xba";  // "⏺"
  ImFont* font = style::font(style::TextStyle::Body);
  const ImVec2 ext = font->CalcTextSizeA(size, FLT_MAX, 0, kDot);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, ImVec2(pos.x + ext.x, pos.y + ext.y));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  ImGui::GetWindowDrawList()->AddText(font, size, pos, no_match_color().u32(), kDot);
  util::hover_text("No match");
}

// =============================================================================================================
// LogDataTable: the frame
// =============================================================================================================

float LogDataTable::row_stride() { return row_height() + ImGui::GetStyle().ItemSpacing.y; }

float LogDataTable::header_height() {
  const float heading = style::text_size(style::TextStyle::Heading);
  return (heading > 0 ? heading : kHeaderFallback) * zoom();
}

void LogDataTable::show(RowsView rows, const std::vector<ColumnDef>& columns, const HiddenColumns* hidden) {
  if (ImGui::GetCurrentWindow()->SkipItems) return;
  const float stride = row_stride();
  const size_t n = rows.size();

  // Columns: the visible ones that are not hidden, in list order.
  std::vector<const ColumnDef*>& shown = shown_;
  shown.clear();
  for (const ColumnDef& c : columns)
    if (c.visible && !(hidden && hidden->count(c.ty))) shown.push_back(&c);

  // Scroll target of this frame: a request, the one-shot end, or the end while following the newest rows.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID table_id = ImGui::GetID(kTableId);
  const ImGuiID at_bottom_key = ImGui::GetID("log_data_table_at_bottom");
  std::optional<float> target;
  bool to_end = false;
  if (scroll_request) {
    const ScrollRequest req = *scroll_request;
    scroll_request.reset();
    stick_to_bottom = false;
    if (req.highlight) {
      highlight_row = req.row;
      highlight_since = Clock::now();
    }
    const size_t first = first_visible_row.value_or(0);
    const size_t last = last_visible_row;
    if (!(req.highlight && first <= req.row && req.row <= last)) {
      LOG_DEBUG(kTarget, "Scroll to row: {}. Current range: {}-{}.", req.row, first, last);
      target = static_cast<float>(req.row) * stride;
    }
  } else if (scroll_to_bottom) {
    target = static_cast<float>(n) * stride;
    to_end = true;
    scroll_to_bottom = false;
  } else if (stick_to_bottom && storage->GetBool(at_bottom_key, true)) {
    // The wheel over the table wins over following, as it would on a plain scroll area.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const bool wheel_here = ImGui::GetIO().MouseWheel != 0 && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) &&
                            ImGui::IsMouseHoveringRect(min, ImVec2(min.x + avail.x, min.y + avail.y));
    if (!wheel_here) {
      target = static_cast<float>(n) * stride;
      to_end = true;
    }
  }
  // A zoom step changes the stride: the same row stays at the top.
  if (!target && last_stride_ > 0 && stride != last_stride_) target = last_scroll_y_ / last_stride_ * stride;
  last_stride_ = stride;

  // The visible range is rebuilt while the body is drawn.
  first_visible_row.reset();
  last_visible_row = 0;

  // A table drawn for the first time starts at the top whatever it is asked; it reaches a requested end in
  // the next frame.
  ImGuiTable* existing = ImGui::TableFindByID(table_id);
  if (reset_column_widths) {
    if (existing) existing->IsResetAllRequest = true;
    reset_column_widths = false;
  }
  if (shown.empty()) return;

  // Style: hovered cells show their text in the hover colour; cells carry no vertical padding, so every row is
  // exactly one stride high and the scroll arithmetic holds.
  const float header_h = header_height();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(ImGui::GetStyle().CellPadding.x, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 1.0f * zoom()));
  // The body's height is known exactly, so a scroll to the end reaches rows added in this very frame.
  ImGui::SetNextWindowContentSize(ImVec2(0, header_h + static_cast<float>(n) * stride));
  if (target) ImGui::SetNextWindowScroll(ImVec2(-1.0f, *target));
  // A scroll area in both directions: every column has a width of its own (the remaining-width column is sized
  // in size_columns), so long lines widen the table instead of being cut at the view's edge.
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                     ImGuiTableFlags_NoSavedSettings | ImGuiTableFlags_SizingFixedFit;
  bool same_columns = sizing_.size() == shown.size();
  for (size_t ci = 0; same_columns && ci < shown.size(); ++ci)
    same_columns = sizing_[ci].key == std::to_string(static_cast<int>(shown[ci]->ty.kind)) + shown[ci]->name;
  if (!same_columns || (existing && existing->IsResetAllRequest)) {
    sizing_.clear();
    for (const ColumnDef* c : shown) sizing_.push_back({std::to_string(static_cast<int>(c->ty.kind)) + c->name});
  }
  if (!ImGui::BeginTable(kTableId, static_cast<int>(shown.size()), kFlags, ImVec2(0, 0))) {
    ImGui::PopStyleVar(2);
    return;
  }
  ImGui::TableSetupScrollFreeze(0, 1);
  // The remaining-width column starts as wide as most of the view, the others are measured by the toolkit.
  const float start_width = std::max(100.0f, ImGui::GetContentRegionAvail().x * 0.75f);
  for (const ColumnDef* c : shown)
    ImGui::TableSetupColumn(c->name.c_str(), ImGuiTableColumnFlags_WidthFixed,
                            c->width.kind == ColumnWidth::Kind::Remainder ? start_width : 0.0f);
  if (existing && same_columns) size_columns(ImGui::GetCurrentTable());

  // Header: one plain label per column (a plain row, so that the labels count when columns are measured).
  ImGui::TableNextRow(ImGuiTableRowFlags_None, header_h);
  ImGuiTable* table = ImGui::GetCurrentTable();
  ImGuiWindow* inner = table->InnerWindow;
  for (size_t ci = 0; ci < shown.size(); ++ci) {
    ImGui::TableSetColumnIndex(static_cast<int>(ci));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (header_h - ImGui::GetFontSize()) / 2.0f));
    const float x0 = inner->DC.CursorPos.x;
    ImGui::TextUnformatted(shown[ci]->name.c_str());
    sizing_[ci].content = std::max(sizing_[ci].content, inner->DC.CursorMaxPos.x - x0);
  }

  // Body: only the rows in view. The visible range counts the rows inside the body's rectangle only: the clipper
  // also draws the row that holds the keyboard focus (the last clicked one) wherever it is.
  const float view_top = inner->InnerRect.Min.y + header_h;
  const float view_bottom = inner->InnerRect.Max.y;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(n), stride);
  while (clipper.Step()) {
    for (int ri = clipper.DisplayStart; ri < clipper.DisplayEnd; ++ri) {
      const size_t i = static_cast<size_t>(ri);
      const log_processor::Row* record = rows.at(i);
      if (!record || !*record) no_data_at(i);
      ImGui::TableNextRow(ImGuiTableRowFlags_None, stride);
      const float row_top = table->RowPosY1;
      if (row_top + stride > view_top && row_top < view_bottom) {
        if (!first_visible_row) first_visible_row = i;
        last_visible_row = std::max(last_visible_row, i);
      }
      ImGui::PushID(ri);
      for (size_t ci = 0; ci < shown.size(); ++ci) {
        ImGui::TableSetColumnIndex(static_cast<int>(ci));
        ImGui::PushID(static_cast<int>(ci));
        drawing_column_ = ci;
        const float x0 = inner->DC.CursorPos.x;
        draw_cell(*shown[ci], i, *record);
        sizing_[ci].content = std::max(sizing_[ci].content, inner->DC.CursorMaxPos.x - x0);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
  }
  last_scroll_y_ = ImGui::GetScrollY();
  storage->SetBool(at_bottom_key, ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f || (!existing && to_end));
  ImGui::EndTable();
  ImGui::PopStyleVar(2);
}

void LogDataTable::size_columns(ImGuiTable* table) {
  const int count = static_cast<int>(sizing_.size());
  if (count == 0 || table->ColumnsCount != count) return;
  ImGuiWindow* inner = table->InnerWindow;
  if (sizing_scale_ > 0 && table->RefScale != sizing_scale_) {
    const float k = table->RefScale / sizing_scale_;
    for (ColumnSizing& z : sizing_) {
      z.content *= k;
      if (z.set_width >= 0) z.set_width *= k;
    }
  }
  sizing_scale_ = table->RefScale;
  // What the last frame left free right of the last column: the remaining-width column takes it.
  const float free_width = inner->InnerRect.Max.x - (table->Columns[count - 1].MaxX + inner->Scroll.x);
  for (int ci = 0; ci < count; ++ci) {
    ImGuiTableColumn& column = table->Columns[ci];
    ColumnSizing& z = sizing_[static_cast<size_t>(ci)];
    if (column.AutoFitQueue != 0) continue;  // the toolkit still measures it (first frames, a double click)
    if (table->ResizedColumn == ci || (z.set_width >= 0 && std::abs(column.WidthRequest - z.set_width) > 0.5f))
      z.user_sized = true;
    if (z.user_sized) continue;
    float want = std::ceil(z.content);
    if (shown_[static_cast<size_t>(ci)]->width.kind == ColumnWidth::Kind::Remainder)
      want = std::max(want, std::floor(column.WidthGiven + free_width));
    else if (want <= column.WidthRequest)
      continue;  // measured columns only grow
    if (std::abs(want - column.WidthRequest) <= 0.5f) continue;
    ImGui::TableSetColumnWidth(ci, want);
    z.set_width = column.WidthRequest;
  }
}

// =============================================================================================================
// LogDataTable: cells
// =============================================================================================================

void LogDataTable::draw_cell(const ColumnDef& column, size_t row, const log_processor::Row& record) {
  const LogData& r = *record;
  clip_cell_text_ = column.width.kind == ColumnWidth::Kind::Remainder;
  switch (column.ty.kind) {
    case LogColumn::Kind::Line: {
      char buf[24];
      const int len = std::snprintf(buf, sizeof buf, "%zu", row + 1);
      centre_in_row(ImGui::GetFontSize());
      ImGui::TextUnformatted(buf, buf + len);
      break;
    }
    case LogColumn::Kind::Matches: matches_cell(r); break;
    case LogColumn::Kind::Timestamp: {
      const std::optional<datetime::DateTime> ts = r.timestamp();
      if (!ts) break;
      cell_text_ = format_timestamp(*ts);
      detail_view_click_handler(highlight_text(cell_text_, row), row, r.id(), record);
      break;
    }
    case LogColumn::Kind::Actions: {
      const util::Icon icon = util::icon(icons::crosshair_simple);
      centre_in_row(icon.size * zoom() + 2 * ImGui::GetStyle().FramePadding.y);
      if (icon.button("show_in_log")) clicked_row = ClickedRow{false, r.id()};
      util::hover_text("Show in log");
      break;
    }
    case LogColumn::Kind::Content:
      detail_view_click_handler(highlight_text(r.content(), row), row, r.id(), record);
      break;
    case LogColumn::Kind::Custom: {
      // Copied under the fields' lock so that the lock is not held while drawing.
      const bool found = r.read_fields([&](const log_processor::Fields& f) {
        const std::optional<std::string_view> v = f.get(column.ty.name);
        if (v) cell_text_.assign(v->data(), v->size());
        return v.has_value();
      });
      if (!found) {
        if (column.is_default)
          cell_text_.assign(r.content());
        else
          cell_text_.clear();
      }
      detail_view_click_handler(highlight_text(cell_text_, row), row, r.id(), record);
      break;
    }
  }
}

void LogDataTable::matches_cell(const LogData& record) {
  const float size = (util::get_body_font_size() + 1) * zoom();
  const float row_h = row_height();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, row_h - size));  // aligned to the bottom
  record.read_searches([&](const log_processor::SearchRefs& refs) {
    marks_.clear();
    for (const log_processor::SearchRef& ref : refs) {
      const std::shared_ptr<kube_svc::Search> s = ref.lock();
      if (!s) continue;
      const kube_svc::Rgba c = s->color();
      marks_.push_back({s->icon(), IM_COL32(c.r, c.g, c.b, c.a)});
    }
    if (marks_.empty()) {
      no_highlighter_icon(size);
      return;
    }
    // One layout: every further icon starts (1 - size / 2) after the previous one, so the icons overlap.
    ImFont* font = style::font(style::TextStyle::Body);
    const float spacing = 1.0f - size / 2.0f;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    float x = 0;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (size_t k = 0; k < marks_.size(); ++k) {
      if (k > 0) x += spacing;
      const char* b = marks_[k].icon.c_str();
      dl->AddText(font, size, ImVec2(pos.x + x, pos.y), marks_[k].color, b);
      x += font->CalcTextSizeA(size, FLT_MAX, 0, b).x;
    }
    const ImRect bb(pos, ImVec2(pos.x + std::max(x, 1.0f), pos.y + size));
    ImGui::ItemSize(bb);
    if (ImGui::ItemAdd(bb, 0) && ImGui::IsItemHovered()) {
      std::string names;
      for (const log_processor::SearchRef& ref : refs) {
        const std::shared_ptr<kube_svc::Search> s = ref.lock();
        if (!s) continue;
        if (!names.empty()) names += " / ";
        names += s->name();
      }
      ImGui::SetTooltip("%s", names.c_str());
    }
  });
}

CellText LogDataTable::highlight_text(std::string_view text, size_t row) {
  CellText out{text, false};
  if (highlight_since) {
    if (row == highlight_row) out.highlighted = true;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *highlight_since);
    if (whole.count() > kHighlightSeconds) highlight_since.reset();
  }
  return out;
}

void LogDataTable::detail_view_click_handler(const CellText& text, size_t row, const uuid::Uuid& row_id,
                                             const log_processor::Row& record) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImFont* font = style::font(style::TextStyle::Monospace);
  const float fs = font->FontSize;
  centre_in_row(fs);
  const ImVec2 pos = window->DC.CursorPos;
  const char* b = text.text.data();
  const char* e = b + text.text.size();
  // A line far wider than the view is drawn only as far as it can be seen; its whole width sizes the column.
  if (clip_cell_text_) {
    if (drawing_column_ < sizing_.size()) {
      ColumnSizing& z = sizing_[drawing_column_];
      z.content = std::max(z.content, font->CalcTextSizeA(fs, FLT_MAX, 0, b, e).x);
    }
    // The view's right edge, not the column's: the column may still be narrower than its text.
    const float visible = std::max(0.0f, window->InnerRect.Max.x - pos.x) + fs;
    const char* stop = e;
    font->CalcTextSizeA(fs, visible, 0, b, e, &stop);
    e = stop;
  }
  const ImVec2 size = font->CalcTextSizeA(fs, FLT_MAX, 0, b, e);
  const ImRect bb(pos, ImVec2(pos.x + std::max(size.x, 1.0f), pos.y + fs));
  const ImGuiID id = ImGui::GetID("cell");
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, id)) return;
  bool hovered = false, held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  ImDrawList* dl = window->DrawList;
  if (text.highlighted) dl->AddRectFilled(bb.Min, bb.Max, highlight_color().u32());
  // Drawn as ImGui text, so that the toolkit's text capture (logging to a buffer or the clipboard) sees it.
  if (hovered) ImGui::PushStyleColor(ImGuiCol_Text, hovered_text_color().vec4());
  ImGui::PushFont(font);
  ImGui::RenderText(pos, b, e, false);
  ImGui::PopFont();
  if (hovered) ImGui::PopStyleColor();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);

  // The menu margin of 5 on every side, as every menu has.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(5.0f * zoom(), 5.0f * zoom()));
  const bool menu_open = ImGui::BeginPopupContextItem("row_menu");
  ImGui::PopStyleVar();
  if (menu_open) {
    if (ImGui::Button("Configure custom columns")) {
      context_menu_action = ConfigureCustomColumns{record};
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  if (pressed) {
    selected_row = row;
    clicked_row = ClickedRow{true, row_id};
  }
}

}  // namespace components::log_data_table
