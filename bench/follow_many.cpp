// Follow many: 200 containers (100 pods x 2) followed in one tab at a given total rate (200,000 lines/s unless
// given), driven from generator threads in this process as the containers' readers deliver them: every container
// writes one line per 1/rate-per-container and hands its lines over in chunks every 1 to 20 ms, so lines of
// different containers arrive a little out of time order. Meanwhile the main thread draws the log table at 60
// frames per second under the rows' read lock, as the view does. Printed: lines per second stored, frames over
// 16 ms, the longest wait for the rows' lock, the longest lag of the newest stored line, and whether every line
// is stored once and in order; next to the same frames of the same table with nothing arriving, and to frames
// that wait for a bare lock that another thread holds for one millisecond at a time (what the machine's
// scheduler alone makes of such holds).
// Usage: bench_follow_many [lines per second] [seconds]
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "bench_common.h"
#include "bench_ui.h"
#include "components/log_data_table.h"
#include "constants.h"
#include "style.h"

using namespace bench;
using components::log_data_table::LogDataTable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPods = 100, kContainersPerPod = 2, kContainers = kPods * kContainersPerPod;
constexpr int kGenerators = 4;
constexpr int64_t kStartNs = 1'714'557'600'000'000'000;

struct Plan {
  double per_container;  // lines per second of each container
  double seconds;
  Clock::time_point start;
  // The time stamp of line j of container c: its due time, with c spread inside one line's interval so that
  // every key is distinct and the final order is known.
  int64_t key(int c, int64_t j) const {
    const double step = 1e9 / per_container;
    return kStartNs + static_cast<int64_t>(j * step) + static_cast<int64_t>(c * (step / kContainers));
  }
  int64_t due_lines(Clock::time_point now) const {  // lines each container has written by `now`
    const double s = std::min(std::chrono::duration<double>(now - start).count(), seconds);
    return s <= 0 ? 0 : static_cast<int64_t>(s * per_container);
  }
};

// Containers c = first, first + kGenerators, ...: each sends its written lines every `period` ms.
void generate(const Plan& plan, int first, kube_svc::WorkerSender tx, std::atomic<uint64_t>& sent) {
  struct Container {
    int c;
    std::string pod, name;
    int64_t next_line = 0;
    int period_ms;
    Clock::time_point next_delivery;
  };
  std::vector<Container> mine;
  for (int c = first; c < kContainers; c += kGenerators)
    mine.push_back({c, fmt::format("api-7d9f8c-{:03}", c / kContainersPerPod), c % 2 ? "sidecar" : "app", 0,
                    1 + (c * 7) % 20, plan.start});
  const int64_t total = static_cast<int64_t>(plan.seconds * plan.per_container);
  for (;;) {
    const auto now = Clock::now();
    const int64_t due = plan.due_lines(now);
    bool done = true;
    for (auto& k : mine) {
      if (now >= k.next_delivery) {
        for (; k.next_line < due; ++k.next_line) {
          const int64_t ns = plan.key(k.c, k.next_line);
          (void)tx.blocking_send(kube_svc::WorkerMsg::LogLine{
              make_line(ns, static_cast<uint64_t>(k.next_line) * kContainers + k.c), k.pod, k.name});
          sent.fetch_add(1, std::memory_order_relaxed);
        }
        k.next_delivery += std::chrono::milliseconds(k.period_ms);
      }
      done &= k.next_line >= total;
    }
    if (done) return;
    std::this_thread::sleep_until(now + std::chrono::microseconds(500));
  }
}

struct Frames {
  int count = 0, over_16ms = 0;
  double longest_ms = 0, longest_wait_ms = 0, longest_lag_ms = 0;
  std::vector<double> waits_ms;
};

// One frame of the table as the view draws it: the rows' read lock, then the service's (its timeline), in the
// worker's order.
void draw(LogDataTable& table, const Tab& tab, Frames& f, const Plan* plan) {
  static const auto columns = constants::default_columns();
  static const auto hidden = constants::hidden_columns();
  table.stick_to_bottom = true;
  const auto f0 = Clock::now();
  double wait_ms = 0;
  const double us = timed_frame([&] {
    const auto rows = tab.rows->read();
    wait_ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
    { const auto svc = tab.svc->read(); }
    if (plan && !rows->empty()) {
      const int64_t newest = *rows->back()->sort_key() - kStartNs;
      const auto due_at = plan->start + std::chrono::nanoseconds(newest);
      f.longest_lag_ms = std::max(f.longest_lag_ms, std::chrono::duration<double, std::milli>(Clock::now() - due_at).count());
    }
    table.show(*rows, columns, &hidden);
  });
  ++f.count;
  f.over_16ms += us > 16'000;
  f.longest_ms = std::max(f.longest_ms, us / 1e3);
  f.longest_wait_ms = std::max(f.longest_wait_ms, wait_ms);
  f.waits_ms.push_back(wait_ms);
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * 99 / 100];
}

// 120 frames that wait for a lock which a bare thread takes again and again, holding it 1 ms each time.
Frames bare_lock_frames() {
  std::shared_timed_mutex lock;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      std::unique_lock hold(lock);
      const auto until = Clock::now() + std::chrono::milliseconds(1);
      while (Clock::now() < until) {
      }
    }
  });
  Frames f;
  auto next = Clock::now();
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::microseconds(16'667);
    const auto f0 = Clock::now();
    { std::shared_lock hold(lock); }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
    ++f.count;
    f.over_16ms += ms > 16;
    f.longest_ms = std::max(f.longest_ms, ms);
    f.longest_wait_ms = std::max(f.longest_wait_ms, ms);
    f.waits_ms.push_back(ms);
  }
  stop = true;
  writer.join();
  return f;
}

void print(const char* what, const Frames& f) {
  fmt::print("  {:<36} {:>6} frames, {:>4} over 16 ms, longest {:6.2f} ms; lock wait longest {:6.2f} ms, p99 {:5.2f} ms\n",
             what, f.count, f.over_16ms, f.longest_ms, f.longest_wait_ms, p99(f.waits_ms));
}

}  // namespace

int main(int argc, char** argv) {
  const double rate = argc > 1 ? std::atof(argv[1]) : 200'000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  start_headless_ui(style::QuilletTheme::Dark);
  runtime::Runtime rt;
  Tab tab = start_tab(rt);
  fmt::print("cores: {}, {} containers, {:.0f} lines/s offered for {:.0f} s, load average {:.1f}\n",
             std::thread::hardware_concurrency(), kContainers, rate, seconds, load_average());

  Plan plan{rate / kContainers, seconds, Clock::now() + std::chrono::milliseconds(100)};
  const int64_t total = static_cast<int64_t>(seconds * plan.per_container) * kContainers;
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> generators;
  for (int g = 0; g < kGenerators; ++g) generators.emplace_back(generate, std::cref(plan), g, tab.tx, std::ref(sent));

  LogDataTable table;
  Frames following;
  auto next_frame = Clock::now();
  Clock::time_point stored_at{};
  while (Clock::now() < plan.start + std::chrono::duration<double>(seconds + 30)) {
    std::this_thread::sleep_until(next_frame);
    next_frame += std::chrono::microseconds(16'667);
    draw(table, tab, following, &plan);
    if (tab.rows->read()->size() >= static_cast<size_t>(total)) {
      stored_at = Clock::now();
      break;
    }
  }
  for (auto& g : generators) g.join();
  if (stored_at == Clock::time_point{}) stored_at = Clock::now();
  const double ingest_s = std::chrono::duration<double>(stored_at - plan.start).count();

  // Every key is distinct and known: strictly increasing keys and the full count mean every line once, in order.
  size_t stored = 0, in_order = 0;
  {
    const auto rows = tab.rows->read();
    stored = rows->size();
    std::optional<int64_t> prev;
    for (const auto& r : *rows) {
      if (prev && !(r->sort_key() > prev)) break;
      prev = r->sort_key();
      ++in_order;
    }
  }

  Frames idle;
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_until(next_frame);
    next_frame += std::chrono::microseconds(16'667);
    draw(table, tab, idle, nullptr);
  }

  fmt::print("  stored {} of {} lines ({}), {:.0f} lines/s over {:.2f} s, longest lag {:.0f} ms, load average {:.1f}\n",
             stored, total,
             stored == static_cast<size_t>(total) && in_order == stored ? "every line once and in order"
                                                                        : fmt::format("only the first {} in order", in_order),
             static_cast<double>(stored) / ingest_s, ingest_s, following.longest_lag_ms, load_average());
  print("following, lines arriving:", following);
  print("same table, nothing arriving:", idle);
  print("peer: bare lock held 1 ms at a time:", bare_lock_frames());
  stop_tab(tab);
  ImGui::DestroyContext();
  return 0;
}
