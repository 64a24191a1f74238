// The sidebar's pod list: pods of the selected namespaces, ticked and loaded into a log tab.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app_view.h"
#include "load_pods_data.h"

namespace pod_list_view {

class PodListView : public app_view::AppView {
 public:
  explicit PodListView(app_view::AppCtx& ctx);
  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return "Pods"; }
  void on_close(app_view::AppCtx& ctx) override;

 private:
  app_view::Subscription subscription_;
};

}  // namespace pod_list_view
