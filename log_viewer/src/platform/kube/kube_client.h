// A thin Kubernetes API client: the connection settings made from one kubeconfig context, request
// authentication, and typed JSON for namespace and pod lists, one pod, and a streamed pod log.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/datetime.h"
#include "platform/kube/http.h"
#include "platform/kube/kubeconfig.h"
#include "platform/core/result.h"

namespace kube_client {

// ---------------------------------------------------------------------------------------------------------------
// Typed objects: only the fields the program reads.

struct ObjectMeta {
  std::optional<std::string> name;
  std::optional<std::string> generate_name;
  std::optional<std::string> namespace_;
  std::optional<datetime::DateTime> creation_timestamp;
};

struct Namespace {
  ObjectMeta metadata;
};

struct PodSpec {
  std::vector<std::string> init_containers;  // names, in spec order
  std::vector<std::string> containers;
};

struct PodStatus {
  std::optional<std::string> phase;
};

struct Pod {
  ObjectMeta metadata;
  std::optional<PodSpec> spec;
  std::optional<PodStatus> status;
};

// One page of a list: its items, and the token that asks for the next page (empty on the last one).
template <class T>
struct ListPage {
  std::vector<T> items;
  std::string continue_token;
};

// Readers of API bodies; an error names what is wrong with the body.
Result<ListPage<Namespace>> parse_namespace_list(const std::string& body);
Result<ListPage<Pod>> parse_pod_list(const std::string& body);
Result<Pod> parse_pod(const std::string& body);

// Lists are asked for in pages of this many items, as kubectl asks for them.
inline constexpr size_t kListPageSize = 500;
// A list that grows beyond this many items is refused: no cluster holds that many, an endless server would.
inline constexpr size_t kMaxListItems = 2'000'000;

// Told the number of items gathered so far after every page of a list (0 when the list starts over).
using ListProgress = std::function<void(size_t)>;

// ---------------------------------------------------------------------------------------------------------------
// Results that keep the HTTP status of an error response of the API server.

struct ApiError {
  std::string message;
  int status = 0;  // the API server's HTTP status; 0 for other failures (connection, timeout, body)
  std::optional<std::chrono::seconds> retry_after;  // the answer's Retry-After, when it gave a valid one
};

template <class T>
class ApiResult {
 public:
  ApiResult(T value) : value_(std::move(value)) {}
  ApiResult(ApiError e) : error_(std::move(e)) {}
  static ApiResult fail(std::string message, int status = 0) {
    return ApiResult(ApiError{std::move(message), status, std::nullopt});
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }
  const std::string& error() const { return error_.message; }
  int status() const { return error_.status; }
  const std::optional<std::chrono::seconds>& retry_after() const { return error_.retry_after; }
  Result<T> to_result() && {
    if (ok()) return std::move(*value_);
    return Result<T>::err(error_.message);
  }

 private:
  std::optional<T> value_;
  ApiError error_;
};

// ---------------------------------------------------------------------------------------------------------------
// Client configuration

enum class AuthKind { None, Basic, Token, TokenFile, AuthProvider, Exec };

struct ClientConfig {
  std::string server;  // scheme, host, port and path prefix, without a trailing slash
  std::string default_namespace;
  std::string root_certificates;  // PEM blocks of type CERTIFICATE
  std::string client_certificate;  // PEM
  std::string client_key;          // PEM
  bool insecure_skip_tls_verify = false;
  std::string proxy_url;  // empty: direct
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;  // the whole answer of a request
  // Pod log streams: the time to connect, and to the response head; the body itself has no limit. A client made
  // without timeouts (the one of the log streams) bounds its other requests by these two as well.
  std::chrono::milliseconds stream_connect_timeout{10000};
  std::chrono::milliseconds stream_head_timeout{30000};

  AuthKind auth = AuthKind::None;
  std::string basic_header;  // "Basic ..." for AuthKind::Basic
  std::string token;         // Token and AuthProvider; the first read of a TokenFile
  std::filesystem::path token_file;
  std::optional<kubeconfig::ExecConfig> exec;
  kubeconfig::Cluster cluster;  // what an exec plugin may be told about the cluster

  std::string impersonate_user;
  std::vector<std::string> impersonate_groups;
};

// The proxy of a cluster: its proxy-url, else the first non-empty of HTTP_PROXY, http_proxy, HTTPS_PROXY,
// https_proxy; empty for none. An error when the chosen value is not a valid URI.
Result<std::string> proxy_for(const kubeconfig::Cluster& cluster);

// The configuration of a selected context. Reads certificate, key and token files and checks that certificates
// and keys parse, so that a broken kubeconfig fails here with a clear message: a file that is named must be
// read, whatever it is (a directory, an unreadable or endless file is an error, never a missing identity).
// `timeout` bounds connecting, each wait for data and the whole answer of every request. Runs an exec plugin that gives
// no token but a client certificate. Blocking (files, plugins).
Result<ClientConfig> make_config(const kubeconfig::Selection& selection,
                                 std::optional<std::chrono::milliseconds> timeout);

// Log request options; absent options are not sent.
struct LogParams {
  std::string container;
  bool follow = false;
  bool previous = false;
  std::optional<int64_t> since_seconds;
  std::optional<std::string> since_time;  // RFC 3339
  std::optional<int64_t> tail_lines;
  bool timestamps = false;
};

// The query text of a log request, parameters in the order container, follow, previous, sinceSeconds,
// sinceTime, tailLines, timestamps.
std::string log_query(const LogParams& params);

// ---------------------------------------------------------------------------------------------------------------
// Client: cheap to copy; copies share one configuration.

class Client {
 public:
  explicit Client(ClientConfig config);

  const ClientConfig& config() const { return *cfg_; }
  const std::string& default_namespace() const { return cfg_->default_namespace; }

  // GET /api/v1/namespaces, page by page. Each page is one request with the bounds of the configuration;
  // a list of any number of pages completes, holding the decoded items and one page's body at a time. A
  // continue token that expires (410) starts the list over from its first page, once. A server that ignores
  // the page size answers in one page.
  asio::awaitable<ApiResult<std::vector<Namespace>>> list_namespaces(ListProgress progress = {}) const;
  // GET /api/v1/namespaces/{namespace}/pods, paged as above; the empty namespace gives an empty path segment.
  asio::awaitable<ApiResult<std::vector<Pod>>> list_pods(std::string namespace_, ListProgress progress = {}) const;
  // GET /api/v1/namespaces/{namespace}/pods/{name}
  asio::awaitable<ApiResult<Pod>> get_pod(std::string namespace_, std::string name) const;
  // GET /api/v1/namespaces/{namespace}/pods/{name}/log, streamed. Connecting and the response head are bounded
  // by the stream timeouts of the configuration, the body is not. Returns once the response head is in; an error
  // status is an error with the server's message.
  asio::awaitable<ApiResult<std::shared_ptr<http::Stream>>> stream_pod_log(std::string namespace_, std::string name,
                                                                           LogParams params) const;

  // GET of an API path (with query), whole body; an error status is an error.
  asio::awaitable<ApiResult<std::string>> get(std::string path_and_query) const;

  // A request for an API path with credentials, impersonation, TLS, proxy and timeouts applied.
  asio::awaitable<Result<http::Request>> request(std::string path_and_query) const;

 private:
  struct TokenState;
  std::shared_ptr<const ClientConfig> cfg_;
  std::shared_ptr<TokenState> tokens_;  // the renewed bearer token of a token file or exec plugin
};

// A Kubernetes API client for a kubeconfig context, read afresh from the kubeconfig; `timeout` is both the
// connect and the read timeout (none when absent). Through a proxy the same credentials, impersonation,
// timeouts and TLS settings apply as on a direct connection.
asio::awaitable<Result<Client>> get_kube_client(std::string context,
                                                std::optional<std::chrono::milliseconds> timeout);

// The message of an error response: the Status object's message and reason when the body is one.
std::string error_message(const http::Response& response);

// The wait a Retry-After header value asks for: delta seconds, or an HTTP date (then measured from `now`; a
// date already past is 0). Nothing for an absent or malformed value.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

}  // namespace kube_client
