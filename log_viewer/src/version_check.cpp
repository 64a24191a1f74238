// The version check: the version file's reader, the body's character set decoding and the fetch task.
#include "version_check.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/core/ascii.h"
#include "platform/core/utf8.h"

namespace version_check {

namespace {

// server_mutex guards server_override, which set_server may write while server reads it.
std::mutex server_mutex;
std::optional<Server> server_override;

// The charset parameter of a Content-Type value, lower case and unquoted; empty when none.
std::string charset_of(std::string_view content_type) {
  // A lower-cased copy, so the match ignores case and the result is lower case: `text/plain;
  // Charset="ISO-8859-1"` gives "iso-8859-1".
  const std::string ct = ascii::lower(content_type);
  size_t at = ct.find("charset=");
  if (at == std::string::npos) return {};
  // 8 is the length of "charset=".
  std::string_view value = std::string_view(ct).substr(at + 8);
  // Only the text up to the next parameter is kept.
  value = value.substr(0, value.find(';'));
  // Blanks are trimmed first, then the quotes they enclosed.
  return std::string(ascii::trim(ascii::trim(value, " \t"), "\"'"));
}

// Converts `bytes` from `charset` to UTF-8 with iconv; nullopt when iconv does not know the charset.
std::optional<std::string> convert(const std::string& bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open signals an unknown charset by returning (iconv_t)-1.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A copy, because iconv takes its input through a non-const char pointer that it advances.
  std::string in = bytes;
  char* src = in.data();
  size_t left = in.size();
  char buf[4096];
  // Each call fills at most the 4096-byte buffer; the loop runs until all input is consumed.
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd, &src, &left, &dst, &room);
    // The output converted so far is kept even when the call stopped with an error.
    out.append(buf, dst - buf);
    if (r == static_cast<size_t>(-1)) {
      // E2BIG only means the buffer is full; the next pass starts with an empty one.
      if (errno == E2BIG) continue;
      // An undecodable or truncated sequence: one replacement character for its first byte.
      out += "\xEF\xBF\xBD";
      ++src;
      --left;
      // Resets the conversion state after the skipped byte so that decoding restarts cleanly.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

// Names a TOML node type with its article for the error messages below; any other type reads as
// "nothing".
const char* type_name(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

}  // namespace

Server server() {
  {
    std::lock_guard lock(server_mutex);
    // The lock is released before getenv is read.
    if (server_override) return *server_override;
  }
  const char* env = std::getenv(kServerEnv);
  // The environment variable counts only when it is set and non-empty; otherwise the default
  // server is used. Either way the TLS settings are empty.
  return Server{env && *env ? env : kDefaultServer, {}};
}

void set_server(Server s) {
  std::lock_guard lock(server_mutex);
  server_override = std::move(s);
}

// The base URL and the path are joined as they are, with no separator added.
std::string version_file_url(const Server& s) { return s.base_url + kVersionFilePath; }
std::string download_url(const Server& s) { return s.base_url + kDownloadPath; }

std::string body_text(const http::Response& response) {
  std::string charset = charset_of(response.header("Content-Type"));
  // Decoding through iconv is tried only for a named charset other than UTF-8. An unknown charset,
  // like none at all, falls back to reading the body as UTF-8, with invalid bytes replaced.
  if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
    if (auto text = convert(response.body, charset)) return *text;
  }
  return utf8::lossy(response.body);
}

// A syntax error becomes an error with its line and column. `current` must be present and a
// string, `msg` is optional but must be a string when present, and other keys are ignored:
// `current = "1.2.0"` gives current "1.2.0" and no message.
Result<kube_svc::VersionInfo> parse_version_file(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Result<kube_svc::VersionInfo>::err(fmt::format("{} at line {}, column {}", e.description(),
                                                          e.source().begin.line, e.source().begin.column));
  }
  kube_svc::VersionInfo info;
  const toml::node* current = doc.get("current");
  if (!current) return Result<kube_svc::VersionInfo>::err("missing key `current`");
  if (!current->is_string())
    return Result<kube_svc::VersionInfo>::err(
        fmt::format("invalid type for key `current`: expected a string, found {}", type_name(current->type())));
  info.current = current->as_string()->get();
  if (const toml::node* msg = doc.get("msg")) {
    if (!msg->is_string())
      return Result<kube_svc::VersionInfo>::err(
          fmt::format("invalid type for key `msg`: expected a string, found {}", type_name(msg->type())));
    info.msg = msg->as_string()->get();
  }
  return info;
}

asio::awaitable<Result<kube_svc::VersionInfo>> fetch_version(Server s, std::function<void()> on_read) {
  http::Request request;
  request.url = version_file_url(s);
  // The server is taken by value so its TLS settings can be moved into the request.
  request.tls = std::move(s.tls);
  auto response = co_await http::fetch(std::move(request));
  if (!response.ok()) co_return Result<kube_svc::VersionInfo>::err(response.error());
  std::string text = body_text(response.value());
  // on_read runs only once a body was read and decoded, not on a transport failure; a parse
  // failure still follows it.
  if (on_read) on_read();
  co_return parse_version_file(text);
}

}  // namespace version_check

namespace kube_svc {

runtime::Promise<Result<VersionInfo>> KubeSvc::get_version(std::function<void()> on_read) {
  // The caller hears of a read text only after the answer is stored: told before, it could draw a frame that
  // still finds the promise pending, and no later word would come.
  auto read = std::make_shared<std::atomic<bool>>(false);
  // The fetch only raises the flag. The completion callback, which runs after the result is
  // stored, forwards to on_read only when the flag is set, so a failed request never calls
  // on_read.
  return spawn_async(version_check::fetch_version(version_check::server(), [read] { read->store(true); }),
                     [read, on_read = std::move(on_read)] {
                       if (on_read && read->load()) on_read();
                     });
}

}  // namespace kube_svc
