// The sidebar's upper pane: the kube context selector and the namespace list.
#pragma once

#include "app_view.h"

namespace namespace_list_view {

class NamespaceListView : public app_view::AppView {
 public:
  explicit NamespaceListView(app_view::AppCtx& ctx);
  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return "Context"; }
  void on_close(app_view::AppCtx& ctx) override;

 private:
  app_view::Subscription subscription_;
};

}  // namespace namespace_list_view
