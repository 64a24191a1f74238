// The namespace list pane: reads the kubeconfig's contexts once, selects the stored or first context, queries
// its namespaces and publishes the ticked rows.
#include "namespace_list_view.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "cluster_selector.h"
#include "platform/core/ascii.h"
#include "platform/ui/icons.h"
#include "platform/kube/kubeconfig.h"
#include "platform/core/logging.h"
#include "platform/ui/text_field.h"
#include "style.h"
#include "util_ui.h"

namespace namespace_list_view {

namespace {

constexpr const char* kTarget = "quillet::namespace_list_view";
constexpr double kKubeconfigErrorSeconds = 10.0;

}  // namespace

bool namespace_matches_filter(const kube_svc::NamespaceData& row, const std::string& filter) {
  return ascii::contains_ignoring_case(row.namespace_, filter);
}

void apply_tick_rule(std::vector<kube_svc::NamespaceData>& rows, bool changed_is_all) {
  for (auto& row : rows)
    if (changed_is_all ? !row.is_all : row.is_all) row.selected = false;
}

std::optional<std::vector<kube_svc::NamespaceData>> selected_namespace_rows(
    const std::vector<kube_svc::NamespaceData>& rows) {
  std::vector<kube_svc::NamespaceData> out;
  for (const auto& row : rows)
    if (row.selected) out.push_back(row);
  if (out.empty()) return std::nullopt;
  return out;
}

NamespaceListView::NamespaceListView(app_view::AppCtx& ctx) : subscription_(ctx.subscribe_updates()) {}

void NamespaceListView::on_close(app_view::AppCtx& ctx) { ctx.unsubscribe(subscription_.id()); }

void NamespaceListView::select_context(app_view::AppCtx& ctx, const std::string& name) {
  ctx.set_kube_ctx(name);
  ctx.publish(app_view::KubeContextSelected{name});
}

void NamespaceListView::show_selector(app_view::AppCtx& ctx) {
  if (auto* error = std::get_if<ReadError>(&contexts_)) {
    ctx.toasts.error(error->text, kKubeconfigErrorSeconds);
    // An empty list from now on, so the toast is shown once.
    contexts_ = std::vector<std::string>{};
    return;
  }
  if (std::holds_alternative<NotRead>(contexts_)) {
    auto config = kubeconfig::load();
    if (config) contexts_ = config->context_names();
    else contexts_ = ReadError{"Error: " + config.error()};
    return;
  }
  const auto& names = std::get<std::vector<std::string>>(contexts_);
  if (!selected_context_) {
    std::optional<std::string> taken = ctx.config->context;
    if (!taken && !names.empty()) taken = names.front();
    selected_context_ = taken.value_or("");
    if (taken) select_context(ctx, *taken);
  }
  const float width = ImGui::GetContentRegionAvail().x - 2.0f * ImGui::GetStyle().WindowPadding.x;
  if (auto chosen = cluster_selector::show(names, *selected_context_, width)) {
    selected_context_ = *chosen;
    ctx.set_kube_ctx(*chosen);
    ctx.namespaces.reset();
    ctx.publish(app_view::KubeContextSelected{*chosen});
    ctx.config->context = *chosen;
  }
}

void NamespaceListView::namespace_filter_row(app_view::AppCtx& ctx) {
  const bool enabled = ctx.kube_ctx.has_value();
  if (!enabled) ImGui::BeginDisabled();
  if (util::icon(icons::arrows_clockwise).button("refresh_namespaces") && ctx.kube_ctx)
    namespaces_promise_ = ctx.kube_svc->get_namespaces(*ctx.kube_ctx);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("Refresh");
  ImGui::SameLine();
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, style::visuals().extreme_bg.vec4());  // text fields
  text_field::input("##namespace_filter", "Filter namespaces", filter_);
  ImGui::PopStyleColor();
  if (!enabled) ImGui::EndDisabled();
}

std::optional<bool> NamespaceListView::namespace_rows(std::vector<kube_svc::NamespaceData>& rows) {
  std::vector<size_t> shown;
  for (size_t i = 0; i < rows.size(); ++i)
    if (namespace_matches_filter(rows[i], filter_)) shown.push_back(i);

  std::optional<bool> changed;
  const float row_height = util::get_row_height();
  if (!ImGui::BeginTable("namespace_rows", 1, ImGuiTableFlags_ScrollY)) return changed;
  ImGui::TableSetupColumn("namespace", ImGuiTableColumnFlags_WidthStretch);
  // Checkboxes as tall as the row allows, so rows keep the shared row height.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float frame_pad_y =
      std::max(0.0f, (row_height - 2.0f * style.CellPadding.y - ImGui::GetFontSize()) / 2.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(style.FramePadding.x, frame_pad_y));
  ImGuiListClipper clipper;
  // The clipper measures the first row: a checkbox can be taller than the row's minimum height.
  clipper.Begin(static_cast<int>(shown.size()));
  while (clipper.Step()) {
    for (int idx = clipper.DisplayStart; idx < clipper.DisplayEnd; ++idx) {
      if (idx < 0 || static_cast<size_t>(idx) >= shown.size()) throw std::logic_error("Invalid idx for ns");
      auto& row = rows[shown[static_cast<size_t>(idx)]];
      ImGui::TableNextRow(ImGuiTableRowFlags_None, row_height);
      ImGui::TableNextColumn();
      // Namespace names are unique, so the label alone keeps the checkboxes apart.
      if (ImGui::Checkbox(row.name.c_str(), &row.selected)) changed = row.is_all;
    }
  }
  ImGui::PopStyleVar();
  ImGui::EndTable();
  return changed;
}

std::optional<bool> NamespaceListView::show_namespaces(app_view::AppCtx& ctx) {
  if (!namespaces_promise_) return std::nullopt;
  NamespacesResult* result = namespaces_promise_->ready_mut();
  if (!result) {
    const float avail = ImGui::GetContentRegionAvail().y;
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (avail - ImGui::GetFrameHeight()) / 2.0f));
    loading_spinner();
    return std::nullopt;
  }
  if (!result->ok()) {
    LOG_ERROR(kTarget, "Failed to load namespaces: {}", result->error());
    // The reason goes with the toast: a closed port, a refused certificate and a refused login call for
    // different fixes.
    ctx.toasts.error("Failed to load namespaces: " + result->error());
    // Reported once: the list shows as empty until the next query.
    *result = NamespacesResult(std::vector<kube_svc::NamespaceData>{});
    return std::nullopt;
  }
  return namespace_rows(result->value());
}

void NamespaceListView::show(app_view::AppCtx& ctx) {
  show_selector(ctx);

  // One message per frame; the context selected above arrives here in the same frame.
  if (auto msg = subscription_.poll())
    if (auto* selected = std::get_if<app_view::KubeContextSelected>(&*msg))
      namespaces_promise_ = ctx.kube_svc->get_namespaces(selected->context);

  ImGui::Separator();
  namespace_filter_row(ctx);
  ImGui::Separator();

  const auto changed_is_all = show_namespaces(ctx);
  if (changed_is_all) {
    std::optional<std::vector<kube_svc::NamespaceData>> selection;
    if (auto* result = namespaces_promise_ ? namespaces_promise_->ready_mut() : nullptr; result && result->ok()) {
      apply_tick_rule(result->value(), *changed_is_all);
      selection = selected_namespace_rows(result->value());
    }
    selected_namespaces_ = selection;
    ctx.namespaces = std::move(selection);
    ctx.publish(app_view::NamespacesSelected{});
  }
}

}  // namespace namespace_list_view
