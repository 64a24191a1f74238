// The application object: start-up order, shortcuts, dropped files, Quit, saving and the release order.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app.h"
#include "platform/core/storage.h"
#include "style.h"
#include "support/imgui_fixture.h"
#include "support/log_capture.h"
#include "support/shown_text.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory; KUBECONFIG points at a file inside it that exists
// only when a test writes it, and storage lives in the same directory.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillet-app-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    dir_ = mkdtemp(tmpl);
    kubeconfig_ = dir_ / "kubeconfig";
    setenv("KUBECONFIG", kubeconfig_.c_str(), 1);
  }
  void TearDown() override {
    // The app is released first, while its kubeconfig and storage files still exist.
    app_.reset();
    unsetenv("KUBECONFIG");
    fs::remove_all(dir_);
  }

  // Each call builds fresh storage and a fresh app and replaces the previous app, which lets one
  // test compare several start-ups.
  app::Ombrix& make(std::vector<std::string> args = {}) {
    storage_.emplace(dir_ / "storage.json");
    shell::CreationContext cc{&*storage_};
    app_ = app::create_app(cc, args);
    return *app_;
  }

  // One frame of the application with the given dropped files.
  shell::Frame frame(std::vector<std::optional<std::string>> dropped = {}) {
    shell::Frame f;
    f.dropped_files = std::move(dropped);
    // Frames drawn before make() get no storage.
    f.storage = storage_ ? &*storage_ : nullptr;
    ui_.frame([&] { app_->update(f); });
    return f;
  }

  test_support::HeadlessUi ui_;
  fs::path dir_, kubeconfig_;
  std::optional<storage::Storage> storage_;
  std::unique_ptr<app::Ombrix> app_;
};

TEST_F(AppTest, SubscriptionsAreOpenedInOrderAndTheArgumentOpensInTheFirstFrame) {
  test_support::LogCapture log;
  auto& a = make({"/tmp/first.log", "/tmp/ignored.log"});
  // Ids come from one counter in start-up order: the app's own subscription is 1, then the
  // namespace list, the pod list and the log area (4); next_id holds the last id handed out.
  EXPECT_EQ(a.subscription->id(), 1u);
  EXPECT_EQ(a.log_main.log_subscription->id(), 4u);
  EXPECT_EQ(a.ctx->subscribers.size(), 4u);  // own, namespace list, pod list, log area
  EXPECT_EQ(a.ctx->next_id, 4u);
  // Only the first argument is opened, and only once the first frame runs.
  frame();
  auto opened = log.matching("Loading log from path:");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("Loading log from path: /tmp/first.log"), std::string::npos);
}

TEST_F(AppTest, NoArgumentOrAnInvalidUtf8ArgumentOpensNothing) {
  // The bytes \xff\xfe are not valid UTF-8, so that argument is ignored just like no argument.
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"/tmp/\xff\xfe.log"}}) {
    test_support::LogCapture log;
    make(args);
    frame();
    EXPECT_TRUE(log.matching("Loading log from path").empty());
  }
}

TEST_F(AppTest, SidePanelNeedsAReadableKubeconfig) {
  EXPECT_FALSE(make().side_panel_available);  // missing
  // Each temporary ofstream truncates the file, so each make() reads only the newest content.
  std::ofstream(kubeconfig_) << "apiVersion: v1\nkind: Config\ncontexts: []\n";
  EXPECT_TRUE(make().side_panel_available);
  std::ofstream(kubeconfig_) << "key: [unclosed\n";
  EXPECT_FALSE(make().side_panel_available);
}

// A kubeconfig that cannot be read is never silent: its reason, with the file and the key, fills the side
// panel's place and comes as a toast once. A readable one (booleans spelt as kubectl allows) gives the navigator.
TEST_F(AppTest, AnUnreadableKubeconfigSaysWhyWhereTheSidePanelWouldBe) {
  struct Case {
    const char* name;
    std::optional<std::string> yaml;  // none: no file at all
    std::vector<std::string> reason_parts;
  };
  // Error messages name the kubeconfig path in double quotes.
  const std::string file = "\"" + kubeconfig_.string() + "\"";
  const std::vector<Case> cases{
      {"missing", std::nullopt, {"no kubeconfig found", kubeconfig_.string()}},
      {"not yaml", "key: [unclosed\n", {"error loading config file " + file}},
      {"bad boolean", "clusters:\n- name: c\n  cluster: {server: https://a, insecure-skip-tls-verify: maybe}\n",
       {"error loading config file " + file, "clusters[c].cluster.insecure-skip-tls-verify is not a boolean"}},
      {"readable", "clusters:\n- name: c\n  cluster: {server: https://a, insecure-skip-tls-verify: yes}\n", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removed before every case so the "missing" case really has no file.
    fs::remove(kubeconfig_);
    if (tc.yaml) std::ofstream(kubeconfig_) << *tc.yaml;
    auto& a = make();
    frame();
    frame();
    const bool readable = tc.reason_parts.empty();
    EXPECT_EQ(a.side_panel_available, readable);
    EXPECT_TRUE(test_support::window_shown("nav"));
    size_t reader_toasts = 0;
    for (const auto& t : a.ctx->toasts.items()) {
      // Only toasts starting with "Error: " come from the kubeconfig reader; others are ignored
      // here.
      if (t.text.rfind("Error: ", 0) != 0) continue;
      ++reader_toasts;
      EXPECT_EQ(t.kind, toasts::Kind::Error);
      EXPECT_DOUBLE_EQ(t.duration, 10.0);
      for (const auto& part : tc.reason_parts) EXPECT_NE(t.text.find(part), std::string::npos) << t.text;
    }
    // Two frames were drawn, yet an unreadable file gives exactly one toast.
    EXPECT_EQ(reader_toasts, readable ? 0u : 1u);
    ASSERT_EQ(a.kubeconfig_error.has_value(), !readable);
    if (readable) continue;
    // The panel's content: the heading and the whole message.
    const std::string shown = test_support::shown_text(ui_, [&] {
      // The error panel is drawn in a window of its own to read its text apart from the app.
      ImGui::SetNextWindowSize(ImVec2(400, 600));
      ImGui::Begin("panel");
      app::show_kubeconfig_error(*a.kubeconfig_error);
      ImGui::End();
    });
    EXPECT_TRUE(test_support::contains(shown, app::kKubeconfigErrorTitle)) << shown;
    for (const auto& part : tc.reason_parts) EXPECT_TRUE(test_support::contains(shown, part)) << shown;
  }
}

TEST_F(AppTest, ShortcutsToggleTheSidebarAndPublishOpen) {
  auto& a = make();
  auto listener = a.ctx->subscribe_updates();
  ASSERT_TRUE(a.side_panel_expanded);

  // The second argument holds Ctrl; Ctrl+1 toggles the side panel, and keys are released between
  // presses so each press counts once.
  ui_.press_key(SDL_SCANCODE_1, true);
  frame();
  ui_.release_keys();
  EXPECT_FALSE(a.side_panel_expanded);
  frame();
  ui_.press_key(SDL_SCANCODE_1, true);
  frame();
  ui_.release_keys();
  EXPECT_TRUE(a.side_panel_expanded);

  // Without Ctrl the key does nothing.
  ui_.press_key(SDL_SCANCODE_O, false);
  frame();
  ui_.release_keys();
  frame();
  EXPECT_FALSE(listener.poll());

  ui_.press_key(SDL_SCANCODE_O, true);
  frame();
  ui_.release_keys();
  auto msg = listener.poll();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(std::holds_alternative<app_view::Open>(*msg));

  // Ctrl+Plus (with or without Shift) and Ctrl+Minus zoom by 0.1, once per press.
  ui_.press_key(SDL_SCANCODE_EQUALS, true);
  // Shift is added after the press to check that Ctrl+Shift+= zooms too; 1.0 plus 0.1 gives 1.1,
  // and Ctrl+Minus brings it back to 1.0.
  ImGui::GetIO().KeyShift = true;
  frame();
  ui_.release_keys();
  frame();
  EXPECT_FLOAT_EQ(style::zoom_factor(), 1.1f);
  ui_.press_key(SDL_SCANCODE_MINUS, true);
  frame();
  ui_.release_keys();
  frame();
  EXPECT_FLOAT_EQ(style::zoom_factor(), 1.0f);

  // Ctrl+W with no tab changes nothing.
  ui_.press_key(SDL_SCANCODE_W, true);
  frame();
  ui_.release_keys();
  EXPECT_FALSE(listener.poll());
}

TEST_F(AppTest, DroppedFilesBecomeOpenFileInOrderAndTabsOpenOnePerFrame) {
  test_support::LogCapture log;
  auto& a = make();
  auto listener = a.ctx->subscribe_updates();
  // The empty entry and the invalid UTF-8 path "\xc3(" are skipped, leaving a.log then b.log in
  // drop order.
  frame({std::string("/tmp/a.log"), std::nullopt, std::string("/tmp/\xc3(.log"), std::string("/tmp/b.log")});
  std::vector<std::string> paths;
  while (auto m = listener.poll()) paths.push_back(std::get<app_view::OpenFile>(*m).path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/tmp/a.log", "/tmp/b.log"}));
  // The log area takes one message per frame: the first tab now, the second in the next frame.
  EXPECT_EQ(log.matching("Loading log from path").size(), 1u);
  frame();
  EXPECT_EQ(log.matching("Loading log from path").size(), 2u);
}

TEST_F(AppTest, QuitClosesTheWindowAndSaveStoresTheRecord) {
  auto& a = make();
  EXPECT_FALSE(frame().close_requested);
  // Publishing Quit makes the next frame request that the window close.
  a.ctx->publish(app_view::Quit{});
  EXPECT_TRUE(frame().close_requested);
  a.save(&*storage_);
  ASSERT_TRUE(storage_->flush());
  // A fresh Storage reads the flushed file, so the comparison is against what reached disk.
  auto stored = storage::Storage(dir_ / "storage.json").get_string("config");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, config::serialize(*a.config));
}

TEST_F(AppTest, FieldsAreReleasedInOrderWithTheRuntimeLast) {
  auto& a = make();
  std::vector<std::string> order;
  bool runtime_alive_for_tabs = false;
  // Called with each field's name as it is released.
  a.on_release = [&](const char* name) {
    order.emplace_back(name);
    // Records whether ctx and its cluster service still exist when log_tree is released, so tabs
    // can still reach the runtime.
    if (order.back() == "log_tree") runtime_alive_for_tabs = a.ctx && a.ctx->kube_svc;
  };
  app_.reset();
  EXPECT_EQ(order, (std::vector<std::string>{"side_tree", "log_tree", "log_subscription", "about_view",
                                             "update_notifier", "config", "ctx", "subscription"}));
  EXPECT_TRUE(runtime_alive_for_tabs);
}

}  // namespace
