// Starting tinyproxy in the foreground with a generated config.
#include "support/tinyproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/certs.h"

namespace test_support {

namespace {
// Tries a plain TCP connect to the loopback port; success means something listens there. The
// socket is closed either way.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}
}  // namespace

Tinyproxy::Tinyproxy() {
  dir_ = temp_dir("quillet-tinyproxy");
  // Up to five tries, each on a fresh port from free_port. A port that was free when chosen may be
  // taken before tinyproxy binds it.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = free_port();
    // The config is rewritten at each try under the same file name, with that try's port.
    std::ofstream(dir_ + "/tinyproxy.conf")
        << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 600\n"
        << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
        << "LogLevel Info\n"
        << "MaxClients 50\n"
        << "Allow 127.0.0.1\n"
        // No ConnectPort line: CONNECT is allowed to every port (the fake server's port is random).
        << "DisableViaHeader Yes\n";
    // -d keeps tinyproxy in the foreground, so the ChildProcess holds the proxy itself.
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"});
    // Waits up to 100 × 50 ms, about five seconds, for the port to accept. A process that never
    // accepts stays in `p`, which goes out of scope at the end of the try.
    for (int i = 0; i < 100; ++i) {
      if (accepts(port_)) {
        process_ = std::move(p);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Reached only when all five tries ended without an accepting port.
  if (!process_) throw std::runtime_error("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() {
  if (process_) process_->stop();
}

// Reads the whole log file at each call.
std::string Tinyproxy::log() const { return TestCerts::read(dir_ + "/tinyproxy.log"); }

}  // namespace test_support
