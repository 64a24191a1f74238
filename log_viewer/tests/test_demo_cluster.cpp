// The whole program in headless frames against a fake cluster whose pods keep writing log lines: a user chooses
// the context, ticks a namespace, selects all its pods and loads their logs, every click a press and a release in
// different frames; the tab's rows are the served lines of every container in time order, and its close button
// closes it.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "app.h"
#include "log_view_wrapper.h"
#include "platform/kube/kube_time.h"
#include "platform/core/storage.h"
#include "style.h"
#include "support/fake_api_process.h"
#include "support/eventually.h"
#include "support/fake_api_server.h"
#include "support/imgui_fixture.h"
#include "support/imgui_probe.h"
#include "support/kubeconfig_factory.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;


class DemoCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::temp_dir("quillet-demo-cluster");
    record_ = dir_ + "/served.jsonl";
    json config = {
        {"namespaces", {"shop", "payments", "platform"}}, {"pods", json::array()}, {"live_logs", json::object()}};
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> pods = {
        {"shop", "storefront-7d9f8c6b5-x2k4z", {"web", "nginx"}},
        {"shop", "cart-5c8d7f9b4-q8m2n", {"cart", "redis"}},
        {"payments", "billing-6c5b4d8f7-tt7rw", {"billing", "audit"}},
    };
    double interval = 0.05;
    for (const auto& [ns, name, containers] : pods) {
      config["pods"].push_back(test_support::FakeApiServer::pod(ns, name, containers));
      for (const std::string& c : containers) {
        config["live_logs"][ns + "/" + name + "/" + c] = {{"interval", interval}, {"history", 40}, {"record", record_}};
        interval += 0.013;
      }
    }
    server_.emplace(config, false);
    // Two contexts: the first, selected at start, reaches nothing; the user chooses the demo cluster.
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_support::free_port());
    const std::string kubeconfig =
        test_support::KubeconfigFactory()
            .cluster("nowhere", test_support::fields("{server: " + closed + "}"))
            .cluster("demo", test_support::fields("{server: " + server_->url() + "}"))
            .user("u", test_support::fields("{token: demo}"))
            .context("broken", "nowhere", "u")
            .context("quillet-demo", "demo", "u")
            .write(dir_ + "/kubeconfig");
    env_.emplace("KUBECONFIG", kubeconfig.c_str());
    storage_.emplace(fs::path(dir_) / "storage.json");
    shell::CreationContext cc{&*storage_};
    app_ = app::create_app(cc, {});
  }
  void TearDown() override {
    app_.reset();
    server_.reset();
    fs::remove_all(dir_);
  }

  std::function<void()> body() {
    return [this] {
      shell::Frame f;
      f.storage = &*storage_;
      app_->update(f);
    };
  }
  void frame() { ui_.frame(body()); }
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return ui_.frames_until(body(), done, timeout);
  }

  // The window whose own id seeds `label`'s id for an item of `kind` found by `exists`.
  ImGuiWindow* window_holding(const char* label, const std::function<bool(ImGuiID)>& exists) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (w->Active && exists(ImHashStr(label, 0, w->ID))) return w;
    return nullptr;
  }
  ImGuiTable* table(const char* label) {
    ImGuiWindow* w = window_holding(label, [](ImGuiID id) { return ImGui::TableFindByID(id) != nullptr; });
    return w ? ImGui::TableFindByID(ImHashStr(label, 0, w->ID)) : nullptr;
  }
  // Sweeps the pointer over `area` in rows until `id` is hovered, then clicks there: press and release in
  // different frames.
  bool click_item(ImGuiID id, ImRect area, int button = 0) {
    for (float y = area.Min.y + 2; y < area.Max.y; y += 3) {
      for (float fx : {0.03f, 0.2f, 0.45f, 0.7f, 0.9f}) {
        const ImVec2 p(area.Min.x + area.GetWidth() * fx, y);
        ui_.mouse_move(p);
        frame();
        if (ImGui::GetCurrentContext()->HoveredId == id) {
          test_support::click(ui_, body(), p, button, 4);
          return true;
        }
      }
    }
    return false;
  }

  std::vector<log_view::LogView*> tabs() {
    std::vector<log_view::LogView*> out;
    if (!app_->log_main.log_tree) return out;
    auto& tree = *app_->log_main.log_tree;
    for (tiles::TileId id : tree.tiles().ids())
      if (auto* pane = tree.tiles().pane(id))
        out.push_back(dynamic_cast<log_view_wrapper::LogViewWrapper&>(*pane->view).log_view.get());
    return out;
  }

  test_support::HeadlessUi ui_{1600, 800};
  std::string dir_, record_;
  std::optional<test_support::FakeApiServer> server_;
  std::optional<test_support::ScopedEnv> env_;
  std::optional<storage::Storage> storage_;
  std::unique_ptr<app::Ombrix> app_;
};

struct Served {
  std::string container;
  std::string pod;
  int64_t ts = 0;
  std::string text;
};

TEST_F(DemoCluster, ContextNamespaceAllPodsLoadLogsAndCloseTheTab) {
  ImGuiWindow* nav = nullptr;
  ASSERT_TRUE(frames_until([&] { return (nav = ImGui::FindWindowByName("nav")) != nullptr; }));
  const ImRect sidebar = nav->Rect();

  // The first context is selected at start; the user chooses the demo cluster in the selector. The sidebar's
  // two panes are its framed child windows, the namespace list first.
  std::vector<ImGuiWindow*> panes;
  ASSERT_TRUE(frames_until([&] {
    panes.clear();
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
      if (w->Active && std::string(w->Name).find("side_pane_frame") != std::string::npos) panes.push_back(w);
    return panes.size() == 2;
  }));
  ImGuiWindow* ns_pane = panes[0];
  ImGuiWindow* pods_pane = panes[1];
  const ImRect top(sidebar.Min, ImVec2(sidebar.Max.x, sidebar.Min.y + 80));
  ASSERT_TRUE(click_item(ImHashStr("##context_choices", 0, ns_pane->ID), top)) << "no context selector";
  ImGuiWindow* list = nullptr;
  ASSERT_TRUE(frames_until([&] { return (list = test_support::top_popup()) && list->Size.y > 30; }))
      << "the context list did not open";
  ASSERT_TRUE(click_item(ImHashStr("quillet-demo", 0, list->ID), list->Rect())) << "no demo context in the list";
  ASSERT_TRUE(frames_until([&] { return app_->ctx->kube_ctx == std::optional<std::string>("quillet-demo"); }));

  // Tick the namespace "shop".
  ImGuiTable* ns_rows = nullptr;
  ASSERT_TRUE(frames_until([&] {
    ns_rows = table("namespace_rows");
    return ns_rows && ns_rows->InnerWindow->ContentSize.y > 40;  // the three rows and "All"
  }));
  ASSERT_TRUE(click_item(ImHashStr("shop", 0, ns_rows->ID), ns_rows->InnerWindow->Rect())) << "no row shop";

  // Select all pods, then "Load logs".
  ImGuiTable* pod_table = nullptr;
  ASSERT_TRUE(frames_until([&] { return (pod_table = table("pod_table")) != nullptr; }));
  ASSERT_TRUE(click_item(ImHashStr("##select_all", 0, pods_pane->ID), pods_pane->Rect())) << "no select-all box";
  ASSERT_TRUE(click_item(ImHashStr("Load logs", 0, pods_pane->ID), pods_pane->Rect())) << "no Load logs button";
  ASSERT_EQ(tabs().size(), 1u);
  log_view::LogView& view = *tabs()[0];
  ASSERT_TRUE(view.load_pods_data);
  EXPECT_EQ(view.load_pods_data->kube_context, "quillet-demo");
  EXPECT_EQ(view.load_pods_data->pods.size(), 2u);

  // Rows of all four containers arrive.
  const std::set<std::string> containers = {"web", "nginx", "cart", "redis"};
  auto containers_seen = [&] {
    std::set<std::string> seen;
    const auto rows = view.stream->rows->read();
    for (const log_processor::Row& r : *rows)
      r->read_fields([&](const log_processor::Fields& f) {
        if (auto c = f.get("Container")) seen.insert(std::string(*c));
      });
    return seen;
  };
  ASSERT_TRUE(frames_until([&] { return containers_seen() == containers; })) << "not every container's lines arrived";
  // The history of every container (160 lines) comes in batches; the table keeps drawing while they arrive.
  int drawn = 0;
  ASSERT_TRUE(frames_until([&] { return ++drawn >= 30 && view.stream->rows->read()->size() > 100; }))
      << view.stream->rows->read()->size() << " rows";

  // Every row is a line the server sent, with its pod, container and time; the rows are in time order and no
  // line is there twice. The lines keep coming: the rows are taken first, then the server's record is read until
  // it holds them all, as the server records a line just after sending it.
  using Key = std::tuple<std::string, std::string, int64_t>;
  struct Taken {
    Key key;
    std::string content;
  };
  std::vector<Taken> taken;
  for (const log_processor::Row& r : view.stream->rows->read()->to_vector()) {
    std::string pod, container;
    r->read_fields([&](const log_processor::Fields& f) {
      pod = std::string(f.get("Pod").value_or(""));
      container = std::string(f.get("Container").value_or(""));
    });
    ASSERT_TRUE(r->sort_key());
    taken.push_back({{pod, container, *r->sort_key()}, std::string(r->content())});
  }
  std::map<Key, std::string> served;
  std::vector<std::string> bad_times;
  auto read_served = [&] {
    served.clear();
    bad_times.clear();
    std::ifstream in(record_);
    // A last line without its line feed is still being written.
    for (std::string line; std::getline(in, line) && !in.eof();) {
      const json e = json::parse(line);
      const std::string key = e["key"];
      const size_t a = key.find('/'), b = key.find('/', a + 1);
      const auto ts = kube_time::parse_rfc3339(e["ts"].get<std::string>());
      if (!ts) {
        bad_times.push_back(e["ts"]);
        continue;
      }
      served[{key.substr(a + 1, b - a - 1), key.substr(b + 1), ts->time_since_epoch().count()}] = e["text"];
    }
    for (const Taken& t : taken)
      if (!served.count(t.key)) return false;
    return true;
  };
  test_support::eventually(read_served);
  EXPECT_TRUE(bad_times.empty()) << bad_times.front();
  std::optional<int64_t> previous;
  std::set<Key> seen;
  for (const Taken& t : taken) {
    auto it = served.find(t.key);
    ASSERT_NE(it, served.end()) << std::get<0>(t.key) << "/" << std::get<1>(t.key) << " " << t.content;
    EXPECT_EQ(it->second, t.content);
    EXPECT_TRUE(seen.insert(t.key).second) << "twice: " << t.content;
    if (previous) {
      EXPECT_LE(*previous, std::get<2>(t.key));
    }
    previous = std::get<2>(t.key);
  }

  // The tab's close button, clicked as a user does.
  auto& tree = *app_->log_main.log_tree;
  std::optional<tiles::Rect> r;
  for (tiles::TileId id : tree.tiles().ids())
    if (tree.tiles().pane(id) && (r = tree.tab_rect(id))) break;
  ASSERT_TRUE(r);
  const float s = style::font(style::TextStyle::Button)->FontSize / 1.3f;
  test_support::click(ui_, body(), ImVec2(r->max.x - 8 * style::zoom_factor() - s / 2, r->center().y), 0, 4);
  frame();
  EXPECT_TRUE(tabs().empty());
}

}  // namespace
