// The version check: where the maker's web server is, reading the published version file, and the background
// task behind KubeSvc::get_version.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "kube_svc.h"
#include "platform/kube/http.h"
#include "platform/core/result.h"

namespace version_check {

// The maker's web server, which serves the version file and the download page.
inline constexpr const char* kDefaultServer = "https://quillet.dev";
// Replaces the default server for this process (a base URL such as "https://host:port"), e.g. to test against a
// local server.
inline constexpr const char* kServerEnv = "QUILLET_UPDATE_SERVER";
inline constexpr const char* kVersionFilePath = "/static/version.toml";
inline constexpr const char* kDownloadPath = "/download/";

struct Server {
  std::string base_url;  // scheme, host and optional port, no trailing slash
  http::TlsOptions tls;  // extra trust roots for a server with a private CA
};

// The current server: the one set with set_server, else the environment's, else kDefaultServer.
Server server();
void set_server(Server s);

std::string version_file_url(const Server& s);
std::string download_url(const Server& s);

// The body as UTF-8 text, decoded by the charset of the response's Content-Type (UTF-8 when none); bytes that do
// not decode become U+FFFD.
std::string body_text(const http::Response& response);

// Reads a version file: `current` (a string) is required, `msg` (a string) optional, other keys are ignored.
Result<kube_svc::VersionInfo> parse_version_file(std::string_view text);

// Fetches and reads the version file of `s`; `on_read` runs once the text is read and before it is parsed, and
// not at all when the request fails.
asio::awaitable<Result<kube_svc::VersionInfo>> fetch_version(Server s, std::function<void()> on_read);

}  // namespace version_check
