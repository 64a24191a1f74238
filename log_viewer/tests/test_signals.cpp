// SIGPIPE ignored by the program and given back to what it starts: an exec credential plugin (posix_spawn) and a
// child made by fork, each started from a thread that blocks SIGPIPE, see it at its default and unblocked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/kube/exec_credential.h"
#include "platform/core/signals.h"
#include "support/fake_api_process.h"

namespace {

// A program that prints, as an ExecCredential's token, the ignored and blocked signal sets it started with
// ("SigBlk:<hex>;SigIgn:<hex>;", as /proc shows them). The shell itself is what was started: a shell that is
// not interactive keeps both sets as it got them.
std::string signal_reporter(const std::string& dir) {
  const std::string path = dir + "/report-signals";
  std::ofstream(path) << "#!/bin/sh\n"
                         "s=$(awk '/^Sig(Ign|Blk):/ {printf \"%s%s;\", $1, $2}' /proc/$$/status)\n"
                         "printf '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
                         "\"status\":{\"token\":\"%s\"}}\\n' \"$s\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Whether SIGPIPE is in the set named `name` of a report; nothing when the report lacks the set.
std::optional<bool> has_sigpipe(const std::string& report, const std::string& name) {
  const size_t at = report.find(name + ":");
  if (at == std::string::npos) return std::nullopt;
  const size_t from = at + name.size() + 1;
  const unsigned long long set = std::stoull(report.substr(from, report.find(';', from) - from), nullptr, 16);
  return ((set >> (SIGPIPE - 1)) & 1) != 0;
}

// Runs `start` on a thread of its own that blocks SIGPIPE, as the save threads do.
std::string from_blocking_thread(const std::function<std::string()>& start) {
  std::string report;
  std::thread([&] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    report = start();
  }).join();
  return report;
}

TEST(ChildSignals, ChildrenStartWithTheDefaultSigpipeUnblocked) {
  signals::ignore_broken_pipes();
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  ASSERT_EQ(now.sa_handler, SIG_IGN) << "the program itself ignores SIGPIPE";

  const std::string dir = test_support::temp_dir("quillet-signals");
  const std::string reporter = signal_reporter(dir);
  struct Case {
    const char* name;
    std::function<std::string()> start;  // the child's report
  } cases[] = {
      {"exec credential plugin",
       [&] {
         kubeconfig::ExecConfig config;
         config.api_version = "client.authentication.k8s.io/v1";
         config.command = reporter;
         auto credential = exec_credential::get(config, {});
         EXPECT_TRUE(credential) << credential.error();
         return credential ? credential.value().token : std::string();
       }},
      {"forked child",
       [&] {
         const test_support::CommandResult r = test_support::run_command({reporter});
         EXPECT_EQ(r.exit_code, 0) << r.err;
         const auto doc = nlohmann::json::parse(r.out, nullptr, false);
         return doc.is_object() ? doc["status"].value("token", std::string()) : std::string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec_credential::clear_cache();
    const std::string report = from_blocking_thread(c.start);
    EXPECT_EQ(has_sigpipe(report, "SigIgn"), false) << report;
    EXPECT_EQ(has_sigpipe(report, "SigBlk"), false) << report;
  }
}

}  // namespace
