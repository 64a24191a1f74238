// Blocks of lines in the worker: a block is stored exactly as its lines sent one by one, also when the records of
// a large group are read on several threads, and across the messages and actions that come between blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>
#include <atomic>

#include "facet_filters.h"
#include "platform/core/utf8.h"
#include "worker_fixture.h"

using namespace worker_test;

namespace {

constexpr int64_t kBase = 1'714'557'600'000'000'000;  // 2024-05-01T10:00:00Z

std::string stamp(int64_t second) {
  char ts[40];
  std::snprintf(ts, sizeof ts, "2024-05-01T%02d:%02d:%02d.000000000Z ", static_cast<int>(10 + second / 3600),
                static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
  return ts;
}

// What a stored row says about itself, for comparing two tabs row by row.
struct Seen {
  std::string line, pod, container;
  std::optional<int64_t> key;
  bool has_timestamp;
  std::vector<std::string> searches;
  std::optional<std::string> column;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<Row>& rows) {
  std::vector<Seen> out;
  for (const Row& r : rows) {
    Seen s{std::string(r->line()),
           r->field("Pod").value_or("?"),
           r->field("Container").value_or("?"),
           r->sort_key(),
           r->timestamp().has_value(),
           {},
           r->field("word")};
    for (auto& search : r->live_searches()) s.searches.push_back(search->name());
    out.push_back(std::move(s));
  }
  return out;
}

WorkerMsg block(const std::vector<std::string>& lines, size_t from, size_t to, std::string pod = "pod",
                std::string container = "c") {
  log_processor::LineBlock b;
  b.pod = std::move(pod);
  b.container = std::move(container);
  for (size_t i = from; i < to; ++i) b.add(lines[i]);
  return WorkerMsg::LogLines{std::move(b)};
}

// Lines of every kind: timestamps out of order and repeated, lines without one, UTF-8 text of several scripts,
// invalid bytes, CR, empty lines, a line longer than a block.
std::vector<std::string> mixed_lines(size_t n) {
  static const char* texts[] = {"INFO ready",      "ERROR 错误 boom", "warn 🚀 launch", "cafe\u0301 au lait",
                                "bad \xff\xfe end", "crlf\r",          "",               "\t tab"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string text = "n=" + std::to_string(i) + " " + texts[i % 8];
    if (i == n / 2) text += std::string(log_processor::LineBlock::kMaxBytes + 1000, 'L');
    // Runs of lines without timestamp, some across the pieces the records are read in.
    const bool untimed = i % 7 == 3 || (i >= 500 && i < 530) || (i >= 1024 && i < 1600) || i < 3;
    out.push_back(untimed ? text : stamp(static_cast<int64_t>((i * 37) % 301)) + text);
  }
  return out;
}

}  // namespace

// The same lines, with the same searches, column set and filter arriving between them, sent once as single
// lines in small groups and once as blocks (queued before the worker starts, so that its groups are large and
// read on several threads): both tabs hold the same rows in the same order, with the same findings and
// filtered rows; every line once.
TEST(WorkerBlocks, BlocksAreStoredAsTheirLinesOneByOne) {
  struct Case {
    const char* name;
    size_t lines;
    size_t block;  // lines per block
  };
  const Case cases[] = {{"one block per line", 300, 1},
                        {"blocks of 7", 3000, 7},
                        {"blocks of 1024", 9000, 1024},
                        {"one block of everything", 4500, 4500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = mixed_lines(c.lines);
    auto boom = make_search("boom", "boom");
    auto rocket = make_search("🚀", "rocket");
    auto late = make_search(R"(n=\d*5 )", "late");
    log_view::FacetFilters only_a;
    only_a.filters["Pod"] = {{"a", true}};
    only_a.enabled_count = 1;
    const size_t third = c.lines / 3;
    auto between = [&](Tab& tab, size_t at) {
      if (at == third) tab.send(WorkerMsg::AddSearch{late});
      if (at == 2 * third) tab.send(WorkerMsg::CustomColumns{*regex::Regex::compile(R"(n=\d+ (?P<word>\w+))"), {"word"}});
      if (at == 2 * third + 1) tab.send(WorkerMsg::FacetFilter{only_a});
    };
    auto pod_of = [](size_t i) { return i / 100 % 2 ? std::string("b") : std::string("a"); };

    Tab singles({boom, rocket});
    for (size_t i = 0; i < lines.size(); ++i) {
      between(singles, i);
      singles.send(line(lines[i], pod_of(i)));
      if (i % 1000 == 999) singles.sync();  // groups below the size read on several threads
    }
    singles.sync();

    Tab blocks({boom, rocket}, /*start=*/false);
    for (size_t i = 0; i < lines.size();) {
      between(blocks, i);
      // A block ends where an action comes between, and where its lines change pod.
      size_t end = std::min(lines.size(), i + c.block);
      for (size_t k = i + 1; k < end; ++k)
        if (k == third || k == 2 * third || k == 2 * third + 1 || pod_of(k) != pod_of(i)) {
          end = k;
          break;
        }
      blocks.send(block(lines, i, end, pod_of(i)));
      i = end;
      if (!blocks.started && blocks.tx.len() > 15000) blocks.start();
    }
    if (!blocks.started) blocks.start();
    blocks.sync();

    const auto want = seen(singles.all_rows()), got = seen(blocks.all_rows());
    ASSERT_EQ(got.size(), lines.size());
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "row " << i << ": " << got[i].line;
    EXPECT_EQ(seen(blocks.filtered_rows()), seen(singles.filtered_rows()));
    auto names = [](Tab& tab) {
      std::multiset<std::string> out;
      auto svc = tab.svc->read();
      for (auto& s : svc->searches)
        for (const Row& r : svc->findings.at(s->id)) out.insert(s->name() + ":" + std::string(r->line()));
      return out;
    };
    EXPECT_EQ(names(blocks), names(singles));
  }
}

// A line without timestamp takes the timestamp of the last line before it in arrival order, also when the
// lines before it were read by another thread; before the first timestamp there is no key. One large group of
// blocks per case, read on several threads.
TEST(WorkerBlocks, LinesWithoutTimestampKeepThePreviousKeyAcrossThreads) {
  struct Case {
    const char* name;
    size_t lines;
    bool (*untimed)(size_t);
    size_t second_group = 0;  // lines from here on sent once the worker has stored the ones before
  };
  const Case cases[] = {
      {"every other line", 5000, [](size_t i) { return i % 2 == 1; }},
      {"no timestamp before line 700", 5000, [](size_t i) { return i < 700; }},
      {"a run across two pieces", 5000, [](size_t i) { return i >= 500 && i < 1100; }},
      {"the last line of each piece timed only", 5000, [](size_t i) { return i % 512 != 511; }},
      {"the first line of each piece untimed", 5000, [](size_t i) { return i % 512 == 0; }},
      {"none timed", 3000, [](size_t) { return true; }},
      {"a second group that starts untimed", 6000, [](size_t i) { return i >= 3000 && i < 3700; }, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tab tab({}, /*start=*/false);
    std::vector<std::string> lines;
    std::vector<std::optional<int64_t>> want_key;
    std::optional<int64_t> last;
    for (size_t i = 0; i < c.lines; ++i) {
      // Times run backwards in steps, so that a wrong key puts a row in another place.
      const int64_t second = static_cast<int64_t>((c.lines - i) / 3);
      if (c.untimed(i)) {
        lines.push_back("untimed " + std::to_string(i));
      } else {
        lines.push_back(stamp(second) + "timed " + std::to_string(i));
        last = kBase + second * 1'000'000'000;
      }
      want_key.push_back(last);
    }
    const size_t first = c.second_group ? c.second_group : lines.size();
    for (size_t i = 0; i < first; i += 1000) tab.send(block(lines, i, std::min(first, i + 1000)));
    tab.start();
    tab.sync();
    for (size_t i = first; i < lines.size(); i += 1000) tab.send(block(lines, i, std::min(lines.size(), i + 1000)));
    tab.sync();
    const std::vector<Row> rows = tab.all_rows();
    ASSERT_EQ(rows.size(), lines.size());
    std::set<size_t> found;
    for (const Row& r : rows) {
      const std::string content(r->content());
      const size_t i = std::stoul(content.substr(content.find(' ') + 1));
      EXPECT_TRUE(found.insert(i).second) << "line " << i << " twice";
      ASSERT_EQ(r->sort_key(), want_key[i]) << "line " << i;
    }
    for (size_t i = 1; i < rows.size(); ++i) {
      if (!rows[i - 1]->sort_key() || !rows[i]->sort_key()) continue;
      ASSERT_LE(*rows[i - 1]->sort_key(), *rows[i]->sort_key()) << "row " << i;
    }
  }
}

// The rows of a large group are stored piece by piece while later pieces are still being made: every row a
// reader finds in the rows is already a finished record, found by its id, with its text, while the group is
// being stored as after.
TEST(WorkerBlocks, RowsStoredDuringALargeGroupAreFinishedRecords) {
  Tab tab({}, /*start=*/false);
  std::vector<std::string> lines;
  for (size_t i = 0; i < 20000; ++i)
    lines.push_back((i % 5 == 2 ? std::string() : stamp(static_cast<int64_t>(i / 4))) + "line " +
                    std::to_string(i) + " 日本語 " + std::string(i % 97, 'x'));
  for (size_t i = 0; i < lines.size(); i += 1000) tab.send(block(lines, i, i + 1000));
  std::atomic<bool> stop{false};
  std::atomic<size_t> looks{0};
  std::string fault;
  std::thread reader([&] {
    while (!stop.load() && fault.empty()) {
      auto rows = tab.rows->read();
      const size_t n = rows->size();
      for (size_t i = n > 64 ? n - 64 : 0; i < n && fault.empty(); ++i) {
        const Row& r = (*rows)[i];
        if (log_processor::find_record(r->id()) != r) fault = "row " + std::to_string(i) + " not found by its id";
        const std::string line(r->line());
        if (line.find("line ") == std::string::npos || line.find("日本語") == std::string::npos)
          fault = "row " + std::to_string(i) + " reads \"" + line + "\"";
      }
      looks.fetch_add(1);
    }
  });
  tab.start();
  tab.sync();
  stop = true;
  reader.join();
  EXPECT_EQ(fault, "");
  EXPECT_GT(looks.load(), 0u);
  const std::vector<Row> rows = tab.all_rows();
  ASSERT_EQ(rows.size(), lines.size());
  std::set<std::string> texts;
  for (const Row& r : rows) {
    EXPECT_EQ(log_processor::find_record(r->id()), r);
    texts.insert(std::string(r->line()));
  }
  EXPECT_EQ(texts, std::set<std::string>(lines.begin(), lines.end()));
}

// A Stop queued behind a block ends the worker after that whole block; the block behind the Stop is not stored,
// and a Stop that overtakes the queue (a closing tab) leaves every waiting block unstored.
TEST(WorkerBlocks, StopBetweenBlocksEndsAfterAWholeBlock) {
  const std::vector<std::string> lines = mixed_lines(40);
  {
    Tab tab({}, /*start=*/false);
    tab.send(block(lines, 0, 20));
    tab.send(WorkerMsg::Stop{});
    tab.send(block(lines, 20, 40));
    tab.start();
    tab.wait_closed();
    std::vector<std::string> got;
    for (const Row& r : tab.all_rows()) got.emplace_back(r->line());
    std::multiset<std::string> want_set, got_set(got.begin(), got.end());
    // Invalid UTF-8 is stored repaired.
    for (size_t i = 0; i < 20; ++i) want_set.insert(utf8::is_valid(lines[i]) ? lines[i] : utf8::lossy(lines[i]));
    EXPECT_EQ(got_set, want_set);
  }
  {
    Tab tab({}, /*start=*/false);
    tab.send(block(lines, 0, 20));
    ASSERT_TRUE(tab.tx.push_front_now(WorkerMsg::Stop{}).ok());
    tab.start();
    tab.wait_closed();
    EXPECT_TRUE(tab.all_rows().empty());
  }
}

// The queue counts a block by its lines: its bound of 22000 is lines, whatever the blocks; a block too large for
// the room left waits, and one message of any size goes alone. A batch taken by places stops at its bound in
// lines; the worker's batch of 5000 messages takes every block waiting.
TEST(WorkerBlocks, TheQueueCountsABlockByItsLines) {
  auto [tx, rx] = kube_svc::worker_channel();
  const std::vector<std::string> lines(1000, "x");
  for (int i = 0; i < 21; ++i) {
    WorkerMsg m = block(lines, 0, 1000);
    ASSERT_TRUE(tx.try_push(m).has_value()) << i;
  }
  EXPECT_EQ(tx.len(), 21000u);
  WorkerMsg big = block(std::vector<std::string>(1001, "y"), 0, 1001);
  EXPECT_FALSE(tx.try_push(big).has_value());  // 21000 + 1001 > 22000
  WorkerMsg fits = block(lines, 0, 1000);
  ASSERT_TRUE(tx.try_push(fits).has_value());
  EXPECT_EQ(tx.len(), 22000u);
  std::vector<WorkerMsg> batch;
  ASSERT_TRUE(rx.try_recv_batch(batch, 5000).value_or(false));
  EXPECT_EQ(batch.size(), 5u);  // 5000 lines
  EXPECT_EQ(tx.len(), 17000u);
  batch.clear();
  ASSERT_TRUE(rx.try_recv_batch(batch, 5000, kube_svc::WorkerReceiver::Limit::messages).value_or(false));
  EXPECT_EQ(batch.size(), 17u);
  EXPECT_EQ(tx.len(), 0u);
  for (int i = 0; i < 22; ++i) {
    WorkerMsg m = block(lines, 0, 1000);
    ASSERT_TRUE(tx.try_push(m).has_value()) << i;  // the room taken by the batch is free again
  }
  batch.clear();
  ASSERT_TRUE(rx.try_recv_batch(batch, 1, kube_svc::WorkerReceiver::Limit::messages).value_or(false));
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_EQ(tx.len(), 21000u);
  ASSERT_TRUE(rx.try_recv_batch(batch, 5000, kube_svc::WorkerReceiver::Limit::messages).value_or(false));
  EXPECT_EQ(tx.len(), 0u);
  WorkerMsg huge = block(std::vector<std::string>(30000, "z"), 0, 30000);
  EXPECT_TRUE(tx.try_push(huge).has_value());  // alone in an empty queue
}
