// The namespace list pane in headless frames against the fake API server: the context taken on the first frame,
// the rows with "All", ticking rows and what reaches AppCtx and the bus, the context selector, and the two
// failure toasts (unreadable kubeconfig, failed listing) shown once.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "app_view.h"
#include "namespace_list_view.h"
#include "platform/ui/icons.h"
#include "platform/kube/kubeconfig.h"
#include "support/fake_api_process.h"
#include "support/fake_api_server.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/kubeconfig_factory.h"
#include "support/log_capture.h"
#include "util_ui.h"

using namespace std::chrono_literals;
using app_view::AppMsg;
using kube_svc::NamespaceData;
using namespace_list_view::NamespaceListView;
using nlohmann::json;
using test_support::FakeApiServer;
using test_support::KubeconfigFactory;

namespace {

// Points KUBECONFIG at a file for the test's lifetime.
struct ScopedKubeconfig : test_support::ScopedEnv {
  explicit ScopedKubeconfig(const std::string& path) : ScopedEnv("KUBECONFIG", path.c_str()) {}
};

// The view in a pane window, a real AppCtx with its cluster service, and a second subscriber that records
// everything published.
class NamespaceListFixture {
 public:
  NamespaceListFixture(const std::string& kubeconfig_path, std::optional<std::string> stored_context)
      : env_(kubeconfig_path),
        ctx_(std::make_shared<config::AppConfig>(),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))) {
    ctx_.config->context = std::move(stored_context);
    view_.emplace(ctx_);
    probe_ = ctx_.subscribe_updates();
  }
  ~NamespaceListFixture() { view_->on_close(ctx_); }

  void body() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 600));
    ImGui::Begin("pane");
    view_->show(ctx_);
    ImGui::End();
    while (auto msg = probe_.poll()) published.push_back(std::move(*msg));
  }
  std::function<void()> drawer() {
    return [this] { body(); };
  }
  void frame() { ui.frame(drawer()); }
  void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
  }

  ImGuiWindow* pane() const { return ImGui::FindWindowByName("pane"); }
  ImGuiID row_id(const std::string& name) const {
    return ImHashStr(name.c_str(), 0, test_support::item_id(pane(), "namespace_rows"));
  }
  // Frames until `done` holds; fails the test after the timeout.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    return ui.frames_until(drawer(), done, timeout);
  }
  bool rows_loaded() {
    return frames_until([this] { return ImGui::TableFindByID(test_support::item_id(pane(), "namespace_rows")); });
  }
  // Where the checkbox of a row is hovered, sweeping down the left of the pane; nothing when it is not drawn.
  std::optional<ImVec2> find_item(ImGuiID id, float dx = 6) {
    const float x = pane()->Pos.x + ImGui::GetStyle().WindowPadding.x + dx;
    return test_support::sweep_to(ui, drawer(), id, ImVec2(x, 1), ImVec2(x, 400), 400);
  }
  ImGuiID refresh_id() const {
    return test_support::item_id(pane(), (std::string(icons::arrows_clockwise) + "##refresh_namespaces").c_str());
  }
  ImGuiID filter_id() const { return test_support::item_id(pane(), "##namespace_filter"); }
  void click_row(const std::string& name) {
    auto at = find_item(row_id(name));
    ASSERT_TRUE(at) << "no row " << name;
    test_support::click(ui, drawer(), *at);
  }
  std::vector<AppMsg> take_published() { return std::exchange(published, {}); }
  size_t error_toasts(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& t : ctx_.toasts.items())
      if (t.kind == toasts::Kind::Error && t.text.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  test_support::HeadlessUi ui;
  ScopedKubeconfig env_;
  app_view::AppCtx ctx_;
  std::optional<NamespaceListView> view_;
  app_view::Subscription probe_;
  std::vector<AppMsg> published;
};

std::string temp_dir() { return test_support::temp_dir("quillet-nslist"); }

// A kubeconfig whose contexts all reach `server`.
std::string write_kubeconfig(const std::string& dir, const FakeApiServer& server, std::vector<std::string> contexts) {
  KubeconfigFactory f;
  f.test_cluster("c1", server.url()).user("u", test_support::fields("{token: t}"));
  for (const auto& c : contexts) f.context(c, "c1", "u");
  return f.write(dir + "/config");
}

NamespaceData row(std::string ns, bool selected = true) {
  if (ns.empty()) return {"All", "", selected, true};
  return {ns, ns, selected, false};
}

}  // namespace

TEST(NamespaceListView, FirstFramesSelectStoredElseFirstContextOnce) {
  FakeApiServer server(json{{"namespaces", {"a1"}}});
  struct Case {
    std::vector<std::string> contexts;
    std::optional<std::string> stored;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, "b", "b"},
      {{"a", "b"}, std::nullopt, "a"},
      // a stored context that the kubeconfig no longer has is still taken; its query then fails
      {{"a", "b"}, "gone", "gone"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("no stored context") + ", " + std::to_string(c.contexts.size()) + " contexts");
    test_support::LogCapture logs;
    NamespaceListFixture fx(write_kubeconfig(temp_dir(), server, c.contexts), c.stored);
    fx.frame();  // reads the kubeconfig
    EXPECT_TRUE(fx.take_published().empty());
    EXPECT_FALSE(fx.ctx_.kube_ctx);
    fx.frames(5);
    EXPECT_EQ(fx.ctx_.kube_ctx, c.expect);
    auto msgs = fx.take_published();
    if (c.expect) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0], AppMsg(app_view::KubeContextSelected{*c.expect}));
      EXPECT_EQ(logs.matching("Loading namespaces in context '" + *c.expect + "'").size(), 1u);
    } else {
      EXPECT_TRUE(msgs.empty());
      EXPECT_TRUE(logs.matching("Loading namespaces").empty());
      // without a context the refresh button and the filter field are disabled: clicks do nothing
      for (auto [id, dx] : {std::pair{fx.refresh_id(), 6.0f}, std::pair{fx.filter_id(), 200.0f}}) {
        auto at = fx.find_item(id, dx);
        ASSERT_TRUE(at);
        test_support::click(fx.ui, fx.drawer(), *at);
        EXPECT_NE(ImGui::GetCurrentContext()->ActiveId, fx.filter_id());
      }
      fx.frames(3);
      EXPECT_TRUE(logs.matching("Loading namespaces").empty());
    }
    EXPECT_EQ(fx.ctx_.config->context, c.stored) << "taking a context on start does not store it";
  }
}

TEST(NamespaceListView, TickingRowsStoresTheSelectionAndPublishes) {
  FakeApiServer server(json{{"namespaces", {"a", "b", "c"}}});
  NamespaceListFixture fx(write_kubeconfig(temp_dir(), server, {"ctx"}), std::nullopt);
  ASSERT_TRUE(fx.rows_loaded());
  fx.take_published();

  // every row is drawn, "All" first
  std::vector<float> ys;
  for (const char* name : {"All", "a", "b", "c"}) {
    auto at = fx.find_item(fx.row_id(name));
    ASSERT_TRUE(at) << name;
    ys.push_back(at->y);
  }
  // rows follow each other at the shared row height
  for (size_t i = 1; i < ys.size(); ++i) EXPECT_NEAR(ys[i] - ys[i - 1], util::get_row_height(), 1.5) << i;

  struct Step {
    const char* click;
    std::optional<std::vector<NamespaceData>> expect;
  };
  const std::vector<Step> steps = {
      {"b", std::vector{row("b")}},
      {"c", std::vector{row("b"), row("c")}},
      {"All", std::vector{row("")}},  // "All" unticks every other row
      {"a", std::vector{row("a")}},   // any other row unticks "All"
      {"a", std::nullopt},            // the last tick removed: no selection
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string("click ") + s.click);
    fx.click_row(s.click);
    EXPECT_EQ(fx.ctx_.namespaces, s.expect);
    auto msgs = fx.take_published();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], AppMsg(app_view::NamespacesSelected{}));
  }

  // The filter hides rows without changing their ticks: a hidden ticked row stays in the selection.
  fx.click_row("a");
  auto field = fx.find_item(fx.filter_id(), 200);
  ASSERT_TRUE(field);
  test_support::click(fx.ui, fx.drawer(), *field);
  EXPECT_EQ(ImGui::GetCurrentContext()->ActiveId, fx.filter_id()) << "an enabled field takes the click";
  ImGui::GetIO().AddInputCharactersUTF8("B");
  fx.frames(2);
  EXPECT_FALSE(fx.find_item(fx.row_id("a")));
  EXPECT_FALSE(fx.find_item(fx.row_id("All")));
  fx.click_row("b");
  EXPECT_EQ(fx.ctx_.namespaces, (std::vector{row("a"), row("b")}));
}

TEST(NamespaceListView, ChoosingAnotherContextClearsTheSelectionAndStoresIt) {
  FakeApiServer server(json{{"namespaces", {"a"}}});
  test_support::LogCapture logs;
  NamespaceListFixture fx(write_kubeconfig(temp_dir(), server, {"one", "two"}), std::nullopt);
  ASSERT_TRUE(fx.rows_loaded());
  fx.click_row("a");
  ASSERT_TRUE(fx.ctx_.namespaces);
  fx.take_published();

  auto choose = [&](const char* name) {
    auto combo = fx.find_item(test_support::item_id(fx.pane(), "##context_choices"));
    ASSERT_TRUE(combo);
    test_support::click(fx.ui, fx.drawer(), *combo);
    fx.frames(2);  // the drop-down list takes its size on its first frames
    ASSERT_EQ(test_support::open_popup_count(), 1u);
    ASSERT_TRUE(test_support::click_popup_entry(fx.ui, fx.drawer(), name));
    fx.frames(2);
    EXPECT_EQ(test_support::open_popup_count(), 0u);
  };

  choose("one");  // already selected: nothing happens
  EXPECT_TRUE(fx.take_published().empty());
  EXPECT_TRUE(fx.ctx_.namespaces);
  EXPECT_FALSE(fx.ctx_.config->context);

  choose("two");
  EXPECT_EQ(fx.take_published(), std::vector<AppMsg>{app_view::KubeContextSelected{"two"}});
  EXPECT_EQ(fx.ctx_.kube_ctx, "two");
  EXPECT_FALSE(fx.ctx_.namespaces);
  EXPECT_EQ(fx.ctx_.config->context, "two");
  EXPECT_EQ(logs.matching("Loading namespaces in context 'two'").size(), 1u);
}

TEST(NamespaceListView, UnreadableKubeconfigToastsOnceForTenSeconds) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/config";
  std::ofstream(path) << "contexts: [\n";  // not YAML
  std::string reader_message;
  {
    ScopedKubeconfig env(path);
    auto read = kubeconfig::load();
    ASSERT_FALSE(read);
    reader_message = read.error();
  }
  for (std::optional<std::string> stored : {std::optional<std::string>{}, std::optional<std::string>{"kept"}}) {
    SCOPED_TRACE(stored.value_or("no stored context"));
    NamespaceListFixture fx(path, stored);
    fx.frames(10);
    // The stored context's listing fails too, with a toast of its own that may come within these frames.
    EXPECT_EQ(fx.error_toasts("Error: "), 1u);
    ASSERT_GE(fx.ctx_.toasts.items().size(), 1u);
    EXPECT_EQ(fx.ctx_.toasts.items()[0].text, "Error: " + reader_message);
    EXPECT_EQ(fx.ctx_.toasts.items()[0].kind, toasts::Kind::Error);
    EXPECT_DOUBLE_EQ(fx.ctx_.toasts.items()[0].duration, 10.0);
    // a stored context is still selected and queried
    EXPECT_EQ(fx.ctx_.kube_ctx, stored);
    auto msgs = fx.take_published();
    if (stored) EXPECT_EQ(msgs, std::vector<AppMsg>{app_view::KubeContextSelected{*stored}});
    else EXPECT_TRUE(msgs.empty());
    EXPECT_EQ(fx.ctx_.config->context, stored);
  }
}

TEST(NamespaceListView, FailedListingLogsAndToastsOnceAndRefreshQueriesAgain) {
  FakeApiServer server(json
      {{"namespaces", {"a"}}, {"responses", {{"/api/v1/namespaces", {{"status", 500}, {"message", "etcd is down"}}}}}});
  test_support::LogCapture logs;
  NamespaceListFixture fx(write_kubeconfig(temp_dir(), server, {"ctx"}), std::nullopt);
  ASSERT_TRUE(fx.frames_until([&] { return fx.error_toasts("Failed to load namespaces") > 0; }));
  fx.frames(10);
  EXPECT_EQ(fx.error_toasts("Failed to load namespaces"), 1u);
  EXPECT_EQ(fx.ctx_.toasts.items().back().text.rfind("Failed to load namespaces: ", 0), 0u);
  EXPECT_NE(fx.ctx_.toasts.items().back().text.find("etcd is down"), std::string::npos);
  EXPECT_DOUBLE_EQ(fx.ctx_.toasts.items().back().duration, toasts::Toasts::kDefaultDuration);
  auto failures = logs.matching("Failed to load namespaces: ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("etcd is down"), std::string::npos) << failures[0];
  EXPECT_FALSE(fx.ctx_.namespaces);

  auto at = fx.find_item(fx.refresh_id());
  ASSERT_TRUE(at);
  test_support::click(fx.ui, fx.drawer(), *at);
  ASSERT_TRUE(fx.frames_until([&] { return fx.error_toasts("Failed to load namespaces") == 2; }));
  EXPECT_EQ(logs.matching("Failed to load namespaces: ").size(), 2u);
  EXPECT_EQ(logs.matching("Loading namespaces in context 'ctx'").size(), 2u);
}


// Each failure tells its own reason in the toast: the user must see whether to start the server, trust its
// certificate or fix the credentials.
TEST(NamespaceListView, FailedListingToastCarriesTheReason) {
  FakeApiServer plain(json{{"namespaces", {"a"}}, {"auth", {{"tokens", {"right-token"}}}}});
  FakeApiServer tls(json{{"namespaces", {"a"}}}, true);
  struct Case {
    const char* what;
    std::string kubeconfig;
  };
  const std::string dir = temp_dir();
  const std::vector<Case> cases = {
      {"closed port", KubeconfigFactory()
                          .cluster("c1", test_support::fields("{server: http://127.0.0.1:" +
                                                              std::to_string(test_support::free_port()) + "}"))
                          .user("u", test_support::fields("{token: t}"))
                          .context("ctx", "c1", "u")
                          .write(dir + "/closed")},
      {"untrusted certificate", KubeconfigFactory()
                                    .cluster("c1", test_support::fields("{server: " + tls.url() + "}"))
                                    .user("u", test_support::fields("{token: t}"))
                                    .context("ctx", "c1", "u")
                                    .write(dir + "/tls")},
      {"wrong token", KubeconfigFactory()
                          .test_cluster("c1", plain.url())
                          .user("u", test_support::fields("{token: wrong}"))
                          .context("ctx", "c1", "u")
                          .write(dir + "/401")},
  };
  std::set<std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::LogCapture logs;
    NamespaceListFixture fx(c.kubeconfig, std::nullopt);
    ASSERT_TRUE(fx.frames_until([&] { return fx.error_toasts("Failed to load namespaces") > 0; }));
    const std::string text = fx.ctx_.toasts.items().back().text;
    const std::string prefix = "Failed to load namespaces: ";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    const std::string reason = text.substr(prefix.size());
    EXPECT_FALSE(reason.empty());
    // The reason is the error's own message, the one the log line carries.
    const auto failures = logs.matching("Failed to load namespaces: ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].find(reason), std::string::npos) << failures[0] << " / " << reason;
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), cases.size());  // three different reasons
}

TEST(NamespaceListView, FilterMatchesTheNamespaceInLowerCase) {
  struct Case {
    NamespaceData row;
    const char* filter;
    bool shown;
  };
  const std::vector<Case> cases = {
      {row("kube-system"), "", true},     {row("kube-system"), "SYS", true}, {row("Team-A"), "team-a", true},
      {row("kube-system"), "default", false}, {row(""), "", true},            {row(""), "all", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(namespace_list_view::namespace_matches_filter(c.row, c.filter), c.shown)
        << c.row.name << " / " << c.filter;
}
