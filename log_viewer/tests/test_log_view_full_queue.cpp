// A tab whose worker is behind a full queue: the user's actions (a typed search, a facet tick, a column set
// applied, "Clear log data") never hold the window, and once the worker runs again each takes effect and every
// queued line arrives, in order.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "columns_fixture.h"
#include "search_svc.h"

namespace {

using namespace std::chrono_literals;
using columns_test::ColumnsTest;
using columns_test::eventually;
using columns_test::facet_set;
using log_view_wrapper::LogViewWrapper;

constexpr int kRuntimeThreads = 2;  // the fixture's runtime

// Holds every thread of a runtime in a task of its own, so that no other task (the tab's worker among them)
// runs until it is released.
class RuntimeStall {
 public:
  explicit RuntimeStall(runtime::Runtime& rt) : gate_(std::make_shared<Gate>()) {
    for (int i = 0; i < kRuntimeThreads; ++i)
      rt.spawn([](std::shared_ptr<Gate> g) -> asio::awaitable<void> {
        std::unique_lock l(g->m);
        ++g->holding;
        g->cv.notify_all();
        g->cv.wait(l, [&] { return g->released; });
        co_return;
      }(gate_));
    std::unique_lock l(gate_->m);
    held_ = gate_->cv.wait_for(l, 30s, [&] { return gate_->holding == kRuntimeThreads; });
  }
  ~RuntimeStall() { release(); }
  bool holds() const {
    std::lock_guard l(gate_->m);
    return held_ && !gate_->released;
  }
  void release() {
    std::lock_guard l(gate_->m);
    gate_->released = true;
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int holding = 0;
    bool released = false;
  };
  std::shared_ptr<Gate> gate_;
  bool held_ = false;
};

// Runs `act` on this thread while `stall` holds the worker. Should `act` not return within a generous bound,
// the worker is let go, so that a window waiting on it fails the test instead of hanging it. True when `act`
// returned with the worker still held.
bool returns_while_stalled(RuntimeStall& stall, const std::function<void()>& act) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, 20s, [&] { return done; })) stall.release();
  });
  act();
  const bool held = stall.holds();
  {
    std::lock_guard l(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return held;
}

// Every 7th line is an error that says so in Chinese, with an emoji and a combining mark.
std::string queued_line(size_t i) {
  const bool error = i % 7 == 3;
  return columns_test::line(error ? "ERROR" : "INFO", i % 2 ? "api" : "db", static_cast<int>(i)) +
         (error ? " 错误 🚀 cafe\u0301" : "");
}

class FullQueueTest : public ColumnsTest {
 protected:
  // A tab of a few lines with the facet set applied and counted.
  std::unique_ptr<LogViewWrapper> counted_tab() {
    std::vector<std::string> first;
    for (size_t i = 0; i < 10; ++i) first.push_back(queued_line(i));
    auto w = tab(first);
    w->log_view->apply_column_config(facet_set());
    EXPECT_TRUE(eventually([&] { return error_count(*w) == errors_in(first); }));
    return w;
  }
  // Fills the queue of a stalled worker with lines until a line finds no room; the lines queued.
  std::vector<std::string> fill_queue(LogViewWrapper& w) {
    kube_svc::WorkerSender tx = kube_svc::worker_sender(w.search_svc);
    std::vector<std::string> sent;
    for (size_t i = 10;; ++i) {
      kube_svc::WorkerMsg msg = kube_svc::WorkerMsg::LogLine{queued_line(i), "", ""};
      const std::optional<channel::SendResult> r = tx.try_push(msg);
      if (!r) break;
      EXPECT_TRUE(*r);
      sent.push_back(queued_line(i));
    }
    return sent;
  }
  static size_t errors_in(const std::vector<std::string>& lines) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("\tERROR\t") != std::string::npos;
    }));
  }
  static size_t error_count(LogViewWrapper& w) {
    const auto svc = w.search_svc->read();
    const auto f = svc->facets.read();
    const auto level = f->columns.find("level");
    if (level == f->columns.end()) return 0;
    const auto it = level->second.find("ERROR");
    return it == level->second.end() ? 0 : it->second;
  }
  static std::vector<std::string> contents(const log_processor::SharedRows& rows) {
    std::vector<std::string> out;
    for (const log_processor::Row& r : *rows->read()) out.push_back(std::string(r->content()));
    return out;
  }
};

TEST_F(FullQueueTest, UserActionsNeverWaitOnAFullQueueAndTakeEffectBehindItsLines) {
  struct Case {
    const char* name;
    std::function<void(LogViewWrapper&)> act;
    // Whether the action has taken effect, given every line the tab had (the first ten, then the queued ones).
    std::function<bool(LogViewWrapper&, const std::vector<std::string>&)> done;
    bool clears = false;  // the lines before the action are gone
  };
  const std::vector<Case> cases = {
      {"a search typed and sent with Enter",
       [this](LogViewWrapper& w) {
         auto b = body(*w.log_view);
         w.log_view->focus_search_field = true;
         ui_.frame(b);
         ui_.frame(b);
         ImGui::GetIO().AddInputCharactersUTF8("错误");
         ui_.frame(b);
         ui_.press_key(SDL_SCANCODE_RETURN);
         ui_.frame(b);
         ui_.release_keys();
         ui_.frame(b);
       },
       [](LogViewWrapper& w, const std::vector<std::string>& all) {
         const auto svc = w.search_svc->read();
         for (const auto& s : svc->searches)
           if (s->name() == "错误") return svc->findings.at(s->id).size() == errors_in(all);
         return false;
       }},
      {"a facet value ticked",
       [this](LogViewWrapper& w) { tick(*w.facet_view, "level", "ERROR"); },
       [](LogViewWrapper& w, const std::vector<std::string>& all) {
         std::vector<std::string> errors;
         for (const std::string& l : all)
           if (l.find("\tERROR\t") != std::string::npos) errors.push_back(l);
         return w.search_svc->read()->filter_active && contents(w.log_view->stream->filtered_rows) == errors;
       }},
      {"a column set applied",
       [this](LogViewWrapper& w) {
         w.log_view->toolbar.column_action = log_view::Apply{facet_set()};
         frame(*w.log_view);
       },
       [](LogViewWrapper& w, const std::vector<std::string>& all) {
         return error_count(w) == errors_in(all);
       }},
      {"\"Clear log data\"",
       [this](LogViewWrapper& w) {
         w.log_view->toolbar.clear_log_data = true;
         frame(*w.log_view);
       },
       [](LogViewWrapper&, const std::vector<std::string>&) { return true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LogViewWrapper> w = counted_tab();
    std::vector<std::string> all = contents(w->log_view->stream->rows);
    RuntimeStall stall(rt());
    ASSERT_TRUE(stall.holds());
    const std::vector<std::string> queued = fill_queue(*w);
    ASSERT_EQ(queued.size(), kube_svc::kWorkerQueueCapacity);
    EXPECT_TRUE(returns_while_stalled(stall, [&] { c.act(*w); })) << "the window waited on the worker";
    stall.release();
    if (c.clears) all.clear();
    all.insert(all.end(), queued.begin(), queued.end());
    EXPECT_TRUE(eventually([&] { return log_view::LogView::get_row_count(w->log_view->stream) == all.size(); }));
    EXPECT_EQ(contents(w->log_view->stream->rows), all);
    EXPECT_TRUE(eventually([&] { return c.done(*w, all); }));
  }
}

}  // namespace
