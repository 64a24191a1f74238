// The text and the window of a log view's "Log Details": the rows from the clicked one on, growing on demand.
#include "detail_log_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "platform/ui/text_field.h"
#include "platform/core/uuid.h"
#include "style.h"

namespace detail_log_view {

DetailLogView::DetailLogView(extract_custom_columns::LogType log_type)
    : window_id(uuid::new_v4().to_string()), log_type(log_type) {}

void DetailLogView::set_detail_log_data(components::log_data_table::RowsView rows) {
  if (!start_row) return;
  std::string out;
  log_processor::TextReader texts;
  const size_t end = std::min(rows.size(), *start_row + static_cast<size_t>(row_count));
  auto append_field = [&out](const log_processor::LogData& r, std::string_view name) {
    r.read_fields([&](const log_processor::Fields& f) {
      if (const std::optional<std::string_view> v = f.get(name)) {
        out.append(*v);
        out += ' ';
      }
    });
  };
  for (size_t i = *start_row; i < end; ++i) {
    const log_processor::LogData& r = **rows.at(i);
    if (show_pod) append_field(r, log_processor::kPodField);
    if (show_container) append_field(r, log_processor::kContainerField);
    if (show_timestamp) {
      if (const std::optional<datetime::DateTime> ts = r.timestamp()) {
        out += components::log_data_table::format_timestamp(*ts);
        out += ' ';
      }
    }
    if (show_pod || show_container || show_timestamp) out += ' ';
    out.append(texts.content(r));
    out += '\n';
  }
  text = std::move(out);
  count_lines();
}

void DetailLogView::count_lines() {
  text_lines_ = text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) + 1 : 0;
}

void DetailLogView::open_at(size_t row, components::log_data_table::RowsView rows) {
  start_row = row;
  row_count = kRowStep;
  scroll_to_top = true;
  open = true;
  set_detail_log_data(rows);
}

void DetailLogView::show(components::log_data_table::RowsView rows) {
  if (!text) return;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) open = false;
  if (!open) return;
  bool rebuild = false;
  if (window_rect) {
    // The rectangle is kept in points; the window is placed at the zoom, around the same centre and within the
    // application window, and placed anew when the zoom changes (otherwise it stays where the user put it).
    const float zoom = style::zoom_factor();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const ImVec2 size(std::min(window_rect->size.x * zoom, display.x), std::min(window_rect->size.y * zoom, display.y));
    const ImVec2 centre(window_rect->pos.x + window_rect->size.x / 2, window_rect->pos.y + window_rect->size.y / 2);
    const ImVec2 pos(std::clamp(centre.x - size.x / 2, 0.0f, std::max(0.0f, display.x - size.x)),
                     std::clamp(centre.y - size.y / 2, 0.0f, std::max(0.0f, display.y - size.y)));
    const ImGuiCond cond = zoom != placed_zoom_ ? ImGuiCond_Always : ImGuiCond_FirstUseEver;
    placed_zoom_ = zoom;
    ImGui::SetNextWindowPos(pos, cond);
    ImGui::SetNextWindowSize(size, cond);
  }
  const std::string title = "Log Details###" + window_id;
  if (ImGui::Begin(title.c_str(), &open)) {
    if (log_type == extract_custom_columns::LogType::K8s) {
      // One wrapped row of check boxes.
      const char* labels[] = {"Show pod", "Show container", "Show timestamp"};
      bool* flags[] = {&show_pod, &show_container, &show_timestamp};
      for (int i = 0; i < 3; ++i) {
        if (i > 0) {
          const float w = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(labels[i]).x;
          const float end = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x + w;
          if (end <= ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x) ImGui::SameLine();
        }
        if (ImGui::Checkbox(labels[i], flags[i])) rebuild = true;
      }
      ImGui::Separator();
    }

    ImGui::BeginChild("details_scroll", ImVec2(0, 0), false);
    if (scroll_to_top) {
      ImGui::SetScrollY(0);
      scroll_to_top = false;
    }
    const size_t remaining = start_row && *start_row < rows.size() ? rows.size() - *start_row : 0;
    const bool more = row_count < remaining;
    const float avail = ImGui::GetContentRegionAvail().y;
    const float label_h = 20.0f * style::zoom_factor();
    ImGui::PushFont(style::font(style::TextStyle::Monospace));
    // As tall as its text, and at least the area (less the "Loading" line), so that the area scrolls and the
    // field itself never does.
    const float text_h = static_cast<float>(text_lines_) * ImGui::GetTextLineHeight() +
                         2 * ImGui::GetStyle().FramePadding.y;
    const float field_h = std::max(more ? avail - label_h : avail, text_h);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
    if (text_field::input("##details_text", nullptr, *text, ImGuiInputTextFlags_Multiline, ImVec2(-FLT_MIN, field_h)))
      count_lines();
    field_id_ = ImGui::GetItemID();
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (more) {
      ImGui::TextUnformatted("Loading");
      if (ImGui::IsItemVisible()) {
        row_count += kRowStep;
        rebuild = true;
      }
    }
    ImGui::EndChild();
  }
  ImGui::End();
  if (rebuild) {
    set_detail_log_data(rows);
    // A field that has the focus shows and writes back its own copy of the text: it lets go, so that the next
    // frame shows the new text instead of putting the old one back.
    if (field_id_ != 0 && ImGui::GetActiveID() == field_id_) ImGui::ClearActiveID();
  }
}

}  // namespace detail_log_view
