// Pod log streams against the fake API server: the requests and their query strings, lines cut anywhere by
// chunks, carriage returns and invalid UTF-8, previous logs, re-attach after failed requests and ended bodies
// with growing waits, error answers with Retry-After and what the tab is told of them, bodies without line
// feeds, the queue's high-water mark, broken connections during a long stream through the real worker, and
// closing a tab, also one whose worker queue is full.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/scoped_env.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "platform/core/datetime.h"
#include "platform/core/utf8.h"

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

// Seconds since 1970 of the sinceTime a log request asked from; none when it asked from no time.
std::optional<double> since_time_of(const json& request) {
  const std::string q = request["query"];
  const size_t at = q.find("&sinceTime=");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + 11;
  std::string v = q.substr(from, q.find('&', from) - from);
  for (size_t p; (p = v.find("%3A")) != std::string::npos;) v.replace(p, 3, ":");
  const auto ns = log_processor::parse_rfc3339(v);
  if (!ns) return std::nullopt;
  return static_cast<double>(*ns) / 1e9;
}

// The timestamp text of a line written that many seconds ago: within a tab's window.
std::string seconds_ago(int seconds) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return datetime::to_rfc3339(now - std::chrono::seconds(seconds));
}

// Nanoseconds since 1970 of a sent line's timestamp.
int64_t line_time(const std::string& line) {
  auto parts = log_processor::split_line(line);
  auto ns = parts ? log_processor::parse_rfc3339(parts->timestamp) : std::nullopt;
  return ns ? *ns : -1;
}

using test_support::eventually;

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
    status_ = stop_tx_.status();
    kube_svc::get_k8s_log_stream(rt_, "ctx", std::move(pods), std::move(rx), out_.sender(), closed_, since_seconds,
                                 previous);
  }

  std::string dir_ = test_support::temp_dir("quillet-log-stream");
  std::optional<test_support::ScopedEnv> kubeconfig_;
  std::unique_ptr<FakeApiServer> server_;
  runtime::Runtime rt_{4};
  StreamCollector out_;
  kube_svc::StopSender stop_tx_;
  std::shared_ptr<kube_svc::StreamStatus> status_;  // what the readers tell the tab
  kube_svc::ClosedFlag closed_ = kube_svc::make_closed_flag();
};

}  // namespace

// Lines cut by 7-byte chunks arrive whole, a carriage return before the line feed goes (an empty CR LF line
// is an empty row), invalid UTF-8 becomes U+FFFD; every container has its own task with the exact first query,
// and lines carry pod and container.
TEST_F(LogStreamTest, FollowsEachContainerWithItsLines) {
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app", "side"}, {"init"})};
  config["logs"] = {
      {"ns/web/init", {entry("2024-01-01T00:00:00.000000001Z", "init done")}},
      {"ns/web/app",
       {entry("2024-01-01T00:00:01.000000001Z", "hello world"), entry("2024-01-01T00:00:01.000000002Z", "crlf\r"),
        {{"ts", "2024-01-01T00:00:01.000000003Z"}, {"b64", "YmFkIP/+IGVuZA=="}},  // "bad \xff\xfe end"
        entry("2024-01-01T00:00:01.000000004Z", ""), entry("2024-01-01T00:00:01.000000005Z", "\r")}},
      {"ns/web/side", {entry("2024-01-01T00:00:02.000000001Z", "side line")}}};
  config["log_chunk_size"] = 7;
  config["follow_hold_seconds"] = 30;
  serve(config);
  start({pod_data("ns", "web", {"init", "app", "side"})}, 300);
  out_.wait_lines(7);
  out_.collect_for(300ms);

  std::multiset<std::tuple<std::string, std::string, std::string>> got;
  for (const auto& l : out_.lines()) got.insert({l.pod, l.container, l.line});
  std::multiset<std::tuple<std::string, std::string, std::string>> want{
      {"web", "init", "2024-01-01T00:00:00.000000001Z init done"},
      {"web", "app", "2024-01-01T00:00:01.000000001Z hello world"},
      {"web", "app", "2024-01-01T00:00:01.000000002Z crlf"},
      {"web", "app", "2024-01-01T00:00:01.000000003Z bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"web", "app", "2024-01-01T00:00:01.000000004Z "},
      {"web", "app", "2024-01-01T00:00:01.000000005Z "},
      {"web", "side", "2024-01-01T00:00:02.000000001Z side line"}};
  EXPECT_EQ(got, want);
  // One container's lines keep their order.
  std::vector<std::string> app;
  for (const auto& l : out_.lines())
    if (l.container == "app") app.push_back(l.line.substr(31));
  EXPECT_EQ(app, (std::vector<std::string>{"hello world", "crlf", "bad \xEF\xBF\xBD\xEF\xBF\xBD end", "", ""}));

  for (const char* c : {"init", "app", "side"}) {
    auto reqs = log_requests(*server_, "web", c);
    ASSERT_EQ(reqs.size(), 1u) << c;
    EXPECT_EQ(reqs[0]["path"], "/api/v1/namespaces/ns/pods/web/log");
    EXPECT_EQ(reqs[0]["query"], std::string("container=") + c + "&follow=true&sinceSeconds=300&timestamps=true");
  }
}

// The lines of a chunk go to the worker in blocks: however the body is cut (a byte at a time, inside UTF-8
// sequences of CJK, emoji and combining marks, between CR and LF, many lines to one chunk), with more lines to a
// chunk than a block takes and a line longer than a block, every line arrives once, whole and in order, and
// the lines take fewer messages than there are lines.
TEST_F(LogStreamTest, LinesCutAnywhereArriveWholeInBlocks) {
  struct Case {
    const char* name;
    int chunk;
    size_t lines;
    bool long_line;
  };
  const Case cases[] = {{"a byte per chunk", 1, 60, false},
                        {"7-byte chunks", 7, 1500, false},
                        {"4093-byte chunks", 4093, 3000, true},
                        {"one chunk of everything", 8 << 20, 3000, true}};
  const char* texts[] = {"错误 发生了 ", "🚀 launch 👩‍👩‍👧 ", "cafe\u0301 e\u0301\u0302 ", "crlf\r", "", "plain"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json config;
    config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
    std::vector<std::string> want;
    json entries = json::array();
    for (size_t i = 0; i < c.lines; ++i) {
      std::string text = std::to_string(i) + " " + texts[i % 6];
      if (c.long_line && i == c.lines / 2) text += std::string(log_processor::LineBlock::kMaxBytes + 77, 'L');
      char ts[40];
      std::snprintf(ts, sizeof ts, "2024-01-01T00:00:%02d.%09dZ", static_cast<int>(i / 1000), static_cast<int>(i));
      entries.push_back(entry(ts, text));
      if (text.ends_with('\r')) text.pop_back();  // a CR before the LF goes
      want.push_back(std::string(ts) + " " + text);
    }
    config["logs"] = {{"ns/web/app", entries}};
    config["log_chunk_size"] = c.chunk;
    config["follow_hold_seconds"] = 60;
    serve(config);
    StreamCollector out;
    auto [stop_tx, stop_rx] = kube_svc::stop_signal();
    kube_svc::get_k8s_log_stream(rt_, "ctx", {pod_data("ns", "web", {"app"})}, std::move(stop_rx), out.sender(),
                                 kube_svc::make_closed_flag(), 600, false);
    const auto& got = out.wait_lines(want.size(), 60s);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].line, want[i]) << "line " << i;
      ASSERT_EQ(got[i].container, "app");
    }
    if (c.chunk > 1000) EXPECT_LT(out.messages(), want.size() / 2);
    stop_tx = kube_svc::StopSender{};
    server_.reset();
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
// pod is pending) asking for the window of the first request, from the moment it was made.
TEST_F(LogStreamTest, ContainerNotReadyIsRetried) {
  for (auto c : {NotReadyCase{"Running", 2.0}, NotReadyCase{"Pending", 4.0}}) {
    SCOPED_TRACE(c.phase);
    LogCapture lc;
    json config;
    config["pods"] = {FakeApiServer::pod("ns", "web", {"app"}, {}, c.phase)};
    const std::string written = seconds_ago(10);
    config["logs"] = {{"ns/web/app", {entry(written, "up")}}};
    config["not_ready"] = {{"ns/web/app", 1}};
    config["follow_hold_seconds"] = 30;
    serve(config);
    closed_ = kube_svc::make_closed_flag();
    start({pod_data("ns", "web", {"app"})}, 60);
    const size_t before = out_.lines().size();
    ASSERT_GT(out_.wait_lines(before + 1, 15s).size(), before) << "the line never came";
    EXPECT_EQ(out_.lines().back().line, written + " up");
    auto reqs = log_requests(*server_, "web", "app");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["query"], "container=app&follow=true&sinceSeconds=60&timestamps=true");
    EXPECT_TRUE(reqs[1]["query"].get<std::string>().starts_with("container=app&follow=true&sinceTime="))
        << reqs[1]["query"];
    const std::optional<double> since = since_time_of(reqs[1]);
    ASSERT_TRUE(since) << reqs[1]["query"];
    // Made just before the first request arrived: 60 s before then, not 60 s before the retry.
    EXPECT_LE(*since, reqs[0]["time"].get<double>() - 60.0);
    EXPECT_GT(*since, reqs[0]["time"].get<double>() - 62.0);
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

struct OutageCase {
  const char* name;
  int refused;  // log requests refused before the log is served: 2 + 4 + 8 + 16 (+ 32 + 60 + 60) s of waits
};

// The API server refuses the first log requests of a container writing ten lines a second, for 21 s and for
// 3 minutes (the waits are scaled down, the server's log is written in real time): once it answers, every line
// from the start of the first request's window arrives once and in order, and every retry asked for that window.
TEST_F(LogStreamTest, OutageAtTabOpenLosesNoLine) {
  constexpr double kScale = 0.02;
  constexpr double kInterval = 0.1;
  constexpr int64_t kSince = 60;
  test_support::ScopedWaitScale fast(kScale);
  for (const auto& c : {OutageCase{"21 s", 4}, OutageCase{"3 min", 7}}) {
    SCOPED_TRACE(c.name);
    json config;
    config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
    config["live_logs"] = {{"ns/web/app", {{"interval", kInterval}, {"history", 3000}}}};
    config["log_answers"]["ns/web/app"] = json::array();
    for (int i = 0; i < c.refused; ++i)
      config["log_answers"]["ns/web/app"].push_back({{"status", 503}, {"message", "apiserver is restarting"}});
    serve(config);
    const size_t before = out_.lines().size();
    closed_ = kube_svc::make_closed_flag();
    const double opened = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    start({pod_data("ns", "web", {"app"})}, kSince);

    // Served at last: the lines written after that request arrive too.
    std::vector<json> reqs;
    ASSERT_TRUE(eventually(
        [&] {
          reqs = log_requests(*server_, "web", "app");
          out_.poll();
          return static_cast<int>(reqs.size()) > c.refused && out_.lines().size() > before &&
                 line_time(out_.lines().back().line) > reqs[c.refused]["time"].get<double>() * 1e9;
        },
        60s))
        << reqs.size() << " requests, " << out_.lines().size() << " lines";
    ASSERT_EQ(static_cast<int>(reqs.size()), c.refused + 1);
    const double first_request = reqs[0]["time"];
    // One line every 100 ms, none missing and none twice, from the window's start (the server answers a
    // sinceTime from the start of its second) to the newest.
    const std::vector<test_support::SentLine> lines(out_.lines().begin() + static_cast<std::ptrdiff_t>(before),
                                                    out_.lines().end());
    const int64_t step = static_cast<int64_t>(kInterval * 1e9);
    for (size_t i = 1; i < lines.size(); ++i) {
      const int64_t gap = line_time(lines[i].line) - line_time(lines[i - 1].line);
      ASSERT_LE(std::abs(gap - step), 1000) << "line " << i << " of " << lines.size() << ": " << lines[i - 1].line
                                            << " / " << lines[i].line << " (the first: " << lines.front().line
                                            << ", the first request at " << std::fixed << first_request << ")";
    }
    const double first_line = static_cast<double>(line_time(lines.front().line)) / 1e9;
    EXPECT_LT(first_line - kInterval, first_request - kSince) << lines.front().line;
    EXPECT_GE(first_line, std::floor(opened - kSince)) << lines.front().line;
    EXPECT_GT(lines.size(), static_cast<size_t>(kSince / kInterval));
    EXPECT_EQ(reqs[0]["query"], "container=app&follow=true&sinceSeconds=60&timestamps=true");
    // Every retry asked for the first request's window.
    for (int i = 1; i <= c.refused; ++i) {
      const std::optional<double> since = since_time_of(reqs[i]);
      EXPECT_EQ(reqs[i]["query"], reqs[1]["query"]) << i;
      ASSERT_TRUE(since) << reqs[i]["query"];
      EXPECT_LE(*since, first_request - kSince);
      EXPECT_GE(*since, opened - kSince - 0.01);
    }

    stop_tx_ = kube_svc::StopSender{};
    ASSERT_TRUE(eventually([&] { return closed_.use_count() == 1; }, 5s));
    // The lines the stopped reader queued after the last look belong to this case, not to the next.
    out_.poll();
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

// ---------------------------------------------------------------------------------------------------------------
// Long lines, waits that grow, failures the tab is told of, the queue's high-water mark

namespace {

constexpr size_t kMaxRow = 8u << 20;

// Seconds between consecutive log requests of one container.
std::vector<double> request_gaps(const std::vector<json>& reqs) {
  std::vector<double> out;
  for (size_t i = 1; i < reqs.size(); ++i)
    out.push_back(reqs[i]["time"].get<double>() - reqs[i - 1]["time"].get<double>());
  return out;
}

}  // namespace

struct SplitCase {
  const char* name;
  std::string bytes;
  size_t chunk;
  std::vector<size_t> rows;  // sizes of the rows handed out
};

// Lines longer than the limit are cut into rows of the limit (at a character boundary), nothing dropped, and
// each byte is looked at about once however the bytes are chunked.
TEST(LineSplitter, CutsLongLinesAndScansOnlyNewBytes) {
  std::string accents = "a";
  while (accents.size() < kMaxRow + 10) accents += "\xC3\xA9";  // the limit falls inside a character
  const std::vector<SplitCase> cases = {
      {"no line feed, small chunks", std::string(2 * kMaxRow + 5, 'x'), 4096, {kMaxRow, kMaxRow}},
      {"exactly the limit", std::string(kMaxRow, 'y') + "\n" + "z\n", 65536, {kMaxRow, 1}},
      {"one past the limit", std::string(kMaxRow + 1, 'y') + "\n", 1 << 20, {kMaxRow, 1}},
      {"cut at a character", accents + "\n", 1 << 16, {kMaxRow - 1, accents.size() - (kMaxRow - 1)}},
      {"short lines", "a\n\nbc\r\n", 1, {1, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kube_svc::LineSplitter sp;
    std::vector<std::string> rows;
    for (size_t i = 0; i < c.bytes.size(); i += c.chunk) {
      sp.append(std::string_view(c.bytes).substr(i, c.chunk));
      while (auto l = sp.next_line()) rows.emplace_back(*l);
      sp.consume();
    }
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& r : rows) {
      sizes.push_back(r.size());
      joined += r;
    }
    EXPECT_EQ(sizes, c.rows);
    // Nothing dropped: the rows and what waits give back the bytes without their line feeds.
    std::string want = c.bytes;
    std::erase(want, '\n');
    EXPECT_EQ(joined + std::string(sp.pending()), want);
    for (const auto& r : rows) EXPECT_TRUE(utf8::is_valid(r));
    EXPECT_LE(sp.scanned(), 2 * c.bytes.size() + 16);
  }
}

// A followed body that never sends a line feed arrives as rows of 8 MiB, with its pod and container.
TEST_F(LogStreamTest, BodyWithoutLineFeedsBecomesRowsOfTheLimit) {
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  config["unterminated"] = {{"ns/web/app", {{"bytes", 2 * kMaxRow + 1000}, {"byte", "z"}}}};
  config["follow_hold_seconds"] = 60;
  serve(config);
  start({pod_data("ns", "web", {"app"})});
  auto& lines = out_.wait_lines(2, 30s);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.line.size(), kMaxRow);
    EXPECT_EQ(l.line.find_first_not_of('z'), std::string::npos);
    EXPECT_EQ(l.pod, "web");
    EXPECT_EQ(l.container, "app");
  }
}

// Error answers (401, 403, 429 with Retry-After, 500): each wait is longer than the one before, a Retry-After
// longer than the wait is honoured, and the wait stops growing at 60 s. While it fails the tab is told what
// failed; once the log is served the failure goes and the lines arrive.
TEST_F(LogStreamTest, ErrorAnswersWaitLongerAndAreReported) {
  constexpr double kScale = 0.02;
  test_support::ScopedWaitScale fast(kScale);
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  const std::string written = seconds_ago(10);
  config["logs"] = {{"ns/web/app", {entry(written, "finally")}}};
  config["log_answers"] = {{"ns/web/app",
                            {{{"status", 401}, {"message", "who are you"}},
                             {{"status", 403}, {"message", "not for you"}},
                             {{"status", 429}, {"retry_after", "10"}, {"message", "slow down"}},
                             {{"status", 500}},
                             {{"status", 500}},
                             {{"status", 500}},
                             {{"status", 500}}}}};
  config["follow_hold_seconds"] = 60;
  serve(config);
  start({pod_data("ns", "web", {"app"})});
  auto status = status_;
  // What the tab is told while the requests fail, until the line arrives.
  std::set<std::string> told;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& f : status->failures()) told.insert(f.source + ": " + f.text);
        out_.poll();
        return !out_.lines().empty();
      },
      30s));
  ASSERT_FALSE(told.empty());
  for (const auto& t : told) EXPECT_TRUE(t.starts_with("web/app: Failed to load stream API error ")) << t;
  EXPECT_TRUE(told.contains("web/app: Failed to load stream API error 429 Failure: slow down")) << *told.begin();
  ASSERT_EQ(out_.lines().size(), 1u);
  EXPECT_EQ(out_.texts()[0], written + " finally");
  EXPECT_TRUE(eventually([&] { return status->empty(); }, 5s));
  auto gaps = request_gaps(log_requests(*server_, "web", "app"));
  ASSERT_EQ(gaps.size(), 7u);
  const std::vector<double> nominal = {2, 4, 10, 16, 32, 60, 60};  // 10: the Retry-After
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], nominal[i] * kScale * 0.95) << i;
  // At the limit the wait no longer doubles.
  EXPECT_LT(gaps[6], 1.5 * 60 * kScale);
}

// A pod whose container never starts: the tab says so, with the server's reason, for as long as it lasts.
TEST_F(LogStreamTest, ContainerThatNeverStartsIsReported) {
  test_support::ScopedWaitScale fast(0.05);
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"}, {}, "Pending")};
  config["not_ready"] = {{"ns/web/app", 1000000}};
  serve(config);
  start({pod_data("ns", "web", {"app"})});
  auto status = status_;
  ASSERT_TRUE(eventually([&] { return log_requests(*server_, "web", "app").size() >= 3; }, 20s));
  auto f = status->failures();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].source, "web/app");
  EXPECT_NE(f[0].text.find("is waiting to start: ContainerCreating"), std::string::npos) << f[0].text;
}

// A previous-logs tab of a container without a previous instance (the API server answers 400) says "No
// previous logs" and asks again with waits that grow; a previous instance that wrote nothing says the same.
TEST_F(LogStreamTest, NoPreviousInstanceIsSaid) {
  constexpr double kScale = 0.05;
  test_support::ScopedWaitScale fast(kScale);
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app", "quiet"})};
  config["logs"] = {{"ns/web/app", {entry("2024-01-01T00:00:00.000000001Z", "current")}}};
  config["previous_logs"] = {{"ns/web/quiet", json::array()}};
  serve(config);
  start({pod_data("ns", "web", {"app", "quiet"})}, 300, true);
  ASSERT_TRUE(eventually([&] { return log_requests(*server_, "web", "app").size() >= 4; }, 20s));
  std::map<std::string, std::string> told;
  for (const auto& f : status_->failures()) told[f.source] = f.text;
  EXPECT_EQ(told, (std::map<std::string, std::string>{{"web/app", "No previous logs"},
                                                      {"web/quiet", "No previous logs"}}));
  const auto gaps = request_gaps(log_requests(*server_, "web", "app"));
  ASSERT_GE(gaps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(gaps[i], 2.0 * (1 << i) * kScale * 0.95) << i;
  EXPECT_EQ(log_requests(*server_, "web", "quiet").size(), 1u);  // ended with its body
  out_.poll();
  EXPECT_TRUE(out_.lines().empty());
}

// A previous-logs tab with two containers: one ends at once, the other's body breaks in the middle; the broken
// one is asked again and every line of both arrives once.
TEST_F(LogStreamTest, PreviousLogsContainerWhoseBodyFailsIsResumed) {
  test_support::ScopedWaitScale fast(0.05);
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"a", "b"})};
  json b = json::array();
  std::vector<std::string> want_b;
  for (int i = 0; i < 6; ++i) {
    std::string ts = "2024-01-01T00:00:0" + std::to_string(i) + ".000000000Z";
    b.push_back(entry(ts, "b" + std::to_string(i)));
    want_b.push_back(ts + " b" + std::to_string(i));
  }
  config["previous_logs"] = {{"ns/web/a", {entry("2024-01-01T00:00:00.500000000Z", "a0")}}, {"ns/web/b", b}};
  config["drops"] = {{"ns/web/b", {3}}};
  serve(config);
  start({pod_data("ns", "web", {"a", "b"})}, 300, true);
  out_.wait_lines(7, 20s);
  std::vector<std::string> got_b;
  size_t a = 0;
  for (const auto& l : out_.lines()) {
    if (l.container == "b") got_b.push_back(l.line);
    else ++a;
  }
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(got_b, want_b);
}

// A followed log that keeps ending: asked again with a wait that doubles while nothing new comes, back to the
// first wait once lines arrive; the first start is logged at info, the repeated ones at debug.
TEST_F(LogStreamTest, EndedFollowedLogIsReattachedWithGrowingWaits) {
  constexpr double kScale = 0.05;
  test_support::ScopedWaitScale fast(kScale);
  LogCapture lc;
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  config["logs"] = {{"ns/web/app",
                     {entry("2024-01-01T00:00:01.000000000Z", "one"), entry("2024-01-01T00:00:02.000000000Z", "two")}}};
  config["reveal"] = {{"ns/web/app", {1, 1, 1, 1, 1, 2}}};
  serve(config);
  start({pod_data("ns", "web", {"app"})});
  ASSERT_TRUE(eventually([&] { return log_requests(*server_, "web", "app").size() >= 8; }, 30s));
  EXPECT_EQ(out_.wait_lines(2, 5s).size(), 2u);
  EXPECT_EQ(out_.texts(), (std::vector<std::string>{"2024-01-01T00:00:01.000000000Z one",
                                                    "2024-01-01T00:00:02.000000000Z two"}));
  auto gaps = request_gaps(log_requests(*server_, "web", "app"));
  // After request 0 (a new line): 2 s, then 4, 8, 16, 32 while nothing new comes; request 5 brings "two": 2, 4.
  const std::vector<double> nominal = {2, 4, 8, 16, 32, 2, 4};
  for (size_t i = 0; i < nominal.size(); ++i) EXPECT_GE(gaps[i], nominal[i] * kScale * 0.95) << i;
  EXPECT_LT(gaps[5], gaps[4] / 2);
  // The start line of a request may be written just after the server has seen the request.
  std::vector<std::string> starts;
  ASSERT_TRUE(eventually([&] {
    starts = lc.matching("Starting stream for pod/container: web/app");
    return starts.size() >= 8;
  }, 30s)) << starts.size();
  EXPECT_NE(starts[0].find("INFO"), std::string::npos) << starts[0];
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_NE(starts[i].find("DEBUG"), std::string::npos) << starts[i];
}

// While more than 20,000 lines wait, a pod stream holds back and sends its next lines as soon as the worker
// has taken some: the queue stays at the mark, never above it, and the stream is never idle meanwhile. (Each
// message taken here is a block of up to 1,024 lines, so the log holds enough lines for 200 of them.)
TEST_F(LogStreamTest, StreamAtTheHighWaterMarkResumesWhenTheWorkerTakes) {
  constexpr size_t kMark = kube_svc::kQueueHighWater;
  json config;
  config["pods"] = {FakeApiServer::pod("ns", "web", {"app"})};
  config["generated_logs"] = {{"ns/web/app", {{"count", 250000}, {"start", "2024-01-01T00:00:00Z"}, {"width", 20}}}};
  config["follow_hold_seconds"] = 60;
  serve(config);
  start({pod_data("ns", "web", {"app"})});
  auto& rx = out_.receiver();
  ASSERT_TRUE(eventually([&] { return rx.len() > kMark; }, 30s));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<kube_svc::WorkerMsg> taken;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(rx.try_recv_batch(taken, 1).value_or(false));
    while (rx.len() <= kMark) ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "after " << i << " lines";
    ASSERT_EQ(rx.len(), kMark + 1);
  }
}

// Closing a tab whose worker queue is full (a slow worker): the handle never waits, and the worker ends at its
// next batch instead of working through the full queue first.
TEST(LogStreamData, ClosingWithAFullQueueNeverWaits) {
  runtime::Runtime rt(2);
  auto [tx, rx] = kube_svc::worker_channel();
  auto svc = kube_svc::SearchSvc::make({}, tx);
  auto rows = log_processor::make_rows();
  for (size_t i = 0; i < kube_svc::kWorkerQueueCapacity; ++i) {
    kube_svc::WorkerMsg m = kube_svc::WorkerMsg::LogLine{"line " + std::to_string(i), "", ""};
    ASSERT_TRUE(tx.try_push(m).has_value());
  }
  auto [stop_tx, stop_rx] = kube_svc::stop_signal();
  auto data = std::make_unique<kube_svc::LogStreamData>(std::move(stop_tx), kube_svc::make_closed_flag(), rows,
                                                        log_processor::make_rows(), svc);
  tx = kube_svc::WorkerSender{};
  std::atomic<bool> dropped{false};
  std::thread closer([&] {
    data.reset();
    dropped = true;
  });
  bool in_time = eventually([&] { return dropped.load(); }, 5s);
  // The worker starts only now; a handle still waiting for room is let go by it.
  log_processor::create_log_stream(rt, rows, log_processor::make_rows(), svc, std::move(rx), [] {});
  svc.reset();
  closer.join();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(eventually([&] { return rows.use_count() == 1; }, 10s));
  EXPECT_LT(rows->read()->size(), kube_svc::kWorkerQueueCapacity);
}

struct RetryAfterCase {
  const char* value;
  std::optional<int64_t> seconds;
};

// Retry-After as delta seconds or as an HTTP date (measured from now); anything else is no wait.
TEST(RetryAfter, SecondsAndDates) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const auto& c : {RetryAfterCase{"120", 120}, RetryAfterCase{" 7 ", 7}, RetryAfterCase{"0", 0},
                        RetryAfterCase{"Sun, 06 Nov 1994 08:50:07 GMT", 30},
                        RetryAfterCase{"Sun, 06 Nov 1994 08:00:00 GMT", 0}, RetryAfterCase{"", std::nullopt},
                        RetryAfterCase{"-5", std::nullopt}, RetryAfterCase{"soon", std::nullopt},
                        RetryAfterCase{"1.5", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    auto got = kube_client::parse_retry_after(c.value, now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) EXPECT_EQ(got->count(), *c.seconds);
  }
}
