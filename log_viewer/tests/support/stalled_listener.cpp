// Accepting connections on a thread of its own and holding them without answering.
#include "support/stalled_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

StalledListener::StalledListener() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The pipe is the way to stop the thread: its poll waits without a timeout, and a byte on
  // wake_[0] ends the loop.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    throw std::runtime_error("cannot create a pipe");
  }
  thread_ = std::thread([this] {
    while (true) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A failed poll, for instance one interrupted by a signal, is simply retried.
      if (poll(fds, 2, -1) < 0) continue;
      // The wake pipe is checked before accepting, so the destructor's byte stops the loop even
      // while connections are pending.
      if (fds[1].revents) break;
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          // Accepted sockets are never read or written, so each client waits for an answer. held_
          // is touched only by this thread.
          held_.push_back(fd);
          ++accepted_;
        }
      }
    }
    // The held connections close only when the thread ends.
    for (int fd : held_) close(fd);
  });
}

StalledListener::~StalledListener() {
  char b = 1;
  (void)!write(wake_[1], &b, 1);
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

}  // namespace test_support
