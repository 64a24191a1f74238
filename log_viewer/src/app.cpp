// The application object: start-up of its parts and the per-frame step.
#include "app.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log_view_wrapper.h"
#include "namespace_list_view.h"
#include "platform/kube/kubeconfig.h"
#include "platform/core/logging.h"
#include "platform/core/repaint.h"
#include "platform/core/storage.h"
#include "platform/core/utf8.h"
#include "pod_list_view.h"
#include "save_log_data_view.h"
#include "style.h"

namespace app {

namespace {
constexpr const char* kTarget = "quillet";
constexpr float kSideMin = 300.0f;
constexpr float kSideMax = 600.0f;
constexpr float kAnimSeconds = 1.0f / 12.0f;
constexpr double kKubeconfigErrorSeconds = 10.0;
const shell::Shortcut kZoomIn[] = {
    {SDLK_EQUALS, "Ctrl+Plus", true}, {SDLK_PLUS, "Ctrl+Plus", true}, {SDLK_KP_PLUS, "Ctrl+Plus", true}};
const shell::Shortcut kZoomOut[] = {{SDLK_MINUS, "Ctrl+Minus", true}, {SDLK_KP_MINUS, "Ctrl+Minus", true}};
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
}  // namespace

std::unique_ptr<Ombrix> create_app(shell::CreationContext& cc, const std::vector<std::string>& args) {
  auto app = std::make_unique<Ombrix>();

  // 1-3. The settings record, its theme and the fonts, in a shared cell.
  config::AppConfig cfg = config::load_config(cc.storage);
  style::apply_theme(cfg.theme);
  app->config = std::make_shared<config::AppConfig>(std::move(cfg));

  // 4. The async runtime, owned by the cluster service.
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Could not create runtime: %s\n", e.what());
    std::exit(1);
  }
  auto svc = std::make_unique<kube_svc::KubeSvc>(std::move(rt));

  // 5-6. The context and the own subscription (id 1).
  app->ctx = std::make_unique<app_view::AppCtx>(app->config, std::move(svc));
  app_view::AppCtx& ctx = *app->ctx;
  app->subscription.emplace(ctx.subscribe_updates());

  // 7. The start-up version check.
  app->update_notifier.emplace(*ctx.kube_svc);

  // 8. The sidebar: the namespace list (subscription 2) above the pod list (3); shares 0.5 and 1.0.
  app->side_tree.emplace("sidebar");
  SideTree& side = *app->side_tree;
  auto ns = side.insert_pane({std::make_unique<namespace_list_view::NamespaceListView>(ctx)});
  auto pods = side.insert_pane({std::make_unique<pod_list_view::PodListView>(ctx)});
  tiles::Container column{tiles::ContainerKind::Vertical, {ns, pods}, std::nullopt, {{ns, 0.5f}}};
  side.set_root(side.insert_container(std::move(column)));

  // 9. The log tabs: an empty tabs container as root.
  app->log_main.log_tree.emplace("logs");
  app->log_main.log_tree->set_root(app->log_main.log_tree->insert_container({tiles::ContainerKind::Tabs, {}, {}, {}}));
  app->log_main.about_view.emplace();
  app->log_main.make_tab = {log_view_wrapper::file_logs, log_view_wrapper::pod_logs};

  // 10. The navigator is there only when the kubeconfig can be read; otherwise its place, and a toast, say why.
  if (auto kc = kubeconfig::load(); kc.ok()) {
    app->side_panel_available = true;
  } else {
    app->side_panel_available = false;
    app->kubeconfig_error = kc.error();
    LOG_WARN(kTarget, "Cannot read the kubeconfig: {}", kc.error());
    ctx.toasts.error("Error: " + kc.error(), kKubeconfigErrorSeconds);
  }

  // 11. The log area's subscription (id 4).
  app->log_main.log_subscription.emplace(ctx.subscribe_updates());

  // 12. A file named on the command line opens in the first frame.
  if (!args.empty() && utf8::is_valid(args.front())) ctx.publish(app_view::OpenFile{args.front()});

  app->side_panel_expanded = true;
  return app;
}

Ombrix::~Ombrix() {
  auto released = [this](const char* name) {
    if (on_release) on_release(name);
  };
  side_tree.reset();
  released("side_tree");
  log_main.log_tree.reset();
  released("log_tree");
  log_main.log_subscription.reset();
  released("log_subscription");
  log_main.about_view.reset();
  released("about_view");
  update_notifier.reset();
  released("update_notifier");
  config.reset();
  released("config");
  ctx.reset();
  released("ctx");
  subscription.reset();
  released("subscription");
}

bool Ombrix::prepare_frame() { return style::prepare_frame(); }

void Ombrix::save(storage::Storage* storage) {
  if (!storage || !ctx || !ctx->config) return;
  storage->set_string("config", config::serialize(*ctx->config));
}

void Ombrix::draw_new_version_window() {
  if (!update_notifier || !update_notifier->is_open || !ctx || !ctx->config) return;
  if (const auto* info = update_notifier->announcement(*ctx->config)) update_notifier->show(*info, *ctx->config);
}

void Ombrix::draw_side_panel() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float dt = ImGui::GetIO().DeltaTime;
  const float target = side_panel_expanded ? 1.0f : 0.0f;
  if (side_anim_ != target) {
    float step = kAnimSeconds > 0 ? dt / kAnimSeconds : 1.0f;
    side_anim_ = target > side_anim_ ? std::min(target, side_anim_ + step) : std::max(target, side_anim_ - step);
  }
  if (side_anim_ <= 0.0f) return;
  const float top = ImGui::GetFrameHeight();  // below the menu bar
  const float width = side_width_ * side_anim_;
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + top));
  ImGui::SetNextWindowSize(ImVec2(width, vp->Size.y - top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style::visuals().panel_fill.vec4());
  ImGui::Begin("nav", nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  if (side_anim_ >= 1.0f) {
    // The panel's right edge resizes it between 300 and 600.
    ImVec2 pos = ImGui::GetWindowPos();
    ImVec2 wsize = ImGui::GetWindowSize();
    ImGui::BeginChild("nav_content", ImVec2(wsize.x - 4, 0), false);
    if (side_panel_available) {
      side_pane_behavior::SidePaneBehavior behavior(*ctx);
      if (side_tree) side_tree->ui(behavior);
    } else if (kubeconfig_error) {
      show_kubeconfig_error(*kubeconfig_error);
    }
    ImGui::EndChild();
    ImGui::SetCursorScreenPos(ImVec2(pos.x + wsize.x - 4, pos.y));
    ImGui::InvisibleButton("nav_resize", ImVec2(4, wsize.y));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (ImGui::IsItemActive()) side_width_ = std::clamp(side_width_ + ImGui::GetIO().MouseDelta.x, kSideMin, kSideMax);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + wsize.x - 0.5f, pos.y), ImVec2(pos.x + wsize.x - 0.5f, pos.y + wsize.y),
                                        style::visuals().noninteractive.bg_stroke.color.u32());
  } else {
    repaint::request();  // keep the animation going
  }
  ImGui::End();
}

void show_kubeconfig_error(const std::string& message) {
  // The panel's child window has no padding of its own: every line keeps the style's margin.
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + st.WindowPadding.y);
  ImGui::Indent(st.WindowPadding.x);
  ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - st.WindowPadding.x);
  ImGui::TextUnformatted(kKubeconfigErrorTitle);
  ImGui::Spacing();
  ImGui::PushStyleColor(ImGuiCol_Text, style::visuals().error_fg.vec4());
  ImGui::TextUnformatted(message.c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::Unindent(st.WindowPadding.x);
}

void Ombrix::update(shell::Frame& frame) {
  app_view::AppCtx& c = *ctx;

  // 1. The own subscription: Quit closes the window.
  if (auto msg = subscription->poll(); msg && std::holds_alternative<app_view::Quit>(*msg)) frame.close();

  // 2. The new-version window.
  draw_new_version_window();

  // 3. Dropped files with a valid UTF-8 path.
  for (const auto& path : frame.dropped_files)
    if (path && utf8::is_valid(*path)) c.publish(app_view::OpenFile{*path});

  // 4. Shortcuts.
  if (shell::consume_shortcut(shortcuts.toggle_sidebar)) side_panel_expanded = !side_panel_expanded;
  if (shell::consume_shortcut(shortcuts.open)) c.publish(app_view::Open{});
  if (shell::consume_shortcut(shortcuts.close_tab)) log_main.close_active_log(c);
  // The zoom keys shown in the View menu.
  for (const auto& k : kZoomIn)
    if (shell::consume_shortcut(k)) style::set_zoom_factor(style::zoom_factor() + 0.1f);
  for (const auto& k : kZoomOut)
    if (shell::consume_shortcut(k)) style::set_zoom_factor(style::zoom_factor() - 0.1f);

  // 5. The top panel "menu".
  if (ImGui::BeginMainMenuBar()) {
    log_main_view::menu_bar(c, log_main, side_panel_expanded, side_panel_available, shortcuts);
    ImGui::EndMainMenuBar();
  }

  // 6. The side panel "nav": the navigator, or why there is none.
  float side = 0;
  if (side_panel_available || kubeconfig_error) {
    draw_side_panel();
    side = side_anim_ > 0 ? side_width_ * side_anim_ : 0;
  }

  // 7. The central panel with the log area.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const float top = ImGui::GetFrameHeight();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + side, vp->Pos.y + top));
  ImGui::SetNextWindowSize(ImVec2(vp->Size.x - side, vp->Size.y - top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, style::visuals().panel_fill.vec4());
  ImGui::Begin("central", nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  log_main.default_central_panel(c);
  ImGui::End();

  // 8. Toasts above everything, with the saves that failed since the last frame.
  save_log_data_view::show_failures(c.toasts);
  c.toasts.show();
}

}  // namespace app
