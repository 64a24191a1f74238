// One log tab: the log view and the facet view side by side in an inner tile tree, the start of a file tab's
// stream, and the two makers the log area uses to open tabs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_view.h"
#include "content_pane_behavior.h"
#include "facet_view.h"
#include "load_pods_data.h"
#include "log_view.h"
#include "platform/ui/tiles.h"

namespace log_view_wrapper {

using ContentTree = tiles::Tree<content_pane_behavior::ContentPane>;

// The title of a file tab: the path's file name when it has one that is valid text, otherwise "File".
std::string file_title(const std::string& path);

class LogViewWrapper : public app_view::AppView {
 public:
  LogViewWrapper(app_view::AppCtx& ctx, extract_custom_columns::LogType log_type);

  // Shows the facet pane once the worker has counted a facet value, then draws the inner tree.
  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return log_view->title(); }
  std::optional<std::string> details() const override { return log_view->details(); }
  // Closing the tab closes the log view at once, which ends its bus subscription.
  void on_close(app_view::AppCtx& ctx) override { log_view->on_close(ctx); }

  // Titles the tab after the file and starts its stream; the tab's service goes to the facet view.
  void load_file_logs(runtime::Runtime& rt, const std::string& path, const std::vector<kube_svc::SavedSearch>& searches);
  // Starts the pods' stream in the log view; the tab's service goes to the facet view.
  void load_k8s_logs(runtime::Runtime& rt, const pod_list_view::LoadPodsData& data,
                     const std::vector<kube_svc::SavedSearch>& searches);
  // Keeps the log view's service and hands it to the facet view.
  void take_search_svc();

  // Fields in their documented order.
  ContentTree tree;
  std::shared_ptr<log_view::LogView> log_view;
  std::shared_ptr<facet_view::FacetView> facet_view;
  kube_svc::SharedSearchSvc search_svc;
  tiles::TileId facet_pane = 0;
};

// The log area's makers of new tabs (LogMainView::make_tab).
std::unique_ptr<app_view::AppView> file_logs(app_view::AppCtx& ctx, const std::string& path,
                                             const std::vector<kube_svc::SavedSearch>& searches);
std::unique_ptr<app_view::AppView> pod_logs(app_view::AppCtx& ctx, const pod_list_view::LoadPodsData& data,
                                            const std::vector<kube_svc::SavedSearch>& searches);

}  // namespace log_view_wrapper
