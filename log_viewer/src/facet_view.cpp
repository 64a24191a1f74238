// The facet pane's frame.
#include "facet_view.h"

namespace facet_view {

void FacetView::show(app_view::AppCtx&) {}

}  // namespace facet_view
