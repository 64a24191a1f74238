// A tab whose source failed says so in its own line above the table, instead of the busy spinner, and keeps the
// rows that did arrive.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "config.h"
#include "log_view.h"
#include "log_view_wrapper.h"
#include "platform/core/datetime.h"
#include "platform/core/repaint.h"
#include "support/eventually.h"
#include "support/fake_api_process.h"
#include "support/fake_api_server.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"
#include "support/kubeconfig_factory.h"
#include "support/scoped_env.h"
#include "support/stream_collector.h"

using namespace std::chrono_literals;

namespace {

using log_view::LogView;

class StreamStatusViewTest : public ::testing::Test {
 protected:
  StreamStatusViewTest()
      : ctx_(std::make_shared<config::AppConfig>(config::default_config()),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))) {
    repaint::set_handler([this] {
      ++repaints_;
      if (std::this_thread::get_id() == drawing_thread_) ++drawing_repaints_;
    });
  }
  ~StreamStatusViewTest() override { repaint::set_handler(nullptr); }

  // Draws the tab in a host window, inside a frame; the text drawn is kept in text_.
  void draw(app_view::AppView& view) {
    test_support::in_host_window(1000, 600, [&] {
      ImGui::LogToBuffer();
      view.show(ctx_);
      text_ = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
    });
  }
  void frame(app_view::AppView& view) {
    ui_.frame([&] { draw(view); });
  }

  // A fake API server with the pod "web" (container "app") and KUBECONFIG pointing at it as context "ctx"; a
  // tab of its logs.
  std::unique_ptr<app_view::AppView> pod_tab(nlohmann::json config, bool previous) {
    config["pods"] = {test_support::FakeApiServer::pod("ns", "web", {"app"})};
    server_ = std::make_unique<test_support::FakeApiServer>(config);
    YAML::Node u;
    u["token"] = "t";
    const std::string path = test_support::KubeconfigFactory()
                                 .test_cluster("c", server_->url())
                                 .user("u", u)
                                 .context("ctx", "c", "u")
                                 .write(dir_ + "/config");
    kubeconfig_.emplace("KUBECONFIG", path.c_str());
    pod_list_view::LoadPodsData data{
        {kube_svc::PodData{std::nullopt, "web", "ns", true, {"app"}, {}}}, 600, "ctx", previous};
    return log_view_wrapper::pod_logs(ctx_, data, {});
  }

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  std::string text_;
  std::atomic<int> repaints_{0};
  std::atomic<int> drawing_repaints_{0};  // asked for while a frame is drawn (as the spinner does)
  const std::thread::id drawing_thread_ = std::this_thread::get_id();
  std::string dir_ = test_support::temp_dir("quillet-status-view");
  std::unique_ptr<test_support::FakeApiServer> server_;
  std::optional<test_support::ScopedEnv> kubeconfig_;
};

}  // namespace

// A missing file: the tab names the file and the reason and draws no spinner; a file whose rows came and which
// is then deleted keeps its rows under the failure line.
TEST_F(StreamStatusViewTest, FailedSourceIsShownInsteadOfTheSpinner) {
  const std::string missing = dir_ + "/missing.log";
  auto tab = log_view_wrapper::file_logs(ctx_, missing, {});
  ASSERT_TRUE(ui_.frames_until([&] { draw(*tab); },
                               [&] { return text_.find("No such file or directory") != std::string::npos; }))
      << text_;
  EXPECT_NE(text_.find(missing), std::string::npos) << text_;
  repaints_ = 0;
  for (int i = 0; i < 3; ++i) frame(*tab);
  EXPECT_EQ(repaints_.load(), 0);  // the spinner asks for frames while it turns

  const std::string path = dir_ + "/app.log";
  std::ofstream(path) << "kept row\n";
  auto live = log_view_wrapper::file_logs(ctx_, path, {});
  auto& w = static_cast<log_view_wrapper::LogViewWrapper&>(*live);
  ASSERT_TRUE(ui_.frames_until([&] { draw(*live); }, [&] { return LogView::get_row_count(w.log_view->stream) == 1; }));
  // Once the worker has asked for its frame after the row, nothing asks for one while the tab rests.
  const kube_svc::WorkerSender worker = kube_svc::worker_sender(w.log_view->stream->search_svc);
  ASSERT_TRUE(test_support::eventually([&] { return worker.receiver_idle(); }));
  frame(*live);
  repaints_ = 0;
  std::filesystem::remove(path);
  // The tab has rows, so no spinner turns: the failure asks for the frame that shows it, without any input.
  EXPECT_TRUE(test_support::eventually([&] { return repaints_.load() > 0; })) << "no repaint for the failure";
  ASSERT_TRUE(ui_.frames_until([&] { draw(*live); },
                               [&] { return text_.find("No such file or directory") != std::string::npos; }))
      << text_;
  EXPECT_NE(text_.find("kept row"), std::string::npos) << text_;
}

// While the log requests are refused, the failure line says when the next try is due, and the count goes down
// by itself: frames are drawn here only when something asked for one, as the window does.
TEST_F(StreamStatusViewTest, RetryCountGoesDownWithoutInput) {
  test_support::ScopedWaitScale fast(0.1);  // a nominal second lasts 100 ms
  nlohmann::json config;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  config["logs"] = {{"ns/web/app", {{{"ts", datetime::to_rfc3339(now - 10s)}, {"text", "served at last"}}}}};
  config["follow_hold_seconds"] = 60;
  config["log_answers"]["ns/web/app"] = nlohmann::json::array();
  for (int i = 0; i < 4; ++i)
    config["log_answers"]["ns/web/app"].push_back({{"status", 503}, {"message", "apiserver is restarting"}});
  auto tab = pod_tab(config, false);

  const std::regex count_re("web/app: Failed to load stream API error 503 Failure: apiserver is restarting; "
                            "retrying in ([0-9]+) s");
  std::vector<int> counts;  // the count of each frame that showed one, in order
  int seen = repaints_.load() - 1;  // the first frame, then one per request
  const bool served = test_support::eventually(
      [&] {
        if (repaints_.load() == seen) return false;
        seen = repaints_.load();
        frame(*tab);
        std::smatch m;
        if (std::regex_search(text_, m, count_re)) {
          const int n = std::stoi(m[1].str());
          if (counts.empty() || counts.back() != n) counts.push_back(n);
        }
        return text_.find("served at last") != std::string::npos;
      },
      60s);
  ASSERT_TRUE(served) << text_;
  EXPECT_EQ(text_.find("retrying in"), std::string::npos) << text_;
  // The fourth wait, 16 s: its count starts at 16 and goes down step by step while nothing else happens.
  auto at16 = std::find(counts.begin(), counts.end(), 16);
  ASSERT_NE(at16, counts.end()) << ::testing::PrintToString(counts);
  auto end = at16 + 1;
  while (end != counts.end() && *end < *(end - 1)) ++end;
  EXPECT_GE(end - at16, 5) << ::testing::PrintToString(counts);
  EXPECT_EQ(std::find_if(counts.begin(), counts.end(), [](int n) { return n > 16 || n < 1; }), counts.end())
      << ::testing::PrintToString(counts);
}

// A previous-logs tab of a container that has never been restarted: the API server refuses with 400, and the
// tab says "No previous logs" instead of turning a spinner.
TEST_F(StreamStatusViewTest, NoPreviousLogsInsteadOfTheSpinner) {
  auto tab = pod_tab(nlohmann::json::object(), true);
  ASSERT_TRUE(ui_.frames_until([&] { draw(*tab); },
                               [&] { return text_.find("web/app: No previous logs") != std::string::npos; }))
      << text_;
  drawing_repaints_ = 0;
  for (int i = 0; i < 3; ++i) frame(*tab);
  EXPECT_EQ(drawing_repaints_.load(), 0);  // the spinner asks for frames while it turns
  EXPECT_NE(text_.find("No previous logs"), std::string::npos) << text_;
}
