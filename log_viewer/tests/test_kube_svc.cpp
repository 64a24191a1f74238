// The cluster service against the fake API server: namespace and pod listings through every kind of
// credential, directly and through tinyproxy, the 403 fallback, errors, timeouts, bad input, secrets kept out of
// the log, and kubectl as a check that the fake server behaves like a real one.
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/scoped_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <signal.h>
#include <sys/stat.h>

#include "kube_svc.h"
#include "platform/kube/exec_credential.h"
#include "platform/kube/http.h"
#include "support/certs.h"
#include "support/fake_api_server.h"
#include "support/kubeconfig_factory.h"
#include "support/log_capture.h"
#include "support/stalled_listener.h"
#include "support/tinyproxy.h"

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeApiServer;
using test_support::KubeconfigFactory;
using test_support::test_certs;
using test_support::TestCerts;
using test_support::wait_for;

namespace {

// Sets or removes an environment variable for a scope.
using test_support::ScopedEnv;

constexpr const char* kToken = "tok-123-secret";
constexpr const char* kFileToken = "file-tok-secret";
constexpr const char* kExecToken = "exec-tok-secret";
constexpr const char* kIdToken = "id-tok-secret";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "pa55-secret";

// Builds the fake server's configuration: the namespaces it lists, plus an auth section that
// accepts all four bearer tokens, one basic user and password pair, and client certificates. With
// the default three namespaces, a listing yields the rows "All", "a", "b", "c", which run_all
// expects.
json server_config(std::vector<std::string> namespaces = {"a", "b", "c"}) {
  return {{"namespaces", namespaces},
          {"auth",
           {{"tokens", {kToken, kFileToken, kExecToken, kIdToken}},
            {"basic", json::array({json::array({kUser, kPassword})})},
            {"client_cert", true}}}};
}

// Reduces rows to their names so that a whole listing compares as one vector and a failure prints
// the order that was actually returned.
std::vector<std::string> names(const std::vector<kube_svc::NamespaceData>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

class KubeSvcTest : public ::testing::Test {
 protected:
  // Unsets all six proxy variables, in both cases, so that a proxy on the host cannot carry the
  // test requests. The ScopedEnv entries stay in env_ until the fixture is destroyed. The exec
  // credential cache is process-wide. It is cleared here so that a credential cached by an earlier
  // test cannot answer for a plugin, which would leave runs() counting too few runs.
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    exec_credential::clear_cache();
  }

  // Writes the kubeconfig and points KUBECONFIG at it.
  std::string use(const KubeconfigFactory& f, const std::string& name = "config") {
    // The kubeconfig file lands in dir_, so relative paths inside it, such as tokenFile or an exec
    // command, resolve against dir_.
    std::string path = f.write(dir_ + "/" + name);
    // The ScopedEnv is kept in env_ so that KUBECONFIG stays set for the rest of the test, not
    // only for this call.
    env_.push_back(std::make_unique<ScopedEnv>("KUBECONFIG", path.c_str()));
    return path;
  }

  // An executable script in the test folder.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the
    // permissions change and before anything can run the script.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    // owner_all adds execute permission. Without it, the kubeconfig's exec command could not be
    // started.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // A shell command that blocks until it is killed: it reads a FIFO that nothing ever opens for writing.
  std::string blocks_until_killed() {
    // Opening a FIFO for reading blocks until some process opens it for writing. Nothing ever
    // does, so cat never returns and lives until a signal ends it. The exists check lets several
    // callers in one test share the same FIFO without mkfifo failing the second time.
    const std::string fifo = dir_ + "/never-written";
    if (!std::filesystem::exists(fifo)) EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    return "cat '" + fifo + "'";
  }

  // A plugin that prints an ExecCredential and counts its runs in <name>.runs.
  std::string exec_plugin(const std::string& name, const json& credential) {
    // Each run of the script appends one "run" line to <name>.runs and then prints the stored
    // credential. runs() counts those lines, so the count equals the number of times the plugin
    // was executed.
    std::string cred_path = dir_ + "/" + name + ".json";
    std::ofstream(cred_path) << credential.dump();
    return script(name, "echo run >> '" + dir_ + "/" + name + ".runs'\ncat '" + cred_path + "'\n");
  }
  int runs(const std::string& name) {
    // If the plugin never ran, the .runs file is missing, the stream is failed, and getline
    // returns false at once, so the count is 0.
    std::ifstream in(dir_ + "/" + name + ".runs");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

  Result<std::vector<kube_svc::NamespaceData>> namespaces(const std::string& ctx) {
    // The 40 s wait is well above the roughly 10 s bounds the tests measure, so a timing assertion
    // measures the service and not this wait.
    auto p = svc_.get_namespaces(ctx);
    return wait_for(p, 40s);
  }
  Result<std::vector<kube_svc::PodData>> pods(const std::string& ctx, std::vector<kube_svc::NamespaceData> rows) {
    auto p = svc_.get_pods(ctx, std::move(rows));
    return wait_for(p, 40s);
  }

  // Every file the helpers create lives under this directory: kubeconfigs, scripts, FIFOs, pid
  // files and run counts.
  std::string dir_ = test_support::temp_dir("quillet-kube-svc");
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // The service under test. The log stream tests reuse its runtime through block_on, so their
  // coroutines run on the same runtime as the service.
  kube_svc::KubeSvc svc_{std::make_unique<runtime::Runtime>(2)};
};

// Pairs one kubeconfig user entry with the identity the fake server records in a request's "user"
// field when it accepts that credential. Token-style credentials appear as "token-user" and
// certificates as "cert-user".
struct AuthCase {
  std::string name;
  YAML::Node user;
  std::string expect_user;  // as the fake server names the caller
};

}  // namespace

class KubeSvcAuth : public KubeSvcTest {
 protected:
  // Builds one case per credential kind. As a side effect it writes the token file under dir_, so
  // it must run before the kubeconfig that refers to that file is used.
  std::vector<AuthCase> cases() {
    const auto& c = test_certs();
    std::vector<AuthCase> out;
    // Builds a flat YAML map from string keys and values, enough for the user entries that need no
    // nesting.
    auto node = [](std::initializer_list<std::pair<const char*, std::string>> kv) {
      YAML::Node n;
      for (const auto& [k, v] : kv) n[k] = v;
      return n;
    };
    out.push_back({"token", node({{"token", kToken}}), "token-user"});
    out.push_back({"basic", node({{"username", kUser}, {"password", kPassword}}), kUser});
    std::filesystem::create_directories(dir_ + "/tokens");
    // The file ends in a newline, yet the server only accepts kFileToken exactly. The case
    // therefore expects that newline not to become part of the token that is sent.
    std::ofstream(dir_ + "/tokens/t") << kFileToken << "\n";
    // The path is relative. It resolves to dir_/tokens/t only because use() writes the kubeconfig
    // into dir_.
    out.push_back({"token file (relative)", node({{"tokenFile", "tokens/t"}}), "token-user"});
    out.push_back({"client certificate files",
                   node({{"client-certificate", c.client_cert}, {"client-key", c.client_key}}), "cert-user"});
    // The same certificate and key as the previous case, but embedded in the kubeconfig through
    // data_of instead of referred to by path.
    out.push_back({"client certificate data",
                   node({{"client-certificate-data", KubeconfigFactory::data_of(c.client_cert)},
                         {"client-key-data", KubeconfigFactory::data_of(c.client_key)}}),
                   "cert-user"});
    {
      YAML::Node u;
      u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
      // The plugin prints a v1 ExecCredential carrying kExecToken, so the server sees a bearer
      // token and names the caller "token-user".
      u["exec"]["command"] = exec_plugin("token-plugin", {{"apiVersion", "client.authentication.k8s.io/v1"},
                                                          {"kind", "ExecCredential"},
                                                          {"status", {{"token", kExecToken}}}});
      out.push_back({"exec plugin token", u, "token-user"});
    }
    {
      YAML::Node u;
      u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1beta1";
      // Here the ExecCredential status carries the PEM text as read from the files, not the
      // data_of form that kubeconfig *-data fields use. The server then sees a client certificate.
      u["exec"]["command"] = exec_plugin("cert-plugin", {{"apiVersion", "client.authentication.k8s.io/v1beta1"},
                                                         {"kind", "ExecCredential"},
                                                         {"status",
                                                          {{"clientCertificateData", TestCerts::read(c.client_cert)},
                                                           {"clientKeyData", TestCerts::read(c.client_key)}}}});
      out.push_back({"exec plugin certificate", u, "cert-user"});
    }
    {
      YAML::Node u;
      // An oidc auth-provider entry that holds only an id-token. The case expects the server to
      // name the caller "token-user", so the id-token must be sent as a bearer token.
      u["auth-provider"]["name"] = "oidc";
      u["auth-provider"]["config"]["id-token"] = kIdToken;
      u["auth-provider"]["config"]["client-id"] = "quillet";
      out.push_back({"auth-provider id-token", u, "token-user"});
    }
    return out;
  }

  // Lists namespaces through every credential kind, directly and through tinyproxy.
  void run_all() {
    // Gives every credential two contexts that share user u<i>. "direct" is the fixture's test
    // cluster. "proxied" names the same server with the CA file and a proxy-url that points at
    // tinyproxy.
    FakeApiServer server(server_config());
    test_support::Tinyproxy proxy;
    auto all = cases();
    KubeconfigFactory f;
    f.test_cluster("direct", server.url());
    YAML::Node proxied;
    proxied["server"] = server.url();
    proxied["certificate-authority"] = test_certs().ca_cert;
    proxied["proxy-url"] = proxy.url();
    f.cluster("proxied", proxied);
    for (size_t i = 0; i < all.size(); ++i) {
      f.user("u" + std::to_string(i), all[i].user);
      f.context("direct-" + std::to_string(i), "direct", "u" + std::to_string(i));
      f.context("proxied-" + std::to_string(i), "proxied", "u" + std::to_string(i));
    }
    use(f);
    for (size_t i = 0; i < all.size(); ++i) {
      for (const char* path : {"direct-", "proxied-"}) {
        SCOPED_TRACE(all[i].name + " " + path);
        // Counting requests before each listing and asserting exactly one more afterwards proves
        // that each listing costs one API request, and that reqs.back() is that request.
        size_t before = server.requests().size();
        auto r = namespaces(path + std::to_string(i));
        ASSERT_TRUE(r.ok()) << r.error();
        // The synthetic "All" row always comes first, followed by the server's namespaces.
        EXPECT_EQ(names(*r), (std::vector<std::string>{"All", "a", "b", "c"}));
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back()["user"], all[i].expect_user);
      }
    }
    // The server records requests on either path, so only tinyproxy's CONNECT line to the server's
    // port proves that the proxied contexts actually tunnelled through it.
    EXPECT_NE(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  }
};

TEST_F(KubeSvcAuth, EveryCredentialKindDirectAndThroughTheProxy) { run_all(); }

TEST_F(KubeSvcAuth, NoSecretReachesTheLogAtAnyLevel) {
  // Capturing at trace level includes the most verbose lines. Without it, the secret checks would
  // say nothing about debug or trace logging.
  test_support::LogCapture capture(spdlog::level::trace);
  run_all();
  const auto& c = test_certs();
  // Besides the raw secrets, the Base64 of "user:password" is searched, since that is the form
  // basic authentication puts in the Authorization header.
  std::vector<std::string> secrets{kToken, kFileToken, kExecToken, kIdToken, kPassword,
                                   http::base64_encode(std::string(kUser) + ":" + kPassword)};
  // Pieces of the key and of the certificate data, in PEM and in the kubeconfig's Base64.
  for (const auto& file : {c.client_key, c.client_cert}) {
    std::string pem = TestCerts::read(file);
    // Skips the PEM header line and takes 40 characters of the body, so a hit means key or
    // certificate material and not the BEGIN marker that every PEM file shares.
    secrets.push_back(pem.substr(pem.find('\n') + 1, 40));
    // Takes 40 characters after the first 20 of the Base64 form, so the sample does not start at
    // the very beginning of the encoded text.
    secrets.push_back(KubeconfigFactory::data_of(file).substr(20, 40));
  }
  auto lines = capture.lines();
  // Both assertions guard against a pass that proves nothing. If the info or the trace/debug lines
  // had not been captured, the secret search below would succeed trivially.
  ASSERT_FALSE(capture.matching("Loading namespaces in context").empty());
  ASSERT_FALSE(capture.matching("authentication: exec plugin").empty());  // trace/debug lines were captured
  for (const auto& line : lines)
    for (const auto& s : secrets) EXPECT_EQ(line.find(s), std::string::npos) << line;
}

TEST_F(KubeSvcTest, ImpersonationHeadersDirectAndThroughTheProxy) {
  FakeApiServer server(server_config());
  test_support::Tinyproxy proxy;
  KubeconfigFactory f;
  f.test_cluster("direct", server.url());
  YAML::Node proxied;
  proxied["server"] = server.url();
  proxied["certificate-authority-data"] = KubeconfigFactory::data_of(test_certs().ca_cert);
  proxied["proxy-url"] = proxy.url();
  f.cluster("proxied", proxied);
  YAML::Node u;
  u["token"] = kToken;
  u["as"] = "bob";
  u["as-groups"].push_back("g1");
  u["as-groups"].push_back("g2");
  // One token user with impersonation fields, reached both directly and through the proxy. The
  // factory's methods return it, so the calls chain.
  f.user("u", u).context("direct", "direct", "u").context("proxied", "proxied", "u");
  use(f);
  for (const char* ctx : {"direct", "proxied"}) {
    SCOPED_TRACE(ctx);
    ASSERT_TRUE(namespaces(ctx).ok());
    auto h = server.requests().back()["headers"];
    // The recorded headers map each lower-case name to an array of values. The two groups must
    // arrive as two impersonate-group values in kubeconfig order, not as one joined value.
    EXPECT_EQ(h["impersonate-user"], json({"bob"}));
    EXPECT_EQ(h["impersonate-group"], json({"g1", "g2"}));
    // The impersonation headers are added to the token, not used instead of it. The check also
    // holds through the proxy.
    EXPECT_EQ(h["authorization"], json({std::string("Bearer ") + kToken}));
  }
}

TEST_F(KubeSvcTest, NamespaceRowsAllFirstThenInServerOrder) {
  struct Case {
    std::vector<std::string> namespaces;
    std::vector<std::string> rows;
  };
  // The "zeta", "alpha" case proves that the rows keep the server's order unsorted. The empty case
  // proves that the "All" row is present even when the server lists nothing.
  for (const auto& tc : {Case{{"a", "b", "c"}, {"All", "a", "b", "c"}}, Case{{}, {"All"}},
                         Case{{"zeta", "alpha"}, {"All", "zeta", "alpha"}}}) {
    FakeApiServer server(json{{"namespaces", tc.namespaces}});
    // An empty YAML node makes an anonymous user. The listing still succeeds because the fake
    // server here has no auth section.
    use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u"));
    auto r = namespaces("ctx");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(names(*r), tc.rows);
    // The "All" row has an empty second field and its last flag set. Every other row repeats its
    // name in the second field and has both flags clear.
    EXPECT_EQ((*r)[0], (kube_svc::NamespaceData{"All", "", false, true}));
    for (size_t i = 1; i < r->size(); ++i)
      EXPECT_EQ((*r)[i], (kube_svc::NamespaceData{tc.rows[i], tc.rows[i], false, false}));
  }
}

TEST_F(KubeSvcTest, ForbiddenNamespaceListFallsBackToTheContextNamespace) {
  // The namespace list answers 403 with an explicit reason and message. The server still has
  // namespace "a", but it never reaches the client.
  FakeApiServer server(json{{"namespaces", {"a"}},
                            {"responses",
                             {{"/api/v1/namespaces",
                               {{"status", 403}, {"reason", "Forbidden"}, {"message", "namespaces is forbidden"}}}}}});
  use(KubeconfigFactory()
          .test_cluster("c", server.url())
          .user("u", YAML::Node())
          .context("with-ns", "c", "u", "team-x")
          .context("without-ns", "c", "u"));
  test_support::LogCapture capture(spdlog::level::info);
  // A context that names a namespace turns the 403 into a successful single row for that
  // namespace. The failure is then visible only in the log line checked below.
  auto r = namespaces("with-ns");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (kube_svc::NamespaceData{"team-x", "team-x", false, false}));
  // The line is logged exactly once, even though the result is a success.
  EXPECT_EQ(capture.matching("Loading namespaces failed: API error 403 Forbidden: namespaces is forbidden").size(), 1u);

  // Without a namespace in the context there is nothing to fall back to, so the 403 itself is the
  // error. The message is formatted as "API error <status> <reason>: <message>".
  auto e = namespaces("without-ns");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "API error 403 Forbidden: namespaces is forbidden");
}

TEST_F(KubeSvcTest, ServerErrorIsTheResultWithItsLogLine) {
  // No reason is configured for this 500, yet the expected error reads "InternalError".
  FakeApiServer server(json{{"namespaces", {"a"}},
                            {"responses", {{"/api/v1/namespaces", {{"status", 500}, {"message", "etcd is down"}}}}}});
  // The context names a namespace, but the result is still an error. Only the 403 case falls back.
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u", "team-x"));
  test_support::LogCapture capture(spdlog::level::info);
  auto r = namespaces("ctx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "API error 500 InternalError: etcd is down");
  // Each of the two log lines appears exactly once: the start of the load and its failure.
  EXPECT_EQ(capture.matching("Loading namespaces in context 'ctx'").size(), 1u);
  EXPECT_EQ(capture.matching("Loading namespaces failed: API error 500 InternalError: etcd is down").size(), 1u);
}

TEST_F(KubeSvcTest, MissingContextFailsWithoutTheFailedLoadingLine) {
  FakeApiServer server(json{{"namespaces", {"a"}}});
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u"));
  test_support::LogCapture capture(spdlog::level::trace);
  // The context is looked up before any request. The empty request list and the missing "failed"
  // line show that the failure happens before loading starts.
  auto r = namespaces("nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "context \"nope\" was not found in the kubeconfig");
  EXPECT_TRUE(capture.matching("Loading namespaces failed").empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(KubeSvcTest, StalledServerFailsAfterTenSeconds) {
  // The server accepts the namespace request but never answers it.
  FakeApiServer server(json{{"stall", {"/api/v1/namespaces"}}});
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u"));
  auto t0 = std::chrono::steady_clock::now();
  auto r = namespaces("ctx");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
  // The window of 9.5 to 12.5 s checks a 10 s bound with slack for scheduling on both sides.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 12500ms);
}

TEST_F(KubeSvcTest, PodRowsFromTheServer) {
  json objects = json::array();
  // Pod p1 has two containers, one init container and phase Running. Pod p2 has phase Failed.
  objects.push_back(FakeApiServer::pod("a", "p1", {"c1", "c2"}, {"i1"}, "Running"));
  objects.push_back(FakeApiServer::pod("a", "p2", {"c"}, {}, "Failed"));
  // Pod p3's metadata is replaced with one that has no name and no creation time, only
  // generateName. Its status argument is null.
  json p3 = FakeApiServer::pod("b", "", {"c"}, {}, nullptr);
  p3["metadata"] = {{"generateName", "gen-"}, {"namespace", "b"}};
  objects.push_back(p3);
  // The phase "running" is lower case. PodStateFromPhase shows that the match is case-sensitive,
  // so this row becomes Undefined.
  objects.push_back(FakeApiServer::pod("b", "p4", {"c"}, {}, "running"));
  json p5 = FakeApiServer::pod("b", "p5", {}, {}, "Unknown");
  // Removing spec leaves p5 with no containers at all.
  p5.erase("spec");
  objects.push_back(p5);
  FakeApiServer server(json{{"pods", objects}});
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u"));
  // Rows come per input namespace, in input order, and are concatenated without removing
  // duplicates. "a" yields p1 and p2, and "All" yields all five pods, so there are 7 rows with
  // a/p1 and a/p2 appearing twice.
  kube_svc::NamespaceData a{"a", "a", true, false}, all{"All", "", true, true};

  auto r = pods("ctx", {a, all});
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> got;
  for (const auto& p : *r) got.push_back(p.namespace_ + "/" + p.name);
  EXPECT_EQ(got, (std::vector<std::string>{"a/p1", "a/p2", "a/p1", "a/p2", "b/gen-", "b/p4", "b/p5"}));
  using kube_svc::PodState;
  const auto& p1 = (*r)[0];
  // The init container is listed before the regular containers.
  EXPECT_EQ(p1.containers, (std::vector<std::string>{"i1", "c1", "c2"}));
  EXPECT_EQ(p1.state, PodState::Running);
  // Output rows start unselected, even though the input rows had their third field set.
  EXPECT_FALSE(p1.selected);
  ASSERT_TRUE(p1.created_at.has_value());
  EXPECT_EQ(datetime::to_rfc3339(*p1.created_at), "2024-03-04T05:06:07.000000000Z");
  EXPECT_EQ((*r)[1].state, PodState::Terminated);
  // Row 4 is p3: its name falls back to generateName, a null status gives Undefined, and the
  // missing creationTimestamp gives no time.
  EXPECT_EQ((*r)[4].state, PodState::Undefined);
  EXPECT_FALSE((*r)[4].created_at.has_value());
  EXPECT_EQ((*r)[5].state, PodState::Undefined);
  EXPECT_EQ((*r)[6].state, PodState::Undefined);
  EXPECT_TRUE((*r)[6].containers.empty());
  // debug_text uses a fixed format: Some(...) for a present time, quoted strings and the state's
  // bare name.
  EXPECT_EQ(kube_svc::debug_text(p1),
            "PodData { created_at: Some(2024-03-04T05:06:07.000000000Z), name: \"p1\", namespace: \"a\", selected: "
            "false, containers: [\"i1\", \"c1\", \"c2\"], state: Running }");

  // The "All" row asks with an empty namespace segment.
  bool saw_empty = false;
  // The "All" row is sent with an empty namespace, which produces the double slash in the path.
  for (const auto& q : server.requests()) saw_empty |= q["path"] == "/api/v1/namespaces//pods";
  EXPECT_TRUE(saw_empty);

  // An empty selection is not an error. It makes no per-namespace request and returns an empty
  // list.
  auto none = pods("ctx", {});
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(KubeSvcTest, FirstFailingPodListEndsTheQuery) {
  // Namespaces "a" and "c" have pods, but the pod list for "b" answers 500.
  FakeApiServer server(json{{"pods", {FakeApiServer::pod("a", "p1", {"c"}), FakeApiServer::pod("c", "p3", {"c"})}},
                            {"responses", {{"/api/v1/namespaces/b/pods", {{"status", 500}, {"message", "boom"}}}}}});
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u"));
  test_support::LogCapture capture(spdlog::level::info);
  // The namespaces are queried one after another in input order, so the failure on "b" ends the
  // whole query before "c" is reached.
  auto r = pods("ctx", {{"a", "a", true, false}, {"b", "b", true, false}, {"c", "c", true, false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "API error 500 InternalError: boom");
  // The third namespace is never asked for, and the pod query writes no log line of its own.
  for (const auto& q : server.requests()) EXPECT_NE(q["path"], "/api/v1/namespaces/c/pods");
  // Unlike the namespace listing, the pod query leaves logging to its caller, so the message
  // "boom" appears only in the returned error.
  EXPECT_TRUE(capture.matching("boom").empty());
}

TEST_F(KubeSvcTest, PodStateFromPhase) {
  using kube_svc::PodState;
  struct Case {
    std::optional<kube_client::PodStatus> status;
    PodState state;
  };
  // Only the four exact phases Pending, Running, Succeeded and Failed map to a state, and Failed
  // maps to Terminated. Any other string, a missing phase or a missing status gives Undefined.
  std::vector<Case> cases{{kube_client::PodStatus{"Pending"}, PodState::Pending},
                          {kube_client::PodStatus{"Running"}, PodState::Running},
                          {kube_client::PodStatus{"Succeeded"}, PodState::Succeeded},
                          {kube_client::PodStatus{"Failed"}, PodState::Terminated},
                          {kube_client::PodStatus{"Unknown"}, PodState::Undefined},
                          {kube_client::PodStatus{"running"}, PodState::Undefined},
                          {kube_client::PodStatus{std::nullopt}, PodState::Undefined},
                          {std::nullopt, PodState::Undefined}};
  for (const auto& c : cases) EXPECT_EQ(kube_svc::from_phase(c.status), c.state);
  EXPECT_EQ(kube_svc::debug_text(PodState::Terminated), "Terminated");
}

TEST_F(KubeSvcTest, ProxyChoiceFollowsProxyUrlThenTheEnvironment) {
  FakeApiServer server(server_config());
  // One proxy for the cluster's proxy-url, another for the environment, so each choice shows in its own log.
  test_support::Tinyproxy cluster_proxy;
  test_support::Tinyproxy env_proxy;
  YAML::Node with_proxy;
  with_proxy["server"] = server.url();
  with_proxy["certificate-authority"] = test_certs().ca_cert;
  with_proxy["proxy-url"] = cluster_proxy.url();
  YAML::Node u;
  u["token"] = kToken;
  use(KubeconfigFactory()
          .cluster("with-proxy", with_proxy)
          .test_cluster("plain", server.url())
          .user("u", u)
          .context("with-proxy", "with-proxy", "u")
          .context("plain", "plain", "u"));
  // Counts CONNECT lines in a proxy's log. Moving pos one past each hit keeps the same match from
  // being counted twice.
  auto connects = [](const test_support::Tinyproxy& p) {
    auto log = p.log();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find("CONNECT 127.0.0.1:", pos)) != std::string::npos; ++pos) ++n;
    return n;
  };
  {
    // proxy-url wins over HTTP_PROXY.
    ScopedEnv http("HTTP_PROXY", env_proxy.url().c_str());
    auto r = namespaces("with-proxy");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(connects(cluster_proxy), 1u);
    EXPECT_EQ(connects(env_proxy), 0u);
  }
  {
    // An empty HTTP_PROXY counts as unset: https_proxy is used.
    ScopedEnv http("HTTP_PROXY", "");
    ScopedEnv https("https_proxy", env_proxy.url().c_str());
    auto r = namespaces("plain");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(connects(env_proxy), 1u);
  }
  {
    // The earlier ScopedEnv objects have gone out of scope, so http_proxy is the only proxy
    // variable set. A malformed value fails the listing with an error that names the variable.
    ScopedEnv http("http_proxy", "http://[broken");
    auto r = namespaces("plain");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("the proxy URL of http_proxy is not a valid URI"), std::string::npos) << r.error();
  }
  {
    // No proxy at all: direct, through neither proxy.
    size_t before = server.requests().size();
    auto r = namespaces("plain");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(connects(cluster_proxy) + connects(env_proxy), 2u);
  }
}

TEST_F(KubeSvcTest, BadInputGivesClearErrors) {
  // Three pod paths answer 200 with bodies that are not valid lists: HTML, truncated JSON, and
  // items given as an object instead of an array.
  FakeApiServer server(json{
      {"namespaces", {"a"}},
      {"responses",
       {{"/api/v1/namespaces/notjson/pods", {{"status", 200}, {"body", "<html>oops</html>"}}},
        {"/api/v1/namespaces/cut/pods", {{"status", 200}, {"body", R"({"kind":"PodList","items":[{"metadata":{"na)"}}},
        {"/api/v1/namespaces/wrong/pods", {{"status", 200}, {"body", R"({"kind":"PodList","items":{"a":1}})"}}}}}});
  const auto& c = test_certs();
  // A PEM envelope around a body that is not a valid certificate. It is used both as a CA and as a
  // client certificate to reach the "does not parse" errors.
  std::string junk_pem =
      "-----BEGIN CERTIFICATE-----\nTUlJQmtUQ0IrZ0lKQUtIQmZwZWdQanNQTUEwR0NTcUdTSWIz\n-----END CERTIFICATE-----\n";
  auto b64 = [](const std::string& s) { return http::base64_encode(s); };
  KubeconfigFactory f;
  f.test_cluster("good", server.url());
  f.cluster("junk-ca", test_support::fields("{server: " + server.url() + ", certificate-authority-data: " +
                                            b64("not a certificate") + "}"));
  f.cluster("broken-ca", test_support::fields("{server: " + server.url() + ", certificate-authority-data: " +
                                              b64(junk_pem) + "}"));
  f.cluster("bad-server", test_support::fields("{server: 'ftp://example'}"));
  f.user("anon", YAML::Node());
  f.user("junk-cert", test_support::fields("{client-certificate-data: " + b64(junk_pem) +
                                           ", client-key: " + c.client_key + "}"));
  // Pairs the client certificate with the server's key, so the two files each load on their own
  // but do not belong together.
  f.user("wrong-key", test_support::fields("{client-certificate: " + c.client_cert + ", client-key: " + c.server_key + "}"));
  f.user("cert-only", test_support::fields("{client-certificate: " + c.client_cert + "}"));
  f.user("missing-token-file", test_support::fields("{tokenFile: no/such/file}"));
  auto exec_user = [&](const std::string& cmd) {
    YAML::Node u;
    u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
    u["exec"]["command"] = cmd;
    // The expected error for a missing plugin ends with a blank line followed by this hint.
    u["exec"]["installHint"] = "install the plugin";
    return u;
  };
  f.user("exec-missing", exec_user(dir_ + "/no-such-plugin"));
  f.user("exec-fails", exec_user(script("fails", "echo 'login required' >&2\nexit 3\n")));
  // The junk output contains kExecToken, and the check at the end of each case makes sure no error
  // echoes it.
  f.user("exec-junk", exec_user(script("junk", "echo 'token: not json " + std::string(kExecToken) + "'\n")));
  // The user asks for v1, but the plugin answers v1beta1. The error must name both versions.
  f.user("exec-wrong-version",
         exec_user(exec_plugin("old", {{"apiVersion", "client.authentication.k8s.io/v1beta1"},
                                       {"kind", "ExecCredential"},
                                       {"status", {{"token", "t"}}}})));
  // The status has neither a token nor a certificate.
  f.user("exec-empty", exec_user(exec_plugin("empty", {{"apiVersion", "client.authentication.k8s.io/v1"},
                                                       {"kind", "ExecCredential"},
                                                       {"status", json::object()}})));
  f.context("junk-ca", "junk-ca", "anon")
      .context("broken-ca", "broken-ca", "anon")
      .context("bad-server", "bad-server", "anon")
      .context("no-user", "good", "ghost")
      .context("no-cluster", "ghost", "anon");
  // Each broken user gets a context on the good cluster, so only the user causes the failure.
  for (const char* u : {"junk-cert", "wrong-key", "cert-only", "missing-token-file", "exec-missing", "exec-fails",
                        "exec-junk", "exec-wrong-version", "exec-empty"})
    f.context(u, "good", u);
  f.context("good", "good", "anon");
  use(f);

  struct Case {
    const char* context;
    std::string error_part;
  };
  std::vector<Case> cases{
      {"junk-ca", "the certificate authority of cluster \"junk-ca\" holds no PEM certificate"},
      {"broken-ca", "the certificate authority of cluster \"broken-ca\" holds a certificate that does not parse"},
      {"bad-server", "must start with https:// or http://"},
      {"no-user", "user \"ghost\" of context \"no-user\" was not found in the kubeconfig"},
      {"no-cluster", "cluster \"ghost\" of context \"no-cluster\" was not found in the kubeconfig"},
      {"junk-cert", "the client certificate of user \"junk-cert\" does not parse"},
      {"wrong-key", "the client certificate and key of user \"wrong-key\" do not match"},
      {"cert-only", "user \"cert-only\" has a client certificate without a client key"},
      {"missing-token-file", "cannot read the tokenFile of user \"missing-token-file\""},
      {"exec-missing", "not found\n\ninstall the plugin"},
      {"exec-fails", "failed (exit status 3): login required"},
      {"exec-junk", "exec plugin: the output is not a valid ExecCredential (not JSON)"},
      {"exec-wrong-version", "configured to use API version client.authentication.k8s.io/v1, plugin returned version "
                             "client.authentication.k8s.io/v1beta1"},
      {"exec-empty", "neither a token nor a client certificate"},
  };
  for (const auto& tc : cases) {
    // Every case fails during configuration, client setup or authentication, so only the returned
    // error text is compared. The exec token must never appear in it.
    auto r = namespaces(tc.context);
    ASSERT_FALSE(r.ok()) << tc.context;
    EXPECT_NE(r.error().find(tc.error_part), std::string::npos) << tc.context << ": " << r.error();
    EXPECT_EQ(r.error().find(kExecToken), std::string::npos) << r.error();
  }

  // Bodies that are not valid lists.
  for (const char* ns : {"notjson", "cut", "wrong"}) {
    // These contexts pass namespaces that exist only as scripted responses. Each bad body must
    // fail with an error starting "the pod list response is not".
    auto r = pods("good", {{ns, ns, true, false}});
    ASSERT_FALSE(r.ok()) << ns;
    EXPECT_NE(r.error().find("the pod list response is not"), std::string::npos) << ns << ": " << r.error();
  }
}

TEST_F(KubeSvcTest, KubeconfigThatIsNotYamlIsAnError) {
  // An unclosed flow sequence, so the file is not valid YAML.
  std::ofstream(dir_ + "/broken") << "clusters: [\n  - {name: a\n";
  ScopedEnv kc("KUBECONFIG", (dir_ + "/broken").c_str());
  auto r = namespaces("any");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("error loading config file"), std::string::npos) << r.error();
  // After the failed load, can_read reports the kubeconfig as unreadable as well.
  EXPECT_FALSE(kubeconfig::can_read());
}

TEST_F(KubeSvcTest, ExecCredentialIsCachedUntilItExpires) {
  FakeApiServer server(server_config());
  // Builds a v1 credential carrying kExecToken, with an expiry only when one is given.
  auto cred = [](const char* expiry) {
    json status = {{"token", kExecToken}};
    if (expiry) status["expirationTimestamp"] = expiry;
    return json{{"apiVersion", "client.authentication.k8s.io/v1"}, {"kind", "ExecCredential"}, {"status", status}};
  };
  auto user = [&](const std::string& cmd) {
    YAML::Node u;
    u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
    u["exec"]["command"] = cmd;
    return u;
  };
  use(KubeconfigFactory()
          .test_cluster("c", server.url())
          .user("lasting", user(exec_plugin("lasting", cred("2999-01-01T00:00:00Z"))))
          .user("expired", user(exec_plugin("expired", cred("2001-01-01T00:00:00Z"))))
          .context("lasting", "c", "lasting")
          .context("expired", "c", "expired"));
  // Three listings per user. The credential that expires far in the future is fetched once and
  // then served from the cache. The credential that has already expired is never reused, so its
  // plugin runs at least once per listing.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(namespaces("lasting").ok());
    ASSERT_TRUE(namespaces("expired").ok());
  }
  EXPECT_EQ(runs("lasting"), 1);
  // An expired credential is fetched again for the client and for its request.
  EXPECT_GE(runs("expired"), 3);
}

TEST_F(KubeSvcTest, ExecPluginGetsItsArgsEnvAndExecInfo) {
  FakeApiServer server(server_config());
  std::string out = dir_ + "/seen";
  std::string cred = dir_ + "/cred.json";
  std::ofstream(cred) << json{{"apiVersion", "client.authentication.k8s.io/v1"},
                              {"kind", "ExecCredential"},
                              {"status", {{"token", kExecToken}}}}
                             .dump();
  // The plugin sits beside the kubeconfig and is named by a relative path.
  std::filesystem::create_directories(dir_ + "/bin");
  // The first echo overwrites the file and the second appends to it, so the file holds exactly the
  // arguments line and the exec-info line of the latest run.
  std::ofstream(dir_ + "/bin/plugin") << "#!/bin/sh\necho \"$1 $2 $PLUGIN_MODE\" > '" << out
                                      << "'\necho \"$KUBERNETES_EXEC_INFO\" >> '" << out << "'\ncat '" << cred << "'\n";
  std::filesystem::permissions(dir_ + "/bin/plugin", std::filesystem::perms::owner_all);
  YAML::Node u;
  u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
  // The command is relative. It is found only because it is resolved against the kubeconfig's
  // directory, dir_.
  u["exec"]["command"] = "./bin/plugin";
  u["exec"]["args"].push_back("get-token");
  u["exec"]["args"].push_back("--fast");
  YAML::Node var;
  var["name"] = "PLUGIN_MODE";
  var["value"] = "test";
  u["exec"]["env"].push_back(var);
  // provideClusterInfo makes the exec info include the cluster's server and CA data.
  u["exec"]["provideClusterInfo"] = true;
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", u).context("ctx", "c", "u"));
  ASSERT_TRUE(namespaces("ctx").ok());
  std::ifstream in(out);
  std::string first, info;
  std::getline(in, first);
  std::getline(in, info);
  EXPECT_EQ(first, "get-token --fast test");
  auto j = json::parse(info);
  EXPECT_EQ(j["kind"], "ExecCredential");
  EXPECT_EQ(j["spec"]["interactive"], false);
  EXPECT_EQ(j["spec"]["cluster"]["server"], server.url());
  // The CA reaches the plugin in the same Base64 form that data_of produces for the CA file.
  EXPECT_EQ(j["spec"]["cluster"]["certificate-authority-data"], KubeconfigFactory::data_of(test_certs().ca_cert));
}

// The fake server is real enough for kubectl: discovery, tables it does not get, and logs.
TEST_F(KubeSvcTest, KubectlWorksAgainstTheFakeServer) {
  json config = server_config();
  // Two pods in two namespaces. Only a/web-1/app has log lines, and their timestamps carry
  // nanoseconds.
  config["pods"] = {FakeApiServer::pod("a", "web-1", {"app"}), FakeApiServer::pod("b", "db-1", {"db", "sidecar"})};
  config["logs"] = {{"a/web-1/app",
                     {{{"ts", "2024-01-01T00:00:00.000000001Z"}, {"text", "hello"}},
                      {{"ts", "2024-01-01T00:00:01.000000002Z"}, {"text", "world"}}}}};
  FakeApiServer server(config);
  YAML::Node u;
  u["token"] = kToken;
  std::string path = KubeconfigFactory()
                         .test_cluster("c", server.url())
                         .user("u", u)
                         .context("ctx", "c", "u", "a")
                         .current_context("ctx")
                         .write(dir_ + "/kubectl-config");
  auto kubectl = [&](std::vector<std::string> args) {
    // HOME and --cache-dir point into dir_, so kubectl writes its cache there and not into the
    // user's home.
    std::vector<std::string> argv{"kubectl", "--kubeconfig", path, "--cache-dir", dir_ + "/cache",
                                  "--request-timeout", "20s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_command(argv, {{"HOME", dir_}});
  };
  auto ns = kubectl({"get", "ns", "-o", "name"});
  ASSERT_EQ(ns.exit_code, 0) << ns.err;
  EXPECT_EQ(ns.out, "namespace/a\nnamespace/b\nnamespace/c\n");
  auto table = kubectl({"get", "ns"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The table form is checked only loosely. The test needs kubectl to succeed, not any particular
  // table layout.
  EXPECT_NE(table.out.find("a"), std::string::npos);
  auto pods = kubectl({"get", "pods", "-A", "-o", "name"});
  ASSERT_EQ(pods.exit_code, 0) << pods.err;
  // -A covers every namespace, and -o name drops the namespace, so the two pods print in server
  // order.
  EXPECT_EQ(pods.out, "pod/web-1\npod/db-1\n");
  auto logs = kubectl({"logs", "web-1", "--timestamps"});
  ASSERT_EQ(logs.exit_code, 0) << logs.err;
  EXPECT_EQ(logs.out, "2024-01-01T00:00:00.000000001Z hello\n2024-01-01T00:00:01.000000002Z world\n");
  // --tail 1 keeps only the last line. Without --timestamps that line has no time prefix.
  auto plain = kubectl({"logs", "-n", "a", "web-1", "-c", "app", "--tail", "1"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "world\n");
}

// The streamed log request that log tabs use: parameters in order, the body as it comes, errors with status.
TEST_F(KubeSvcTest, PodLogStreamAndItsErrors) {
  json config = server_config();
  config["pods"] = {FakeApiServer::pod("a", "web-1", {"app"})};
  config["logs"] = {{"a/web-1/app",
                     {{{"ts", "2024-01-01T00:00:00.000000001Z"}, {"text", "one"}},
                      {{"ts", "2024-01-01T00:00:01.000000002Z"}, {"text", "two"}}}}};
  FakeApiServer server(config);
  YAML::Node u;
  u["token"] = kToken;
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", u).context("ctx", "c", "u"));
  // Returns a status and text pair. -1 means the client could not be built, the HTTP status means
  // the stream failed to open, -2 means reading a chunk failed, and 200 means the body was read to
  // its end.
  auto job = [](std::string pod) -> asio::awaitable<std::pair<int, std::string>> {
    auto client = co_await kube_svc::get_kube_client("ctx", std::nullopt);
    if (!client) co_return std::make_pair(-1, client.error());
    kube_client::LogParams p;
    p.container = "app";
    p.follow = true;
    p.since_seconds = 1800;
    p.timestamps = true;
    auto stream = co_await client->stream_pod_log("a", pod, p);
    if (!stream) co_return std::make_pair(stream.status(), stream.error());
    std::string all;
    while (true) {
      // next() gives a result that holds an optional chunk. An empty optional ends the stream.
      auto chunk = co_await (*stream)->next();
      if (!chunk) co_return std::make_pair(-2, chunk.error());
      if (!*chunk) break;
      all += **chunk;
    }
    co_return std::make_pair(200, all);
  };
  auto ok = test_support::block_on(svc_.runtime(), job("web-1"));
  EXPECT_EQ(ok.first, 200) << ok.second;
  EXPECT_EQ(ok.second, "2024-01-01T00:00:00.000000001Z one\n2024-01-01T00:00:01.000000002Z two\n");
  // The query parameters appear in this fixed order, and sinceSeconds carries the value 1800
  // unchanged.
  EXPECT_EQ(server.requests().back()["query"], "container=app&follow=true&sinceSeconds=1800&timestamps=true");
  auto missing = test_support::block_on(svc_.runtime(), job("nope"));
  EXPECT_EQ(missing.first, 404);
  // A missing pod fails while the stream is being opened. The server's 404 status and its NotFound
  // reason come back as the error.
  EXPECT_EQ(missing.second, "API error 404 NotFound: pods \"nope\" not found");
}

// ---------------------------------------------------------------------------------------------------------------
// Hostile servers, plugins and files: every listing ends, in rows or in a clear error, with memory bounded.

namespace {

using test_support::eventually;

// A process that is gone or a zombie waiting for its parent.
bool process_gone(pid_t pid) {
  // Reads /proc/<pid>/stat. A missing file means the process is gone. The command name sits in
  // parentheses and may itself contain ')', so the last ')' is used, and the state letter is the
  // second character after it. 'Z' counts as gone because a zombie has already exited.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Yields 0 when the file is missing or empty, so a caller's "> 0" check means the pid was written.
pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Sets the exec plugin deadline for a scope.
struct ScopedPluginDeadline {
  // set_run_timeout returns the previous deadline. The destructor restores it, so later tests keep
  // the deadline they expect.
  explicit ScopedPluginDeadline(std::chrono::milliseconds d) : old(exec_credential::set_run_timeout(d)) {}
  ~ScopedPluginDeadline() { exec_credential::set_run_timeout(old); }
  std::chrono::milliseconds old;
};

}  // namespace

TEST_F(KubeSvcTest, HostileListingAnswersEndWithAClearError) {
  // One hostile mode per path: the namespace list trickles in every 0.3 s, one pod list never
  // ends, and another is 256 << 20 bytes long, which is 256 MiB.
  FakeApiServer server(json{{"namespaces", {"a"}},
                            {"hostile",
                             {{"/api/v1/namespaces", {{"mode", "trickle"}, {"interval", 0.3}}},
                              {"/api/v1/namespaces/endless/pods", {{"mode", "endless"}}},
                              {"/api/v1/namespaces/huge/pods", {{"mode", "huge"}, {"size", 256 << 20}}}}}});
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", YAML::Node()).context("ctx", "c", "u"));
  // Bodies beyond the listing limit fail instead of growing memory without end.
  for (const char* ns : {"endless", "huge"}) {
    SCOPED_TRACE(ns);
    // Both bodies pass the 64 MiB limit, so each must fail with that limit's message instead of
    // being buffered whole.
    auto r = pods("ctx", {{ns, ns, true, false}});
    EXPECT_FALSE(r.ok());
    // The guard keeps error() from being read on a result that unexpectedly succeeded.
    if (!r.ok()) {
      EXPECT_NE(r.error().find("larger than 64 MiB"), std::string::npos) << r.error();
    }
  }
  // A body that trickles in faster than the no-data limit still ends at the listing's 10 seconds.
  auto t0 = std::chrono::steady_clock::now();
  // Each piece arrives within 0.3 s, so a limit on time without data never triggers. Only the
  // listing's overall bound of about 10 s ends it, hence the window of 9.5 to 14 s.
  auto slow = namespaces("ctx");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);
}

TEST_F(KubeSvcTest, ExecPluginIsStoppedAtItsDeadline) {
  FakeApiServer server(server_config());
  // A 1.5 s deadline keeps the cases short and fixes the "1.5 s" in the expected error.
  ScopedPluginDeadline deadline(1500ms);
  std::string cred = dir_ + "/cred.json";
  std::ofstream(cred) << json{{"apiVersion", "client.authentication.k8s.io/v1"},
                              {"kind", "ExecCredential"},
                              {"status", {{"token", kExecToken}}}}
                             .dump();
  struct Case {
    std::string name;
    std::string body;  // records the pid of the child it leaves in <name>.pid
    bool listed;        // the credential is used
    bool child_killed;  // the child is stopped with the plugin
  };
  const std::string block = blocks_until_killed();
  // "silent" never prints and waits for its background child. "holder" prints the credential, but
  // its child inherits stdout and keeps the pipe open. "detached" sends its child's output to
  // /dev/null, so the child does not hold the plugin's pipe. $! is the pid of the last background
  // job.
  std::vector<Case> cases{
      {"silent", block + " &\necho $! > '" + dir_ + "/silent.pid'\nwait\n", false, true},
      {"holder", block + " &\necho $! > '" + dir_ + "/holder.pid'\ncat '" + cred + "'\n", true, true},
      {"detached", block + " > /dev/null 2>&1 &\necho $! > '" + dir_ + "/detached.pid'\ncat '" + cred + "'\n", true,
       false},
  };
  KubeconfigFactory f;
  f.test_cluster("c", server.url());
  for (const auto& tc : cases) {
    YAML::Node u;
    u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
    u["exec"]["command"] = script(tc.name, tc.body);
    f.user(tc.name, u).context(tc.name, "c", tc.name);
  }
  use(f);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = namespaces(tc.name);
    // The credential must be used despite the pipe that "holder" leaves open. "silent" must fail
    // at the deadline.
    EXPECT_EQ(r.ok(), tc.listed) << (r.ok() ? "listed" : r.error());
    if (!tc.listed && !r.ok()) {
      EXPECT_NE(r.error().find("did not answer within 1.5 s"), std::string::npos) << r.error();
    }
    pid_t child = read_pid(dir_ + "/" + tc.name + ".pid");
    ASSERT_GT(child, 0);
    if (tc.child_killed) {
      EXPECT_TRUE(eventually([&] { return process_gone(child); }));
    } else {
      EXPECT_FALSE(process_gone(child));
      // The detached child is expected to survive, so the test kills it itself rather than leave
      // it running after the test.
      kill(child, SIGKILL);
    }
  }
}

TEST_F(KubeSvcTest, ClosingTheServiceStopsARunningPlugin) {
  FakeApiServer server(server_config());
  YAML::Node u;
  u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
  // exec replaces the shell with the blocking cat, so the pid written from $$ is the process that
  // actually blocks.
  u["exec"]["command"] = script("hang", "echo $$ > '" + dir_ + "/hang.pid'\nexec " + blocks_until_killed() + "\n");
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", u).context("ctx", "c", "u"));
  // A separate service, so it can be destroyed mid-request while the fixture's svc_ stays intact.
  auto svc = std::make_unique<kube_svc::KubeSvc>(std::make_unique<runtime::Runtime>(2));
  auto pending = svc->get_namespaces("ctx");
  // Waiting for the pid file ensures the plugin is actually running before the service is
  // destroyed.
  ASSERT_TRUE(eventually([&] { return read_pid(dir_ + "/hang.pid") > 0; }));
  pid_t plugin = read_pid(dir_ + "/hang.pid");
  // The plugin has its full deadline left; closing the service must not wait for it.
  auto closing = std::async(std::launch::async, [&] { svc.reset(); });
  EXPECT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return process_gone(plugin); }));
}

// A request already on its way when the program closes must not start a plugin that nothing would stop.
TEST_F(KubeSvcTest, APluginRunThatBeginsAfterTheStopNeverStartsThePlugin) {
  FakeApiServer server(server_config());
  std::string cred = dir_ + "/cred.json";
  std::ofstream(cred) << json{{"apiVersion", "client.authentication.k8s.io/v1"},
                              {"kind", "ExecCredential"},
                              {"status", {{"token", kExecToken}}}}
                             .dump();
  YAML::Node u;
  u["exec"]["apiVersion"] = "client.authentication.k8s.io/v1";
  u["exec"]["command"] = script("late", "echo $$ > '" + dir_ + "/late.pid'\ncat '" + cred + "'\n");
  use(KubeconfigFactory().test_cluster("c", server.url()).user("u", u).context("ctx", "c", "u"));
  // stop_running is process-wide. After it, a plugin run must refuse to start. The missing
  // late.pid file shows the script never executed, and allow_running restores normal behaviour for
  // the second listing.
  exec_credential::stop_running();
  auto stopped = namespaces("ctx");
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().find("was stopped: the program is closing"), std::string::npos) << stopped.error();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/late.pid"));
  exec_credential::allow_running();
  auto listed = namespaces("ctx");
  EXPECT_TRUE(listed.ok()) << listed.error();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/late.pid"));
}

TEST_F(KubeSvcTest, FilesThatCannotBeReadWholeAreErrors) {
  FakeApiServer server(server_config());
  const auto& c = test_certs();
  std::filesystem::create_directories(dir_ + "/a-dir");
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir_ + "/empty");
  struct Case {
    std::string name;
    std::string cluster_fields;  // beyond the server
    std::string user_fields;
    std::string error_part;
  };
  std::string ca = ", certificate-authority: " + c.ca_cert;
  // "key-unreadable" uses a path whose read fails, "key-endless" and "token-endless" use files
  // that never end and hit the 16 MiB limit, and "cert-empty" reads an empty file that then fails
  // to parse.
  std::vector<Case> cases{
      {"cert-dir", ca, "{client-certificate: " + dir_ + "/a-dir, client-key: " + c.client_key + "}",
       "cannot read the client-certificate file of user \"cert-dir\" \"" + dir_ + "/a-dir\": is a directory"},
      {"both-dirs", ca, "{client-certificate: " + dir_ + "/a-dir, client-key: " + dir_ + "/a-dir}",
       "is a directory"},
      {"key-unreadable", ca, "{client-certificate: " + c.client_cert + ", client-key: /proc/self/mem}",
       "cannot read the client-key file of user \"key-unreadable\" \"/proc/self/mem\""},
      {"cert-empty", ca, "{client-certificate: " + dir_ + "/empty, client-key: " + c.client_key + "}",
       "the client certificate of user \"cert-empty\" does not parse"},
      {"key-endless", ca, "{client-certificate: " + c.client_cert + ", client-key: /dev/zero}",
       "is larger than 16 MiB"},
      {"ca-dir", ", certificate-authority: " + dir_ + "/a-dir", "{token: " + std::string(kToken) + "}",
       "cannot read the certificate-authority file of cluster \"ca-dir\" \"" + dir_ + "/a-dir\": is a directory"},
      {"ca-fifo", ", certificate-authority: " + fifo, "{token: " + std::string(kToken) + "}",
       "the certificate authority of cluster \"ca-fifo\" holds no PEM certificate"},
      {"token-endless", ca, "{tokenFile: /dev/zero}", "is larger than 16 MiB"},
  };
  KubeconfigFactory f;
  for (const auto& tc : cases) {
    // Each case gets its own cluster, user and context under one name, so every failure is tied to
    // its case.
    f.cluster(tc.name, test_support::fields("{server: " + server.url() + tc.cluster_fields + "}"));
    f.user(tc.name, test_support::fields(tc.user_fields));
    f.context(tc.name, tc.name, tc.name);
  }
  use(f);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = namespaces(tc.name);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(tc.error_part), std::string::npos) << r.error();
  }
  // No request went out without the identity it was given.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(KubeSvcTest, PodLogStreamThroughAStalledPeerFails) {
  json config = server_config();
  config["pods"] = {FakeApiServer::pod("a", "web-1", {"app"})};
  config["logs"] = {{"a/web-1/app", {{{"ts", "2024-01-01T00:00:00.000000001Z"}, {"text", "one"}}}}};
  // The good server holds the follow stream open for 3 s, longer than the 1.5 s head timeout set
  // below. A success therefore shows that the head timeout does not cut an open body.
  config["follow_hold_seconds"] = 3;
  FakeApiServer good(config);
  // The stall is added only after "good" has been built, so it applies to the second server alone.
  config["stall"] = {"/api/v1/namespaces/a/pods/web-1/log"};
  FakeApiServer stalled(config);
  // The third server accepts the connection but never answers. StalledListener plays a proxy that
  // accepts and never responds.
  FakeApiServer stalled_after_accept(json{{"stall_accept", true}});
  test_support::StalledListener stalled_proxy;
  YAML::Node u;
  u["token"] = kToken;
  KubeconfigFactory f;
  f.test_cluster("good", good.url())
      .test_cluster("stalled", stalled.url())
      .test_cluster("accept-only", stalled_after_accept.url())
      .cluster("proxy", test_support::fields("{server: " + good.url() +
                                             ", certificate-authority-data: " +
                                             KubeconfigFactory::data_of(test_certs().ca_cert) +
                                             ", proxy-url: " + stalled_proxy.url() + "}"))
      .user("u", u);
  struct Case {
    const char* context;
    bool ok;  // the held-open body of the good server is not cut by the bound on its head
  };
  std::vector<Case> cases{{"good", true}, {"stalled", false}, {"accept-only", false}, {"proxy", false}};
  for (const auto& tc : cases) f.context(tc.context, tc.context, "u");
  use(f);
  auto job = [](std::string ctx) -> asio::awaitable<Result<std::string>> {
    auto kc = kubeconfig::load();
    if (!kc) co_return Result<std::string>::err(kc.error());
    auto sel = kubeconfig::select(*kc, ctx);
    if (!sel) co_return Result<std::string>::err(sel.error());
    auto cfg = kube_client::make_config(*sel, std::nullopt);
    if (!cfg) co_return Result<std::string>::err(cfg.error());
    // Short connect and head bounds make the failing cases end well within block_on's 30 s.
    cfg->stream_connect_timeout = 1000ms;
    cfg->stream_head_timeout = 1500ms;
    kube_client::Client client(std::move(*cfg));
    kube_client::LogParams p;
    p.container = "app";
    p.follow = true;
    auto stream = co_await client.stream_pod_log("a", "web-1", p);
    if (!stream) {
      // The pod lookup that a failed stream makes before it tries again is bounded as well.
      auto pod = co_await client.get_pod("a", "web-1");
      co_return Result<std::string>::err(stream.error() + " / " + (pod ? std::string("pod read") : pod.error()));
    }
    std::string all;
    while (true) {
      auto chunk = co_await (*stream)->next();
      if (!chunk) co_return Result<std::string>::err(chunk.error());
      if (!*chunk) co_return all;
      all += **chunk;
    }
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.context);
    auto r = test_support::block_on(svc_.runtime(), job(tc.context), 30s);
    ASSERT_EQ(r.ok(), tc.ok) << (r.ok() ? *r : r.error());
    if (tc.ok) {
      EXPECT_EQ(*r, "one\n");
    } else {
      EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
      // Only the log path stalls on the stalled server; elsewhere the pod lookup cannot connect either.
      bool pod_read = r.error().find("/ pod read") != std::string::npos;
      EXPECT_EQ(pod_read, std::string(tc.context) == "stalled") << r.error();
    }
  }
  // At least one accepted connection proves that the "proxy" case really went through the stalled
  // listener.
  EXPECT_GE(stalled_proxy.accepted(), 1);
}
