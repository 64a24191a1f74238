// The log table's frame: columns, scroll requests and following the newest rows, the clipped body and its
// cells (row number, matches marker, timestamp, actions, content, custom fields), clicks and the row menu.
//
// Index
//   - Columns
//   - Helpers
//   - LogDataTable: the frame
//   - LogDataTable: cells
#include "components/log_data_table.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ui/icons.h"
#include "platform/core/logging.h"
#include "platform/core/repaint.h"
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

namespace {

// The identity of a shown column: its kind, its field and its title, and how many shown columns before it have
// the same three (a column set may list a field twice).
void column_key(const std::vector<const ColumnDef*>& shown, size_t ci, std::string& out) {
  const ColumnDef& c = *shown[ci];
  int repeat = 0;
  for (size_t k = 0; k < ci; ++k)
    if (shown[k]->ty == c.ty && shown[k]->name == c.name) ++repeat;
  out.clear();
  out += static_cast<char>('0' + static_cast<int>(c.ty.kind));
  out += '\x1f';
  out += c.ty.name;
  out += '\x1f';
  out += c.name;
  if (repeat > 0) {
    out += '\x1f';
    out += std::to_string(repeat);
  }
}

// A column of a field (pod, container, a column set's field) is as wide as its widest value up to this share of
// the view (but never less than kFieldMinCap points, nor narrower than its header): one long value does not push
// the content out of sight.
constexpr float kFieldMaxShare = 0.25f;
constexpr float kFieldMinCap = 160.0f;

bool is_field(const ColumnDef& c) { return c.ty.kind == LogColumn::Kind::Custom; }

}  // namespace

void LogDataTable::show(RowsView rows, const std::vector<ColumnDef>& columns, const HiddenColumns* hidden,
                        ColumnLayout* external_layout) {
  if (ImGui::GetCurrentWindow()->SkipItems) return;
  ColumnLayout& layout = external_layout ? *external_layout : layout_;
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
  // Following at the end when the frame starts: a move away from it in this frame is the user's.
  bool following = false;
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
    following = true;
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

  // The column layout. A new column list (by identity), a reset request, another font size (a zoom step) or a
  // table the toolkit does not know yet measure the columns anew; the widths the user dragged stay.
  ImGuiTable* existing = ImGui::TableFindByID(table_id);
  bool fresh = std::exchange(reset_column_widths, false) || !existing || layout.columns.size() != shown.size() ||
               layout.font_size != ImGui::GetFontSize();
  for (size_t ci = 0; !fresh && ci < shown.size(); ++ci) {
    column_key(shown, ci, layout.scratch);
    fresh = layout.columns[ci].key != layout.scratch;
  }
  if (fresh) {
    layout.columns.resize(shown.size());
    for (size_t ci = 0; ci < shown.size(); ++ci) {
      ColumnLayout::Column& c = layout.columns[ci];
      column_key(shown, ci, c.key);
      c.header = ImGui::CalcTextSize(shown[ci]->name.c_str()).x;
      c.measured = c.header;
      c.applied = -1;
    }
    layout.font_size = ImGui::GetFontSize();
  }
  if (shown.empty()) return;

  // Style: hovered cells show their text in the hover colour; cells carry no vertical padding, so every row is
  // exactly one stride high and the scroll arithmetic holds.
  const float header_h = header_height();
  if (fresh && n > 0) {
    // The rows about to be drawn: a table shown for the first time starts at the top, the end is clamped.
    const float view_h = std::max(0.0f, ImGui::GetContentRegionAvail().y - header_h);
    const size_t count = static_cast<size_t>(view_h / stride) + 2;
    const float top = !existing ? 0.0f : target ? *target : existing->InnerWindow ? existing->InnerWindow->Scroll.y : 0.0f;
    size_t first = static_cast<size_t>(std::max(0.0f, top) / stride);
    if (first + count > n) first = n > count ? n - count : 0;
    measure_rows(rows, first, std::min(n, first + count), layout);
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(ImGui::GetStyle().CellPadding.x, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 1.0f * zoom()));
  // The body's height is known exactly, so a scroll to the end reaches rows added in this very frame.
  ImGui::SetNextWindowContentSize(ImVec2(0, header_h + static_cast<float>(n) * stride));
  if (target) ImGui::SetNextWindowScroll(ImVec2(-1.0f, *target));
  // A scroll area in both directions: every column has a width of its own (the remaining-width column is sized
  // in size_columns), so long lines widen the table instead of being cut at the view's edge.
  constexpr ImGuiTableFlags kFlags = ImGuiTableFlags_Resizable | ImGuiTableFlags_ScrollX | ImGuiTableFlags_ScrollY |
                                     ImGuiTableFlags_NoSavedSettings | ImGuiTableFlags_SizingFixedFit;
  if (!ImGui::BeginTable(kTableId, static_cast<int>(shown.size()), kFlags, ImVec2(0, 0))) {
    ImGui::PopStyleVar(2);
    return;
  }
  ImGui::TableSetupScrollFreeze(0, 1);
  // A width given here keeps the toolkit from fitting new columns itself; size_columns sets every width.
  for (size_t ci = 0; ci < shown.size(); ++ci)
    ImGui::TableSetupColumn(shown[ci]->name.c_str(), ImGuiTableColumnFlags_WidthFixed,
                            std::max(1.0f, std::ceil(layout.columns[ci].measured)));
  ImGuiTable* table = ImGui::GetCurrentTable();
  size_columns(table, layout, fresh);
  drawing_layout_ = &layout;

  // Header: one plain label per column (a plain row, so that the labels count when columns are measured).
  ImGui::TableNextRow(ImGuiTableRowFlags_None, header_h);
  ImGuiWindow* inner = table->InnerWindow;
  for (size_t ci = 0; ci < shown.size(); ++ci) {
    ImGui::TableSetColumnIndex(static_cast<int>(ci));
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (header_h - ImGui::GetFontSize()) / 2.0f));
    const float x0 = inner->DC.CursorPos.x;
    ImGui::TextUnformatted(shown[ci]->name.c_str());
    layout.columns[ci].measured = std::max(layout.columns[ci].measured, inner->DC.CursorMaxPos.x - x0);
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
        layout.columns[ci].measured = std::max(layout.columns[ci].measured, inner->DC.CursorMaxPos.x - x0);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
  }
  drawing_layout_ = nullptr;
  // A double click on a column's edge asks for the column's own width again (applied in the next frame).
  if (table->AutoFitSingleColumn >= 0 && static_cast<size_t>(table->AutoFitSingleColumn) < layout.columns.size())
    layout.auto_fit = layout.columns[static_cast<size_t>(table->AutoFitSingleColumn)].key;
  last_scroll_y_ = ImGui::GetScrollY();
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
  // Moved away from the end while following (the scroll bar, the wheel): the table no longer follows, and its
  // owner's follow toggle can tell.
  if (following && existing && !at_bottom) stick_to_bottom = false;
  storage->SetBool(at_bottom_key, at_bottom || (!existing && to_end));
  ImGui::EndTable();
  ImGui::PopStyleVar(2);
  // Cells wider than their column were drawn: the next frame widens it, and is asked for now.
  if (widths_pending(layout)) repaint::request();
}

namespace {

// The width the user dragged a column to, in pixels at the current zoom; none when the column sizes itself.
std::optional<float> user_width(const ColumnLayout& layout, const ColumnLayout::Column& c) {
  const auto it = layout.user_widths.find(c.key);
  if (it == layout.user_widths.end()) return std::nullopt;
  return std::round(it->second * zoom());
}

// The width of a column that sizes itself: what its header and cells measured, a field's up to `cap` (but never
// narrower than its header).
float auto_width(const ColumnLayout::Column& c, const ColumnDef& def, float cap) {
  float w = std::ceil(c.measured);
  if (is_field(def)) w = std::min(w, std::max(std::ceil(c.header), std::floor(cap)));
  return w;
}

}  // namespace

void LogDataTable::size_columns(ImGuiTable* table, ColumnLayout& layout, bool fresh) {
  const size_t count = layout.columns.size();
  if (count == 0 || static_cast<size_t>(table->ColumnsCount) != count) return;
  const float z = zoom();
  // The user's drags: the toolkit has just applied the last frame's drag of an edge (LastResizedColumn), or a
  // width is not the one asked for in the last frame. A double-clicked edge gives the column back its own width.
  if (!layout.auto_fit.empty()) layout.user_widths.erase(layout.auto_fit);
  for (size_t ci = 0; ci < count; ++ci) {
    const ColumnLayout::Column& c = layout.columns[ci];
    const ImGuiTableColumn& tc = table->Columns[ci];
    if (c.key == layout.auto_fit) continue;
    const bool dragged = table->LastResizedColumn == static_cast<int>(ci) ||
                         (!fresh && c.applied >= 0 && std::abs(tc.WidthRequest - c.applied) > 0.5f);
    if (dragged) layout.user_widths[c.key] = tc.WidthRequest / z;
  }
  layout.auto_fit.clear();

  // Every column's width; the remainder column takes what the others leave of the view, and at least its widest
  // text, so that the table scrolls sideways to the end of every line shown.
  const float view_w = table->InnerWindow->InnerRect.GetWidth();
  field_cap_ = std::max(kFieldMinCap * z, view_w * kFieldMaxShare);
  // Besides their widths the columns take their cell spacing and padding, and the table its outer padding, as
  // the toolkit lays them out; the last column's right edge meets the view's.
  float taken = table->OuterPaddingX - table->CellSpacingX1 +
                static_cast<float>(count) * (table->CellSpacingX1 + table->CellSpacingX2 + 2 * table->CellPaddingX);
  remainder_ = count;
  for (size_t ci = 0; ci < count; ++ci) {
    ColumnLayout::Column& c = layout.columns[ci];
    if (const std::optional<float> u = user_width(layout, c)) {
      c.applied = *u;
    } else if (shown_[ci]->width.kind == ColumnWidth::Kind::Remainder && remainder_ == count) {
      remainder_ = ci;
      continue;
    } else {
      c.applied = auto_width(c, *shown_[ci], field_cap_);
    }
    c.applied = std::max(c.applied, table->MinColumnWidth);
    taken += c.applied;
  }
  if (remainder_ < count) {
    ColumnLayout::Column& c = layout.columns[remainder_];
    c.applied = std::max({std::ceil(c.measured), std::floor(view_w - taken), table->MinColumnWidth});
  }
  for (size_t ci = 0; ci < count; ++ci) {
    ImGuiTableColumn& tc = table->Columns[ci];
    tc.WidthRequest = layout.columns[ci].applied;
    tc.AutoFitQueue = 0;  // the widths are ours; the toolkit does not fit them over the next frames
  }
}

bool LogDataTable::widths_pending(const ColumnLayout& layout) const {
  for (size_t ci = 0; ci < layout.columns.size() && ci < shown_.size(); ++ci) {
    const ColumnLayout::Column& c = layout.columns[ci];
    if (c.applied < 0 || layout.user_widths.count(c.key)) continue;
    const float want = ci == remainder_ ? std::ceil(c.measured) : auto_width(c, *shown_[ci], field_cap_);
    if (want > c.applied + 0.5f) return true;
  }
  return false;
}

void LogDataTable::measure_rows(RowsView rows, size_t first, size_t end, ColumnLayout& layout) {
  ImFont* mono = style::font(style::TextStyle::Monospace);
  for (size_t i = first; i < end; ++i) {
    const log_processor::Row* record = rows.at(i);
    if (!record || !*record) continue;
    for (size_t ci = 0; ci < shown_.size() && ci < layout.columns.size(); ++ci) {
      const std::optional<std::string_view> t = cell_text(*shown_[ci], i, **record);
      if (!t) continue;
      const char* b = t->data();
      const char* e = b + t->size();
      // The line number is body text, the other texts are monospace (as draw_cell draws them).
      const float w = shown_[ci]->ty.kind == LogColumn::Kind::Line
                          ? ImGui::CalcTextSize(b, e).x
                          : mono->CalcTextSizeA(mono->FontSize, FLT_MAX, 0, b, e).x;
      layout.columns[ci].measured = std::max(layout.columns[ci].measured, w);
    }
  }
}

// =============================================================================================================
// LogDataTable: cells
// =============================================================================================================

std::optional<std::string_view> LogDataTable::cell_text(const ColumnDef& column, size_t row, const LogData& r) {
  switch (column.ty.kind) {
    case LogColumn::Kind::Line: {
      char buf[24];
      const int len = std::snprintf(buf, sizeof buf, "%zu", row + 1);
      cell_text_.assign(buf, static_cast<size_t>(len));
      return cell_text_;
    }
    case LogColumn::Kind::Timestamp: {
      const std::optional<datetime::DateTime> ts = r.timestamp();
      if (!ts) return std::nullopt;
      cell_text_ = format_timestamp(*ts);
      return cell_text_;
    }
    case LogColumn::Kind::Content:
      // Copied: the view of a record's text is good only while it is held.
      r.with_content([&](std::string_view t) { cell_text_.assign(t); });
      return cell_text_;
    case LogColumn::Kind::Custom: {
      // Copied under the fields' lock so that the lock is not held while drawing.
      const bool found = r.read_fields([&](const log_processor::Fields& f) {
        const std::optional<std::string_view> v = f.get(column.ty.name);
        if (v) cell_text_.assign(v->data(), v->size());
        return v.has_value();
      });
      if (!found) {
        if (column.is_default)
          r.with_content([&](std::string_view t) { cell_text_.assign(t); });
        else
          cell_text_.clear();
      }
      return cell_text_;
    }
    case LogColumn::Kind::Matches:
    case LogColumn::Kind::Actions: break;
  }
  return std::nullopt;
}

void LogDataTable::draw_cell(const ColumnDef& column, size_t row, const log_processor::Row& record) {
  const LogData& r = *record;
  clip_cell_text_ = column.width.kind == ColumnWidth::Kind::Remainder;
  switch (column.ty.kind) {
    case LogColumn::Kind::Line: {
      const std::string_view text = *cell_text(column, row, r);
      centre_in_row(ImGui::GetFontSize());
      ImGui::TextUnformatted(text.data(), text.data() + text.size());
      break;
    }
    case LogColumn::Kind::Matches: matches_cell(r); break;
    case LogColumn::Kind::Actions: {
      const util::Icon icon = util::icon(icons::crosshair_simple);
      centre_in_row(icon.size * zoom() + 2 * ImGui::GetStyle().FramePadding.y);
      if (icon.button("show_in_log")) clicked_row = ClickedRow{false, r.id()};
      util::hover_text("Show in log");
      break;
    }
    case LogColumn::Kind::Timestamp:
    case LogColumn::Kind::Content:
    case LogColumn::Kind::Custom:
      if (const std::optional<std::string_view> text = cell_text(column, row, r))
        detail_view_click_handler(highlight_text(*text, row), row, r.id(), record);
      break;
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
    if (drawing_layout_ && drawing_column_ < drawing_layout_->columns.size()) {
      ColumnLayout::Column& c = drawing_layout_->columns[drawing_column_];
      c.measured = std::max(c.measured, font->CalcTextSizeA(fs, FLT_MAX, 0, b, e).x);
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
