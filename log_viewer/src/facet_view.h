// The facet pane of a log tab: its state and its title. The pane's list of facet columns, values and counts is
// drawn once facet columns exist; until then the pane shows nothing.
#pragma once

#include <string>
#include <unordered_map>

#include "app_view.h"
#include "facet_filters.h"
#include "log_view_msg.h"
#include "search_svc.h"

namespace facet_view {

class FacetView : public app_view::AppView {
 public:
  explicit FacetView(log_view::LogViewReceiver receiver) : receiver(std::move(receiver)) {}

  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return "Facets"; }

  // Replaces the tab's search service (dropping the old reference).
  void set_search(kube_svc::SharedSearchSvc svc) { search_svc = std::move(svc); }

  // Fields in their documented order.
  log_view::LogViewReceiver receiver;
  std::string filter;
  log_view::FacetFilters facet_filters;
  std::unordered_map<std::string, std::string> facet_names;
  kube_svc::SharedSearchSvc search_svc;
};

}  // namespace facet_view
