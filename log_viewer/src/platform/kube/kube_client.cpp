// The Kubernetes client: configuration from a kubeconfig selection, authenticated requests and the typed
// readers of API bodies.
//
// Index
//   - Files, certificates, and the typed readers of API bodies
//   - Configuration
//   - Client
//   - The client of a kubeconfig context
#include "platform/kube/kube_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>

#include "platform/kube/exec_credential.h"
#include "platform/kube/kube_time.h"
#include "platform/core/logging.h"
#include "platform/core/runtime.h"
#include "platform/core/whole_file.h"

namespace kube_client {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A token file is read again after this long, so a rotated token is picked up by a long-lived client.
constexpr auto kTokenFileRefresh = std::chrono::minutes(1);

// On failure the error names what the file is for and its path, so a message points at the
// kubeconfig entry at fault.
Result<std::string> read_file(const std::filesystem::path& path, const std::string& what) {
  auto text = whole_file::read(path);
  if (!text) return Result<std::string>::err(fmt::format("cannot read {} \"{}\": {}", what, path.string(), text.error()));
  return text;
}

// Strips whitespace at both ends, so "  abc\n" becomes "abc"; a token file ending in a line break
// must not carry it into the Authorization header.
std::string trim_space(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Lets BioPtr free OpenSSL memory BIOs on every return path, the early error returns included.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The PEM blocks of type CERTIFICATE of a bundle, each checked to parse; other blocks are left out.
Result<std::string> certificate_blocks(const std::string& pem, const std::string& what) {
  // Each CERTIFICATE block is decoded from DER and written back to the output BIO, so the result
  // holds only re-encoded certificates: a bundle of two certificates and one PRIVATE KEY block
  // gives two blocks and a count of 2.
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  int count = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // PEM_read_bio returns 0 at the end of the buffer as well as on a block it cannot read, so
    // either ends the loop.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    bool ok = true;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert) {
        PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
        ++count;
      } else {
        ok = false;
      }
    }
    // PEM_read_bio allocates name, header and data for every block, certificate or not; they are
    // freed here before any return.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) {
      // Clears OpenSSL's per-thread error queue so a stale entry does not surface in a later,
      // unrelated TLS error.
      ERR_clear_error();
      return Result<std::string>::err(fmt::format("{} holds a certificate that does not parse", what));
    }
  }
  // Reaching the end of input leaves a "no start line" style error on OpenSSL's queue; it is
  // cleared for the same reason.
  ERR_clear_error();
  // A bundle without any certificate is refused instead of giving an empty set of roots.
  if (count == 0) return Result<std::string>::err(fmt::format("{} holds no PEM certificate", what));
  char* buf = nullptr;
  // BIO_get_mem_data points into the output BIO's buffer; the string copies it before the BIO is
  // freed on return.
  long n = BIO_get_mem_data(out.get(), &buf);
  return std::string(buf, static_cast<size_t>(n));
}

// Checks that a client certificate and key parse and belong together.
std::string check_identity(const std::string& cert_pem, const std::string& key_pem, const std::string& who) {
  // Only the first certificate of cert_pem is read and matched against the key.
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!cert) {
    ERR_clear_error();
    return fmt::format("the client certificate of {} does not parse", who);
  }
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  // No passphrase callback: an encrypted key fails instead of prompting on a terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  // err stays empty when the pair parses and matches; callers treat an empty string as success.
  std::string err;
  if (!key) err = fmt::format("the client key of {} does not parse", who);
  else if (X509_check_private_key(cert, key) != 1) err = fmt::format("the client certificate and key of {} do not match", who);
  // Both frees run on every path after the certificate parsed; key is null here when the key did
  // not parse.
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  return err;
}

// curl_easy_escape percent-encodes every byte but letters, digits and -._~, so a value holding "/"
// or "?" stays inside one path segment or query value; a failed escape gives an empty string.
std::string escape_segment(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

// -- typed readers

const json* field(const json& obj, const char* key) {
  // A missing key, a JSON null, or an obj that is not an object all read as absent; the pointer is
  // valid only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent or null gives nullopt; a present non-string throws with a path such as "metadata.name is
// not a text", which read_list and parse_pod turn into their messages.
std::optional<std::string> opt_text(const json& obj, const char* key, const char* where) {
  const json* v = field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error(fmt::format("{}.{} is not a text", where, key));
  return v->get<std::string>();
}

// A missing metadata gives an ObjectMeta with every field empty; only metadata of the wrong type
// or a malformed creationTimestamp throws.
ObjectMeta read_meta(const json& obj) {
  ObjectMeta m;
  const json* meta = field(obj, "metadata");
  if (!meta) return m;
  if (!meta->is_object()) throw std::runtime_error("metadata is not an object");
  m.name = opt_text(*meta, "name", "metadata");
  m.generate_name = opt_text(*meta, "generateName", "metadata");
  m.namespace_ = opt_text(*meta, "namespace", "metadata");
  if (auto ts = opt_text(*meta, "creationTimestamp", "metadata")) {
    m.creation_timestamp = kube_time::parse_rfc3339(*ts);
    if (!m.creation_timestamp) throw std::runtime_error("metadata.creationTimestamp is not an RFC 3339 time");
  }
  return m;
}

// An entry without a name is kept as "", so the result keeps the count and order of the spec's
// containers.
std::vector<std::string> container_names(const json& spec, const char* key) {
  std::vector<std::string> out;
  const json* list = field(spec, key);
  if (!list) return out;
  if (!list->is_array()) throw std::runtime_error(fmt::format("spec.{} is not a list", key));
  for (const auto& c : *list) {
    auto name = opt_text(c, "name", key);
    out.push_back(name.value_or(""));
  }
  return out;
}

// spec and status are optional and stay default constructed when absent; init containers are
// passed before the regular ones.
Pod read_pod(const json& obj) {
  if (!obj.is_object()) throw std::runtime_error("a pod is not an object");
  Pod p;
  p.metadata = read_meta(obj);
  if (const json* spec = field(obj, "spec")) {
    if (!spec->is_object()) throw std::runtime_error("spec is not an object");
    p.spec = PodSpec{container_names(*spec, "initContainers"), container_names(*spec, "containers")};
  }
  if (const json* status = field(obj, "status")) {
    if (!status->is_object()) throw std::runtime_error("status is not an object");
    p.status = PodStatus{opt_text(*status, "phase", "status")};
  }
  return p;
}

// Two stages: a body that is not JSON and JSON of the wrong shape get different messages; the
// readers report shape errors by throwing, and every such throw is caught in the second stage.
template <class T, class Fn>
Result<ListPage<T>> read_list(const std::string& body, const char* kind, Fn&& read) {
  using R = Result<ListPage<T>>;
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return R::err(fmt::format("the {} response is not valid JSON: {}", kind, e.what()));
  }
  try {
    const json* items = field(j, "items");
    // An items key that is absent or null means an empty list; any other non-array value makes the
    // whole response not a list.
    if (!j.is_object() || (j.contains("items") && !j["items"].is_null() && !j["items"].is_array()))
      return R::err(fmt::format("the {} response is not a list", kind));
    ListPage<T> page;
    if (items) {
      page.items.reserve(items->size());
      // One bad item fails the whole page; no partial page is returned.
      for (const auto& item : *items) page.items.push_back(read(item));
    }
    if (const json* meta = field(j, "metadata")) {
      if (!meta->is_object()) throw std::runtime_error("metadata is not an object");
      // A missing continue token is stored as "", which list_all takes as the last page.
      page.continue_token = opt_text(*meta, "continue", "metadata").value_or("");
    }
    return page;
  } catch (const std::exception& e) {
    return R::err(fmt::format("the {} response is not a valid list: {}", kind, e.what()));
  }
}

}  // namespace

// Each item must be an object; a namespace keeps only its metadata.
Result<ListPage<Namespace>> parse_namespace_list(const std::string& body) {
  return read_list<Namespace>(body, "namespace list", [](const json& item) {
    if (!item.is_object()) throw std::runtime_error("a namespace is not an object");
    return Namespace{read_meta(item)};
  });
}

Result<ListPage<Pod>> parse_pod_list(const std::string& body) {
  return read_list<Pod>(body, "pod list", [](const json& item) { return read_pod(item); });
}

// json::exception derives from std::exception, so it is caught first to tell a parse failure from
// a wrong shape.
Result<Pod> parse_pod(const std::string& body) {
  try {
    return read_pod(json::parse(body));
  } catch (const json::exception& e) {
    return Result<Pod>::err(fmt::format("the pod response is not valid JSON: {}", e.what()));
  } catch (const std::exception& e) {
    return Result<Pod>::err(fmt::format("the pod response is not a valid pod: {}", e.what()));
  }
}

// Reads both forms of Retry-After: a count of seconds, or an HTTP date turned into the wait from
// now; nullopt for an empty or unreadable value.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than nine digits are capped at 999999999 seconds, which also keeps std::stoll from
    // throwing on a very long digit run; "120" gives 120 seconds.
    if (value.size() > 9) return std::chrono::seconds(999999999);  // beyond any wait that matters
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole value must match the format; any text left after GMT makes it unreadable.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, matching the GMT of the format; a date at or before now gives
  // a wait of zero.
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(at - now);
}

// Prefers the message of a Kubernetes Status object: status 403 with reason Forbidden gives "API
// error 403 Forbidden: <message>"; a body that is not JSON or not a Status falls through to the
// raw text.
std::string error_message(const http::Response& r) {
  try {
    json j = json::parse(r.body);
    if (j.is_object() && j.value("kind", "") == "Status") {
      std::string message = j.value("message", "");
      std::string reason = j.value("reason", "");
      return fmt::format("API error {}{}: {}", r.status, reason.empty() ? "" : " " + reason, message);
    }
  } catch (const std::exception&) {
  }
  // At most the first 300 bytes, trailing whitespace removed; an empty body with status 500 gives
  // just "API error 500".
  std::string text = r.body.substr(0, 300);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? fmt::format("API error {}", r.status) : fmt::format("API error {}: {}", r.status, text);
}

// container always leads, even when empty. Container "app", tail_lines 100 and timestamps give
// "container=app&tailLines=100&timestamps=true"; sinceTime is escaped because an RFC 3339 time
// holds ':' and may hold '+'.
std::string log_query(const LogParams& p) {
  std::string q = "container=" + escape_segment(p.container);
  if (p.follow) q += "&follow=true";
  if (p.previous) q += "&previous=true";
  if (p.since_seconds) q += fmt::format("&sinceSeconds={}", *p.since_seconds);
  if (p.since_time) q += "&sinceTime=" + escape_segment(*p.since_time);
  if (p.tail_lines) q += fmt::format("&tailLines={}", *p.tail_lines);
  if (p.timestamps) q += "&timestamps=true";
  return q;
}

// -------------------------------------------------------------------------------------------------------------------
// Configuration

Result<std::string> proxy_for(const kubeconfig::Cluster& cluster) {
  // The cluster's proxy-url wins; otherwise the first non-empty variable in this order is taken,
  // whether the server is http or https. origin records where the value came from, for the error
  // message.
  std::string value = cluster.proxy_url;
  std::string origin = "the cluster's proxy-url";
  for (const char* var : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    if (!value.empty()) break;
    if (const char* v = std::getenv(var); v && *v) {
      value = v;
      origin = var;
    }
  }
  // No proxy is a success with an empty string, which http::Request reads as a direct connection.
  if (value.empty()) return std::string();
  if (auto why = http::check_url(value); !why.empty())
    return Result<std::string>::err(fmt::format("the proxy URL of {} is not a valid URI: {}", origin, why));
  return value;
}

// Reads certificate, key and token files and may run an exec plugin, so it blocks; get_kube_client
// runs it on the blocking pool.
Result<ClientConfig> make_config(const kubeconfig::Selection& sel, std::optional<std::chrono::milliseconds> timeout) {
  using R = Result<ClientConfig>;
  ClientConfig c;
  const auto& cl = sel.cluster;
  const auto& u = sel.user;
  std::string cluster_who = fmt::format("cluster \"{}\"", sel.cluster_name);
  std::string user_who = fmt::format("user \"{}\"", sel.user_name);

  if (cl.server.empty()) return R::err(fmt::format("{} has no server", cluster_who));
  if (auto why = http::check_url(cl.server); !why.empty())
    return R::err(fmt::format("the server URL of {} is not valid: {}", cluster_who, why));
  // check_url takes a URL without a scheme as http, so the scheme is demanded here:
  // "example.com:6443" passes check_url but is refused.
  std::string scheme = cl.server.substr(0, cl.server.find("://"));
  if (cl.server.find("://") == std::string::npos || (scheme != "https" && scheme != "http"))
    return R::err(fmt::format("the server URL of {} must start with https:// or http://", cluster_who));
  c.server = cl.server;
  while (!c.server.empty() && c.server.back() == '/') c.server.pop_back();
  // A context without a namespace uses "default".
  c.default_namespace = sel.context.namespace_.empty() ? "default" : sel.context.namespace_;
  c.insecure_skip_tls_verify = cl.insecure_skip_tls_verify;
  c.cluster = cl;

  // Root certificates: the data field wins over the file, as in kubectl.
  std::string ca = cl.certificate_authority_data;
  bool has_ca = !ca.empty();
  if (!has_ca && !cl.certificate_authority.empty()) {
    auto f = read_file(cl.certificate_authority, "the certificate-authority file of " + cluster_who);
    if (!f) return R::err(f.error());
    ca = *f;
    has_ca = true;  // a named file that holds nothing is an error below, never the system's roots instead
  }
  // The CA is kept both as checked blocks for TLS and as raw data in c.cluster, which is what exec
  // plugins are given as cluster information.
  if (has_ca) {
    auto blocks = certificate_blocks(ca, "the certificate authority of " + cluster_who);
    if (!blocks) return R::err(blocks.error());
    c.root_certificates = *blocks;
    c.cluster.certificate_authority_data = ca;
  }

  // Client identity.
  // A certificate or key that is named counts as given, even when its file turns out empty: it then fails to
  // parse below instead of the requests going out without the identity.
  std::string cert = u.client_certificate_data, key = u.client_key_data;
  bool has_cert = !cert.empty(), has_key = !key.empty();
  if (!has_cert && !u.client_certificate.empty()) {
    auto f = read_file(u.client_certificate, "the client-certificate file of " + user_who);
    if (!f) return R::err(f.error());
    cert = *f;
    has_cert = true;
  }
  if (!has_key && !u.client_key.empty()) {
    auto f = read_file(u.client_key, "the client-key file of " + user_who);
    if (!f) return R::err(f.error());
    key = *f;
    has_key = true;
  }
  // Only one half of the pair is an error; the message names the missing half, e.g. a key without
  // a certificate.
  if (has_cert != has_key)
    return R::err(fmt::format("{} has a client {} without a client {}", user_who, !has_cert ? "key" : "certificate",
                              !has_cert ? "certificate" : "key"));

  // Request credentials, in this order of precedence.
  if (!u.username.empty() && !u.password.empty()) {
    // Basic needs both username and password; with only one of them, a later credential in the
    // chain applies.
    c.auth = AuthKind::Basic;
    // The header is built once here and request() only copies it.
    c.basic_header = "Basic " + http::base64_encode(u.username + ":" + u.password);
  } else if (!u.token.empty()) {
    c.auth = AuthKind::Token;
    c.token = u.token;
  } else if (!u.token_file.empty()) {
    auto f = read_file(u.token_file, "the tokenFile of " + user_who);
    if (!f) return R::err(f.error());
    c.auth = AuthKind::TokenFile;
    // The file is read now so a missing tokenFile fails at configuration time; request() reads it
    // again later.
    c.token = trim_space(*f);
    c.token_file = u.token_file;
  } else if (u.auth_provider) {
    const auto& cfg = u.auth_provider->config;
    auto pick = [&](const char* k) -> std::string {
      auto it = cfg.find(k);
      return it == cfg.end() ? std::string() : it->second;
    };
    // id-token is preferred over access-token; the stored value is sent as a bearer token on every
    // request.
    c.token = pick("id-token");
    if (c.token.empty()) c.token = pick("access-token");
    if (c.token.empty())
      return R::err(fmt::format("the auth-provider \"{}\" of {} holds no id-token or access-token", u.auth_provider->name,
                                user_who));
    c.auth = AuthKind::AuthProvider;
  } else if (u.exec) {
    c.auth = AuthKind::Exec;
    c.exec = u.exec;
    // The plugin is run here only when the kubeconfig names no client certificate; its token is
    // not kept, since request() runs the plugin again for each request.
    if (!has_cert) {
      // The plugin may give the client certificate; it is needed before the first connection.
      exec_credential::ClusterInfo info{cl.server, c.cluster.certificate_authority_data, cl.insecure_skip_tls_verify,
                                        cl.proxy_url};
      auto cred = exec_credential::get(*u.exec, info);
      if (!cred) return R::err(cred.error());
      // A credential with a certificate but no key leaves key empty, which check_identity then
      // refuses as a key that does not parse.
      if (!cred->client_certificate_pem.empty()) {
        cert = cred->client_certificate_pem;
        key = cred->client_key_pem;
        has_cert = true;
      }
    }
  }
  // Every identity, whether from data, files or the plugin, is checked before any request, so a
  // mismatched pair fails here instead of at the TLS handshake.
  if (has_cert) {
    if (auto err = check_identity(cert, key, user_who); !err.empty()) return R::err(err);
    c.client_certificate = std::move(cert);
    c.client_key = std::move(key);
  }

  c.impersonate_user = u.as;
  c.impersonate_groups = u.as_groups;

  auto proxy = proxy_for(cl);
  if (!proxy) return R::err(proxy.error());
  c.proxy_url = *proxy;

  // One timeout bounds connecting, silence and the whole exchange alike; nullopt leaves all three
  // unset, and get() then falls back to the stream limits for one-shot requests.
  c.connect_timeout = timeout;
  c.read_timeout = timeout;
  c.total_timeout = timeout;
  return c;
}

// -------------------------------------------------------------------------------------------------------------------
// Client

struct Client::TokenState {
  // Guards token and read_at, which request() may update from several coroutines through copies of
  // the same Client.
  std::mutex mutex;
  std::string token;
  // When token was last read; it is read again once kTokenFileRefresh has passed.
  Clock::time_point read_at;
};

// The configuration is shared as const, and TokenState is shared by pointer, so copies of a Client
// share one cached token and one re-read schedule.
Client::Client(ClientConfig config)
    : cfg_(std::make_shared<const ClientConfig>(std::move(config))), tokens_(std::make_shared<TokenState>()) {
  tokens_->token = cfg_->token;
  // read_at starts now because make_config has just read the file; the first re-read comes a
  // minute later.
  tokens_->read_at = Clock::now();
}

// Only the exec case suspends; every other case finishes without waiting.
asio::awaitable<Result<http::Request>> Client::request(std::string path_and_query) const {
  const ClientConfig& c = *cfg_;
  http::Request r;
  r.url = c.server + path_and_query;
  r.headers.emplace_back("Accept", "application/json");
  r.headers.emplace_back("User-Agent", "quillet/" QUILLET_VERSION);
  r.tls.extra_roots.data = c.root_certificates;
  r.tls.client_cert.data = c.client_certificate;
  r.tls.client_key.data = c.client_key;
  r.tls.insecure_skip_verify = c.insecure_skip_tls_verify;
  r.proxy = c.proxy_url;
  r.connect_timeout = c.connect_timeout;
  r.read_timeout = c.read_timeout;
  r.total_timeout = c.total_timeout;

  std::string bearer;
  switch (c.auth) {
    case AuthKind::None: break;
    case AuthKind::Basic: r.headers.emplace_back("Authorization", c.basic_header); break;
    case AuthKind::Token:
    case AuthKind::AuthProvider: bearer = c.token; break;
    case AuthKind::TokenFile: {
      std::lock_guard lock(tokens_->mutex);
      // read_at moves on even when the re-read fails, so a broken file is tried at most once a
      // minute instead of on every request.
      if (Clock::now() - tokens_->read_at > kTokenFileRefresh) {
        // A failed re-read keeps the last good token, as kubectl does.
        if (auto f = read_file(c.token_file, "the tokenFile"); f && !trim_space(*f).empty()) tokens_->token = trim_space(*f);
        tokens_->read_at = Clock::now();
      }
      bearer = tokens_->token;
      break;
    }
    case AuthKind::Exec: {
      // exec and info are copied into the lambda so it owns all the plugin run needs while the
      // coroutine is suspended.
      auto exec = *c.exec;
      exec_credential::ClusterInfo info{c.cluster.server, c.cluster.certificate_authority_data,
                                        c.cluster.insecure_skip_tls_verify, c.cluster.proxy_url};
      // A named job: g++ 12 mishandles a capturing lambda that is a temporary of a co_await expression.
      std::function<Result<exec_credential::Credential>()> run_plugin = [exec, info] {
        return exec_credential::get(exec, info);
      };
      // The plugin runs for every request of an exec user; its failure fails the request before
      // anything is sent.
      auto cred = co_await runtime::run_blocking(std::move(run_plugin));
      if (!cred) co_return Result<http::Request>::err(cred.error());
      bearer = cred->token;
      // Applies only when the configuration holds no client certificate, which includes the case
      // where the plugin gave none at configuration time.
      if (c.client_certificate.empty() && !cred->client_certificate_pem.empty()) {
        // A renewed certificate from the plugin is used for new connections.
        r.tls.client_cert.data = cred->client_certificate_pem;
        r.tls.client_key.data = cred->client_key_pem;
      }
      break;
    }
  }
  // Sent only when non-empty, so a plugin that returns just a certificate adds no Authorization
  // header.
  if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!c.impersonate_user.empty()) r.headers.emplace_back("Impersonate-User", c.impersonate_user);
  // One Impersonate-Group header per group, in the kubeconfig's order.
  for (const auto& g : c.impersonate_groups) r.headers.emplace_back("Impersonate-Group", g);
  co_return r;
}

// Any status outside 200..299 becomes a failure carrying that status and the text of
// error_message.
asio::awaitable<ApiResult<std::string>> Client::get(std::string path_and_query) const {
  auto req = co_await request(std::move(path_and_query));
  if (!req) co_return ApiResult<std::string>::fail(req.error());
  // A one-shot request never waits without end, even on a client made without timeouts.
  if (!req->connect_timeout) req->connect_timeout = cfg_->stream_connect_timeout;
  // The stream head timeout then bounds the whole one-shot exchange.
  if (!req->total_timeout) req->total_timeout = cfg_->stream_head_timeout;
  auto resp = co_await http::fetch(std::move(*req));
  // Transport failures carry no status, unlike the API errors below.
  if (!resp) co_return ApiResult<std::string>::fail(fmt::format("HTTP request failed: {}", resp.error()));
  if (resp->status < 200 || resp->status >= 300)
    co_return ApiResult<std::string>::fail(error_message(*resp), static_cast<int>(resp->status));
  co_return std::move(resp->body);
}

namespace {
// An API failure passes through with its status and Retry-After intact; a body that fails to parse
// becomes a failure without a status.
template <class T>
ApiResult<T> from_body(ApiResult<std::string> body, Result<T> (*parse)(const std::string&)) {
  if (!body) return ApiResult<T>(ApiError{body.error(), body.status(), body.retry_after()});
  auto parsed = parse(*body);
  if (!parsed) return ApiResult<T>::fail(parsed.error());
  return std::move(*parsed);
}
}  // namespace

namespace {

// Every item of a list, asked for page by page. Only the decoded items are kept: each page's body is released
// once it is read.
template <class T>
asio::awaitable<ApiResult<std::vector<T>>> list_all(const Client& client, std::string path,
                                                    Result<ListPage<T>> (*parse)(const std::string&),
                                                    ListProgress progress) {
  using R = ApiResult<std::vector<T>>;
  // Gathers every page; each request asks for at most kListPageSize items.
  std::vector<T> items;
  std::string token;
  bool started_over = false;
  while (true) {
    std::string query = fmt::format("{}?limit={}", path, kListPageSize);
    if (!token.empty()) query += "&continue=" + escape_segment(token);
    auto body = co_await client.get(std::move(query));
    if (!body) {
      // A 410 with a continue token means the token expired; the listing restarts once from the
      // first page, and a later failure is returned with a note on the restart.
      if (body.status() == 410 && !token.empty() && !started_over) {
        // The token outlived the server's history of the list: a consistent list can only come from the start.
        LOG_INFO("quillet::kube_svc", "The continue token of {} expired ({}); listing again from the first page",
                 path, body.error());
        started_over = true;
        token.clear();
        items.clear();
        // progress(0) tells the caller the count has gone back to zero with the restart.
        if (progress) progress(0);
        continue;
      }
      std::string why = body.error();
      if (started_over)
        why = fmt::format("the list's continue token expired, and listing it again from the first page failed too: {}",
                          why);
      co_return R(ApiError{std::move(why), body.status(), body.retry_after()});
    }
    auto page = parse(*body);
    // Releases the raw text as soon as it is parsed, so at most one page's body is held at a time.
    body = ApiResult<std::string>(std::string());
    if (!page) co_return R::fail(page.error());
    // Compared by subtraction from the limit so no sum can overflow; items.size() never exceeds
    // kMaxListItems, so the subtraction cannot wrap. With a limit of 10 and 8 items held, a page
    // of 3 fails.
    if (page->items.size() > kMaxListItems - items.size())
      co_return R::fail(fmt::format("the list {} holds more than {} items", path, kMaxListItems));
    // The first page is moved in whole; later pages are appended by moving their items.
    if (items.empty()) items = std::move(page->items);
    else std::move(page->items.begin(), page->items.end(), std::back_inserter(items));
    if (progress) progress(items.size());
    if (page->continue_token.empty()) co_return items;
    // A server returning the same token again would make the loop endless; this ends the listing
    // with an error.
    if (page->continue_token == token)
      co_return R::fail(fmt::format("the server answered the list {} with the same continue token again", path));
    token = std::move(page->continue_token);
  }
}

}  // namespace

asio::awaitable<ApiResult<std::vector<Namespace>>> Client::list_namespaces(ListProgress progress) const {
  co_return co_await list_all<Namespace>(*this, "/api/v1/namespaces", &parse_namespace_list, std::move(progress));
}

// The namespace is escaped, so it cannot add path segments.
asio::awaitable<ApiResult<std::vector<Pod>>> Client::list_pods(std::string ns, ListProgress progress) const {
  co_return co_await list_all<Pod>(*this, "/api/v1/namespaces/" + escape_segment(ns) + "/pods", &parse_pod_list,
                                   std::move(progress));
}

// Namespace and pod name are each escaped as one segment; an API failure keeps its status through
// from_body.
asio::awaitable<ApiResult<Pod>> Client::get_pod(std::string ns, std::string name) const {
  std::string path = "/api/v1/namespaces/" + escape_segment(ns) + "/pods/" + escape_segment(name);
  auto body = co_await get(std::move(path));
  co_return from_body(std::move(body), &parse_pod);
}

// Returns the stream only after its head has arrived with a 2xx status; the caller then reads the
// body with next().
asio::awaitable<ApiResult<std::shared_ptr<http::Stream>>> Client::stream_pod_log(std::string ns, std::string name,
                                                                                 LogParams params) const {
  using R = ApiResult<std::shared_ptr<http::Stream>>;
  std::string path =
      "/api/v1/namespaces/" + escape_segment(ns) + "/pods/" + escape_segment(name) + "/log?" + log_query(params);
  auto req = co_await request(std::move(path));
  if (!req) co_return R::fail(req.error());
  // A followed log may stay silent for hours: no limit on its body, and bytes as they come. A server or proxy
  // that never answers still fails in bounded time, so the caller can try again.
  req->connect_timeout = cfg_->stream_connect_timeout;
  req->head_timeout = cfg_->stream_head_timeout;
  // Read and total timeouts are cleared because a followed log may be silent indefinitely; connect
  // and head timeouts still bound the start.
  req->read_timeout.reset();
  req->total_timeout.reset();
  req->compressed = false;
  // An error answer is read only for its message.
  req->max_body = 1 << 20;
  // open starts the transfer at once; head() then waits for status and headers.
  auto stream = http::open(std::move(*req));
  auto head = co_await stream->head();
  if (!head) co_return R::fail(fmt::format("HTTP request failed: {}", head.error()));
  // For an error status the stream has gathered the body, up to max_body, which error_message
  // reads; Retry-After is kept so a caller can wait before trying again.
  if (head->status < 200 || head->status >= 300)
    co_return R(ApiError{error_message(*head), static_cast<int>(head->status),
                         parse_retry_after(head->header("Retry-After"), std::chrono::system_clock::now())});
  co_return stream;
}

// -------------------------------------------------------------------------------------------------------------------
// The client of a kubeconfig context

namespace {

constexpr const char* kTarget = "quillet::kube_client";

// Names an AuthKind for the debug log; the return after the switch covers values outside the
// enumerators.
const char* auth_name(AuthKind k) {
  switch (k) {
    case AuthKind::None: return "none";
    case AuthKind::Basic: return "basic";
    case AuthKind::Token: return "token";
    case AuthKind::TokenFile: return "token file";
    case AuthKind::AuthProvider: return "auth provider";
    case AuthKind::Exec: return "exec plugin";
  }
  return "none";
}

}  // namespace

// Loads the kubeconfig, selects the context and builds the configuration on the blocking pool,
// then logs the server, proxy and kind of authentication.
asio::awaitable<Result<Client>> get_kube_client(std::string context,
                                                std::optional<std::chrono::milliseconds> timeout) {
  // Kubeconfig files, certificate files and credential plugins block: they are read on the blocking pool.
  std::function<Result<ClientConfig>()> read_config = [name = context,
                                                       limit = timeout]() -> Result<ClientConfig> {
    // The lambda holds its own copies of context and timeout, independent of the coroutine's
    // parameters.
    auto kc = kubeconfig::load();
    if (!kc) return Result<ClientConfig>::err(kc.error());
    auto sel = kubeconfig::select(*kc, name);
    if (!sel) return Result<ClientConfig>::err(sel.error());
    return make_config(*sel, limit);
  };
  auto config = co_await runtime::run_blocking(std::move(read_config));
  if (!config) co_return Result<Client>::err(config.error());
  // The proxy URL goes through redact_url so a user name or password in it never reaches the log.
  LOG_DEBUG(kTarget, "Client for context '{}': server {}, {}, authentication: {}", context, config->server,
            config->proxy_url.empty() ? std::string("direct") : "proxy " + http::redact_url(config->proxy_url),
            auth_name(config->auth));
  co_return Client(std::move(*config));
}

}  // namespace kube_client
