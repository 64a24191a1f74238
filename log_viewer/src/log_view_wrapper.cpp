// A log tab's inner tree (log view 2.5 : facet view 1.0), the facet pane's visibility, and the start of a tab.
#include "log_view_wrapper.h"

#include <filesystem>

#include "platform/core/utf8.h"

namespace log_view_wrapper {

using content_pane_behavior::ContentPane;

std::string file_title(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return !name.empty() && utf8::is_valid(name) ? name : "File";
}

// The log view gets the sending end of a fresh channel and the facet view the receiving end, so
// each tab has its own queue; once the facet view drops its receiver, the log view's sends fail.
// The horizontal row splits its width 2.5 to 1.0, so the log pane takes about 71% and the facet
// pane about 29%.
LogViewWrapper::LogViewWrapper(app_view::AppCtx& ctx, extract_custom_columns::LogType log_type) : tree("sidebar") {
  auto [tx, rx] = log_view::log_view_channel();
  log_view = std::make_shared<log_view::LogView>(ctx, log_type, std::move(tx));
  facet_view = std::make_shared<facet_view::FacetView>(std::move(rx));
  const tiles::TileId log_pane = tree.insert_pane(ContentPane{log_view});
  // The facet pane's id is kept because show toggles that pane's visibility in every frame.
  facet_pane = tree.insert_pane(ContentPane{facet_view});
  tiles::Container row{tiles::ContainerKind::Horizontal, {log_pane, facet_pane}, std::nullopt,
                       {{log_pane, 2.5f}, {facet_pane, 1.0f}}};
  tree.set_root(tree.insert_container(std::move(row)));
}

void LogViewWrapper::show(app_view::AppCtx& ctx) {
  // Without a service, for instance before a stream has started, no facet has been counted and the
  // pane stays hidden.
  bool facets = false;
  if (search_svc) {
    const auto svc = search_svc->read();
    facets = !svc->facets.read()->columns.empty();
  }
  // While values are ticked the pane stays, so that the filter can be undone after the counts were cleared.
  facets = facets || facet_view->facet_filters.is_active();
  tree.set_visible(facet_pane, facets);
  content_pane_behavior::ContentPaneBehavior behavior(ctx);
  tree.ui(behavior);
}

void LogViewWrapper::take_search_svc() {
  // This runs after the load call, because the load is what sets the stream; a tab without a
  // stream hands a null service to the facet view.
  search_svc = log_view->stream ? log_view->stream->search_svc : nullptr;
  facet_view->set_search(search_svc);
}

void LogViewWrapper::load_file_logs(runtime::Runtime& rt, const std::string& path,
                                    const std::vector<kube_svc::SavedSearch>& searches) {
  // A path ending in a slash has an empty file name, so "logs/" titles the tab "File", while
  // "/tmp/app.log" titles it "app.log".
  log_view->title_text = file_title(path);
  log_view->load_file_logs(rt, path, searches);
  take_search_svc();
}

void LogViewWrapper::load_k8s_logs(runtime::Runtime& rt, const pod_list_view::LoadPodsData& data,
                                   const std::vector<kube_svc::SavedSearch>& searches) {
  log_view->load_k8s_logs(rt, data, searches);
  take_search_svc();
}

std::unique_ptr<app_view::AppView> file_logs(app_view::AppCtx& ctx, const std::string& path,
                                             const std::vector<kube_svc::SavedSearch>& searches) {
  // The wrapper is built and loaded in one step, on the runtime of the context's kube service.
  auto wrapper = std::make_unique<LogViewWrapper>(ctx, extract_custom_columns::LogType::File);
  wrapper->load_file_logs(ctx.kube_svc->runtime(), path, searches);
  return wrapper;
}

std::unique_ptr<app_view::AppView> pod_logs(app_view::AppCtx& ctx, const pod_list_view::LoadPodsData& data,
                                            const std::vector<kube_svc::SavedSearch>& searches) {
  auto wrapper = std::make_unique<LogViewWrapper>(ctx, extract_custom_columns::LogType::K8s);
  wrapper->load_k8s_logs(ctx.kube_svc->runtime(), data, searches);
  return wrapper;
}

}  // namespace log_view_wrapper
