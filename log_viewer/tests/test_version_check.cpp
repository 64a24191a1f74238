// The version check: reading the version file, decoding the body, and fetching it from a local HTTPS server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "kube_svc.h"
#include "support/eventually.h"
#include "support/fake_api_process.h"
#include "support/fake_api_server.h"
#include "support/version_server.h"
#include "version_check.h"

namespace {

using kube_svc::VersionInfo;

// Each case either parses to the expected VersionInfo or fails with an error text containing
// error_part. Extra keys and tables are ignored, and msg may be absent.
TEST(VersionFile, ParsesOrNamesTheProblem) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<VersionInfo> expected;  // nullopt: an error
    const char* error_part;               // in the error message
  };
  const Case cases[] = {
      {"current only", "current = \"1.2.2\"\n", VersionInfo{"1.2.2", std::nullopt}, nullptr},
      {"msg and an unrelated key", "current = \"1.3.0\"\nmsg = \"Faster search\"\nchannel = 3\n[extra]\nx = 1\n",
       VersionInfo{"1.3.0", "Faster search"}, nullptr},
      {"missing current", "msg = \"hello\"\n", std::nullopt, "`current`"},
      {"current is an integer", "current = 2\n", std::nullopt, "`current`"},
      {"msg is not a string", "current = \"1.3.0\"\nmsg = [1]\n", std::nullopt, "`msg`"},
      {"current given twice", "current = \"1.3.0\"\ncurrent = \"1.4.0\"\n", std::nullopt, "line 2"},
      {"html error page", "<!DOCTYPE html>\n<html><body>404</body></html>\n", std::nullopt, "line 1"},
      {"empty file", "", std::nullopt, "`current`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = version_check::parse_version_file(c.text);
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// body_text decodes the body by the charset parameter of Content-Type. ISO-8859-1 byte E9 becomes
// the UTF-8 pair C3 A9, and bytes that cannot be decoded become U+FFFD. Without a header, or with
// an unknown charset, the UTF-8 body comes through as it is.
TEST(VersionFile, BodyIsDecodedByTheDeclaredCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"", "current = \"caf\xc3\xa9\"", "current = \"caf\xc3\xa9\""},
      {"text/plain", "a\xff" "b", "a\xef\xbf\xbd" "b"},  // undecodable byte without a declared charset
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain; charset=\"utf-8\"", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain; charset=us-ascii", "a\x80" "b", "a\xef\xbf\xbd" "b"},
      {"text/plain; charset=no-such-charset", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    http::Response r;
    // An empty content type means the response carries no Content-Type header at all.
    if (*c.content_type) r.headers.push_back({"Content-Type", c.content_type});
    r.body = c.body;
    EXPECT_EQ(version_check::body_text(r), c.expected);
  }
}

// Both URLs are built on the one server base, with the version file under /static/ and the
// download page under /download/.
TEST(VersionServerSetting, UrlsShareTheServer) {
  version_check::Server s{"https://example.test:8443", {}};
  EXPECT_EQ(version_check::version_file_url(s), "https://example.test:8443/static/version.toml");
  EXPECT_EQ(version_check::download_url(s), "https://example.test:8443/download/");
}

class VersionFetch : public ::testing::Test {
 protected:
  // The server setting is shared by the whole process, so it is reset before the next test runs.
  ~VersionFetch() override { version_check::set_server({"https://127.0.0.1:9", {}}); }

  // Runs KubeSvc::get_version against `server`; counts the callback's calls and notes whether the answer was in
  // the promise when the callback ran (a frame that it asks for must find the answer).
  Result<VersionInfo> check(const version_check::Server& server) {
    version_check::set_server(server);
    // The callback can run before get_version returns its promise. The promise therefore reaches
    // the callback through a shared_future, and answer.get() blocks until set_value below.
    std::promise<runtime::Promise<Result<VersionInfo>>> handed;
    std::shared_future<runtime::Promise<Result<VersionInfo>>> answer = handed.get_future().share();
    auto promise = svc_.get_version([this, answer] {
      answered_first_ = answer.get().is_ready();
      ++calls_;
    });
    handed.set_value(promise);
    return test_support::wait_for(promise);
  }
  // The callback ran once, after the answer was stored.
  void expect_one_call_after_the_answer() {
    // The callback may run after wait_for has already returned, so the count is polled before it
    // is checked.
    EXPECT_TRUE(test_support::eventually([&] { return calls_ > 0; }));
    EXPECT_EQ(calls_, 1);
    EXPECT_TRUE(answered_first_);
  }

  kube_svc::KubeSvc svc_{std::make_unique<runtime::Runtime>(2)};
  // These are atomic because the callback runs on a runtime thread while the test thread reads
  // them.
  std::atomic<int> calls_{0};
  std::atomic<bool> answered_first_{false};
};

// The body is served as latin1, so byte E9 in "Caf\xe9" must come back as UTF-8 é. Exactly one
// request must reach the server.
TEST_F(VersionFetch, ReadsThePublishedFileOverHttps) {
  test_support::VersionServer server(
      {{"/static/version.toml",
        test_support::VersionServer::Route{"current = \"1.3.0\"\nmsg = \"Caf\xe9 edition\"\n", 200, "text/plain; charset=latin1"}}});
  auto r = check(server.server());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), (VersionInfo{"1.3.0", "Caf\xc3\xa9 edition"}));
  expect_one_call_after_the_answer();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/static/version.toml"});
}

TEST_F(VersionFetch, AnErrorPageIsReadAndFailsAsToml) {
  test_support::VersionServer server({});
  auto r = check(server.server());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();
  expect_one_call_after_the_answer();  // the body was read
}

// Both cases fail before any body arrives: no server listens on the free port, and the second case
// uses the server's bare URL, which the case marks as not trusted. In neither case may the
// callback run.
TEST_F(VersionFetch, RequestFailuresAreErrorsWithoutTheCallback) {
  test_support::VersionServer server({{"/static/version.toml", test_support::VersionServer::Route{"current = \"1.3.0\"\n"}}});
  struct Case {
    const char* name;
    version_check::Server server;
  };
  const Case cases[] = {
      {"nothing listening", {"https://127.0.0.1:" + std::to_string(test_support::free_port()), {}}},
      {"server not trusted", {server.url(), {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, since check() adds to the same counter.
    calls_ = 0;
    auto r = check(c.server);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(calls_, 0);
  }
}

}  // namespace
