// The application object: created once by the shell, updated every frame, saved every 30 seconds.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_view.h"
#include "config.h"
#include "log_main_view.h"
#include "platform/ui/shell.h"
#include "platform/ui/tiles.h"
#include "side_pane_behavior.h"
#include "update_notifier.h"
#include "version.h"

namespace app {

// The heading of the side panel when the kubeconfig cannot be read; the reader's message follows it.
inline constexpr const char* kKubeconfigErrorTitle = "The kubeconfig could not be read";

using SideTree = tiles::Tree<side_pane_behavior::SidePane>;

class Ombrix : public shell::App {
 public:
  Ombrix() = default;
  // Releases the fields in this order: the sidebar, the log tabs, the log area's subscription, the About state,
  // the update notifier, the settings record, the application context (with the cluster service and its
  // runtime), and last the own subscription. The log tabs therefore stop while the runtime still runs.
  ~Ombrix() override;

  void update(shell::Frame& frame) override;
  void save(storage::Storage* storage) override;
  double auto_save_interval_seconds() const override { return 30.0; }
  bool persist_ui_memory() const override { return false; }
  bool prepare_frame() override;

  // Fields in release order.
  std::optional<SideTree> side_tree;
  log_main_view::LogMainView log_main;  // log_tree, log_subscription, about_view
  std::optional<update_notifier::UpdateNotifier> update_notifier;
  std::shared_ptr<config::AppConfig> config;
  std::unique_ptr<app_view::AppCtx> ctx;
  std::optional<app_view::Subscription> subscription;

  bool side_panel_expanded = true;
  bool side_panel_available = false;
  // Why the kubeconfig could not be read at start-up; shown in the side panel's place.
  std::optional<std::string> kubeconfig_error;
  log_main_view::Shortcuts shortcuts;

  // Called with each field's name as the destructor releases it (observed by tests).
  std::function<void(const char*)> on_release;

 private:
  void draw_side_panel();
  void draw_new_version_window();

  float side_width_ = 400.0f;
  float side_anim_ = 1.0f;  // 0 hidden .. 1 shown
};

// The side panel's content when the kubeconfig cannot be read: a heading and the reader's message, wrapped.
void show_kubeconfig_error(const std::string& message);

// The app creator: settings, theme and fonts, runtime, context, subscriptions, side and log trees, the
// kubeconfig probe and the command-line file. `args` are the program's arguments without the program name.
std::unique_ptr<Ombrix> create_app(shell::CreationContext& cc, const std::vector<std::string>& args);

}  // namespace app
