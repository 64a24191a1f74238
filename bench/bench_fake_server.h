// The fake API server (log_viewer/tests/support/fake_api_server.py) as a child process of a benchmark.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace bench {

// Its standard input keeps it alive; its first output line gives the port.
struct FakeServer {
  pid_t pid = -1;
  int in_fd = -1;
  int port = 0;

  FakeServer(const std::string& script, const std::string& config) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execlp("python3", "python3", script.c_str(), config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_fd = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("READY ", 0) != 0) throw std::runtime_error("the fake API server did not start");
    port = std::stoi(line.substr(6));
  }
  ~FakeServer() {
    close(in_fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
};

// The server script: `explicit_path` when given, else found above the running executable.
inline std::string find_fake_server_script(const char* explicit_path) {
  if (explicit_path) return explicit_path;
  namespace fs = std::filesystem;
  const fs::path rel = "log_viewer/tests/support/fake_api_server.py";
  for (fs::path p = fs::canonical("/proc/self/exe").parent_path(); !p.empty() && p != p.root_path();
       p = p.parent_path())
    if (fs::exists(p / rel)) return p / rel;
  return rel;
}

}  // namespace bench
