// The application object opens log tabs: files dropped on the window open one tab per frame, each following
// its file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app.h"
#include "log_view_wrapper.h"
#include "platform/core/storage.h"
#include "support/eventually.h"
#include "support/imgui_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory holding the storage file and the logs, and a new
// application built on that storage.
class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillet-drop-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Points KUBECONFIG at a path inside the temporary directory that nothing creates.
    setenv("KUBECONFIG", (dir_ / "missing-kubeconfig").c_str(), 1);
    storage_.emplace(dir_ / "storage.json");
    shell::CreationContext cc{&*storage_};
    app_ = app::create_app(cc, {});
  }
  void TearDown() override {
    // The application is destroyed first, while its storage and the files its tabs follow still
    // exist.
    app_.reset();
    unsetenv("KUBECONFIG");
    fs::remove_all(dir_);
  }
  // One headless frame; a std::nullopt entry stands for a drop that carries no path.
  void frame(std::vector<std::optional<std::string>> dropped = {}) {
    shell::Frame f;
    f.dropped_files = std::move(dropped);
    f.storage = &*storage_;
    ui_.frame([&] { app_->update(f); });
  }
  fs::path write_log(const char* name, int lines) {
    const fs::path p = dir_ / name;
    std::ofstream out(p);
    for (int i = 0; i < lines; ++i) out << name << " line " << i << "\n";
    return p;
  }
  // The log views of the tabs, in tab order.
  std::vector<log_view::LogView*> tabs() {
    std::vector<log_view::LogView*> out;
    // A dynamic_cast on a reference throws if a pane's view is not a LogViewWrapper.
    auto& tree = *app_->log_main.log_tree;
    for (tiles::TileId id : tree.tiles().ids())
      if (auto* pane = tree.tiles().pane(id))
        out.push_back(dynamic_cast<log_view_wrapper::LogViewWrapper&>(*pane->view).log_view.get());
    return out;
  }

  test_support::HeadlessUi ui_;
  fs::path dir_;
  std::optional<storage::Storage> storage_;
  std::unique_ptr<app::Ombrix> app_;
};

TEST_F(DropTest, TwoDroppedFilesOpenTwoTabsOnePerFrame) {
  const fs::path a = write_log("a.log", 5), b = write_log("b.log", 7);
  // Two readable paths, no path and a path that is not valid UTF-8, all in one frame; only "a.log"
  // opens now.
  frame({a.string(), std::nullopt, std::string("/tmp/\xff.log"), b.string()});
  ASSERT_EQ(tabs().size(), 1u);
  EXPECT_EQ(tabs()[0]->title(), "a.log");
  frame();
  ASSERT_EQ(tabs().size(), 2u);
  EXPECT_EQ(tabs()[1]->title(), "b.log");
  // A third frame finds only the two unusable entries left.
  frame();
  EXPECT_EQ(tabs().size(), 2u);  // the unusable paths opened nothing

  // Each tab reads its own file.
  for (auto [view, n] : {std::pair{tabs()[0], size_t{5}}, std::pair{tabs()[1], size_t{7}}}) {
    // Rows arrive after the frame, so the count is polled before the exact check against 5 and 7.
    EXPECT_TRUE(test_support::eventually([&] { return log_view::LogView::get_row_count(view->stream) >= n; }))
        << view->title();
    EXPECT_EQ(log_view::LogView::get_row_count(view->stream), n) << view->title();
  }
}

}  // namespace
