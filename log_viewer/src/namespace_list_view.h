// The sidebar's upper pane: the kube context selector and the namespace list whose ticked rows drive the pod
// list.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_view.h"
#include "kube_svc.h"
#include "platform/core/result.h"
#include "platform/core/runtime.h"

namespace namespace_list_view {

// Whether a row is shown under `filter`: its namespace contains the filter, both in lower case. The "All" row
// has an empty namespace, so any non-empty filter hides it.
bool namespace_matches_filter(const kube_svc::NamespaceData& row, const std::string& filter);

// After the tick of one row changed: ticking the "All" row unticks every other row, any other tick unticks
// "All". Rows hidden by the filter are included.
void apply_tick_rule(std::vector<kube_svc::NamespaceData>& rows, bool changed_is_all);

// The ticked rows, copied, in list order; nothing when none is ticked.
std::optional<std::vector<kube_svc::NamespaceData>> selected_namespace_rows(
    const std::vector<kube_svc::NamespaceData>& rows);

class NamespaceListView : public app_view::AppView {
 public:
  explicit NamespaceListView(app_view::AppCtx& ctx);
  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return "Context"; }
  void on_close(app_view::AppCtx& ctx) override;

 private:
  using NamespacesResult = Result<std::vector<kube_svc::NamespaceData>>;
  struct NotRead {};
  struct ReadError {
    std::string text;
  };

  void show_selector(app_view::AppCtx& ctx);
  void select_context(app_view::AppCtx& ctx, const std::string& name);
  void namespace_filter_row(app_view::AppCtx& ctx);
  // Draws the list; returns the is_all flag of the row whose checkbox changed in this frame.
  std::optional<bool> show_namespaces(app_view::AppCtx& ctx);
  std::optional<bool> namespace_rows(std::vector<kube_svc::NamespaceData>& rows);

  std::string filter_;
  std::optional<std::string> selected_context_;
  std::variant<NotRead, std::vector<std::string>, ReadError> contexts_;
  std::optional<std::vector<kube_svc::NamespaceData>> selected_namespaces_;
  std::optional<runtime::Promise<NamespacesResult>> namespaces_promise_;
  app_view::Subscription subscription_;
};

}  // namespace namespace_list_view
