// Pod log streams against the fake API server: the requests and their query strings, lines cut anywhere by
// chunks, carriage returns and invalid UTF-8, previous logs, re-attach after failed requests and ended bodies,
// broken connections during a long stream through the real worker, and closing a tab.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <set>

#include "kube_svc.h"
#include "log_stream.h"
#include "support/fake_api_server.h"
#include "support/kubeconfig_factory.h"
#include "support/log_capture.h"
#include "support/stream_collector.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeApiServer;
using test_support::KubeconfigFactory;
using test_support::LogCapture;
using test_support::StreamCollector;

namespace {

constexpr const char* kToken = "stream-token";

json entry(const std::string& ts, const std::string& text) { return {{"ts", ts}, {"text", text}}; }

kube_svc::PodData pod_data(const std::string& ns, const std::string& name, std::vector<std::string> containers) {
  kube_svc::PodData p;
  p.name = name;
  p.namespace_ = ns;
  p.containers = std::move(containers);
  return p;
}

// The log requests the server received for one container, in order.
std::vector<json> log_requests(const FakeApiServer& server, const std::string& pod, const std::string& container) {
  std::vector<json> out;
  for (auto& r : server.requests()) {
    std::string path = r["path"];
    std::string query = r["query"];
    if (path.size() > 4 && path.ends_with("/pods/" + pod + "/log") &&
        query.starts_with("container=" + container + "&"))
      out.push_back(r);
  }
  return out;
}

template <class F>
bool eventually(F&& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class LogStreamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The readers end before the runtime goes, so none is left suspended on a stream.
    stop_tx_ = kube_svc::StopSender{};
    eventually([&] { return closed_.use_count() == 1; }, 3s);
    kubeconfig_.reset();
  }

  // Starts the server and points KUBECONFIG at a context "ctx" for it.
  void serve(json config) {
    config["auth"] = {{"tokens", {kToken}}};
    server_ = std::make_unique<FakeApiServer>(config);
    YAML::Node u;
    u["token"] = kToken;
    std::string path =
        KubeconfigFactory().test_cluster("c", server_->url()).user("u", u).context("ctx", "c", "u").write(dir_ + "/config");
    kubeconfig_.emplace("KUBECONFIG", path.c_str());
  }

  // Starts the readers of the given pods, their lines going to the collector.
  void start(std::vector<kube_svc::PodData> pods, int64_t since_seconds = 600, bool previous = false) {
    auto [tx, rx] = kube_svc::stop_signal();
    stop_tx_ = std::move(tx);
    kube_svc::get_k8s_log_stream(rt_, "ctx", std::move(pods), std::move(rx), out_.sender(), closed_, since_seconds,
                                 previous);
  }

  std::string dir_ = test_support::temp_dir("quillet-log-stream");
  std::optional<test_support::ScopedEnv> kubeconfig_;
  std::unique_ptr<FakeApiServer> server_;
  runtime::Runtime rt_{4};
  StreamCollector out_;
  kube_svc::StopSender stop_tx_;
  kube_svc::ClosedFlag closed_ = kube_svc::make_closed_flag();
};

}  // namespace

// Lines cut by 7-byte chunks arrive whole, a carriage return before the line feed stays, invalid UTF-8 becomes
// U+FFFD; every container has its own task with the exact first query, and lines carry pod and container.
TEST_F(LogStreamTest, FollowsEachContainerWithItsLines) {
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app", "side"}, {"init"})};
  config["logs"] = {
      {"ns/web/init", {entry("2024-01-01T00:00:00.000000001Z", "init done")}},
      {"ns/web/app",
       {entry("2024-01-01T00:00:01.000000001Z", "hello world"), entry("2024-01-01T00:00:01.000000002Z", "crlf\r"),
        {{"ts", "2024-01-01T00:00:01.000000003Z"}, {"b64", "YmFkIP/+IGVuZA=="}},  // "bad \xff\xfe end"
        entry("2024-01-01T00:00:01.000000004Z", "")}},
      {"ns/web/side", {entry("2024-01-01T00:00:02.000000001Z", "side line")}}};
  config["log_chunk_size"] = 7;
  config["follow_hold_seconds"] = 30;
  serve(config);
  start({pod_data("ns", "web", {"init", "app", "side"})}, 300);
  out_.wait_lines(6);
  out_.collect_for(300ms);

  std::multiset<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& l : out_.lines()) got.insert({l.pod, l.container, l.line});
  std::multiset<std::tuple<std::string, std::string, std::string>> want{
      {"web", "init", "2024-01-01T00:00:00.000000001Z init done"},
      {"web", "app", "2024-01-01T00:00:01.000000001Z hello world"},
      {"web", "app", "2024-01-01T00:00:01.000000002Z crlf\r"},
      {"web", "app", "2024-01-01T00:00:01.000000003Z bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"web", "app", "2024-01-01T00:00:01.000000004Z "},
      {"web", "side", "2024-01-01T00:00:02.000000001Z side line"}};
  EXPECT_EQ(got, want);
  // One container's lines keep their order.
  std::vector<std::string> app;
  for (const auto& l : out_.lines())
    if (l.container == "app") app.push_back(l.line.substr(31));
  EXPECT_EQ(app, (std::vector<std::string>{"hello world", "crlf\r", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", ""}));

  for (const char* c : {"init", "app", "side"}) {
    auto reqs = log_requests(*server_, "web", c);
    ASSERT_EQ(reqs.size(), 1u) << c;
    EXPECT_EQ(reqs[0]["path"], "/api/v1/namespaces/ns/pods/web/log");
    EXPECT_EQ(reqs[0]["query"], std::string("container=") + c + "&follow=true&sinceSeconds=300&timestamps=true");
  }
}

// Previous logs: previous and tailLines, no sinceSeconds; the task closes with the body, and the bytes after
// its last line feed are not a line.
TEST_F(LogStreamTest, PreviousLogsEndWithTheirBody) {
  LogCapture lc;
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  config["previous_logs"] = {{"ns/web/app",
                              {entry("2024-01-01T00:00:00.000000001Z", "old one"),
                               entry("2024-01-01T00:00:00.000000002Z", "old two"),
                               {{"ts", "2024-01-01T00:00:00.000000003Z"}, {"text", "cut off"}, {"no_eol", true}}}}};
  config["logs"] = {{"ns/web/app", {entry("2024-01-01T00:00:09.000000001Z", "current")}}};
  serve(config);
  start({pod_data("ns", "web", {"app"})}, 300, true);
  ASSERT_TRUE(eventually([&] { return kube_svc::is_closed(closed_); }, 20s));
  EXPECT_EQ(out_.collect_for(2500ms).size(), 2u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"2024-01-01T00:00:00.000000001Z old one",
                                                    "2024-01-01T00:00:00.000000002Z old two"}));
  auto reqs = log_requests(*server_, "web", "app");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"], "container=app&follow=true&previous=true&tailLines=50000&timestamps=true");
  EXPECT_EQ(lc.matching("Closing stream for pod/container: web/app").size(), 1u);
  EXPECT_TRUE(eventually([&] { return closed_.use_count() == 1; }, 2s));  // the task has ended
}

// A followed body that ends is asked for again from its last line; the lines the server sends again (from the
// start of that second) are not doubled, and the bytes after the last line feed of the ended body are dropped.
TEST_F(LogStreamTest, EndedFollowedBodyIsResumedWithoutDoubles) {
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  config["logs"] = {{"ns/web/app",
                     {entry("2024-01-01T00:00:05.100000000Z", "a"), entry("2024-01-01T00:00:05.200000000Z", "b"),
                      entry("2024-01-01T00:00:05.200000000Z", "c")}}};
  serve(config);
  start({pod_data("ns", "web", {"app"})}, 300);
  ASSERT_TRUE(eventually([&] { return log_requests(*server_, "web", "app").size() >= 3; }, 10s));
  EXPECT_EQ(out_.collect_for(200ms).size(), 3u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"2024-01-01T00:00:05.100000000Z a",
                                                    "2024-01-01T00:00:05.200000000Z b",
                                                    "2024-01-01T00:00:05.200000000Z c"}));
  auto reqs = log_requests(*server_, "web", "app");
  EXPECT_EQ(reqs[0]["query"], "container=app&follow=true&sinceSeconds=300&timestamps=true");
  EXPECT_EQ(reqs[1]["query"], "container=app&follow=true&sinceTime=2024-01-01T00%3A00%3A05.200000000Z&timestamps=true");
  double gap = reqs[1]["time"].get<double>() - reqs[0]["time"].get<double>();
  EXPECT_GE(gap, 1.9);
  EXPECT_LT(gap, 3.5);
}

struct NotReadyCase {
  const char* phase;
  double wait;  // seconds between the failed request and the next one
};

// A container that is not ready yet: the request fails, is logged, and is repeated after 2 seconds (4 while the
// pod is pending) asking for the last 5 seconds.
TEST_F(LogStreamTest, ContainerNotReadyIsRetried) {
  for (auto c : {NotReadyCase{"Running", 2.0}, NotReadyCase{"Pending", 4.0}}) {
    SCOPED_TRACE(c.phase);
    LogCapture lc;
    json config;
    config["pods"] = {FakeApiServer::pod("ns", "web", {"app"}, {}, c.phase)};
    config["logs"] = {{"ns/web/app", {entry("2024-01-01T00:00:00.000000001Z", "up")}}};
    config["not_ready"] = {{"ns/web/app", 1}};
    config["follow_hold_seconds"] = 30;
    serve(config);
    closed_ = kube_svc::make_closed_flag();
    start({pod_data("ns", "web", {"app"})}, 60);
    ASSERT_EQ(out_.wait_lines(out_.lines().size() + 1, 15s).back().line, "2024-01-01T00:00:00.000000001Z up");
    auto reqs = log_requests(*server_, "web", "app");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["query"], "container=app&follow=true&sinceSeconds=60&timestamps=true");
    EXPECT_EQ(reqs[1]["query"], "container=app&follow=true&sinceSeconds=5&timestamps=true");
    double gap = reqs[1]["time"].get<double>() - reqs[0]["time"].get<double>();
    EXPECT_GE(gap, c.wait - 0.05);
    EXPECT_LT(gap, c.wait + 1.0);
    auto failed = lc.matching("Failed to load stream");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("is waiting to start"), std::string::npos) << failed[0];
    EXPECT_EQ(lc.matching("Pod is in a pending state, waiting before trying to reattach..").size(),
              std::string(c.phase) == "Pending" ? 1u : 0u);
    stop_tx_ = kube_svc::StopSender{};
    EXPECT_TRUE(eventually([&] { return closed_.use_count() == 1; }, 2s));
  }
}

// A context whose client cannot be built starts nothing and logs nothing.
TEST_F(LogStreamTest, UnknownContextStartsNothing) {
  LogCapture lc(spdlog::level::info);
  serve(json{{"pods", {FakeApiServer::pod("ns", "web", {"app"})}}});
  auto [tx, rx] = kube_svc::stop_signal();
  stop_tx_ = std::move(tx);
  kube_svc::get_k8s_log_stream(rt_, "no-such-context", {pod_data("ns", "web", {"app"})}, std::move(rx),
                               out_.sender(), closed_, 60, false);
  EXPECT_TRUE(eventually([&] { return closed_.use_count() == 1; }, 5s));
  EXPECT_TRUE(server_->requests().empty());
  for (const auto& l : lc.lines()) EXPECT_EQ(l.find("quillet::kube_svc"), std::string::npos) << l;
}

namespace {

// A tab as the log view makes it: worker queue, row stores, search service, the real worker, then the readers.
struct Tab {
  log_processor::SharedRows rows = log_processor::make_rows();
  log_processor::SharedRows filtered = log_processor::make_rows();
  kube_svc::ClosedFlag closed = kube_svc::make_closed_flag();
  std::optional<kube_svc::LogStreamData> stream;

  Tab(runtime::Runtime& rt, std::vector<kube_svc::PodData> pods, int64_t since_seconds) {
    auto [tx, rx] = kube_svc::worker_channel();
    auto svc = kube_svc::SearchSvc::make({}, tx);
    log_processor::create_log_stream(rt, rows, filtered, svc, std::move(rx), [] {});
    auto [stop_tx, stop_rx] = kube_svc::stop_signal();
    kube_svc::get_k8s_log_stream(rt, "ctx", std::move(pods), std::move(stop_rx), tx, closed, since_seconds, false);
    stream.emplace(std::move(stop_tx), closed, rows, filtered, svc);
  }
  size_t size() const { return rows->read()->size(); }
};

}  // namespace

// The server breaks the connection three times, mid-line, during a 100,000-line followed stream whose
// timestamps repeat; the tab's rows end with every line exactly once and in order.
TEST_F(LogStreamTest, BrokenConnectionsLoseAndDoubleNothing) {
  constexpr int kLines = 100000;
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  // Three lines per timestamp, 3000 per second: a resumed request gets up to 3000 lines again.
  config["generated_logs"] = {
      {"ns/web/app", {{"count", kLines}, {"start", "2024-01-01T00:00:00Z"}, {"step_ns", 1000000}, {"same", 3}, {"width", 40}}}};
  config["drops"] = {{"ns/web/app", {20000, 30001, 25002}}};
  config["log_chunk_size"] = 4093;
  serve(config);
  Tab tab(rt_, {pod_data("ns", "web", {"app"})}, 600);
  ASSERT_TRUE(eventually([&] { return tab.size() >= kLines; }, 60s)) << tab.size();
  // One more resume of the ended body brings nothing new.
  ASSERT_TRUE(eventually([&] { return log_requests(*server_, "web", "app").size() >= 6; }, 15s));
  std::this_thread::sleep_for(300ms);
  auto rows = tab.rows->read();
  ASSERT_EQ(rows->size(), static_cast<size_t>(kLines));
  size_t i = 0;
  for (const auto& row : *rows) {
    char want[32];
    std::snprintf(want, sizeof want, "line %08zu ", i);
    ASSERT_EQ(row->content().substr(0, 14), want) << "row " << i;
    ++i;
  }
  rows.unlock();
  auto reqs = log_requests(*server_, "web", "app");
  for (size_t k = 1; k < reqs.size(); ++k)
    EXPECT_NE(reqs[k]["query"].get<std::string>().find("&sinceTime="), std::string::npos) << k;
}

// Closing a tab with 20 streaming containers ends every task and the worker within a second.
TEST_F(LogStreamTest, ClosingATabEndsEveryStreamAtOnce) {
  LogCapture lc;
  json config;
  std::vector<kube_svc::PodData> pods;
  config["pods"] = json::array();
  for (int p = 0; p < 4; ++p) {
    std::vector<std::string> containers;
    for (int c = 0; c < 5; ++c) {
      std::string name = "c" + std::to_string(c), pod = "pod-" + std::to_string(p);
      containers.push_back(name);
      config["logs"]["ns/" + pod + "/" + name] = {entry("2024-01-01T00:00:00.000000001Z", pod + "/" + name)};
    }
    config["pods"].push_back(FakeApiServer::pod("ns", "pod-" + std::to_string(p), containers));
    pods.push_back(pod_data("ns", "pod-" + std::to_string(p), containers));
  }
  config["follow_hold_seconds"] = 120;
  serve(config);
  Tab tab(rt_, pods, 600);
  ASSERT_TRUE(eventually([&] { return tab.size() == 20; }, 20s));
  ASSERT_EQ(lc.matching("Starting stream for pod/container").size(), 20u);
  auto t0 = std::chrono::steady_clock::now();
  tab.stream.reset();
  EXPECT_TRUE(kube_svc::is_closed(tab.closed));
  // Only the tab's own references are left: every task and the worker have let theirs go.
  EXPECT_TRUE(eventually([&] { return tab.closed.use_count() == 1 && tab.rows.use_count() == 1; }, 1s))
      << tab.closed.use_count() << " " << tab.rows.use_count();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(lc.matching("Closing stream for pod/container").size(), 20u);
  EXPECT_EQ(lc.matching("Closing stream").size(), 21u);  // the worker's own
  EXPECT_TRUE(lc.matching("Failed to stop").empty());
}

// Closing a tab whose requests keep failing ends each task at its next check of the closed flag; no request
// follows.
TEST_F(LogStreamTest, ClosingATabWithFailingRequests) {
  json config;
  std::vector<kube_svc::PodData> pods;
  config["pods"] = json::array();
  for (int p = 0; p < 5; ++p) {
    std::string pod = "pod-" + std::to_string(p);
    config["pods"].push_back(FakeApiServer::pod("ns", pod, {"a", "b"}));
    config["responses"]["/api/v1/namespaces/ns/pods/" + pod + "/log"] = {{"status", 500}};
    pods.push_back(pod_data("ns", pod, {"a", "b"}));
  }
  serve(config);
  Tab tab(rt_, pods, 600);
  auto log_count = [&] {
    size_t n = 0;
    for (auto& r : server_->requests()) n += r["path"].get<std::string>().ends_with("/log");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return log_count() >= 20; }, 15s));  // every task has failed twice
  tab.stream.reset();
  EXPECT_TRUE(eventually([&] { return tab.closed.use_count() == 1; }, 2500ms)) << tab.closed.use_count();
  size_t after = log_count();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(log_count(), after);
}

// Dropping a handle whose readers and worker have ended reports both, and still sets the closed flag.
TEST(LogStreamData, StoppingAnEndedStreamReportsIt) {
  LogCapture lc;
  auto [tx, rx] = kube_svc::worker_channel();
  auto svc = kube_svc::SearchSvc::make({}, tx);
  auto closed = kube_svc::make_closed_flag();
  {
    auto [stop_tx, stop_rx] = kube_svc::stop_signal();
    { auto gone = std::move(stop_rx); }
    { auto worker_gone = std::move(rx); }
    kube_svc::LogStreamData data(std::move(stop_tx), closed, log_processor::make_rows(), log_processor::make_rows(),
                                 svc);
  }
  EXPECT_TRUE(kube_svc::is_closed(closed));
  EXPECT_EQ(lc.matching("Failed to stop log stream: channel closed").size(), 1u);
  EXPECT_EQ(lc.matching("Failed to stop search svc: sending on a closed channel").size(), 1u);
}
