// The libcurl engine thread with its multi and share handles, the transfers it drives, and the awaitable
// front ends (whole responses and streams).
//
// Index
//   - Engine
//   - Whole responses
//   - Streams
//   - URL and Base64 helpers
#include "platform/kube/http.h"

#include <asio/experimental/as_tuple.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "platform/core/ascii.h"
#include "platform/core/logging.h"
#include "platform/core/whole_file.h"

namespace http {

namespace {
constexpr const char* kTarget = "quillet::http";

// Connections being opened at once to one server (or through one proxy), until the server has shown that it took
// the connection: its TLS handshake is done, or, without TLS, its first answer byte is in (a plain TCP connect
// only reaches the kernel's accept queue). Further requests to it wait for a free place before their connect time
// starts, so a burst of requests reaches a server with a short accept queue paced instead of as a flood of
// connection attempts. Established connections are not limited: a long-lived stream keeps an HTTP/1.1 connection
// to itself.
constexpr size_t kMaxConnecting = 4;
// TLS through a proxy's tunnel opens one connection at a time: libcurl 7.88 hands a request to an HTTP/2
// connection through a proxy before its tunnel is up once the other connections are full, and the request fails
// ("no filter connected").
constexpr size_t kMaxConnectingTunnelled = 1;

Result<std::string> read_pem(const PemSource& src, const char* what) {
  if (!src.data.empty()) return src.data;
  auto text = whole_file::read(src.file);
  if (!text) return Result<std::string>::err(fmt::format("cannot read {} file {}: {}", what, src.file.string(), text.error()));
  return text;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return {};
}

namespace detail {

// One request: set up and driven on the engine thread, read by its consumer under `mutex`.
struct Transfer {
  enum class Mode { Whole, Stream };

  Request request;
  Mode mode = Mode::Whole;
  size_t buffer_limit = 1 << 20;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  mutable std::mutex mutex;
  bool head_done = false;  // a final status line and its headers are in
  Response response;       // status, headers; the body for whole transfers and error statuses
  std::string buffer;      // stream bytes not yet taken
  bool paused = false;
  bool resume_requested = false;
  bool done = false;
  bool body_over_limit = false;  // a whole body grew beyond request.max_body (or an error body was cut there)
  std::optional<std::string> error;
  runtime::RemoteSignal signal;

  // Engine thread only: when the response head must be in.
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  // Engine thread only: where its connection goes (the origin or the proxy), and whether the server has taken
  // that connection (see kMaxConnecting).
  std::string destination;
  bool https = false;
  bool connected = false;

  bool streaming_body() const { return mode == Mode::Stream && response.status >= 200 && response.status < 300; }
};

}  // namespace detail

using detail::Transfer;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Engine

class Engine {
 public:
  static Engine& instance() {
    static Engine engine;
    return engine;
  }

  void submit(std::shared_ptr<Transfer> t) { command({Cmd::Add, std::move(t)}); }
  void cancel(std::shared_ptr<Transfer> t) { command({Cmd::Cancel, std::move(t)}); }
  void resume(std::shared_ptr<Transfer> t) { command({Cmd::Resume, std::move(t)}); }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(share_);
  }

 private:
  enum class Cmd { Add, Cancel, Resume };
  struct Command {
    Cmd cmd;
    std::shared_ptr<Transfer> t;
  };
  // Per destination: transfers started whose connection is not ready yet, and those waiting to start.
  struct Destination {
    size_t places = kMaxConnecting;
    std::vector<std::shared_ptr<Transfer>> connecting;
    std::deque<std::shared_ptr<Transfer>> waiting;
  };

  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    share_ = curl_share_init();
    // One engine thread uses these handles, so the share needs no lock callbacks.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Requests to a server that speaks HTTP/2 share its connections.
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread_ = std::thread([this] { run(); });
  }

  void command(Command c) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        lock_free_fail(c.t, "the HTTP engine has stopped");
        return;
      }
      commands_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_);
  }

  static void lock_free_fail(const std::shared_ptr<Transfer>& t, const std::string& msg) { finish(*t, msg); }

  static void finish(Transfer& t, std::optional<std::string> error) {
    {
      std::lock_guard lock(t.mutex);
      if (t.done) return;
      t.done = true;
      t.error = std::move(error);
    }
    t.signal.notify();
  }

  void run() {
    while (true) {
      std::vector<Command> cmds;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        cmds.swap(commands_);
      }
      for (auto& c : cmds) apply(c);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = it->second;
        CURLcode code = msg->data.result;
        std::optional<std::string> error;
        bool cut_error_body = false;
        {
          std::lock_guard lock(t->mutex);
          cut_error_body = t->body_over_limit && t->mode == Transfer::Mode::Stream;
        }
        if (code != CURLE_OK && !cut_error_body) error = describe(*t, code);
        {
          // A response whose head never settled (for example a body-less error) still has its status.
          long status = 0;
          curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
          std::lock_guard lock(t->mutex);
          if (!t->head_done && status > 0 && !error) {
            t->head_done = true;
            t->response.status = status;
          }
        }
        release(*t);
        active_.erase(it);
        finish(*t, std::move(error));
      }
      int sleep_ms = expire_heads();
      // Transfers given a place to connect are added now and driven at once.
      if (pace_connects()) continue;
      curl_multi_poll(multi_, nullptr, 0, sleep_ms, nullptr);
    }
    for (auto& [easy, t] : active_) {
      release(*t);
      finish(*t, "the HTTP engine has stopped");
    }
    active_.clear();
    for (auto& [name, d] : destinations_)
      for (auto& t : d.waiting) finish(*t, "the HTTP engine has stopped");
    destinations_.clear();
    std::lock_guard lock(mutex_);
    for (auto& c : commands_) finish(*c.t, "the HTTP engine has stopped");
    commands_.clear();
  }

  // Fails the transfers whose response head is overdue; returns how long the engine may sleep (ms).
  int expire_heads() {
    auto now = std::chrono::steady_clock::now();
    auto sleep = std::chrono::milliseconds(1000);
    for (auto it = awaiting_head_.begin(); it != awaiting_head_.end();) {
      auto t = *it;
      bool waiting;
      {
        std::lock_guard lock(t->mutex);
        waiting = !t->head_done && !t->done;
      }
      if (!waiting || !t->easy || !active_.count(t->easy)) {
        it = awaiting_head_.erase(it);
        continue;
      }
      if (now >= *t->head_deadline) {
        active_.erase(t->easy);
        release(*t);
        finish(*t, fmt::format("timed out: no answer from the server within {} ms", t->request.head_timeout->count()));
        it = awaiting_head_.erase(it);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t->head_deadline - now) + std::chrono::milliseconds(1);
      sleep = std::min(sleep, left);
      ++it;
    }
    return static_cast<int>(sleep.count());
  }

  static std::string describe(Transfer& t, CURLcode code) {
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
    bool over_limit;
    {
      std::lock_guard lock(t.mutex);
      over_limit = t.body_over_limit;
    }
    if (over_limit || code == CURLE_FILESIZE_EXCEEDED)
      return fmt::format("the answer is larger than {} MiB", t.request.max_body >> 20);
    if (code == CURLE_OPERATION_TIMEDOUT && t.request.read_timeout &&
        detail.find("too slow") != std::string::npos) {
      return fmt::format("timed out: no data for {} ms", t.request.read_timeout->count());
    }
    if (code == CURLE_OPERATION_TIMEDOUT && t.request.total_timeout && detail.find("Operation timed out") == 0)
      return fmt::format("timed out: the answer was not complete within {} ms", t.request.total_timeout->count());
    // Otherwise a timeout is the connect phase's: TCP, the proxy's CONNECT or the TLS handshake.
    if (code == CURLE_OPERATION_TIMEDOUT && t.request.connect_timeout)
      return fmt::format("timed out: no connection within {} ms ({})", t.request.connect_timeout->count(), detail);
    return detail;
  }

  // Where a transfer's connection goes, read from one parse of its URL: its proxy (a tunnel for https), or the
  // scheme, host and port of the URL; and whether it speaks TLS.
  static void route(Transfer& t) {
    const Request& r = t.request;
    std::string scheme, origin = r.url;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, r.url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      char* s = nullptr;
      char* host = nullptr;
      char* port = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = ascii::lower(s);
      if (s && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = fmt::format("{}://{}:{}", s, host, port);
      curl_free(s);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(u);
    t.https = scheme == "https";
    t.destination = r.proxy.empty() ? origin : "proxy " + r.proxy + (t.https ? " tunnel" : "");
  }

  // Starts the transfer on the multi handle; it holds one of its destination's places to connect.
  void start(const std::shared_ptr<Transfer>& tp, Destination& d) {
    Transfer& t = *tp;
    auto err = setup(t);
    if (!err.empty()) {
      release(t);
      finish(t, err);
      return;
    }
    active_[t.easy] = tp;
    if (t.request.head_timeout) {
      t.head_deadline = std::chrono::steady_clock::now() + *t.request.head_timeout;
      awaiting_head_.push_back(tp);
    }
    d.connecting.push_back(tp);
    curl_multi_add_handle(multi_, t.easy);
  }

  // Frees the places of transfers whose connection is ready or that have ended, and starts waiting transfers in
  // them; true when it started any.
  bool pace_connects() {
    bool started = false;
    for (auto it = destinations_.begin(); it != destinations_.end();) {
      Destination& d = it->second;
      std::erase_if(d.connecting, [](const std::shared_ptr<Transfer>& t) { return t->connected || !t->easy; });
      while (d.connecting.size() < d.places && !d.waiting.empty()) {
        auto t = std::move(d.waiting.front());
        d.waiting.pop_front();
        bool cancelled;
        {
          std::lock_guard lock(t->mutex);
          cancelled = t->done;
        }
        if (cancelled) continue;
        start(t, d);
        started = true;
      }
      if (d.connecting.empty() && d.waiting.empty()) it = destinations_.erase(it);
      else ++it;
    }
    return started;
  }

  void apply(Command& c) {
    Transfer& t = *c.t;
    switch (c.cmd) {
      case Cmd::Add: {
        {
          std::lock_guard lock(t.mutex);
          if (t.done) return;  // cancelled before it started
        }
        route(t);
        Destination& d = destinations_[t.destination];
        if (t.https && !t.request.proxy.empty()) d.places = kMaxConnectingTunnelled;
        if (d.connecting.size() < d.places && d.waiting.empty()) start(c.t, d);
        else d.waiting.push_back(c.t);
        return;
      }
      case Cmd::Cancel: {
        if (t.easy && active_.count(t.easy)) {
          active_.erase(t.easy);
          release(t);
        }
        finish(t, "cancelled");
        return;
      }
      case Cmd::Resume: {
        if (!t.easy || !active_.count(t.easy)) return;
        {
          std::lock_guard lock(t.mutex);
          t.resume_requested = false;
          if (!t.paused) return;
          t.paused = false;
        }
        // May deliver the held-back bytes right here through the write callback.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        return;
      }
    }
  }

  void release(Transfer& t) {
    if (t.easy) {
      curl_multi_remove_handle(multi_, t.easy);
      curl_easy_cleanup(t.easy);
      t.easy = nullptr;
    }
    if (t.header_list) {
      curl_slist_free_all(t.header_list);
      t.header_list = nullptr;
    }
  }

  // Configures the easy handle; returns an error text or "".
  std::string setup(Transfer& t) {
    const Request& r = t.request;
    t.easy = curl_easy_init();
    if (!t.easy) return "cannot create an HTTP transfer";
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/2 where TLS negotiates it; such a request waits for a connection being opened to the same server rather
    // than opening its own, in case that one can carry it too. (Without TLS it stays HTTP/1.1, where a waiting
    // request would wait for the end of the other's answer.)
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (t.https) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (r.compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (!r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
    }
    for (const auto& [k, v] : r.headers) {
      std::string line = k + ": " + v;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (t.header_list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

    // Proxy: only the caller's choice; an empty text also stops libcurl from reading the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, r.proxy.c_str());
    if (!r.proxy.empty()) {
      std::string scheme = url_scheme(r.proxy);
      if (scheme != "http")
        return fmt::format("cannot connect through the proxy {}: only http:// proxies are supported",
                           redact_url(r.proxy));
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    }

    if (r.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout->count()));
    if (r.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout->count()));
    // An announced length beyond the bound fails before any byte of the body is taken.
    if (t.mode == Transfer::Mode::Whole)
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body));
    if (r.read_timeout) {
      long secs = std::max<long>(1, static_cast<long>((r.read_timeout->count() + 999) / 1000));
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);
    }

    // TLS
    const TlsOptions& tls = r.tls;
    if (tls.insecure_skip_verify) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.extra_roots.empty()) {
      auto pem = read_pem(tls.extra_roots, "certificate authority");
      if (!pem) return pem.error();
      curl_blob blob{pem->data(), pem->size(), CURL_BLOB_COPY};
      if (curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) return "cannot use the certificate authority";
    }
    if (!tls.client_cert.empty() || !tls.client_key.empty()) {
      auto cert = read_pem(tls.client_cert, "client certificate");
      if (!cert) return cert.error();
      auto key = read_pem(tls.client_key, "client key");
      if (!key) return key.error();
      curl_blob cb{cert->data(), cert->size(), CURL_BLOB_COPY};
      curl_blob kb{key->data(), key->size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
      if (curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cb) != CURLE_OK ||
          curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &kb) != CURLE_OK)
        return "cannot use the client certificate";
      // The key text is no longer needed here; the handle holds its own copy.
      std::fill(key->begin(), key->end(), '\0');
    }
    return "";
  }

  // The transfer's connection is ready (TLS included, or an existing one reused) and its request about to be sent.
  static int on_connected(void* ud, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(ud);
    if (t.https) t.connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // Header lines of every response, proxy CONNECT answers and interim 1xx answers included.
  static size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    // Without TLS the first answer byte shows that the server took the connection (a proxy's CONNECT answer
    // comes before a TLS handshake, so it does not count for https).
    if (!t.https) t.connected = true;
    size_t len = size * n;
    std::string_view line(data, len);
    bool notify = false;
    {
      std::lock_guard lock(t.mutex);
      if (t.head_done) {
        // Trailers of a chunked body: ignored.
      } else if (line.substr(0, 5) == "HTTP/") {
        t.response.headers.clear();
      } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
          t.head_done = true;
          t.response.status = status;
          notify = t.mode == Transfer::Mode::Stream;
        }
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t.response.headers.emplace_back(std::string(ascii::trim(line.substr(0, colon))),
                                         std::string(ascii::trim(line.substr(colon + 1))));
      }
    }
    if (notify) t.signal.notify();
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    size_t len = size * n;
    {
      std::lock_guard lock(t.mutex);
      if (!t.streaming_body()) {
        // Bodies gathered whole are bounded; returning less than was given ends the transfer.
        size_t room = t.request.max_body - std::min(t.request.max_body, t.response.body.size());
        if (len > room) {
          if (t.mode == Transfer::Mode::Stream) t.response.body.append(data, room);
          t.body_over_limit = true;
          return 0;
        }
        t.response.body.append(data, len);
        return len;
      }
      if (t.buffer.size() >= t.buffer_limit) {
        // libcurl keeps these bytes and hands them over again on resume.
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      t.buffer.append(data, len);
    }
    t.signal.notify();
    return len;
  }

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::shared_ptr<Transfer>> awaiting_head_;  // transfers with a head timeout whose head is not in

  std::map<std::string, Destination> destinations_;
};

// Waits for the transfer's signal; false when the wait was cancelled.
asio::awaitable<bool> wait_signal(Transfer& t) {
  auto [ec] = co_await t.signal.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Whole responses

asio::awaitable<Result<Response>> fetch(Request request) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->mode = Transfer::Mode::Whole;
  Engine::instance().submit(t);
  // Cancels the transfer when this coroutine ends early (destroyed or cancelled).
  struct Guard {
    std::shared_ptr<Transfer> t;
    ~Guard() {
      bool done;
      {
        std::lock_guard lock(t->mutex);
        done = t->done;
      }
      if (!done) Engine::instance().cancel(t);
    }
  } guard{t};
  while (true) {
    {
      std::lock_guard lock(t->mutex);
      if (t->done) {
        if (t->error) co_return Result<Response>::err(*t->error);
        co_return std::move(t->response);
      }
    }
    if (!co_await wait_signal(*t)) co_return Result<Response>::err("cancelled");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Streams

std::shared_ptr<Stream> open(Request request, size_t buffer_limit) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->mode = Transfer::Mode::Stream;
  t->buffer_limit = std::max<size_t>(1, buffer_limit);
  Engine::instance().submit(t);
  return std::shared_ptr<Stream>(new Stream(std::move(t)));
}

Stream::~Stream() { cancel(); }

void Stream::cancel() {
  {
    std::lock_guard lock(t_->mutex);
    if (t_->done) return;
  }
  Engine::instance().cancel(t_);
}

size_t Stream::buffered() const {
  std::lock_guard lock(t_->mutex);
  return t_->buffer.size();
}

bool Stream::paused() const {
  std::lock_guard lock(t_->mutex);
  return t_->paused;
}

asio::awaitable<Result<Response>> Stream::head() {
  auto t = t_;
  while (true) {
    {
      std::lock_guard lock(t->mutex);
      bool settled = t->head_done && (t->streaming_body() || t->done);
      if (t->done && t->error) co_return Result<Response>::err(*t->error);
      if (settled || t->done) {
        Response r;
        r.status = t->response.status;
        r.headers = t->response.headers;
        if (!t->streaming_body()) r.body = t->response.body;
        co_return r;
      }
    }
    if (!co_await wait_signal(*t)) co_return Result<Response>::err("cancelled");
  }
}

asio::awaitable<Result<std::optional<std::string>>> Stream::next() {
  using R = Result<std::optional<std::string>>;
  auto t = t_;
  while (true) {
    std::optional<R> out;
    bool resume = false;
    {
      std::lock_guard lock(t->mutex);
      if (!t->buffer.empty()) {
        std::string bytes;
        bytes.swap(t->buffer);
        // The consumer has emptied the buffer: a paused transfer may go on.
        if (t->paused && !t->resume_requested && !t->done) {
          t->resume_requested = true;
          resume = true;
        }
        out.emplace(std::optional<std::string>(std::move(bytes)));
      } else if (t->done) {
        if (t->error) out.emplace(R::err(*t->error));
        else out.emplace(std::optional<std::string>());
      }
    }
    if (resume) Engine::instance().resume(t);
    if (out) co_return std::move(*out);
    if (!co_await wait_signal(*t)) co_return R::err("cancelled");
  }
}

// ---------------------------------------------------------------------------------------------------------------
// URL and Base64 helpers

std::string check_url(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  std::string out;
  if (rc != CURLUE_OK) out = curl_url_strerror(rc);
  curl_url_cleanup(u);
  return out;
}

std::string url_scheme(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
      out = scheme;
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return ascii::lower(out);
}

std::string redact_url(const std::string& url) {
  auto scheme_end = url.find("://");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  auto at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "***@" + url.substr(at + 1);
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2 || bits >= 6) return std::nullopt;
  return out;
}

}  // namespace http
