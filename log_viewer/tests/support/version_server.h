// A local web server (version_server.py) serving version files to the version check tests, over TLS with the
// test certificates.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_api_process.h"
#include "version_check.h"

namespace test_support {

class VersionServer {
 public:
  struct Route {
    std::string body;
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
  };
  // Serves `routes` by path on 127.0.0.1; other paths get a 404 HTML page. Throws when it does not start.
  explicit VersionServer(std::map<std::string, Route> routes, bool tls = true);

  // "https://127.0.0.1:<port>" (or http) followed by `prefix`.
  std::string url(const std::string& prefix = "") const;
  // The version check's server setting for this server, trusting the test CA.
  version_check::Server server(const std::string& prefix = "") const;
  // The paths requested since the last call, waiting until no request has come for `quiet`.
  std::vector<std::string> requests(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

 private:
  bool tls_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support
