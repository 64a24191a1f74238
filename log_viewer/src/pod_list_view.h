// The sidebar's pod list: pods of the selected namespaces, ticked and loaded into a log tab, and the duration
// helpers of its "since" slider.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_view.h"
#include "kube_svc.h"
#include "load_pods_data.h"
#include "platform/core/result.h"
#include "platform/core/runtime.h"

namespace pod_list_view {

// Range and step of the since slider, in seconds.
inline constexpr int64_t kSinceMin = 60;
inline constexpr int64_t kSinceMax = 2678400;  // 31 days
inline constexpr int64_t kSinceStep = 60;
inline constexpr int64_t kSinceDefault = 1800;

// "2d 3h 5m": days (when at least one), hours and minutes past the hour (when not 0); empty under a minute.
std::string format_duration(std::chrono::seconds span);
// The slider's text of a value.
std::string format_since(int64_t seconds);
// Seconds of a typed duration ("1d 2h 30m", "90m"); a text without any part gives 0.
std::optional<int64_t> parse_since(std::string_view text);
// The progress text of a running pod listing.
std::string arrived_text(size_t pods);
// A slider value clamped to the range and rounded to the step counted from the minimum.
int64_t clamp_since(int64_t seconds);

class PodListView : public app_view::AppView {
 public:
  explicit PodListView(app_view::AppCtx& ctx);
  void show(app_view::AppCtx& ctx) override;
  std::string title() const override { return "Pods"; }
  void on_close(app_view::AppCtx& ctx) override;

  // Starts a pod query for the selected context and namespaces; does nothing without either.
  void load_pods(app_view::AppCtx& ctx);
  // The listed pods once the query answered with a list; null while there is none.
  std::vector<kube_svc::PodData>* pods_mut();

  const std::optional<std::vector<kube_svc::PodData>>& selected_pods() const { return selected_pods_; }
  int64_t since_seconds() const { return since_seconds_; }
  void set_since_seconds(int64_t s) { since_seconds_ = clamp_since(s); }
  bool select_all() const { return select_all_; }

 private:
  void pod_toolbar(app_view::AppCtx& ctx);
  void load_controls(app_view::AppCtx& ctx, bool& load, bool& load_previous);
  void since_slider();
  bool pod_filter_row();
  // Draws the rows; true when a row's tick changed.
  bool pod_table(std::vector<kube_svc::PodData>& pods);
  void update_selected_pods();
  // Forgets the listed pods and the selection (a new context).
  void clear_pods();

  std::string filter_;
  std::optional<std::vector<kube_svc::PodData>> selected_pods_;
  std::optional<runtime::Promise<Result<std::vector<kube_svc::PodData>>>> pods_promise_;
  kube_svc::PodsArrived pods_arrived_;  // the pods the running query has received so far
  std::optional<std::string> pods_context_;  // the context the listed pods come from
  bool failure_logged_ = false;  // the failure of the current query is logged once, not every frame
  app_view::Subscription subscription_;
  int64_t since_seconds_ = kSinceDefault;
  bool select_all_ = false;
  bool select_all_applied_ = false;
  bool load_previous_ = false;
  bool reload_pending_ = true;
  // The text of the slider's text field while it is open, and whether the field has taken the keyboard yet.
  std::optional<std::string> since_typed_;
  bool since_typing_focused_ = false;
};

}  // namespace pod_list_view
