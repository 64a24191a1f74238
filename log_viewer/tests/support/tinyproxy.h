// A real tinyproxy on 127.0.0.1 with a config of its own, for the proxy path.
#pragma once

#include <memory>
#include <string>

#include "support/fake_api_process.h"

namespace test_support {

class Tinyproxy {
 public:
  // Starts tinyproxy on a free port and waits until it accepts connections; throws when it cannot.
  Tinyproxy();
  ~Tinyproxy();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log so far (connections and CONNECT requests).
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace test_support
