// Helpers shared by the pipeline benchmarks: generated log lines, a tab's pipeline on a runtime, heap counts.
#pragma once

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_processor.h"
#include "platform/core/runtime.h"
#include "search_svc.h"

namespace bench {

inline const char* kErrorsPattern = R"(.*\s((?i)error|fatal|failed(?-i))\s.*)";
inline const char* kWarningsPattern = R"(.*\s((?i)warn(?-i))\s.*)";
// The "Errors" pattern in POSIX extended syntax, for grep -E.
inline const char* kErrorsEre =
    "[[:space:]]([Ee][Rr][Rr][Oo][Rr]|[Ff][Aa][Tt][Aa][Ll]|[Ff][Aa][Ii][Ll][Ee][Dd])[[:space:]]";

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when it is not there.
inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  return -1;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The one-minute load average of the machine (other work running beside a benchmark).
inline double load_average() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

inline std::string rfc3339(int64_t ns) {
  int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

// A 120-byte timestamped line; about 1 in 50 carries " error ", 1 in 50 " warn ".
inline std::string make_line(int64_t ns, uint64_t i) {
  static const char* words[] = {"request", "handled", "upstream", "cache", "latency", "user", "session", "token",
                                "queue",   "worker",  "payload",  "retry", "status",  "route", "backend", "shard"};
  std::string s = rfc3339(ns);
  s += ' ';
  s += (i % 50 == 7) ? "ERROR " : (i % 50 == 23) ? "warn " : "INFO ";
  uint64_t x = i * 0x9E3779B97F4A7C15ull;
  while (s.size() < 110) {
    s += words[x & 15];
    s += (i % 97 == 3 && s.size() > 60 && s.size() < 70) ? " failed " : " ";
    x = (x >> 4) | (x << 60);
  }
  s += "id=";
  s += std::to_string(i % 10000000);
  s.resize(120, 'x');
  return s;
}

struct Tab {
  log_processor::SharedRows rows = log_processor::make_rows();
  log_processor::SharedRows filtered = log_processor::make_rows();
  kube_svc::SharedSearchSvc svc;
  kube_svc::WorkerSender tx;
};

inline std::shared_ptr<kube_svc::Search> make_search(const char* name, const char* pattern) {
  return std::make_shared<kube_svc::Search>(*regex::Regex::compile(pattern), uuid::new_v4(), name, "*",
                                            kube_svc::Rgba{255, 0, 0, 255});
}

// Starts a tab's worker with the two built-in searches.
inline Tab start_tab(runtime::Runtime& rt) {
  Tab tab;
  auto [tx, rx] = kube_svc::worker_channel();
  tab.svc = kube_svc::SearchSvc::make(
      {make_search("Errors", kErrorsPattern), make_search("Warnings", kWarningsPattern)}, tx);
  tab.tx = tx;
  log_processor::create_log_stream(rt, tab.rows, tab.filtered, tab.svc, std::move(rx), [] {});
  return tab;
}

inline void wait_rows(const Tab& tab, size_t n) {
  while (tab.rows->read()->size() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

inline void stop_tab(Tab& tab) {
  (void)tab.tx.blocking_send(kube_svc::WorkerMsg::Stop{});
  while (!tab.tx.is_closed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Heap bytes in use by every thread, counted by the operator new of a program that includes
// bench_heap_counter.h (chunk sizes as the allocator hands them out, plus its 8-byte header).
std::atomic<long long>& heap_counter();
inline size_t heap_in_use() { return static_cast<size_t>(heap_counter().load()); }

}  // namespace bench
