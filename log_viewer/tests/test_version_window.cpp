// The "New version available" window: when the application shows it, and what its buttons do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app.h"
#include "platform/core/storage.h"
#include "support/fake_api_server.h"
#include "support/imgui_probe.h"
#include "support/shown_text.h"
#include "support/version_server.h"
#include "update_notifier.h"
#include "version_check.h"
#include "version_ui.h"

namespace {

namespace fs = std::filesystem;
using test_support::contains;
using VersionResult = Result<kube_svc::VersionInfo>;
using Versions = std::optional<std::set<std::string>>;
constexpr const char* kTitle = "New version available";

// The running version is 1.2.2. The window opens whenever the fetched current version differs from
// it and is not among the skipped ones; an older version counts too. A failed fetch opens nothing.
TEST(NewVersionWindow, ShownAtStartUpOnlyForANewUnskippedVersion) {
  // One server, one version file per case under its own prefix.
  test_support::VersionServer server({
      {"/same/static/version.toml", test_support::VersionServer::Route{"current = \"1.2.2\"\n"}},
      {"/newer/static/version.toml", test_support::VersionServer::Route{"current = \"1.3.0\"\n"}},
      {"/older/static/version.toml", test_support::VersionServer::Route{"current = \"1.0.0\"\n"}},
  });
  struct Case {
    const char* prefix;
    Versions skipped;
    bool shown;
  };
  const Case cases[] = {
      {"/same", std::nullopt, false},
      {"/newer", std::nullopt, true},
      {"/older", std::nullopt, true},                     // any other version counts
      {"/newer", std::set<std::string>{"1.3.0"}, false},  // skipped before
      {"/newer", std::set<std::string>{"1.2.9"}, true},   // another version was skipped
      {"/newer", std::set<std::string>{}, true},
      {"/missing", std::nullopt, false},                  // the check failed (404 page)
  };
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/quillet-version-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  setenv("KUBECONFIG", (dir / "kubeconfig").c_str(), 1);
  test_support::HeadlessUi ui;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + (c.skipped ? " with skipped versions" : ""));
    version_check::set_server(server.server(c.prefix));
    // A fresh Storage for each case holds a config whose skipped-version set is that case's.
    storage::Storage storage(dir / "storage.json");
    config::AppConfig stored;
    stored.suppress_version_check = c.skipped;
    storage.set_string("config", config::serialize(stored));
    shell::CreationContext cc{&storage};
    auto app = app::create_app(cc, {});
    // Waiting for the start-up check means its result is ready before the first frame is drawn.
    test_support::wait_for(app->update_notifier->version_promise);
    shell::Frame frame;
    for (int i = 0; i < 3; ++i) ui.frame([&] { app->update(frame); });
    EXPECT_EQ(test_support::window_shown(kTitle), c.shown);
    // Dropping the app and drawing an empty frame clears the window, so the next case's
    // window_shown sees only its own app.
    app.reset();
    ui.frame([] {});  // the window is gone with the application
  }
  // One request per case shows that each created app checks once at start-up.
  EXPECT_EQ(server.requests().size(), std::size(cases));  // one start-up check per run
  version_check::set_server({"https://127.0.0.1:9", {}});
  unsetenv("KUBECONFIG");
  fs::remove_all(dir);
}

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() {
    // URLs are recorded instead of opened, so a test can check which link a button would open.
    version_ui::set_url_opener([this](const std::string& url) { opened_.push_back(url); });
    // The promise is fulfilled before any frame, so the first frame already has version 2.0.0 and
    // its message.
    auto [tx, promise] = runtime::make_promise<VersionResult>();
    tx.send(kube_svc::VersionInfo{"2.0.0", "Faster search"});
    notifier_.version_promise = promise;
    // The window is drawn only while is_open is set and announcement returns an entry for config_.
    body_ = [this] {
      if (notifier_.is_open)
        if (const auto* info = notifier_.announcement(config_)) notifier_.show(*info, config_);
    };
  }
  ~NotifierTest() override { version_ui::set_url_opener({}); }

  // Clicks the button `label` at the window's bottom right; false when it is not found.
  bool click_button(const char* label) {
    // Two frames let the window settle its position and size before its rectangle is read.
    ui_.frame(body_);
    ui_.frame(body_);
    ImGuiWindow* w = ImGui::FindWindowByName(kTitle);
    if (!w) return false;
    // The pointer sweeps down the window's right edge, just inside the padding, until it rests on
    // "Skip this version". For another label it then sweeps left along that row.
    const float right = w->Pos.x + w->Size.x - w->WindowPadding.x - 2;
    ImGuiID skip = test_support::item_id(w, "Skip this version");
    auto at = test_support::sweep_to(ui_, body_, skip, ImVec2(right, w->Pos.y + 1), ImVec2(right, w->Pos.y + w->Size.y - 1));
    if (!at) return false;
    if (std::string(label) != "Skip this version")
      at = test_support::sweep_to(ui_, body_, test_support::item_id(w, label), *at, ImVec2(w->Pos.x + 1, at->y));
    if (!at) return false;
    test_support::click(ui_, body_, *at);
    return true;
  }

  test_support::HeadlessUi ui_;
  update_notifier::UpdateNotifier notifier_;
  config::AppConfig config_;
  std::function<void()> body_;
  std::vector<std::string> opened_;
};

TEST_F(NotifierTest, ShowsTheMessageTheLinkAndTheRunningVersion) {
  ui_.frame(body_);
  std::string text = test_support::shown_text(ui_, body_);
  EXPECT_TRUE(contains(text, "Faster search")) << text;
  EXPECT_TRUE(contains(text, "Download version: 2.0.0")) << text;
  EXPECT_TRUE(contains(text, "(Your current version is: 1.2.2)")) << text;
  EXPECT_LT(text.find("Faster search"), text.find("Download version: 2.0.0")) << text;
}

TEST_F(NotifierTest, SkipAddsTheVersionAndClosesForTheRun) {
  // It runs once with no earlier skips and once with 1.9.0 already skipped. The result must be
  // 2.0.0 added to whatever was there.
  for (Versions before : {Versions{}, Versions{{"1.9.0"}}}) {
    SCOPED_TRACE(before ? "with an earlier skip" : "no skips yet");
    config_.suppress_version_check = before;
    // Reopened on each pass, because the previous skip closed it.
    notifier_.is_open = true;
    ASSERT_TRUE(click_button("Skip this version"));
    std::set<std::string> expected{"2.0.0"};
    if (before) expected.insert(before->begin(), before->end());
    EXPECT_EQ(config_.suppress_version_check, expected);
    EXPECT_FALSE(notifier_.is_open);
    ui_.frame(body_);
    EXPECT_FALSE(test_support::window_shown(kTitle));
  }
}

// Remind me later closes the window without adding a skipped version and without opening any URL.
TEST_F(NotifierTest, RemindMeLaterClosesAndLeavesTheSettings) {
  ASSERT_TRUE(click_button("Remind me later"));
  EXPECT_FALSE(notifier_.is_open);
  EXPECT_EQ(config_.suppress_version_check, std::nullopt);
  ui_.frame(body_);
  EXPECT_FALSE(test_support::window_shown(kTitle));
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
