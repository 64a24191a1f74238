// Namespace and pod listings page by page against the fake API server, side by side with kubectl on the same
// server: thousands of pods in many pages, lists larger than one answer may be, pages that arrive slowly, an
// expired continue token, a server without paging and one whose pages never end.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>

#include "kube_svc.h"
#include "support/fake_api_server.h"
#include "support/kubeconfig_factory.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

using namespace std::chrono_literals;
using kube_svc::NamespaceData;
using nlohmann::json;
using test_support::FakeApiServer;
using test_support::KubeconfigFactory;

namespace {

const NamespaceData kAll{"All", "", true, true};

class KubeListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      env_.push_back(std::make_unique<test_support::ScopedEnv>(v, nullptr));
  }

  // A kubeconfig with the context "ctx" for the server, which KUBECONFIG then names.
  std::string use(const FakeApiServer& server) {
    kubeconfig_ = KubeconfigFactory()
                      .test_cluster("c", server.url())
                      .user("u", test_support::fields("{token: t}"))  // without one kubectl asks for a login
                      .context("ctx", "c", "u")
                      .current_context("ctx")
                      .write(dir_ + "/config");
    env_.push_back(std::make_unique<test_support::ScopedEnv>("KUBECONFIG", kubeconfig_.c_str()));
    return kubeconfig_;
  }

  Result<std::vector<kube_svc::PodData>> pods(std::vector<NamespaceData> rows, kube_svc::PodsArrived arrived = {}) {
    auto p = svc_.get_pods("ctx", std::move(rows), std::move(arrived));
    return test_support::wait_for(p, 180s);
  }
  Result<std::vector<NamespaceData>> namespaces() {
    auto p = svc_.get_namespaces("ctx");
    return test_support::wait_for(p, 180s);
  }

  // kubectl against the same kubeconfig; it pages with its default chunk size of 500.
  test_support::CommandResult kubectl(std::vector<std::string> args) {
    std::vector<std::string> argv{"kubectl", "--kubeconfig", kubeconfig_, "--cache-dir", dir_ + "/cache",
                                  "--request-timeout", "60s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_command(argv, {{"HOME", dir_}}, 180s);
  }

  // The list requests the server received for a path, with their query texts.
  static std::vector<std::string> list_queries(const FakeApiServer& server, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r["path"] == path) out.push_back(r["query"].get<std::string>());
    return out;
  }

  std::string dir_ = test_support::temp_dir("quillet-kube-listing");
  std::string kubeconfig_;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
  kube_svc::KubeSvc svc_{std::make_unique<runtime::Runtime>(2)};
};

// "namespace name" lines of a pod list.
std::string pod_lines(const std::vector<kube_svc::PodData>& pods) {
  std::string out;
  for (const auto& p : pods) out += p.namespace_ + " " + p.name + "\n";
  return out;
}

// kubectl's custom-columns output with its padding collapsed to one space.
std::string collapse_columns(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    if (!joined.empty()) out += joined + "\n";
  }
  return out;
}

}  // namespace

// 20,000 pods in 40 pages and 1,100 namespaces in 3: the same rows in the same order as kubectl lists them.
TEST_F(KubeListingTest, ManyPagesGiveWhatKubectlLists) {
  std::vector<std::string> nss;
  for (int i = 0; i < 1100; ++i) nss.push_back(fmt::format("ns-{:04d}", i));
  FakeApiServer server(json{
      {"namespaces", nss},
      {"generated_pods",
       {{"count", 20000}, {"namespaces", {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta"}}}}});
  use(server);

  auto arrived = std::make_shared<std::atomic<size_t>>(0);
  auto ours = pods({kAll}, arrived);
  ASSERT_TRUE(ours.ok()) << ours.error();
  ASSERT_EQ(ours->size(), 20000u);
  EXPECT_EQ(arrived->load(), 20000u);
  auto theirs = kubectl({"get", "pods", "-A", "--no-headers", "-o",
                         "custom-columns=NAMESPACE:.metadata.namespace,NAME:.metadata.name"});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  EXPECT_EQ(pod_lines(*ours), collapse_columns(theirs.out));
  // Same names in different namespaces stay apart.
  EXPECT_EQ((*ours)[0].name, (*ours)[2858].name);

  // Our pages: the first without a token, every later one with the token the page before it gave.
  auto queries = list_queries(server, "/api/v1/namespaces//pods");
  ASSERT_EQ(queries.size(), 40u);
  EXPECT_EQ(queries[0], "limit=500");
  std::set<std::string> distinct(queries.begin(), queries.end());
  EXPECT_EQ(distinct.size(), 40u);
  for (size_t i = 1; i < queries.size(); ++i) EXPECT_NE(queries[i].find("continue="), std::string::npos) << i;
  // kubectl paged the same list the same way.
  EXPECT_EQ(list_queries(server, "/api/v1/pods").size(), 40u);

  auto ns = namespaces();
  ASSERT_TRUE(ns.ok()) << ns.error();
  auto kubectl_ns = kubectl({"get", "ns", "-o", "name"});
  ASSERT_EQ(kubectl_ns.exit_code, 0) << kubectl_ns.err;
  std::string ours_ns;
  for (size_t i = 1; i < ns->size(); ++i) ours_ns += "namespace/" + (*ns)[i].name + "\n";
  EXPECT_EQ((*ns)[0], (NamespaceData{"All", "", false, true}));
  EXPECT_EQ(ours_ns, kubectl_ns.out);
  EXPECT_EQ(list_queries(server, "/api/v1/namespaces").size(), 3u + 3u);  // ours and kubectl's
}

// 7,000 pods of 10 KB: 71 MB in all, more than one answer may hold, yet every page is well under the bound.
TEST_F(KubeListingTest, AListLargerThanOneAnswerIsReadPageByPage) {
  FakeApiServer server(json{{"generated_pods", {{"count", 7000}, {"namespaces", {"a", "b"}}, {"pad", 10000}}}});
  use(server);
  auto arrived = std::make_shared<std::atomic<size_t>>(0);
  auto ours = pods({kAll, {"b", "b", true, false}}, arrived);
  ASSERT_TRUE(ours.ok()) << ours.error();
  // The "All" row and then b again: counts go on across the rows.
  EXPECT_EQ(ours->size(), 7000u + 3500u);
  EXPECT_EQ(arrived->load(), 10500u);
  EXPECT_EQ(list_queries(server, "/api/v1/namespaces//pods").size(), 14u);
  EXPECT_EQ(list_queries(server, "/api/v1/namespaces/b/pods").size(), 7u);
}

// Pages that arrive steadily over 12 s in all: each page has its own 10 s, as each of kubectl's requests does.
TEST_F(KubeListingTest, SlowPagesEachHaveTheirOwnTimeBound) {
  FakeApiServer server(json{{"generated_pods", {{"count", 1500}, {"namespaces", {"a"}}}},
                            {"slow_list", {{"items_per_second", 125}}}});
  use(server);
  auto peer = std::async(std::launch::async, [&] {
    return kubectl({"get", "pods", "-n", "a", "--no-headers", "-o", "custom-columns=NAME:.metadata.name"});
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto ours = pods({{"a", "a", true, false}});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ours.ok()) << ours.error();
  EXPECT_EQ(ours->size(), 1500u);
  EXPECT_GT(took, 10s);  // longer than one request may take
  auto theirs = peer.get();
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  std::string names;
  for (const auto& p : *ours) names += p.name + "\n";
  EXPECT_EQ(names, collapse_columns(theirs.out));
}

// An expired continue token starts the list over once; a second expiry ends it with an error that says so.
TEST_F(KubeListingTest, ExpiredContinueTokenStartsTheListOverOnce) {
  struct Case {
    int expired;
    bool ok;
  };
  for (const auto& tc : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(tc.expired);
    FakeApiServer server(
        json{{"generated_pods", {{"count", 1200}, {"namespaces", {"a"}}}}, {"expired_continue", tc.expired}});
    use(server);
    test_support::LogCapture log(spdlog::level::info);
    auto arrived = std::make_shared<std::atomic<size_t>>(0);
    auto ours = pods({{"a", "a", true, false}}, arrived);
    auto queries = list_queries(server, "/api/v1/namespaces/a/pods");
    EXPECT_EQ(log.matching("listing again from the first page").size(), 1u);
    ASSERT_GE(queries.size(), 3u);
    EXPECT_EQ(queries[0], "limit=500");
    EXPECT_NE(queries[1].find("continue="), std::string::npos);
    EXPECT_EQ(queries[2], "limit=500");  // the first page again
    ASSERT_EQ(ours.ok(), tc.ok) << (ours.ok() ? "listed" : ours.error());
    if (tc.ok) {
      ASSERT_EQ(ours->size(), 1200u);  // nothing twice
      std::set<std::string> names;
      for (const auto& p : *ours) names.insert(p.name);
      EXPECT_EQ(names.size(), 1200u);
      EXPECT_EQ(arrived->load(), 1200u);
      EXPECT_EQ(queries.size(), 2u + 3u);
    } else {
      EXPECT_EQ(queries.size(), 4u);
      EXPECT_NE(ours.error().find("expired, and listing it again from the first page failed too"), std::string::npos)
          << ours.error();
      EXPECT_NE(ours.error().find("API error 410 Expired"), std::string::npos) << ours.error();
    }
  }
}

// A server that answers every list whole still works; one whose pages never end is refused instead of growing
// without end.
TEST_F(KubeListingTest, ServersThatDoNotPageAsAsked) {
  struct Case {
    const char* option;
    bool ok;
    std::string error;
  };
  for (const auto& tc : {Case{"ignore_limit", true, ""}, Case{"stuck_continue", false, "the same continue token"}}) {
    SCOPED_TRACE(tc.option);
    FakeApiServer server(json{{"generated_pods", {{"count", 1200}, {"namespaces", {"a"}}}}, {tc.option, true}});
    use(server);
    auto ours = pods({{"a", "a", true, false}});
    ASSERT_EQ(ours.ok(), tc.ok) << (ours.ok() ? "listed" : ours.error());
    auto queries = list_queries(server, "/api/v1/namespaces/a/pods");
    if (tc.ok) {
      EXPECT_EQ(ours->size(), 1200u);
      EXPECT_EQ(queries.size(), 1u);
    } else {
      EXPECT_NE(ours.error().find(tc.error), std::string::npos) << ours.error();
      EXPECT_EQ(queries.size(), 2u);
    }
  }
}
