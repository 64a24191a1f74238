// The pod list pane.
#include "pod_list_view.h"

#include <imgui.h>

namespace pod_list_view {

PodListView::PodListView(app_view::AppCtx& ctx) : subscription_(ctx.subscribe_updates()) {}

void PodListView::show(app_view::AppCtx&) { (void)subscription_.poll(); }

void PodListView::on_close(app_view::AppCtx& ctx) { ctx.unsubscribe(subscription_.id()); }

}  // namespace pod_list_view
