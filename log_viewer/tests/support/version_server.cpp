// Starting and reading the local version file server.
#include "support/version_server.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "platform/kube/http.h"
#include "support/certs.h"

namespace test_support {

// Each route becomes JSON with its body in base64, so any bytes survive the JSON text. The whole
// config is passed to the script as one command-line argument.
VersionServer::VersionServer(std::map<std::string, Route> routes, bool tls) : tls_(tls) {
  nlohmann::json cfg;
  cfg["routes"] = nlohmann::json::object();
  for (const auto& [path, r] : routes)
    cfg["routes"][path] = {{"status", r.status}, {"content_type", r.content_type}, {"body_b64", http::base64_encode(r.body)}};
  if (tls) cfg["tls"] = {{"cert", test_certs().server_cert}, {"key", test_certs().server_key}};
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "python3", std::string(QUILLET_SOURCE_DIR) + "/log_viewer/tests/support/version_server.py", cfg.dump()});
  // The script's first line must be "ready <port>" within 20 seconds; anything else, or silence,
  // throws.
  auto line = process_->read_line(std::chrono::seconds(20));
  if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("version server did not start");
  // substr(6) skips "ready ", so "ready 41234" gives port 41234.
  port_ = std::stoi(line->substr(6));
}

std::string VersionServer::url(const std::string& prefix) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + prefix;
}

version_check::Server VersionServer::server(const std::string& prefix) const {
  version_check::Server s{url(prefix), {}};
  // The client trusts the test CA as an extra root besides its default ones.
  s.tls.extra_roots.file = test_certs().ca_cert;
  return s;
}

// Reads lines until none arrives within `quiet`, so the call takes at least that long. Only "GET "
// lines are kept, without that prefix; other lines are consumed and dropped.
std::vector<std::string> VersionServer::requests(std::chrono::milliseconds quiet) {
  std::vector<std::string> out;
  while (auto line = process_->read_line(quiet))
    if (line->rfind("GET ", 0) == 0) out.push_back(line->substr(4));
  return out;
}

}  // namespace test_support
