// The HTTP engine: one libcurl multi handle driven by one engine thread for every request of the process;
// whole-body requests and streamed bodies (chunks, pause and resume for back-pressure, immediate cancel), TLS
// through OpenSSL with client identities and extra roots, TLS session reuse, and HTTP proxies (CONNECT for https).
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/runtime.h"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// PEM text held in memory or read from a file when the request starts.
struct PemSource {
  std::string data;
  std::filesystem::path file;
  bool empty() const { return data.empty() && file.empty(); }
};

struct TlsOptions {
  PemSource extra_roots;   // added to the system's trust store
  PemSource client_cert;   // client identity: certificate and its key
  PemSource client_key;
  bool insecure_skip_verify = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  TlsOptions tls;
  // "http://host:port" of an HTTP proxy; empty for a direct connection. The environment's proxy variables are
  // never consulted here: the caller decides.
  std::string proxy;
  std::optional<std::chrono::milliseconds> connect_timeout;  // TCP, proxy CONNECT and TLS handshake
  std::optional<std::chrono::milliseconds> read_timeout;     // fails when no byte arrives for this long
  std::optional<std::chrono::milliseconds> total_timeout;    // the whole exchange, body included
  // Fails when the response head (status and headers) has not arrived this long after the start; the body may
  // then take as long as it takes.
  std::optional<std::chrono::milliseconds> head_timeout;
  // Bound of a whole body: a larger answer fails (and is not gathered). The error body of a stream is cut here.
  size_t max_body = size_t{64} << 20;
  // Ask for compressed bodies (not for streams, whose chunks should arrive as the peer sends them).
  bool compressed = true;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  // The first value of a header, compared without case; empty when absent.
  std::string header(std::string_view name) const;
};

namespace detail {
struct Transfer;
}

// Sends a request and gathers the whole response. The transfer is cancelled when the awaiting coroutine is
// cancelled or destroyed. HTTP error statuses are responses, not errors.
asio::awaitable<Result<Response>> fetch(Request request);

// A streamed response body. Bytes are buffered up to a limit; beyond it the transfer pauses until the consumer
// has taken them, so a slow consumer holds the peer back instead of growing memory. Dropping the stream cancels
// its transfer at once.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Waits for the response head. For a status outside 200..299 the whole (error) body is gathered into the
  // response's body and the stream has no further data.
  asio::awaitable<Result<Response>> head();

  // Every byte that has arrived since the last call, waiting for at least one; nullopt once the body has ended;
  // an error when the transfer failed or was cancelled. Cancelling the awaiting operation leaves the stream as it is.
  asio::awaitable<Result<std::optional<std::string>>> next();

  // Stops the transfer at once; pending and later calls report "cancelled".
  void cancel();

  // Bytes buffered and not yet taken, and whether the transfer is paused for them (for tests and diagnostics).
  size_t buffered() const;
  bool paused() const;

 private:
  friend std::shared_ptr<Stream> open(Request request, size_t buffer_limit);
  explicit Stream(std::shared_ptr<detail::Transfer> t) : t_(std::move(t)) {}
  std::shared_ptr<detail::Transfer> t_;
};

// Starts a streamed request at once and returns its stream.
std::shared_ptr<Stream> open(Request request, size_t buffer_limit = 1 << 20);

// A proxy URL with any user name and password removed, for messages.
std::string redact_url(const std::string& url);

// Parses a URL as a URI; "" when it parses, else a reason. A missing scheme is taken as http.
std::string check_url(const std::string& url);
// The scheme of a URL ("http" when it has none), lower case; empty when it does not parse.
std::string url_scheme(const std::string& url);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Decodes standard Base64 (padding optional, whitespace and line breaks skipped); nullopt when it is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace http
