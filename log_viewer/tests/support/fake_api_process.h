// Child processes for tests: the fake API server, tinyproxy and kubectl are started, read and stopped here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A running child with pipes on its standard input and output; stopped (SIGTERM, then SIGKILL) when dropped.
class ChildProcess {
 public:
  // Starts argv[0] (searched on PATH) with extra environment variables. Throws std::runtime_error on failure.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output, without its line feed; nullopt at its end or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end with extra environment variables (a value "<unset>" removes the variable).
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          std::chrono::seconds timeout = std::chrono::seconds(60));

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// A fresh folder under the system's temporary folder, removed at process exit.
std::string temp_dir(const std::string& prefix);

}  // namespace test_support
