// The row storage: records in chunks with ids that lead back to them, rows found by id in a store, references
// that outlive "Clear log data", and chunks returned to the system when their last reference goes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/core/multi_matcher.h"
#include "row_store.h"
#include "worker_fixture.h"

using namespace worker_test;
using log_processor::RowArena;

namespace {

bool is_v4(const uuid::Uuid& u) { return (u.bytes[6] >> 4) == 4 && (u.bytes[8] >> 6) == 2; }

TEST(RowStore, IdsAreUniqueVersion4AndLeadBackToTheirRecord) {
  std::vector<Row> rows;
  std::set<uuid::Uuid> ids;
  {
    RowArena arena;
    const std::string big(3 * 1024 * 1024, 'b');  // a line larger than a chunk gets one of its own
    for (int i = 0; i < 50'000; ++i) {
      const std::string text = i % 9999 == 5 ? big : (i % 7 ? "line " + std::to_string(i) : "");
      rows.push_back(arena.make(i, true, text, 0, log_processor::Fields()));
    }
  }  // the arena goes; its records stay
  for (size_t i = 0; i < rows.size(); ++i) {
    const uuid::Uuid id = rows[i]->id();
    ASSERT_TRUE(is_v4(id)) << id.to_string();
    ASSERT_TRUE(ids.insert(id).second) << i;
    ASSERT_EQ(log_processor::find_record(id), rows[i]) << i;
    ASSERT_EQ(rows[i]->sort_key(), static_cast<int64_t>(i));
    const std::string want = i % 9999 == 5 ? std::string(3 * 1024 * 1024, 'b')
                                           : (i % 7 ? "line " + std::to_string(i) : "");
    ASSERT_EQ(rows[i]->content(), want) << i;
    ASSERT_EQ(rows[i]->content().data()[rows[i]->content().size()], '\0');
    if (i) ASSERT_LT(rows[i - 1]->sequence(), rows[i]->sequence());
  }
  const uuid::Uuid gone = rows.front()->id();
  rows.clear();
  EXPECT_FALSE(log_processor::find_record(gone));
  EXPECT_FALSE(log_processor::find_record(uuid::new_v4()));
  EXPECT_FALSE(log_processor::find_record(uuid::Uuid{}));
}

// A search over stored rows scans their texts in place. The first text of a chunk is its topmost one; the
// matcher's vector loads read past a subject's end, so that text must not end where the mapping does. The
// page after the chunk is made unreadable where it is free, so a read past the end faults here.
TEST(RowStore, SearchesScanTheTopmostTextOfAChunkWithoutLeavingTheChunk) {
  const std::vector<std::string> lines = {"session ab12 token", "x", "", std::string(200, 'e') + " error"};
  std::vector<regex::Regex> patterns;
  for (const char* p : {R"(session \w+ token)", "(?i)error|fatal", "(timeout|upstream)"})
    patterns.push_back(regex::Regex::compile(p).value());
  multi_matcher::MultiMatcher matcher(std::move(patterns));
  for (const std::string& text : lines) {
    RowArena arena;  // a fresh chunk: this record's text is the chunk's topmost
    Row row = arena.make(1, true, text, 0, log_processor::Fields());
    const uintptr_t end_of_text = reinterpret_cast<uintptr_t>(row->line().data()) + text.size() + 1;
    const uintptr_t chunk_end = (reinterpret_cast<uintptr_t>(row->line().data()) & ~(log_processor::kChunkAlign - 1)) +
                                log_processor::kChunkAlign;
    ASSERT_GE(chunk_end - end_of_text, size_t{64}) << text.size();
    void* guard = mmap(reinterpret_cast<void*>(chunk_end), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    std::vector<uint8_t> matched;
    matcher.match(row->line(), matched);
    EXPECT_EQ(matched, (std::vector<uint8_t>{text.starts_with("session"), text.ends_with("error"), 0})) << text;
    EXPECT_EQ(matcher.is_match(row->line()), !text.empty() && text != "x");
    if (guard != MAP_FAILED) munmap(guard, 4096);
  }
}

TEST(RowStore, RowsOfAWorkerAreFoundByIdInBothStores) {
  Tab tab;
  log_view::FacetFilters f;
  f.filters["Pod"] = {{"a", true}};
  f.enabled_count = 1;
  tab.send(line("before any time", "a"));
  tab.send(line("still no time", "b"));
  tab.send(WorkerMsg::FacetFilter{f});
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Out of order, with many equal times and lines without a time among them.
    const int second = static_cast<int>(rng() % 40);
    std::string text = i % 5 == 0 ? "continued " + std::to_string(i)
                                   : "2024-05-01T10:00:" + std::string(second < 10 ? "0" : "") +
                                         std::to_string(second) + ".000000000Z row " + std::to_string(i);
    tab.send(line(text, i % 3 ? "a" : "b"));
  }
  tab.sync();
  for (const auto& store : {tab.rows, tab.filtered}) {
    auto rows = store->read();
    ASSERT_GT(rows->size(), 1000u);
    size_t i = 0;
    for (const Row& r : *rows) {
      ASSERT_EQ(rows->index_of(r->id()), i) << i;
      ++i;
    }
  }
  // A row of pod b is in the rows, not in the filtered rows; an unknown id is in neither.
  Row b;
  for (const Row& r : tab.all_rows())
    if (r->field("Pod") == "b") b = r;
  ASSERT_TRUE(b);
  EXPECT_FALSE(tab.filtered->read()->index_of(b->id()));
  EXPECT_FALSE(tab.rows->read()->index_of(uuid::new_v4()));
}

TEST(RowStore, ClearKeepsHeldRowsAndReturnsTheMemory) {
  const size_t before = RowArena::mapped_bytes();
  Row held;
  {
    auto s = make_search("ERROR");
    Tab tab({s});
    for (int i = 0; i < 40'000; ++i)
      tab.send(line("2024-05-01T10:00:00.000000000Z " + std::string(i % 10 ? "INFO " : "ERROR ") +
                    std::string(100, 'x') + std::to_string(i)));
    tab.sync();
    ASSERT_GT(RowArena::mapped_bytes(), before + 4 * log_processor::kChunkAlign);
    held = tab.all_rows()[20'001];  // as the details window or the save thread hold a row
    // "Clear log data": the rows, the filtered rows and the findings lists are emptied.
    tab.rows->write()->clear();
    tab.filtered->write()->clear();
    for (auto& [id, list] : tab.svc->write()->findings) list.clear();
    EXPECT_EQ(held->content(), "INFO " + std::string(100, 'x') + "20001");
    // What stays: the held row's chunk and the chunk the worker is filling.
    EXPECT_LE(RowArena::mapped_bytes(), before + 2 * log_processor::kChunkAlign);
    tab.send(line("2024-05-01T10:00:01.000000000Z after clearing"));
    tab.sync();
    EXPECT_EQ(tab.contents(), std::vector<std::string>{"after clearing"});
  }
  EXPECT_EQ(held->content(), "INFO " + std::string(100, 'x') + "20001");
  held.reset();
  // The tab is closed: everything it made is returned.
  EXPECT_EQ(RowArena::mapped_bytes(), before);
}

// A snapshot, as a save takes one, keeps rows from every chunk, taken in an order other than the chunks' (rows
// that came out of order), after "Clear log data" and after the tab closes, and lets go of them when cleared.
TEST(RowStore, ASnapshotKeepsItsRowsThroughAClearAndReturnsTheMemoryWhenCleared) {
  const size_t before = RowArena::mapped_bytes();
  log_processor::RowSnapshot snapshot;
  std::vector<std::string> expected;
  {
    Tab tab;
    // Two interleaved runs of times: every other row goes before rows made long before it.
    for (int i = 0; i < 30'000; ++i) {
      const int minute = i % 2 ? i / 1000 : 30 + i / 1000;
      char ts[64];
      std::snprintf(ts, sizeof ts, "2024-05-01T10:%02d:00.000000000Z ", minute);
      tab.send(line(ts + std::to_string(i) + " 東京 🚚 e\u0301 " + std::string(100, 'x')));
    }
    tab.sync();
    ASSERT_GT(RowArena::mapped_bytes(), before + 4 * log_processor::kChunkAlign);
    expected = tab.contents();
    snapshot = log_processor::RowSnapshot(*tab.rows->read());
    tab.rows->write()->clear();
    tab.filtered->write()->clear();
    ASSERT_EQ(snapshot.size(), expected.size());
    for (size_t i = 0; i < snapshot.size(); ++i) ASSERT_EQ(snapshot[i].content(), expected[i]) << i;
  }
  // The tab is closed; the snapshot alone holds the rows.
  for (size_t i = 0; i < snapshot.size(); ++i) ASSERT_EQ(snapshot[i].content(), expected[i]) << i;
  EXPECT_GT(RowArena::mapped_bytes(), before + 4 * log_processor::kChunkAlign);
  snapshot.clear();
  EXPECT_TRUE(snapshot.empty());
  EXPECT_EQ(RowArena::mapped_bytes(), before);
}

}  // namespace
