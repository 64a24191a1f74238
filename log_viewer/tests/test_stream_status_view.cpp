// A tab whose source failed says so in its own line above the table, instead of the busy spinner, and keeps the
// rows that did arrive.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "config.h"
#include "log_view.h"
#include "log_view_wrapper.h"
#include "platform/repaint.h"
#include "support/eventually.h"
#include "support/fake_api_process.h"
#include "support/host_window.h"
#include "support/imgui_fixture.h"

namespace {

using log_view::LogView;

class StreamStatusViewTest : public ::testing::Test {
 protected:
  StreamStatusViewTest()
      : ctx_(std::make_shared<config::AppConfig>(config::default_config()),
             std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2))) {
    repaint::set_handler([this] { ++repaints_; });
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

  test_support::HeadlessUi ui_;
  app_view::AppCtx ctx_;
  std::string text_;
  std::atomic<int> repaints_{0};
  std::string dir_ = test_support::temp_dir("quillet-status-view");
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
