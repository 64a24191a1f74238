// The kubeconfig reader against kubectl on the same files: merge order of KUBECONFIG, duplicate names, missing
// entries, relative paths, proxy-url, data and file fields; and bad input.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <sys/stat.h>

#include "kube_svc.h"
#include "platform/kube/http.h"
#include "platform/kube/kube_client.h"
#include "platform/kube/kube_time.h"
#include "platform/kube/kubeconfig.h"
#include "support/certs.h"
#include "support/fake_api_process.h"
#include "support/fake_api_server.h"

using nlohmann::json;

namespace {

const std::string kDir = std::string(QUILLET_TEST_DATA_DIR) + "/kube/merge";

test_support::CommandResult kubectl(const std::string& kubeconfig, std::vector<std::string> args) {
  std::vector<std::string> argv{"kubectl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run_command(argv, {{"KUBECONFIG", kubeconfig}, {"HOME", test_support::temp_dir("kc-home")}});
}

std::string file_text(const std::filesystem::path& p) { return test_support::TestCerts::read(p.string()); }

// kubectl's merged entry of a kind by name.
const json* entry(const json& view, const char* list, const std::string& name) {
  if (!view.contains(list) || view[list].is_null()) return nullptr;
  for (const auto& e : view[list])
    if (e["name"] == name) return &e;
  return nullptr;
}

std::string text(const json& obj, const char* key) {
  return obj.contains(key) && obj[key].is_string() ? obj[key].get<std::string>() : std::string();
}

// Points KUBECONFIG at a value for the scope.
struct EnvKubeconfig : test_support::ScopedEnv {
  explicit EnvKubeconfig(const std::string& value) : ScopedEnv("KUBECONFIG", value.c_str()) {}
};

}  // namespace

TEST(Kubeconfig, AgreesWithKubectl) {
  const std::string first = kDir + "/first.yaml", second = kDir + "/second/second.yaml";
  const std::vector<std::string> cases{
      first + ":" + second,
      second + ":" + first,
      // Empty entries, a file that does not exist and a repeated file are skipped, as kubectl skips them.
      ":" + first + "::" + kDir + "/missing.yaml:" + first + ":" + second,
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env);
    EnvKubeconfig set(env);
    auto ours = kubeconfig::load();
    ASSERT_TRUE(ours.ok()) << ours.error();

    auto names = kubectl(env, {"config", "get-contexts", "-o", "name"});
    ASSERT_EQ(names.exit_code, 0) << names.err;
    auto our_names = ours->context_names();
    std::sort(our_names.begin(), our_names.end());
    std::string joined;
    for (const auto& n : our_names) joined += n + "\n";
    EXPECT_EQ(joined, names.out);

    auto view_run = kubectl(env, {"config", "view", "--raw", "--merge", "-o", "json"});
    ASSERT_EQ(view_run.exit_code, 0) << view_run.err;
    json view = json::parse(view_run.out);
    EXPECT_EQ(ours->current_context, text(view, "current-context"));

    for (const auto& ctx_name : ours->context_names()) {
      SCOPED_TRACE(ctx_name);
      const json* kc_ctx = entry(view, "contexts", ctx_name);
      ASSERT_NE(kc_ctx, nullptr);
      const auto* ctx = ours->context(ctx_name);
      EXPECT_EQ(ctx->cluster, text((*kc_ctx)["context"], "cluster"));
      EXPECT_EQ(ctx->user, text((*kc_ctx)["context"], "user"));
      EXPECT_EQ(ctx->namespace_, text((*kc_ctx)["context"], "namespace"));

      auto sel = kubeconfig::select(*ours, ctx_name);
      // kubectl refuses the same contexts: minify names the missing entry.
      auto minified = kubectl(env, {"config", "view", "--raw", "--minify", "--flatten", "--context", ctx_name, "-o",
                                    "json"});
      ASSERT_EQ(sel.ok(), minified.exit_code == 0) << (sel.ok() ? minified.err : sel.error());
      if (!sel.ok()) continue;
      json flat = json::parse(minified.out);
      const json& kc_cluster = flat["clusters"][0]["cluster"];
      const json& kc_user = flat["users"][0]["user"];
      EXPECT_EQ(sel->cluster.server, text(kc_cluster, "server"));
      EXPECT_EQ(sel->cluster.proxy_url, text(kc_cluster, "proxy-url"));
      EXPECT_EQ(sel->cluster.insecure_skip_tls_verify, kc_cluster.value("insecure-skip-tls-verify", false));
      // Files resolve against their own file's folder: kubectl's flattened data is the content of our path.
      std::string ca = sel->cluster.certificate_authority_data;
      if (ca.empty() && !sel->cluster.certificate_authority.empty()) ca = file_text(sel->cluster.certificate_authority);
      EXPECT_EQ(http::base64_encode(ca), text(kc_cluster, "certificate-authority-data"));
      std::string cert = sel->user.client_certificate.empty() ? sel->user.client_certificate_data
                                                              : file_text(sel->user.client_certificate);
      std::string key = sel->user.client_key.empty() ? sel->user.client_key_data : file_text(sel->user.client_key);
      EXPECT_EQ(http::base64_encode(cert), text(kc_user, "client-certificate-data"));
      EXPECT_EQ(http::base64_encode(key), text(kc_user, "client-key-data"));
      EXPECT_EQ(sel->user.token, text(kc_user, "token"));
      EXPECT_EQ(sel->user.username, text(kc_user, "username"));
      EXPECT_EQ(sel->user.password, text(kc_user, "password"));
      EXPECT_EQ(sel->user.as, text(kc_user, "as"));
      if (!sel->user.token_file.empty()) {
        EXPECT_TRUE(sel->user.token_file.is_absolute());
        EXPECT_EQ(file_text(sel->user.token_file), "token-from-file\n");
      }
    }
  }
}

TEST(Kubeconfig, ClientSettingsOfAContext) {
  EnvKubeconfig set(kDir + "/first.yaml:" + kDir + "/second/second.yaml");
  auto kc = kubeconfig::load();
  ASSERT_TRUE(kc.ok()) << kc.error();
  struct Case {
    const char* context;
    kube_client::AuthKind auth;
    std::string default_namespace;
    std::string proxy;
  };
  // Certificates in these fixtures are placeholders, so only contexts without them build a full configuration.
  for (const auto& tc : {Case{"from-second", kube_client::AuthKind::Basic, "second-ns", ""},
                         Case{"tf", kube_client::AuthKind::TokenFile, "default", ""}}) {
    SCOPED_TRACE(tc.context);
    auto sel = kubeconfig::select(*kc, tc.context);
    ASSERT_TRUE(sel.ok()) << sel.error();
    auto cfg = kube_client::make_config(*sel, std::chrono::seconds(10));
    // The cluster's CA data is a placeholder too: the configuration names it as unparsable.
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error(), "the certificate authority of cluster \"second\" holds no PEM certificate");
    sel->cluster.certificate_authority_data = test_support::TestCerts::read(test_support::test_certs().ca_cert);
    cfg = kube_client::make_config(*sel, std::chrono::seconds(10));
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->auth, tc.auth);
    EXPECT_EQ(cfg->default_namespace, tc.default_namespace);
    EXPECT_EQ(cfg->server, "https://second.example");
    EXPECT_TRUE(cfg->insecure_skip_tls_verify);
    EXPECT_EQ(cfg->connect_timeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(cfg->read_timeout, std::chrono::milliseconds(10000));
    if (tc.auth == kube_client::AuthKind::Basic) {
      EXPECT_EQ(cfg->basic_header, "Basic " + http::base64_encode("bob:hunter2"));
    } else {
      EXPECT_EQ(cfg->token, "token-from-file");
    }
  }
  auto imp = kubeconfig::select(*kc, "only-first");
  ASSERT_TRUE(imp.ok());
  EXPECT_EQ(imp->user.as, "impersonated");
  EXPECT_EQ(imp->user.as_groups, (std::vector<std::string>{"g1", "g2"}));
}

TEST(Kubeconfig, BadInputFailsLikeKubectl) {
  std::string dir = test_support::temp_dir("quillet-kc-bad");
  struct Case {
    const char* name;
    std::string yaml;
    std::string error_part;
  };
  std::vector<Case> cases{
      {"not-yaml", "clusters: [\n  - {name: a\n", "error loading config file"},
      {"not-a-map", "- just\n- a list\n", "not a kubeconfig map"},
      {"duplicate", "clusters:\n- name: c\n  cluster: {server: https://a}\n- name: c\n  cluster: {server: https://b}\n",
       "duplicate name \"c\" in clusters"},
      {"bad-base64", "users:\n- name: u\n  user: {client-key-data: '%%%'}\n",
       "users[u].user.client-key-data is not valid Base64"},
      {"bad-flag", "clusters:\n- name: c\n  cluster: {server: https://a, insecure-skip-tls-verify: maybe}\n",
       "is not a boolean"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = dir + "/" + tc.name;
    std::ofstream(path) << tc.yaml;
    auto ours = kubeconfig::load_files({path});
    ASSERT_FALSE(ours.ok());
    EXPECT_NE(ours.error().find(tc.error_part), std::string::npos) << ours.error();
    // kubectl refuses the same files.
    auto k = kubectl(path, {"config", "view", "--raw"});
    EXPECT_NE(k.exit_code, 0) << k.out;
  }
  EnvKubeconfig none(dir + "/does-not-exist");
  auto missing = kubeconfig::load();
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("no kubeconfig found"), std::string::npos) << missing.error();
  EXPECT_FALSE(kubeconfig::can_read());
}

TEST(Kubeconfig, PathsFromTheEnvironment) {
  {
    EnvKubeconfig set("/a:/b::/a:");
    EXPECT_EQ(kubeconfig::paths(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  }
  {
    // A KUBECONFIG that lists no path means the file in ~/.kube.
    EnvKubeconfig set(":");
    auto p = kubeconfig::paths();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0], std::filesystem::path(std::getenv("HOME")) / ".kube" / "config");
  }
}

TEST(KubeTime, Rfc3339) {
  auto t = kube_time::parse_rfc3339("2024-03-04T05:06:07Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(datetime::to_rfc3339(*t), "2024-03-04T05:06:07.000000000Z");
  EXPECT_EQ(datetime::to_rfc3339(*kube_time::parse_rfc3339("2024-03-04T07:06:07.5+02:00")),
            "2024-03-04T05:06:07.500000000Z");
  EXPECT_EQ(*kube_time::parse_rfc3339("9999-12-31T23:59:59Z"), datetime::DateTime::max());
  for (const char* bad : {"", "2024-03-04", "2024-13-01T00:00:00Z", "2024-02-30T00:00:00Z", "2024-03-04T05:06:07",
                          "2024-03-04T05:06:07Zjunk"})
    EXPECT_FALSE(kube_time::parse_rfc3339(bad).has_value()) << bad;
}

// The same texts through both entries: log lines are read strictly, API and plugin times as Go writes them.
TEST(KubeTime, StrictAndLenientEntriesAnswerEachText) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    std::optional<int64_t> strict, lenient;
  } cases[] = {
      {"2024-05-01T10:00:00.123456789Z", 1'714'557'600'123'456'789, 1'714'557'600'123'456'789},
      {"2024-05-01t12:00:00.5+02:00", 1'714'557'600'500'000'000, 1'714'557'600'500'000'000},
      {"2024-05-01 10:00:00Z", std::nullopt, 1'714'557'600'000'000'000},
      {"2024-05-01T10:00:00+25:00", std::nullopt, 1'714'467'600'000'000'000},
      {"2300-01-01T00:00:00Z", std::nullopt, kMax},
      {"2300-02-29T00:00:00Z", std::nullopt, std::nullopt},  // not a leap year, however far
      {"1677-09-21T00:12:43.145224191Z", std::nullopt, std::nullopt},
      {"2016-12-31T23:59:60Z", 1'483'228'800'000'000'000, 1'483'228'800'000'000'000},
      {"2024-05-01T10:00:00", std::nullopt, std::nullopt},
      {"2024-05-01T10:00:00+02", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kube_time::parse_rfc3339_ns(c.text), c.strict) << c.text;
    auto lenient = kube_time::parse_rfc3339(c.text);
    EXPECT_EQ(lenient ? std::optional(lenient->time_since_epoch().count()) : std::nullopt, c.lenient) << c.text;
  }
}

TEST(Kubeconfig, FilesThatNeverEndOrBlockAreBounded) {
  std::string dir = test_support::temp_dir("quillet-kc-files");
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir + "/a-dir");
  struct Case {
    std::string path;
    bool ok;
    std::string error_part;
  };
  // A FIFO nobody writes to reads as an empty file at once instead of blocking the reader.
  std::vector<Case> cases{{"/dev/zero", false, "cannot read kubeconfig file \"/dev/zero\": is larger than 16 MiB"},
                          {fifo, true, ""},
                          {dir + "/a-dir", false, "is a directory"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = kubeconfig::load_files({tc.path});
    ASSERT_EQ(r.ok(), tc.ok) << (r.ok() ? "read" : r.error());
    if (!tc.ok) EXPECT_NE(r.error().find(tc.error_part), std::string::npos) << r.error();
    else EXPECT_TRUE(r->contexts.empty());
  }
}

TEST(Kubeconfig, MergingManyEntriesTakesLinearTime) {
  // Two configs of 300,000 contexts each, every second name in both. Merging them entry by entry against the
  // whole list would take on the order of 10^11 name comparisons (hours); a linear merge takes well under a
  // second, so the generous bound below only catches the quadratic form.
  constexpr int kCount = 300000;
  kubeconfig::Kubeconfig first, second;
  first.contexts.reserve(kCount);
  second.contexts.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    first.contexts.push_back({"ctx-" + std::to_string(2 * i), {"first", "u", ""}});
    second.contexts.push_back({"ctx-" + std::to_string(i), {"second", "u", ""}});
  }
  auto t0 = std::chrono::steady_clock::now();
  kubeconfig::merge(first, std::move(second));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(60));
  // The first config's entries keep their place and win; the new names follow in their own order.
  ASSERT_EQ(first.contexts.size(), static_cast<size_t>(kCount + kCount / 2));
  EXPECT_EQ(first.contexts[0].name, "ctx-0");
  EXPECT_EQ(first.contexts[0].value.cluster, "first");
  EXPECT_EQ(first.contexts[kCount].name, "ctx-1");
  EXPECT_EQ(first.contexts[kCount].value.cluster, "second");
  EXPECT_EQ(first.contexts.back().name, "ctx-" + std::to_string(kCount - 1));
  EXPECT_EQ(first.context("ctx-2")->cluster, "first");
  EXPECT_EQ(first.context("ctx-3")->cluster, "second");
}

// Booleans are read as kubectl reads them: YAML 1.1's words in lower case, capitalised or upper case, unquoted
// (or tagged !!bool). Every other spelling fails the whole file, for kubectl and for us, naming file and key.
TEST(Kubeconfig, BooleansAreReadAsKubectlReadsThem) {
  std::string dir = test_support::temp_dir("quillet-kc-bool");
  enum Want { True, False, Error };
  struct Case {
    const char* spelling;
    Want want;  // what kubectl 1.32 makes of it
  };
  const std::vector<Case> cases{
      {"true", True},    {"True", True},    {"TRUE", True},   {"y", True},        {"Y", True},
      {"yes", True},     {"Yes", True},     {"YES", True},    {"on", True},       {"On", True},
      {"ON", True},      {"!!bool yes", True}, {"yes # kept", True},
      {"false", False},  {"False", False},  {"FALSE", False}, {"n", False},       {"N", False},
      {"no", False},     {"No", False},     {"NO", False},    {"off", False},     {"Off", False},
      {"OFF", False},    {"~", False},      {"", False},
      {"tRUE", Error},   {"yEs", Error},    {"oN", Error},    {"\"yes\"", Error}, {"'true'", Error},
      {"1", Error},      {"0", Error},      {"t", Error},     {"!!str true", Error}, {"[true]", Error},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.spelling);
    const std::string path = dir + "/config";
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n"
                        << "    server: https://127.0.0.1:1\n    insecure-skip-tls-verify: " << tc.spelling << "\n"
                        << "users:\n- name: u\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                        << "      command: plugin\n      provideClusterInfo: " << tc.spelling << "\n";
    auto ours = kubeconfig::load_files({path});
    auto theirs = kubectl(path, {"config", "view", "-o", "json"});
    ASSERT_EQ(theirs.exit_code == 0, tc.want != Error) << theirs.err;
    if (tc.want == Error) {
      ASSERT_FALSE(ours.ok());
      // The file and the key, so the user knows where to look.
      EXPECT_NE(ours.error().find("\"" + path + "\""), std::string::npos) << ours.error();
      EXPECT_NE(ours.error().find("clusters[c].cluster.insecure-skip-tls-verify is not a boolean"), std::string::npos)
          << ours.error();
      continue;
    }
    ASSERT_TRUE(ours.ok()) << ours.error();
    json view = json::parse(theirs.out);
    const bool kubectl_insecure = view["clusters"][0]["cluster"].value("insecure-skip-tls-verify", false);
    const bool kubectl_cluster_info = view["users"][0]["user"]["exec"].value("provideClusterInfo", false);
    EXPECT_EQ(kubectl_insecure, tc.want == True);
    EXPECT_EQ(ours->cluster("c")->insecure_skip_tls_verify, kubectl_insecure);
    EXPECT_EQ(ours->user("u")->exec->provide_cluster_info, kubectl_cluster_info);
  }
}

// What a spelling means reaches the connection: "yes" and "on" accept the test server's certificate without its
// CA, "no" and "off" check it and fail; kubectl does the same against the same server.
TEST(Kubeconfig, InsecureSkipSpellingsDecideTheTlsCheck) {
  test_support::FakeApiServer server(json{{"namespaces", {"a"}}});
  runtime::Runtime rt(2);
  std::string dir = test_support::temp_dir("quillet-kc-insecure");
  for (const auto& [spelling, connects] : std::vector<std::pair<std::string, bool>>{
           {"yes", true}, {"On", true}, {"no", false}, {"OFF", false}}) {
    SCOPED_TRACE(spelling);
    const std::string path = dir + "/config-" + spelling;
    std::ofstream(path) << "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " << server.url()
                        << "\n    insecure-skip-tls-verify: " << spelling
                        << "\nusers:\n- name: u\n  user: {token: t}\ncontexts:\n- name: ctx\n  context: {cluster: c, user: u}\n"
                        << "current-context: ctx\n";
    EnvKubeconfig set(path);
    auto ours = test_support::block_on(rt, kube_svc::load_namespaces("ctx"), std::chrono::seconds(60));
    EXPECT_EQ(ours.ok(), connects) << (ours.ok() ? "listed" : ours.error());
    auto theirs = kubectl(path, {"get", "ns", "-o", "name", "--request-timeout", "20s"});
    EXPECT_EQ(theirs.exit_code == 0, connects) << theirs.err;
    if (connects) EXPECT_EQ(theirs.out, "namespace/a\n");
    else EXPECT_NE(ours.error().find("certificate"), std::string::npos) << ours.error();
  }
}
