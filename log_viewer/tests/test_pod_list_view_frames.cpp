// The pod list pane in headless frames against the fake API server: the query that NamespacesSelected starts,
// ticking by "select all", by hand and through the filter, the LoadSelectedPods request of both load buttons
// and the unticking after it, and the log line of a failed listing.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "app_view.h"
#include "platform/ui/icons.h"
#include "pod_list_view.h"
#include "style.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/kubeconfig_factory.h"
#include "support/log_capture.h"
#include "support/shown_text.h"

using namespace std::chrono_literals;
using kube_svc::NamespaceData;
using kube_svc::PodData;
using nlohmann::json;
using pod_list_view::PodListView;
using test_support::FakeApiServer;
using test_support::KubeconfigFactory;

namespace {

// The view in a pane window over a real AppCtx whose cluster service reaches the fake server through a
// kubeconfig with the context "ctx", and a second subscriber that records what is published.
class PodListFixture {
 public:
  explicit PodListFixture(const FakeApiServer& server)
      : ctx_(std::make_shared<config::AppConfig>(),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))) {
    const std::string path = KubeconfigFactory()
                                 .test_cluster("c1", server.url())
                                 .user("u", test_support::fields("{token: t}"))
                                 .context("ctx", "c1", "u")
                                 .write(test_support::temp_dir("quillet-podlist") + "/config");
    kubeconfig_.emplace("KUBECONFIG", path.c_str());
    view_.emplace(ctx_);
    probe_ = ctx_.subscribe_updates();
  }
  ~PodListFixture() {
    view_->on_close(ctx_);
  }

  // What the namespace list does when namespaces are ticked.
  void select_namespaces(std::vector<std::string> names) {
    ctx_.kube_ctx = "ctx";
    std::vector<NamespaceData> rows;
    for (auto& n : names) rows.push_back({n, n, true, false});
    ctx_.namespaces = std::move(rows);
    ctx_.publish(app_view::NamespacesSelected{});
  }

  void body() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(420, 600));
    ImGui::Begin("pane");
    view_->show(ctx_);
    ImGui::End();
    while (auto msg = probe_.poll())
      if (auto* load = std::get_if<app_view::LoadSelectedPods>(&*msg)) loads.push_back(load->data);
  }
  std::function<void()> drawer() {
    return [this] { body(); };
  }
  void frame() { ui.frame(drawer()); }

  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return ui.frames_until(drawer(), done, timeout);
  }
  bool pods_loaded() {
    return frames_until([this] { return view_->pods_mut() != nullptr; }) && (frame(), true);
  }

  ImGuiWindow* pane() const { return ImGui::FindWindowByName("pane"); }
  ImGuiID id(const char* label) const { return test_support::item_id(pane(), label); }
  ImGuiID tick_id(int pod_index) const {
    const ImGuiID table = id("pod_table");
    return ImHashStr("##tick", 0, ImHashData(&pod_index, sizeof(int), table));
  }
  // Sweeps the toolbar row left to right, then the left edge and the middle of the pane top to bottom, for the
  // item, and clicks it.
  void click(ImGuiID item) {
    const ImGuiStyle& st = ImGui::GetStyle();
    const float y = pane()->Pos.y + pane()->TitleBarHeight() + st.WindowPadding.y + ImGui::GetFrameHeight() / 2;
    auto at = test_support::sweep_to(ui, drawer(), item, ImVec2(1, y), ImVec2(419, y), 300);
    if (!at) {
      const float x = pane()->Pos.x + st.WindowPadding.x + 6;
      at = test_support::sweep_to(ui, drawer(), item, ImVec2(x, 1), ImVec2(x, 400), 400);
    }
    if (!at) at = test_support::sweep_to(ui, drawer(), item, ImVec2(210, 1), ImVec2(210, 400), 400);
    ASSERT_TRUE(at) << "item not found";
    test_support::click(ui, drawer(), *at);
  }
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    frame();
    frame();
  }

  std::vector<std::string> ticked() {
    std::vector<std::string> out;
    for (const auto& p : *view_->pods_mut())
      if (p.selected) out.push_back(p.name);
    return out;
  }
  static std::vector<std::string> names(const std::vector<PodData>& pods) {
    std::vector<std::string> out;
    for (const auto& p : pods) out.push_back(p.name);
    return out;
  }

  test_support::HeadlessUi ui;
  std::optional<test_support::ScopedEnv> kubeconfig_;
  app_view::AppCtx ctx_;
  std::optional<PodListView> view_;
  app_view::Subscription probe_;
  std::vector<pod_list_view::LoadPodsData> loads;
};

json three_pods() {
  return {{"pods",
           {FakeApiServer::pod("a", "web-1", {"app"}), FakeApiServer::pod("a", "db-1", {"pg"}, {}, "Failed"),
            FakeApiServer::pod("b", "web-2", {"app", "side"}, {}, "Pending")}}};
}

size_t pod_requests(const FakeApiServer& server) {
  size_t n = 0;
  for (const auto& q : server.requests()) n += q["path"].get<std::string>().ends_with("/pods");
  return n;
}

}  // namespace

TEST(PodListFrames, NamespacesSelectedQueriesThePodsOfTheSelectedNamespaces) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  test_support::LogCapture capture(spdlog::level::info);

  // First frame: nothing selected yet, so the pending reload asks for nothing.
  for (int i = 0; i < 5; ++i) fx.frame();
  EXPECT_EQ(fx.view_->pods_mut(), nullptr);
  EXPECT_EQ(pod_requests(server), 0u);
  EXPECT_FALSE(fx.view_->selected_pods().has_value());

  fx.select_namespaces({"a", "b"});
  ASSERT_TRUE(fx.pods_loaded());
  EXPECT_EQ(fx.names(*fx.view_->pods_mut()), (std::vector<std::string>{"web-1", "db-1", "web-2"}));
  EXPECT_TRUE(fx.ticked().empty());
  EXPECT_EQ(capture.matching("Loading pods for namespaces 'a, b' in context 'ctx'").size(), 1u);
  EXPECT_TRUE(ImGui::TableFindByID(fx.id("pod_table")));

  // The refresh button asks again and a fresh list replaces the old one.
  const size_t asked = pod_requests(server);
  fx.click(fx.id((std::string(icons::arrows_clockwise) + "##refresh_pods").c_str()));
  ASSERT_TRUE(fx.pods_loaded());
  EXPECT_EQ(pod_requests(server), asked + 2);
  EXPECT_EQ(fx.names(*fx.view_->pods_mut()), (std::vector<std::string>{"web-1", "db-1", "web-2"}));
  EXPECT_TRUE(fx.ticked().empty());
}

TEST(PodListFrames, LoadLogsPublishesTheTickedPodsAndUnticksThem) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  fx.select_namespaces({"a", "b"});
  ASSERT_TRUE(fx.pods_loaded());

  // "Select all pods" ticks every shown pod and enables the load controls.
  fx.click(fx.id("##select_all"));
  EXPECT_EQ(fx.ticked(), (std::vector<std::string>{"web-1", "db-1", "web-2"}));
  ASSERT_TRUE(fx.view_->selected_pods().has_value());
  EXPECT_EQ(fx.names(*fx.view_->selected_pods()), (std::vector<std::string>{"web-1", "db-1", "web-2"}));

  // Unticking one pod unticks the select-all box and leaves the others ticked.
  fx.click(fx.tick_id(1));
  EXPECT_FALSE(fx.view_->select_all());
  EXPECT_EQ(fx.ticked(), (std::vector<std::string>{"web-1", "web-2"}));

  fx.view_->set_since_seconds(7200);
  fx.click(fx.id("Load logs"));
  ASSERT_EQ(fx.loads.size(), 1u);
  const auto& load = fx.loads[0];
  EXPECT_EQ(fx.names(load.pods), (std::vector<std::string>{"web-1", "web-2"}));
  EXPECT_EQ(load.pods[1].namespace_, "b");
  EXPECT_EQ(load.pods[1].containers, (std::vector<std::string>{"app", "side"}));
  EXPECT_EQ(load.since_seconds, 7200);
  EXPECT_EQ(load.kube_context, "ctx");
  EXPECT_FALSE(load.load_previous_logs);
  // Afterwards nothing is ticked and the controls are disabled again.
  EXPECT_TRUE(fx.ticked().empty());
  EXPECT_FALSE(fx.view_->selected_pods().has_value());
  EXPECT_FALSE(fx.view_->select_all());

  // The previous-logs button sends the same request with the flag set.
  fx.click(fx.tick_id(2));
  ASSERT_EQ(fx.names(*fx.view_->selected_pods()), (std::vector<std::string>{"web-2"}));
  fx.click(fx.id((std::string(icons::tray) + "##load_previous").c_str()));
  ASSERT_EQ(fx.loads.size(), 2u);
  EXPECT_EQ(fx.names(fx.loads[1].pods), (std::vector<std::string>{"web-2"}));
  EXPECT_EQ(fx.loads[1].since_seconds, 7200);
  EXPECT_EQ(fx.loads[1].kube_context, "ctx");
  EXPECT_TRUE(fx.loads[1].load_previous_logs);
  EXPECT_TRUE(fx.ticked().empty());

  // With nothing ticked the button is disabled: a click publishes nothing.
  fx.click(fx.id("Load logs"));
  EXPECT_EQ(fx.loads.size(), 2u);
}

TEST(PodListFrames, FilterUnticksThePodsItHides) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  fx.select_namespaces({"a", "b"});
  ASSERT_TRUE(fx.pods_loaded());

  fx.click(fx.id("##select_all"));
  ASSERT_EQ(fx.ticked().size(), 3u);
  fx.click(fx.id("##pod_filter"));
  fx.type("WEB");
  EXPECT_EQ(fx.ticked(), (std::vector<std::string>{"web-1", "web-2"}));
  EXPECT_EQ(fx.names(*fx.view_->selected_pods()), (std::vector<std::string>{"web-1", "web-2"}));

  fx.click(fx.id("Load logs"));
  ASSERT_EQ(fx.loads.size(), 1u);
  EXPECT_EQ(fx.names(fx.loads[0].pods), (std::vector<std::string>{"web-1", "web-2"}));
}

TEST(PodListFrames, FailedListingLogsItsLineAndShowsNoTable) {
  FakeApiServer server(json{{"pods", {FakeApiServer::pod("a", "web-1", {"app"})}},
                            {"responses", {{"/api/v1/namespaces/b/pods", {{"status", 500}, {"message", "boom"}}}}}});
  PodListFixture fx(server);
  test_support::LogCapture capture(spdlog::level::info);
  fx.select_namespaces({"a", "b"});
  ASSERT_TRUE(fx.frames_until([&] { return !capture.matching("Failed to load pods: ").empty(); }));
  const auto lines = capture.matching("Failed to load pods: ");
  EXPECT_NE(lines[0].find("Failed to load pods: API error 500 InternalError: boom"), std::string::npos) << lines[0];
  EXPECT_EQ(fx.view_->pods_mut(), nullptr);
  EXPECT_TRUE(fx.ctx_.toasts.items().empty());
  fx.frame();
  EXPECT_FALSE(ImGui::TableFindByID(fx.id("pod_table")));
  // Later frames do not log the same failure again.
  fx.frame();
  EXPECT_EQ(capture.matching("Failed to load pods: ").size(), 1u);
}

// A listing of several slow pages shows, page by page, how many pods have arrived; the table replaces it.
TEST(PodListFrames, ALongListingShowsHowManyPodsHaveArrived) {
  FakeApiServer server(json{{"generated_pods", {{"count", 1500}, {"namespaces", {"a"}}}},
                            {"slow_list", {{"items_per_second", 250}}}});
  PodListFixture fx(server);
  fx.select_namespaces({"a"});
  std::set<std::string> seen;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const std::string text = test_support::shown_text(fx.ui, fx.drawer());
        for (const char* progress : {"500 pods so far", "1000 pods so far"})
          if (test_support::contains(text, progress)) seen.insert(progress);
        return fx.view_->pods_mut() != nullptr;
      },
      120s));
  EXPECT_EQ(seen, (std::set<std::string>{"500 pods so far", "1000 pods so far"}));
  EXPECT_EQ(fx.view_->pods_mut()->size(), 1500u);
  EXPECT_FALSE(test_support::contains(test_support::shown_text(fx.ui, fx.drawer()), "pods so far"));
}

// Ctrl+click opens the slider's text field; the typed duration is read when Enter closes it. Letters must get
// through: the slider's own number field would drop them.
TEST(PodListFrames, TypedSinceTextSetsTheSlider) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  fx.select_namespaces({"a"});
  ASSERT_TRUE(fx.pods_loaded());
  fx.click(fx.id("##select_all"));  // enables the slider
  ImGuiIO& io = ImGui::GetIO();
  constexpr int kEnter = 40;
  io.KeyMap[ImGuiKey_Enter] = kEnter;

  struct Case {
    const char* text;
    int64_t seconds;
  };
  for (const Case& c : {Case{"1d 2h 30m", 95400}, Case{"90m", 5400}, Case{"abc", 60}, Case{"40d", 2678400}}) {
    io.KeyCtrl = true;
    fx.click(fx.id("##since"));
    io.KeyCtrl = false;
    fx.frame();
    ASSERT_EQ(ImGui::GetActiveID(), fx.id("##since_text")) << c.text;
    fx.type(c.text);
    fx.ui.press_key(kEnter);
    fx.frame();
    fx.ui.release_keys();
    fx.frame();
    EXPECT_NE(ImGui::GetActiveID(), fx.id("##since_text"));
    EXPECT_EQ(fx.view_->since_seconds(), c.seconds) << c.text;
  }
}

// A new context makes the listed pods and their ticks meaningless: they belong to the old cluster. The list and
// the selection go, and "Load logs" sends nothing against the new context.
TEST(PodListFrames, ContextChangeClearsThePodsAndTheSelection) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  fx.select_namespaces({"a", "b"});
  ASSERT_TRUE(fx.pods_loaded());
  fx.click(fx.id("##select_all"));
  ASSERT_TRUE(fx.view_->selected_pods().has_value());

  // What the namespace list does when another context is chosen.
  fx.ctx_.set_kube_ctx("other");
  fx.ctx_.namespaces.reset();
  fx.ctx_.publish(app_view::KubeContextSelected{"other"});
  fx.frame();
  EXPECT_EQ(fx.view_->pods_mut(), nullptr);
  EXPECT_FALSE(fx.view_->selected_pods().has_value());
  EXPECT_FALSE(fx.view_->select_all());
  fx.click(fx.id("Load logs"));
  EXPECT_TRUE(fx.loads.empty());
}

// The pod's name is part of its check box: a click on the name ticks the pod, a second one unticks it.
TEST(PodListFrames, ClickingThePodNameTicksThePod) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  fx.select_namespaces({"a", "b"});
  ASSERT_TRUE(fx.pods_loaded());
  const float x = fx.pane()->Pos.x + ImGui::GetStyle().WindowPadding.x + 6;
  auto box = test_support::sweep_to(fx.ui, fx.drawer(), fx.tick_id(2), ImVec2(x, 1), ImVec2(x, 500), 500);
  ASSERT_TRUE(box);
  // Right of the box and the state mark, on the name "web-2".
  const ImVec2 on_name(box->x + ImGui::GetFrameHeight() + ImGui::CalcTextSize("\xe2\x8f\xba").x + 20, box->y);
  test_support::click(fx.ui, fx.drawer(), on_name);
  EXPECT_EQ(fx.ticked(), (std::vector<std::string>{"web-2"}));
  ASSERT_TRUE(fx.view_->selected_pods().has_value());
  test_support::click(fx.ui, fx.drawer(), on_name);
  EXPECT_TRUE(fx.ticked().empty());
}

// The table's rows are as tall as the clipper is told at every zoom, so scrolling down reaches the last pod.
TEST(PodListFrames, EveryPodCanBeScrolledIntoViewAtEveryZoom) {
  json pods = json::array();
  for (int i = 0; i < 300; ++i) pods.push_back(FakeApiServer::pod("a", "pod-" + std::to_string(i), {"app"}));
  FakeApiServer server(json{{"pods", pods}});
  for (float zoom : {1.0f, 2.0f}) {
    SCOPED_TRACE(zoom);
    PodListFixture fx(server);
    style::set_zoom_factor(zoom);
    fx.select_namespaces({"a"});
    ASSERT_TRUE(fx.pods_loaded());
    ImGuiTable* table = ImGui::TableFindByID(fx.id("pod_table"));
    ASSERT_TRUE(table);
    ImGuiWindow* inner = table->InnerWindow;
    const ImVec2 middle = inner->InnerRect.GetCenter();
    for (int i = 0; i < 500 && (inner->Scroll.y < inner->ScrollMax.y || inner->ScrollMax.y == 0); ++i) {
      fx.ui.mouse_move(middle);
      ImGui::GetIO().MouseWheel = -10.0f;
      fx.frame();
    }
    ImGui::GetIO().MouseWheel = 0;
    fx.frame();
    const float x = inner->InnerRect.Min.x + 6;
    EXPECT_TRUE(test_support::sweep_to(fx.ui, fx.drawer(), fx.tick_id(299), ImVec2(x, inner->InnerRect.Min.y),
                                       ImVec2(x, inner->InnerRect.Max.y - 1), 300))
        << "the last pod cannot be scrolled into view";
    style::set_zoom_factor(1.0f);
  }
}

// The since slider fills its rail left of the handle, and its handle is narrow: the toolkit's minimum grab size
// is the scroll bars' minimum handle length (40), which the slider does not take.
TEST(PodListFrames, SinceSliderHasANarrowHandleAndATrailingFill) {
  FakeApiServer server(three_pods());
  PodListFixture fx(server);
  fx.select_namespaces({"a"});
  ASSERT_TRUE(fx.pods_loaded());
  fx.click(fx.id("##select_all"));  // enables the slider
  const ImGuiStyle& st = ImGui::GetStyle();
  const float y = fx.pane()->Pos.y + fx.pane()->TitleBarHeight() + st.WindowPadding.y + ImGui::GetFrameHeight() / 2;
  float left = FLT_MAX, right = -FLT_MAX;
  for (float x = 1; x < 419; x += 1) {
    fx.ui.mouse_move(ImVec2(x, y));
    fx.frame();
    if (ImGui::GetCurrentContext()->HoveredId == fx.id("##since")) {
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  ASSERT_LT(left, right) << "slider not found";
  fx.ui.mouse_move(ImVec2(419, 599));
  fx.frame();
  fx.frame();
  const style::Visuals& v = style::visuals();
  const float text_left = (left + right) / 2 - ImGui::CalcTextSize("30m").x / 2;
  std::optional<std::pair<float, float>> fill, handle;
  auto widen = [](std::optional<std::pair<float, float>>& e, float x) {
    if (!e) e = {x, x};
    e->first = std::min(e->first, x);
    e->second = std::max(e->second, x);
  };
  for (const ImDrawVert& vert : fx.pane()->DrawList->VtxBuffer) {
    if (vert.pos.y < y - 12 || vert.pos.y > y + 12 || vert.pos.x < left - 1 || vert.pos.x > right + 1) continue;
    if (vert.col == v.selection_bg.u32()) widen(fill, vert.pos.x);
    if (vert.col == v.inactive.fg_stroke.color.u32() && vert.pos.x < text_left - 1) widen(handle, vert.pos.x);
  }
  ASSERT_TRUE(fill) << "no trailing fill";
  ASSERT_TRUE(handle) << "no handle outline";
  EXPECT_NEAR(fill->first, left, 2);
  EXPECT_LT(handle->second - handle->first, 20.0f);
  EXPECT_GT(fill->second, handle->first);  // the fill reaches the handle
  EXPECT_LT(fill->second, handle->second);
}
