// The namespace list pane.
#include "namespace_list_view.h"

#include <imgui.h>

namespace namespace_list_view {

NamespaceListView::NamespaceListView(app_view::AppCtx& ctx) : subscription_(ctx.subscribe_updates()) {}

void NamespaceListView::show(app_view::AppCtx&) {
  // One message per frame, taken while the view is drawn.
  (void)subscription_.poll();
}

void NamespaceListView::on_close(app_view::AppCtx& ctx) { ctx.unsubscribe(subscription_.id()); }

}  // namespace namespace_list_view
