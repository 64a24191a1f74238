// The facet pane's frame: the heading and filter field, then per counted facet column its values (the first 50
// that contain the filter text) with check boxes and counts; a ticked or unticked value changes the pane's
// filter, which goes to the tab's worker once the service's lock is released.
#include "facet_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/core/logging.h"
#include "platform/ui/text_field.h"
#include "platform/core/utf8.h"
#include "style.h"
#include "util_ui.h"

namespace facet_view {

namespace {

constexpr size_t kMaxValues = 50;

void space(float points) { ImGui::Dummy(ImVec2(0, points * style::zoom_factor())); }

// A check box whose label wraps at `wrap_width`; the label takes clicks as well. Returns true when it changed.
bool wrapped_check_box(const char* id, const std::string& label, bool* value, float wrap_width) {
  ImGui::PushID(id);
  ImGui::BeginGroup();
  bool changed = ImGui::Checkbox("##tick", value);
  const bool on_box = ImGui::IsItemHovered();
  ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::PushFont(style::font(style::TextStyle::Button));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, wrap_width));
  ImGui::TextUnformatted(label.data(), label.data() + label.size());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::EndGroup();
  if (!on_box && ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    *value = !*value;
    changed = true;
  }
  ImGui::PopID();
  return changed;
}

}  // namespace

void FacetView::show(app_view::AppCtx&) {
  const float zoom = style::zoom_factor();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6 * zoom, 6 * zoom));
  ImGui::BeginChild("facet_pane", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();

  // 1 to 3. Heading, separator, filter field.
  ImGui::PushFont(style::font(style::TextStyle::Heading));
  ImGui::TextUnformatted("Facets");
  ImGui::PopFont();
  {
    // A separator taking 9 points, the line in their middle.
    space(4.5f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    space(4.5f);
  }
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  text_field::input("##facet_filter", "Filter", filter);
  ImGui::PopStyleColor();
  space(4);

  // 4. The facet list.
  ImGui::BeginChild("facet_list", ImVec2(0, 0), false);
  // 4.1. The names of the applied set's facet columns.
  if (std::optional<log_view::LogViewMsg> msg = receiver.try_recv()) {
    if (const auto* cc = std::get_if<log_view::ColumnConfig>(&*msg)) {
      facet_names.clear();
      for (const extract_custom_columns::CustomColumnData& c : cc->config.column_data)
        if (c.facet.value_or(false) && c.ty.is_custom()) facet_names[c.ty.name] = c.name;
    }
  }
  // 4.2. The counted values, under the service's and the counts' read locks.
  struct Change {
    std::string column, value;
    bool on;
  };
  std::optional<Change> change;
  if (search_svc) {
    const std::string needle = utf8::fold_case(filter);  // every letter, not ASCII only
    const auto svc = search_svc->read();
    const auto facets = svc->facets.read();
    // One value row: the check box with its wrapped label, and the count at the right end of the row.
    auto value_row = [&](const std::string& column, const std::string& value, uint32_t count, bool ticked) {
      const float avail = ImGui::GetContentRegionAvail().x;
      const float row_x = ImGui::GetCursorPosX();
      ImGui::PushID(value.c_str());
      if (wrapped_check_box("value", value, &ticked, avail - 80 * zoom - ImGui::GetFrameHeight()))
        change = Change{column, value, ticked};
      char buf[16];
      const int len = std::snprintf(buf, sizeof buf, "%u", count);
      const float w = ImGui::CalcTextSize(buf, buf + len).x;
      ImGui::SameLine(std::max(row_x + avail - w, ImGui::GetCursorPosX()));
      ImGui::AlignTextToFramePadding();  // on the label's line
      ImGui::TextUnformatted(buf, buf + len);
      ImGui::PopID();
      space(2);
    };
    auto heading = [&](const std::string& column) {
      const auto name = facet_names.find(column);
      ImGui::PushFont(style::font(style::TextStyle::Heading));
      ImGui::TextUnformatted(name != facet_names.end() ? name->second.c_str() : column.c_str());
      ImGui::PopFont();
    };
    // A ticked value filters rows whether or not it is counted now (a newer column set may lack it). It stays in
    // the list, counted 0, so that it can be unticked and the rows it keeps out of view come back.
    auto ticked_uncounted = [&](const std::string& column, const std::map<std::string, uint32_t, std::less<>>* counted) {
      size_t n = 0;
      const auto f = facet_filters.filters.find(column);
      if (f == facet_filters.filters.end()) return n;
      std::vector<const std::string*> values;
      for (const auto& [value, on] : f->second)
        if (on && (!counted || !counted->count(value))) values.push_back(&value);
      std::sort(values.begin(), values.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      for (const std::string* v : values) {
        value_row(column, *v, 0, true);
        ++n;
      }
      return n;
    };
    for (const auto& [column, values] : facets->columns) {
      ImGui::PushID(column.c_str());
      heading(column);
      size_t shown = 0;
      const auto column_filter = facet_filters.filters.find(column);
      for (const auto& [value, count] : values) {
        if (shown == kMaxValues) break;
        if (!needle.empty() && utf8::fold_case(value).find(needle) == std::string::npos) continue;
        ++shown;
        bool ticked = false;
        if (column_filter != facet_filters.filters.end()) {
          const auto v = column_filter->second.find(value);
          ticked = v != column_filter->second.end() && v->second;
        }
        value_row(column, value, count, ticked);
      }
      shown += ticked_uncounted(column, &values);
      if (shown == 0) ImGui::TextUnformatted("No matches");
      space(4);
      ImGui::PopID();
    }
    // Ticked values of columns that are not counted at all.
    std::vector<const std::string*> columns;
    for (const auto& [column, values] : facet_filters.filters)
      if (!facets->columns.count(column) &&
          std::any_of(values.begin(), values.end(), [](const auto& kv) { return kv.second; }))
        columns.push_back(&column);
    std::sort(columns.begin(), columns.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (const std::string* column : columns) {
      ImGui::PushID(column->c_str());
      heading(*column);
      ticked_uncounted(*column, nullptr);
      space(4);
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  ImGui::EndChild();

  // 5. A changed check box: the pane's filter, then the send with no lock held.
  if (change) {
    bool& flag = facet_filters.filters[change->column][change->value];
    if (!flag && change->on) ++facet_filters.enabled_count;
    if (flag && !change->on) --facet_filters.enabled_count;
    flag = change->on;
    if (search_svc) {
      if (kube_svc::Status sent = kube_svc::send_to_worker(kube_svc::worker_sender(search_svc),
                                                           kube_svc::WorkerMsg::FacetFilter{facet_filters});
          !sent)
        LOG_WARN("quillet::kube_svc", "Failed to apply facet filters: {}", sent.error());
    }
  }
}

}  // namespace facet_view
