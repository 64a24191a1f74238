// The HTTP engine against the fake API server and tinyproxy: TLS roots and client identities, streamed bodies
// with back-pressure, cancellation, read timeouts, proxies, many streams at once (paced connects, shared HTTP/2
// connections), and completions after a runtime has gone.
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "support/eventually.h"
#include "platform/kube/http.h"
#include "support/certs.h"
#include "support/fake_api_server.h"
#include "support/tinyproxy.h"

using namespace std::chrono_literals;
using test_support::block_on;
using test_support::FakeApiServer;
using test_support::test_certs;
using test_support::TestCerts;

namespace {

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

nlohmann::json log_lines(int count, size_t width) {
  nlohmann::json lines = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    std::string text = std::to_string(i) + " ";
    text.resize(width, 'x');
    lines.push_back({{"ts", "2024-01-01T00:00:00.000000000Z"}, {"text", text}});
  }
  return lines;
}

nlohmann::json pod_with_log(nlohmann::json lines, double hold_seconds = 0) {
  return {{"pods", {FakeApiServer::pod("ns", "p", {"c"})}},
          {"logs", {{"ns/p/c", std::move(lines)}}},
          {"follow_hold_seconds", hold_seconds}};
}

// Reads a stream to its end.
asio::awaitable<Result<std::string>> drain(std::shared_ptr<http::Stream> s) {
  std::string all;
  while (true) {
    auto chunk = co_await s->next();
    if (!chunk) co_return Result<std::string>::err(chunk.error());
    if (!*chunk) co_return all;
    all += **chunk;
  }
}

}  // namespace

TEST(HttpTls, RootsAndVerification) {
  FakeApiServer server;
  const auto& c = test_certs();
  struct Case {
    const char* name;
    http::TlsOptions tls;
    bool ok;
  };
  std::vector<Case> cases;
  {
    http::TlsOptions t;
    t.extra_roots.data = TestCerts::read(c.ca_cert);
    cases.push_back({"CA from data", t, true});
  }
  {
    http::TlsOptions t;
    t.extra_roots.file = c.ca_cert;
    cases.push_back({"CA from file", t, true});
  }
  cases.push_back({"system roots only", {}, false});
  {
    http::TlsOptions t;
    t.extra_roots.data = TestCerts::read(c.other_ca_cert);
    cases.push_back({"unrelated CA", t, false});
  }
  {
    http::TlsOptions t;
    t.extra_roots.data = TestCerts::read(c.other_ca_cert);
    t.insecure_skip_verify = true;
    cases.push_back({"unrelated CA, verification off", t, true});
  }
  runtime::Runtime rt(2);
  for (auto& tc : cases) {
    auto req = get(server.url() + "/api/v1/namespaces");
    req.tls = tc.tls;
    auto r = block_on(rt, http::fetch(req));
    EXPECT_EQ(r.ok(), tc.ok) << tc.name << ": " << (r.ok() ? "ok" : r.error());
    if (r.ok()) {
      EXPECT_EQ(r->status, 200) << tc.name;
    } else if (!tc.ok) {
      EXPECT_NE(r.error().find("certificate"), std::string::npos) << tc.name << ": " << r.error();
    }
  }
}

TEST(HttpTls, ClientIdentityFromFileAndData) {
  FakeApiServer server(nlohmann::json{{"auth", {{"client_cert", true}}}});
  const auto& c = test_certs();
  runtime::Runtime rt(2);
  for (bool from_data : {false, true}) {
    auto req = get(server.url() + "/api/v1/namespaces");
    req.tls.extra_roots.file = c.ca_cert;
    if (from_data) {
      req.tls.client_cert.data = TestCerts::read(c.client_cert);
      req.tls.client_key.data = TestCerts::read(c.client_key);
    } else {
      req.tls.client_cert.file = c.client_cert;
      req.tls.client_key.file = c.client_key;
    }
    auto r = block_on(rt, http::fetch(req));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  // Without an identity the server refuses.
  auto req = get(server.url() + "/api/v1/namespaces");
  req.tls.extra_roots.file = c.ca_cert;
  auto r = block_on(rt, http::fetch(req));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 401);
  auto users = server.requests();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["user"], "cert-user");
  EXPECT_EQ(users[1]["user"], "cert-user");
  EXPECT_TRUE(users[2]["user"].is_null());
}

TEST(HttpStream, PausesWhenTheConsumerLagsAndLosesNothing) {
  // 4 MiB of log in small chunks, a 64 KiB buffer: the transfer must pause instead of buffering it all.
  const int lines = 40000;
  FakeApiServer server(pod_with_log(log_lines(lines, 99)), false);
  runtime::Runtime rt(2);
  auto stream = http::open(get(server.url() + "/api/v1/namespaces/ns/pods/p/log?container=c"), 64 * 1024);
  auto head = block_on(rt, stream->head());
  ASSERT_TRUE(head.ok()) << head.error();
  ASSERT_EQ(head->status, 200);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!stream->paused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(stream->paused());
  std::this_thread::sleep_for(200ms);
  // Paused means nothing more is taken in: the buffer stays near its limit.
  EXPECT_LE(stream->buffered(), 64u * 1024 + 16 * 1024);
  auto all = block_on(rt, drain(stream));
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->size(), static_cast<size_t>(lines) * 100);
  // Every line arrives once, in order.
  size_t pos = 0;
  for (int i = 0; i < lines; ++i) {
    auto prefix = std::to_string(i) + " ";
    ASSERT_EQ(all->compare(pos, prefix.size(), prefix), 0) << "line " << i;
    pos += 100;
  }
}

TEST(HttpStream, ErrorStatusGathersTheBody) {
  FakeApiServer server(nlohmann::json::object(), false);
  runtime::Runtime rt(2);
  auto stream = http::open(get(server.url() + "/api/v1/namespaces/ns/pods/nope/log?container=c"));
  auto head = block_on(rt, stream->head());
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ(head->status, 404);
  EXPECT_NE(head->body.find("pods \\\"nope\\\" not found"), std::string::npos) << head->body;
  auto next = block_on(rt, stream->next());
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
}

TEST(HttpStream, CancelEndsAWaitAtOnce) {
  FakeApiServer server(pod_with_log(log_lines(3, 10), 60), false);
  runtime::Runtime rt(2);
  auto stream = http::open(get(server.url() + "/api/v1/namespaces/ns/pods/p/log?container=c&follow=true"));
  auto first = block_on(rt, stream->next());
  ASSERT_TRUE(first.ok()) << first.error();
  auto [tx, promise] = runtime::make_promise<Result<std::optional<std::string>>>();
  rt.spawn([](std::shared_ptr<http::Stream> s, runtime::PromiseSender<Result<std::optional<std::string>>> out)
               -> asio::awaitable<void> {
    // Drain what is there, then wait on the held-open body.
    while (true) {
      auto r = co_await s->next();
      if (!r || !*r) {
        out.send(std::move(r));
        co_return;
      }
    }
  }(stream, std::move(tx)));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(promise.is_ready());
  auto t0 = std::chrono::steady_clock::now();
  stream->cancel();
  auto& r = test_support::wait_for(promise);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_LT(took, 10s);  // well before the server's 60 s hold, however loaded the machine
}

TEST(HttpStream, WaitRacedAgainstATimerCanBeCancelledAndResumed) {
  using namespace asio::experimental::awaitable_operators;
  FakeApiServer server(pod_with_log(log_lines(1, 10), 1.5), false);
  runtime::Runtime rt(2);
  auto job = [](std::shared_ptr<http::Stream> s) -> asio::awaitable<std::pair<int, std::string>> {
    auto first = co_await s->next();  // the one line
    int timer_wins = 0;
    // While the body is held open, the timer wins the race and the stream's wait is cancelled.
    auto r = co_await (s->next() || runtime::sleep_for(200ms));
    if (r.index() == 1) ++timer_wins;
    // The stream still works after a cancelled wait: it ends when the server closes the body.
    auto end = co_await s->next();
    std::string tail = end.ok() && !*end ? "end" : "unexpected";
    co_return std::make_pair(timer_wins, (first.ok() && *first ? **first : std::string()) + "|" + tail);
  };
  auto stream = http::open(get(server.url() + "/api/v1/namespaces/ns/pods/p/log?container=c&follow=true"));
  auto [wins, text] = block_on(rt, job(stream));
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(text, "0 xxxxxxxx\n|end");
}

TEST(HttpTimeouts, ReadTimeoutFailsAStalledRequest) {
  FakeApiServer server(nlohmann::json{{"stall", {"/api/v1/namespaces"}}}, false);
  runtime::Runtime rt(2);
  auto req = get(server.url() + "/api/v1/namespaces");
  req.read_timeout = 1000ms;
  req.connect_timeout = 1000ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = block_on(rt, http::fetch(req));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpProxy, TunnelsHttpsAndForwardsHttp) {
  test_support::Tinyproxy proxy;
  FakeApiServer tls_server;
  FakeApiServer plain_server(nlohmann::json::object(), false);
  runtime::Runtime rt(2);
  auto req = get(tls_server.url() + "/api/v1/namespaces");
  req.tls.extra_roots.file = test_certs().ca_cert;
  req.proxy = proxy.url();
  auto r = block_on(rt, http::fetch(req));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(tls_server.port())), std::string::npos)
      << proxy.log();

  auto plain = get(plain_server.url() + "/api/v1/namespaces");
  plain.proxy = proxy.url();
  auto p = block_on(rt, http::fetch(plain));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->status, 200);
  EXPECT_NE(proxy.log().find("GET " + plain_server.url() + "/api/v1/namespaces"), std::string::npos) << proxy.log();

  // A proxy that is not plain HTTP fails with a clear message and the server sees nothing.
  auto socks = get(plain_server.url() + "/api/v1/namespaces");
  socks.proxy = "socks5://127.0.0.1:1";
  auto s = block_on(rt, http::fetch(socks));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("only http:// proxies"), std::string::npos) << s.error();
}

// 200 followed logs opened at once against a server that accepts slowly into a short accept queue: none may
// time out, each gets its own lines whole, and where HTTP/2 is spoken they share a few connections.
TEST(HttpConnections, ManyStreamsAtOnceAllStartAndHttp2SharesConnections) {
  const int streams = 200;
  nlohmann::json pod_logs = nlohmann::json::object();
  std::vector<std::string> containers, expected;
  for (int i = 0; i < streams; ++i) {
    auto name = fmt::format("c{:03}", i);
    containers.push_back(name);
    auto first = fmt::format("first of {} 日本語 🚀 e\u0301", name);
    auto second = fmt::format("second of {} 한국어 👩‍💻", name);
    pod_logs["ns/p/" + name] = {{{"ts", "2024-01-01T00:00:00Z"}, {"text", first}},
                                {{"ts", "2024-01-01T00:00:01Z"}, {"text", second}}};
    expected.push_back(first + "\n" + second + "\n");
  }
  struct Case {
    const char* name;
    bool tls;
    bool http2;
    bool through_proxy;
  };
  const Case cases[] = {
      {"HTTP/1.1", false, false, false},
      {"HTTP/1.1 over TLS", true, false, false},
      {"HTTP/2 over TLS", true, true, false},
      {"HTTP/2 over TLS through a proxy", true, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The accept queue holds 5 connections and the server takes one every 20 ms.
    FakeApiServer server(nlohmann::json{{"pods", {FakeApiServer::pod("ns", "p", containers)}},
                                        {"logs", pod_logs},
                                        {"follow_hold_seconds", 600},
                                        {"accept_queue", 5},
                                        {"accept_delay", 0.02},
                                        {"http2", tc.http2}},
                         tc.tls);
    std::optional<test_support::Tinyproxy> proxy;
    if (tc.through_proxy) proxy.emplace();
    runtime::Runtime rt(2);
    std::vector<std::shared_ptr<http::Stream>> opened;
    for (const auto& c : containers) {
      auto req = get(server.url() + "/api/v1/namespaces/ns/pods/p/log?follow=true&container=" + c);
      req.tls.extra_roots.file = test_certs().ca_cert;
      if (proxy) req.proxy = proxy->url();
      req.connect_timeout = 2s;
      req.head_timeout = 10s;
      req.compressed = false;
      opened.push_back(http::open(req));
    }
    // Reads what each stream sends until it has as many bytes as its log holds (the logs stay open).
    auto got = block_on(
        rt,
        [](std::vector<std::shared_ptr<http::Stream>> all,
           std::vector<std::string> want) -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> out;
          for (size_t i = 0; i < all.size(); ++i) {
            std::string body;
            while (body.size() < want[i].size()) {
              auto chunk = co_await all[i]->next();
              if (!chunk) {
                body += "<error: " + chunk.error() + ">";
                break;
              }
              if (!*chunk) break;
              body += **chunk;
            }
            out.push_back(std::move(body));
          }
          co_return out;
        }(opened, expected),
        90s);
    for (int i = 0; i < streams; ++i) EXPECT_EQ(got[i], expected[i]) << containers[i];
    if (tc.http2) {
      for (const auto& r : server.requests()) EXPECT_EQ(r["version"], "HTTP/2") << r.dump();
      // A few, where each stream would otherwise open its own.
      EXPECT_LE(server.connections().size(), 8u);
    }
  }
}

TEST(HttpRuntime, CompletionAfterTheRuntimeIsGoneIsDropped) {
  FakeApiServer server(nlohmann::json{{"stall", {"/api/v1/namespaces"}}}, false);
  {
    runtime::Runtime rt(1);
    auto req = get(server.url() + "/api/v1/namespaces");
    req.read_timeout = 1000ms;
    rt.spawn([](http::Request r) -> asio::awaitable<void> { co_await http::fetch(r); }(req));
    // The transfer is under way once the server has the request.
    (void)test_support::eventually([&] { return !server.requests().empty(); });
    ASSERT_FALSE(server.requests().empty());
  }
  // The transfer times out after the runtime has gone; its completion must not touch the dead loop.
  std::this_thread::sleep_for(1500ms);
  runtime::Runtime again(1);
  auto r = block_on(again, http::fetch(get(server.url() + "/version")));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpBase64, RoundTripsAndRejectsJunk) {
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto enc = http::base64_encode(s);
    auto dec = http::base64_decode(enc);
    ASSERT_TRUE(dec.has_value()) << enc;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(http::base64_encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(http::base64_decode("dXNl\ncjpw\nYXNz"), "user:pass");
  EXPECT_FALSE(http::base64_decode("not base64!").has_value());
  EXPECT_FALSE(http::base64_decode("ab=c").has_value());
}

TEST(HttpUrls, RedactsProxyCredentials) {
  EXPECT_EQ(http::redact_url("http://user:secret@proxy:3128"), "http://***@proxy:3128");
  EXPECT_EQ(http::redact_url("http://proxy:3128/x@y"), "http://proxy:3128/x@y");
  EXPECT_EQ(http::url_scheme("proxy:3128"), "http");
  EXPECT_EQ(http::url_scheme("SOCKS5://p:1"), "socks5");
  EXPECT_NE(http::check_url("http://[::1"), "");
}
