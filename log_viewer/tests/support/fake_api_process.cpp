// Starting, reading and stopping the child processes of tests.
#include "support/fake_api_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

struct Spawned {
  pid_t pid;
  int in_fd;
  int out_fd;
  int err_fd;
};

// Copies the parent's environment, leaving out every variable named in `extra`. Then it adds
// extra's entries except those whose value is "<unset>". Example: with
// {"HOME":"/tmp","PROXY":"<unset>"}, the inherited HOME and PROXY are both dropped and only
// HOME=/tmp is added.
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    if (!extra.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
  }
  for (const auto& [k, v] : extra)
    if (v != "<unset>") out.push_back(k + "=" + v);
  return out;
}

Spawned spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool with_err) {
  // When with_err is false, err stays {-1,-1}, so the returned err_fd is -1.
  int in[2], out[2], err[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || (with_err && pipe2(err, O_CLOEXEC)))
    throw std::runtime_error("pipe failed");
  // The strings are copied into local vectors because execvpe needs non-const char* pointers.
  // These vectors must live until exec.
  auto env_strings = environment(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  // The write end is close-on-exec, so a successful exec closes it and the parent's read sees end
  // of file. A failed exec writes its errno instead.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The child dies with the test process, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal will ever come, so the child exits at
    // once.
    if (getppid() != parent) _exit(127);
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (with_err) dup2(err[1], 2);
    execvpe(av[0], av.data(), envp.data());
    int e = errno;
    (void)!write(status_pipe[1], &e, sizeof e);
    _exit(127);
  }
  close(status_pipe[1]);
  int child_errno = 0;
  ssize_t got = read(status_pipe[0], &child_errno, sizeof child_errno);
  close(status_pipe[0]);
  // A short or empty read means the exec succeeded.
  int rc = got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : 0;
  // The failed child is reaped here so that it does not linger as a zombie.
  if (rc != 0) waitpid(pid, nullptr, 0);
  // The parent closes the child's pipe ends, so its own reads see end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  if (with_err) close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    if (with_err) close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return {pid, in[1], out[0], err[0]};
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  auto s = spawn(argv, env, false);
  pid_ = s.pid;
  in_fd_ = s.in_fd;
  out_fd_ = s.out_fd;
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Complete lines already buffered in pending_ are returned before the pipe is polled again. A
    // trailing partial line stays buffered, and the timeout is one deadline over all the reads.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  // Closing stdin first lets a child that reads its input see end of file. After SIGTERM, waitpid
  // is polled up to 200 times 10 ms (2 s). A waitpid error also counts as gone.
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still running after the grace period, so it is killed and reaped with a blocking
  // wait.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          std::chrono::seconds timeout) {
  auto s = spawn(argv, env, true);
  // Stdin is closed at once, so the command sees end of file on its input.
  close(s.in_fd);
  CommandResult r;
  // Stdout and stderr are drained together, so a child that fills one pipe cannot block while the
  // other is being read.
  pollfd fds[2] = {{s.out_fd, POLLIN, 0}, {s.err_fd, POLLIN, 0}};
  int open_fds = 2;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(s.pid, SIGKILL);
      break;
    }
    int rc = poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A zero result means the poll timed out; the loop then checks the deadline again.
    if (rc <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(s.pid, &status, 0);
  // A child ended by a signal, including the timeout's SIGKILL, reports -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

int free_port() {
  // Binding port 0 on loopback makes the kernel pick an unused port, which getsockname then reads
  // back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {
std::mutex g_dirs_mutex;
std::vector<std::string>& made_dirs() {
  // The vector is allocated on the heap and never deleted, so it is still alive when the atexit
  // handler runs. The handler is registered once, on the first call, and ignores removal errors.
  static auto* dirs = [] {
    auto* v = new std::vector<std::string>();
    std::atexit([] {
      std::lock_guard lock(g_dirs_mutex);
      for (const auto& d : made_dirs()) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
      }
    });
    return v;
  }();
  return *dirs;
}
}  // namespace

std::string temp_dir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place with unique characters and creates the folder.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  auto& dirs = made_dirs();
  // The lock is taken because tests may make folders from several threads.
  std::lock_guard lock(g_dirs_mutex);
  dirs.push_back(tmpl);
  return tmpl;
}

}  // namespace test_support
