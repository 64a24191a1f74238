// The About window: one version check per run, and the line that the published version decides.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "about_view.h"
#include "platform/core/repaint.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/imgui_probe.h"
#include "support/shown_text.h"
#include "support/version_server.h"
#include "version_check.h"
#include "version_ui.h"

namespace {

using test_support::contains;
using test_support::shown_text;
using VersionResult = Result<kube_svc::VersionInfo>;

// Fixture for the About view: links the view would open are recorded in opened_ instead of being
// opened, and the destructor puts back the three process-wide settings the tests change.
class AboutTest : public ::testing::Test {
 protected:
  AboutTest() {
    // Captures every URL the view asks to open, so TheDownloadLinkOpensTheDownloadPage can compare
    // it with the expected download address.
    version_ui::set_url_opener([this](const std::string& url) { opened_.push_back(url); });
  }
  ~AboutTest() override {
    version_ui::set_url_opener({});
    repaint::set_handler({});
    // Points the version check at a fixed local address, so a later test does not keep using the
    // server a finished test started.
    version_check::set_server({"https://127.0.0.1:9", {}});
  }
  std::string frame() {
    return shown_text(ui_, [this] { view_.show(); });
  }
  // Calls open inside a UI frame; with nullptr the view keeps whatever version_promise the test
  // set beforehand.
  void open(kube_svc::KubeSvc* svc) {
    ui_.frame([&] { view_.open(svc); });
  }

  test_support::HeadlessUi ui_;
  about_view::AboutView view_;
  std::vector<std::string> opened_;
};

TEST_F(AboutTest, OpeningTwiceFetchesOnceAndShowsTheFirstAnswerAtOnce) {
  test_support::VersionServer server(
      {{"/static/version.toml", test_support::VersionServer::Route{"current = \"1.2.2\"\n"}}});
  version_check::set_server(server.server());
  std::atomic<int> repaints{0};
  repaint::set_handler([&] { ++repaints; });
  kube_svc::KubeSvc svc(std::make_unique<runtime::Runtime>(2));

  // Before the first opening the window is not drawn at all.
  EXPECT_FALSE(contains(frame(), "Quillet"));  // nothing before the first opening
  open(&svc);
  // Opening with a service starts the check and leaves its promise on the view.
  ASSERT_TRUE(view_.version_promise);
  ASSERT_TRUE(test_support::wait_for(*view_.version_promise).ok());
  // The answer is drawn without waiting for input: a repaint is asked for once it is in.
  EXPECT_TRUE(test_support::eventually([&] { return repaints >= 1; }));
  std::string text = frame();
  EXPECT_TRUE(contains(text, "Version: 1.2.2")) << text;
  EXPECT_TRUE(contains(text, "Quillet is up to date")) << text;

  // Closing and reopening must draw the stored answer at once, and the server must have seen
  // exactly one request, so the second opening reused the first promise.
  view_.is_open = false;  // the close button
  EXPECT_FALSE(contains(frame(), "Version: 1.2.2"));
  open(&svc);
  EXPECT_TRUE(contains(frame(), "Quillet is up to date"));
  // requests() waits until 300 ms pass without a request, so a late second fetch would still show
  // up here.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/static/version.toml"});
}

TEST_F(AboutTest, ThePublishedVersionDecidesTheLine) {
  struct Case {
    const char* name;
    // Without an answer the sender is never used, so the promise stays pending for that case.
    std::optional<VersionResult> answer;  // nullopt: still pending
    bool up_to_date, link;
  };
  const Case cases[] = {
      {"same version", VersionResult(kube_svc::VersionInfo{"1.2.2", "note"}), true, false},
      {"older version", VersionResult(kube_svc::VersionInfo{"1.0.0", "note"}), false, true},
      {"failed check", VersionResult::err("connection refused"), false, false},
      {"pending", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, promise] = runtime::make_promise<VersionResult>();
    if (c.answer) tx.send(*c.answer);
    // Resets the view between cases so one case's promise or open state does not carry into the
    // next.
    view_ = {};
    view_.version_promise = promise;
    open(nullptr);
    frame();
    std::string text = frame();
    EXPECT_TRUE(contains(text, "Quillet")) << text;
    // The running version is 1.2.2 in every case; only the published answer changes the line below
    // it.
    EXPECT_TRUE(contains(text, "Version: 1.2.2")) << text;
    EXPECT_EQ(contains(text, "Quillet is up to date"), c.up_to_date) << text;
    // A published version different from 1.2.2 gives a download line naming it, while an error or
    // a pending check gives neither line.
    EXPECT_EQ(contains(text, "Download version: 1.0.0"), c.link) << text;
    EXPECT_FALSE(contains(text, "note")) << text;  // the message belongs to the new-version window
  }
}

TEST_F(AboutTest, TheDownloadLinkOpensTheDownloadPage) {
  version_check::set_server({"https://updates.example.test", {}});
  auto [tx, promise] = runtime::make_promise<VersionResult>();
  tx.send(kube_svc::VersionInfo{"2.0.0", std::nullopt});
  view_.version_promise = promise;
  open(nullptr);
  auto body = [this] { view_.show(); };
  ui_.frame(body);
  ImGuiWindow* w = ImGui::FindWindowByName("About");
  ASSERT_NE(w, nullptr);
  ImGuiID id = test_support::item_id(w, "Download version: 2.0.0");
  // Moves down a vertical line through the middle of the About window, from its top edge to its
  // bottom, until the link item is found, and returns that point.
  auto at = test_support::sweep_to(ui_, body, id, ImVec2(w->Pos.x + w->Size.x / 2, w->Pos.y + 1),
                                   ImVec2(w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y - 1));
  ASSERT_TRUE(at);
  test_support::click(ui_, body, *at);
  // The opened URL is the configured server followed by "/download/".
  EXPECT_EQ(opened_, std::vector<std::string>{"https://updates.example.test/download/"});
}

}  // namespace
