// Bounded, non-blocking whole-file reads.
#include "platform/core/whole_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace whole_file {

Result<std::string> read(const std::filesystem::path& path, size_t max_size, std::chrono::milliseconds max_wait) {
  using R = Result<std::string>;
  using Clock = std::chrono::steady_clock;
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting. O_NOCTTY keeps a terminal
  // device from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return R::err(std::strerror(errno));
  // Closes the descriptor on every return below, including each error path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) return R::err(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return R::err("is a directory");
  auto too_large = [&] { return R::err(fmt::format("is larger than {} MiB", max_size >> 20)); };
  // Only a regular file's size is known beforehand. Devices and FIFOs are bounded by the bytes
  // actually read.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_size) return too_large();

  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  auto deadline = Clock::now() + max_wait;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // The size is checked on each chunk, so /dev/zero or a file that grows fails once more than
      // max_size bytes have arrived.
      if (out.size() + static_cast<size_t>(n) > max_size) return too_large();
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // 0 means end of data; a FIFO with no writer gives this at once and reads as empty.
    if (n == 0) return out;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return R::err(std::strerror(errno));
    // A FIFO or device with a writer that has not written yet.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // For example, max_wait 5000 ms is reported as "5 s".
    if (left <= 0) return R::err(fmt::format("gave no end within {} s", max_wait.count() / 1000.0));
    pollfd p{fd, POLLIN, 0};
    // The poll waits at most the time left. After data arrives, a timeout or an EINTR, the loop
    // reads again and recomputes what is left.
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return R::err(std::strerror(errno));
  }
}

}  // namespace whole_file
