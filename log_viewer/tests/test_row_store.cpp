// The row storage: records in chunks with ids that lead back to them, rows found by id in a store, references
// that outlive "Clear log data", and chunks returned to the system when their last reference goes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <set>
#include <thread>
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
    rows[i]->with_content([&](std::string_view t) { ASSERT_EQ(t.data()[t.size()], '\0') << i; });
    if (i) {
      ASSERT_LT(rows[i - 1]->sequence(), rows[i]->sequence());
    }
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
    log_processor::TextReader reader;
    const std::string_view held = reader.line(*row);
    const uintptr_t end_of_text = reinterpret_cast<uintptr_t>(held.data()) + text.size() + 1;
    const uintptr_t chunk_end = (reinterpret_cast<uintptr_t>(held.data()) & ~(log_processor::kChunkAlign - 1)) +
                                log_processor::kChunkAlign;
    ASSERT_GE(chunk_end - end_of_text, size_t{64}) << text.size();
    void* guard = mmap(reinterpret_cast<void*>(chunk_end), 4096, PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    std::vector<uint8_t> matched;
    matcher.match(held, matched);
    EXPECT_EQ(matched, (std::vector<uint8_t>{text.starts_with("session"), text.ends_with("error"), 0})) << text;
    EXPECT_EQ(matcher.is_match(held), !text.empty() && text != "x");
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
    // What stays: the held row's chunk and the chunk the worker is filling (full chunks waiting to be packed go
    // once the packing thread lets go of them).
    RowArena::wait_for_packing();
    EXPECT_LE(RowArena::mapped_bytes(), before + 2 * log_processor::kChunkAlign);
    tab.send(line("2024-05-01T10:00:01.000000000Z after clearing"));
    tab.sync();
    EXPECT_EQ(tab.contents(), std::vector<std::string>{"after clearing"});
  }
  EXPECT_EQ(held->content(), "INFO " + std::string(100, 'x') + "20001");
  held.reset();
  // The tab is closed: everything it made is returned.
  RowArena::wait_for_packing();
  EXPECT_EQ(RowArena::mapped_bytes(), before);
}

// Pages of fresh chunks are put in ahead only for an arena that keeps filling chunks: arenas that make a record
// or two each (quiet tabs, records made on their own) hold the pages they wrote, not a whole chunk each.
TEST(RowStore, ArenasOfFewRecordsHoldOnlyThePagesTheyWrite) {
  auto resident = [] {
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f && std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    if (f) std::fclose(f);
    return static_cast<size_t>(rss) * 4096;
  };
  // An arena that fills chunks first, so that chunks with their pages put in are ready for the taking.
  std::vector<Row> busy;
  {
    RowArena arena;
    for (int i = 0; i < 30'000; ++i)
      busy.push_back(arena.make(i, true, "2024-05-01T10:00:00.000000000Z 日本語 😀 e\u0301 " + std::string(100, 'x'), 31,
                                log_processor::Fields()));
  }
  const size_t before = resident();
  constexpr int kArenas = 600;
  std::vector<Row> held;
  for (int i = 0; i < kArenas; ++i) {
    RowArena arena;
    held.push_back(arena.make(i, false, "一行 " + std::to_string(i), 0, log_processor::Fields()));
  }
  // A chunk each with every page put in would be 600 MiB; the pages written are two or three each.
  EXPECT_LT(resident() - std::min(resident(), before), size_t{kArenas} * 64 * 1024);
  for (int i = 0; i < kArenas; ++i) EXPECT_EQ(held[i]->content(), "一行 " + std::to_string(i));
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
  RowArena::wait_for_packing();
  EXPECT_EQ(RowArena::mapped_bytes(), before);
}

// Texts of every kind go through packing and come back byte for byte, read through the cache and through a
// reader's own buffer, each followed by its zero byte; the content starts after its offset.
TEST(RowStore, TextsComeBackByteForByteAfterTheirChunkIsPacked) {
  struct Case {
    const char* what;
    std::string text;
    size_t content_offset;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"one byte", "x", 0},
      {"CJK", "2024-05-01T10:00:00.000000000Z 東京の倉庫で在庫を確認しました", 31},
      {"emoji", "🚚📦✅ delivered 🇯🇵 👩‍👩‍👧", 0},
      {"combining marks", "e\u0301 a\u0308 n\u0303 Z\u0351\u0352\u0353", 0},
      {"invalid-looking bytes", std::string("\xff\xfe\x80\xc3(\xed\xa0\x80 ") + '\0' + " after a zero byte", 0},
      {"a long line", std::string(300'000, 'q') + " end", 0},
      {"a line longer than a chunk", "start " + std::string(3 * 1024 * 1024, 'L') + " end", 6},
  };
  const RowArena::PackingTotals before = RowArena::packing_totals();
  std::vector<Row> rows;
  std::vector<size_t> which;
  {
    RowArena arena;
    // Enough rows for many full chunks: each case lands in several, at the top, the middle and the bottom.
    for (size_t i = 0; i < 40'000; ++i) {
      const Case& c = cases[i % cases.size()];
      const bool big = c.text.size() > 100'000;
      if (big && i % 9973 >= cases.size()) continue;  // a few of the long ones
      std::string text = big ? c.text : c.text + " #" + std::to_string(i);
      if (c.text.empty() && i % 2) text.clear();
      rows.push_back(arena.make(static_cast<int64_t>(i), true, text, c.content_offset, log_processor::Fields()));
      which.push_back(i);
    }
  }
  RowArena::wait_for_packing();
  ASSERT_GE(RowArena::packing_totals().chunks, before.chunks + 4);
  log_processor::TextReader own(log_processor::TextReader::Use::Own);
  log_processor::TextReader cached;
  for (size_t k = 0; k < rows.size(); ++k) {
    const size_t i = which[k];
    const Case& c = cases[i % cases.size()];
    const bool big = c.text.size() > 100'000;
    std::string want = big ? c.text : c.text + " #" + std::to_string(i);
    if (c.text.empty() && i % 2) want.clear();
    const std::string want_content = want.substr(c.content_offset);
    SCOPED_TRACE(testing::Message() << c.what << " row " << i);
    for (log_processor::TextReader* reader : {&own, &cached}) {
      const std::string_view line = reader->line(*rows[k]);
      ASSERT_EQ(line, want);
      ASSERT_EQ(line.data()[line.size()], '\0');
      ASSERT_EQ(reader->content(*rows[k]), want_content);
    }
    ASSERT_EQ(rows[k]->line(), want);
    ASSERT_EQ(rows[k]->content(), want_content);
  }
}

// A view handed out stays good while its reader holds it: through evictions from the cache by other readers,
// through "Clear log data" and the last row of its record going. Run under the address sanitizer, a read of
// freed memory fails here.
TEST(RowStore, AHeldTextOutlivesEvictionAndItsRecordGoing) {
  const size_t mapped_before = RowArena::mapped_bytes();
  std::vector<Row> rows;
  auto text_of = [](size_t i) { return "row " + std::to_string(i) + " 東京 🚚 e\u0301 " + std::string(i % 150, 'z'); };
  {
    RowArena arena;
    for (size_t i = 0; i < 240'000; ++i) rows.push_back(arena.make(1, true, text_of(i), 0, log_processor::Fields()));
  }
  RowArena::wait_for_packing();
  log_processor::TextReader first;  // through the cache
  const std::string_view held = first.line(*rows.front());
  // Reading every other chunk (more than the cache keeps) through the cache pushes the first one out of it.
  for (size_t i = 1; i < rows.size(); i += 2000) rows[i]->with_line([&](std::string_view t) { ASSERT_EQ(t, text_of(i)); });
  EXPECT_EQ(held, text_of(0));
  // The record's last row goes, as after "Clear log data" with the details window closed.
  const Row& last_row = rows.back();
  log_processor::TextReader second(log_processor::TextReader::Use::Own);
  const std::string_view held_last = second.line(*last_row);
  rows.clear();
  EXPECT_EQ(held, text_of(0));
  EXPECT_EQ(held_last, text_of(239'999));
  first.reset();
  second.reset();
  EXPECT_EQ(RowArena::mapped_bytes(), mapped_before);
}

// Readers on many threads, through the cache and through their own buffers, while a writer fills chunks that
// are packed behind it and the cache evicts: every text read is the one written.
TEST(RowStore, ManyThreadsReadTextsWhileChunksArePackedAndTheCacheEvicts) {
  constexpr size_t kRows = 150'000;
  auto text_of = [](size_t i) {
    static const char* pieces[] = {"東京", "🚚📦", "e\u0301", "\xff\xfe", "plain"};
    return std::to_string(i) + " " + pieces[i % 5] + " " + std::string(i % 200, static_cast<char>('a' + i % 26));
  };
  std::vector<Row> rows(kRows);
  std::atomic<size_t> made{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    RowArena arena;
    for (size_t i = 0; i < kRows; ++i) {
      rows[i] = arena.make(static_cast<int64_t>(i), true, text_of(i), 0, log_processor::Fields());
      made.store(i + 1, std::memory_order_release);
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      log_processor::TextReader own(log_processor::TextReader::Use::Own);
      // Runs of neighbouring rows, as a frame or a save reads them, from anywhere in what is made so far.
      size_t runs_after_done = 0;
      while (runs_after_done < 300 && !failed) {
        const size_t n = made.load(std::memory_order_acquire);
        if (n == 0) continue;
        if (n == kRows) ++runs_after_done;
        for (size_t i = rng() % n, end = std::min(n, i + 64); i < end; ++i) {
          const std::string want = text_of(i);
          bool ok = false;
          if (t % 2)
            ok = rows[i]->with_line([&](std::string_view s) { return s == want; });
          else
            ok = own.line(*rows[i]) == want;
          if (!ok) failed = true;
        }
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_FALSE(failed);
  RowArena::wait_for_packing();
  for (size_t i = 0; i < kRows; ++i) ASSERT_EQ(rows[i]->line(), text_of(i)) << i;
}

// A search added over rows whose chunks are packed finds exactly what it finds over the same lines arriving.
TEST(RowStore, ASearchOverPackedRowsFindsWhatItFindsOverArrivingLines) {
  auto arriving = make_search("(?i)error|東京|🚚");
  Tab tab({arriving});
  for (int i = 0; i < 60'000; ++i) {
    std::string text = "2024-05-01T10:00:00.000000000Z " + std::to_string(i) + " ";
    if (i % 7 == 0) text += "ERROR ";
    if (i % 11 == 0) text += "東京 ";
    if (i % 13 == 0) text += "🚚 e\u0301 ";
    tab.send(line(text + std::string(static_cast<size_t>(i % 120), 'x')));
  }
  tab.sync();
  RowArena::wait_for_packing();
  ASSERT_GE(RowArena::packing_totals().chunks, 5u);
  auto added = make_search("(?i)error|東京|🚚", "added");
  tab.send(WorkerMsg::AddSearch{added});
  tab.sync();
  auto svc = tab.svc->read();
  const auto& a = svc->findings.at(arriving->id);
  const auto& b = svc->findings.at(added->id);
  ASSERT_GT(a.size(), 10'000u);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

// The canonical text of a key, made here apart from the row store's own formatter: what a line that starts with
// its own timestamp starts with.
std::string stamp_of(int64_t ns) {
  int64_t sec = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  const time_t t = static_cast<time_t>(sec);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(frac));
  return buf;
}

// A packed chunk leaves out the timestamp that starts a line when it is exactly the canonical text of the
// record's own key, and writes it back from the key when unpacked. Lines whose leading text is almost that, or
// is that of another key, or is not at the start, keep every byte; all come back as they were, packed and not,
// through line() and content(), with the content after its offset.
TEST(RowStore, LinesStartingWithTheirTimestampComeBackByteForByteWhetherOrNotItIsLeftOut) {
  struct Case {
    const char* what;
    std::function<std::string(int64_t key)> text;  // the line of a record with this key
    size_t content_offset;
    bool has_key = true;
    bool has_timestamp = true;
    bool canonical = false;  // starts with the canonical text of its own key
  };
  constexpr int64_t kBase = 1'714'557'600'123'456'789;  // 2024-05-01T10:00:00.123456789Z
  const std::string tail = " 東京の倉庫 🚚📦 e\u0301 a\u0308";
  const std::vector<Case> cases = {
      {"canonical, then a space", [&](int64_t k) { return stamp_of(k) + tail; }, 31, true, true, true},
      {"canonical, nothing after it", [](int64_t k) { return stamp_of(k); }, 30, true, true, true},
      {"canonical, no space after it", [](int64_t k) { return stamp_of(k) + "東京"; }, 30, true, true, true},
      {"canonical, emoji after it", [](int64_t k) { return stamp_of(k) + " 👩‍👩‍👧🇯🇵"; }, 31, true, true, true},
      {"canonical, combining marks after it", [](int64_t k) { return stamp_of(k) + "\u0301\u0308 x"; }, 30, true,
       true, true},
      {"canonical, invalid bytes after it",
       [](int64_t k) { return stamp_of(k) + std::string(" \xff\xfe\x80\xc3(") + '\0' + "z"; }, 31, true, true, true},
      {"canonical on a line that inherits the key",
       [&](int64_t k) { return stamp_of(k) + " continued"; }, 0, true, false, true},
      {"before 1970", [&](int64_t) { return stamp_of(-1) + tail; }, 31, true, true, false},  // key set below
      {"offset +02:00",
       [&](int64_t k) {
         std::string s = stamp_of(k + 2 * 3600 * int64_t{1'000'000'000});
         return s.substr(0, 29) + "+02:00" + tail;
       },
       36},
      {"three fractional digits", [&](int64_t k) { return stamp_of(k).substr(0, 23) + "Z" + tail; }, 25},
      {"lower-case z", [&](int64_t k) { return stamp_of(k).substr(0, 29) + "z" + tail; }, 31},
      {"the stamp of another key", [&](int64_t k) { return stamp_of(k + 1) + tail; }, 31},
      {"the stamp one byte short", [](int64_t k) { return stamp_of(k).substr(0, 29); }, 0},
      {"the stamp not at the start", [&](int64_t k) { return " " + stamp_of(k) + tail; }, 0},
      {"the stamp after a text", [&](int64_t k) { return "level=info ts=" + stamp_of(k) + tail; }, 0},
      {"no key, a line like the stamp of key 0", [](int64_t) { return stamp_of(0) + " no key"; }, 0, false, false},
      {"invalid-looking text", [](int64_t) { return std::string("\xed\xa0\x80\xff 2024-05-01T10:00:00.1Z"); }, 0},
      {"empty", [](int64_t) { return std::string(); }, 0},
      {"a long canonical line", [](int64_t k) { return stamp_of(k) + " " + std::string(200'000, 'L') + "東"; }, 31,
       true, true, true},
  };
  RowArena::wait_for_packing();
  const RowArena::PackingTotals before = RowArena::packing_totals();
  struct Made {
    Row row;
    std::string line;
    size_t content_offset;
  };
  std::vector<Made> made;
  size_t canonical = 0;
  {
    RowArena arena;
    for (size_t i = 0; i < 60'000; ++i) {
      const Case& c = cases[i % cases.size()];
      if (c.content_offset == 31 && c.text(0).size() > 100'000 && i % 997 >= cases.size()) continue;
      // Keys within a second and across seconds, days and years.
      int64_t key = kBase + static_cast<int64_t>(i % 3 ? i * 7 : i * 86'400'000'000'123);
      if (std::string_view(c.what) == "before 1970") key = -1;
      std::string text = c.text(key);
      const std::optional<int64_t> sort_key = c.has_key ? std::optional<int64_t>(key) : std::nullopt;
      made.push_back({arena.make(sort_key, c.has_timestamp, text, c.content_offset, log_processor::Fields()),
                      std::move(text), c.content_offset});
      canonical += c.canonical || std::string_view(c.what) == "before 1970";
    }
    // Read while not packed yet.
    log_processor::TextReader reader;
    for (const Made& m : made) ASSERT_EQ(reader.line(*m.row), m.line);
  }
  RowArena::wait_for_packing();
  const RowArena::PackingTotals after = RowArena::packing_totals();
  ASSERT_GE(after.chunks, before.chunks + 4);
  // Nearly every canonical line lies in a packed chunk (not the last chunk, nor one of a line too long to pack),
  // and no other line has its stamp left out.
  EXPECT_GT(after.stamps_left_out - before.stamps_left_out, canonical * 8 / 10);
  EXPECT_LE(after.stamps_left_out - before.stamps_left_out, canonical);
  log_processor::TextReader own(log_processor::TextReader::Use::Own);
  log_processor::TextReader cached;
  for (size_t k = 0; k < made.size(); ++k) {
    const Made& m = made[k];
    SCOPED_TRACE(testing::Message() << cases[k % cases.size()].what << " row " << k);
    for (log_processor::TextReader* reader : {&own, &cached}) {
      const std::string_view line = reader->line(*m.row);
      ASSERT_EQ(line, m.line);
      ASSERT_EQ(line.data()[line.size()], '\0');
      ASSERT_EQ(reader->content(*m.row), std::string_view(m.line).substr(m.content_offset));
    }
    ASSERT_EQ(m.row->line(), m.line);
    ASSERT_EQ(m.row->content(), m.line.substr(m.content_offset));
  }
}

// Custom fields and matching searches live beside the few records that have them: setting, replacing and
// dropping them leaves every other record's fields as they were, a record whose last search is removed reads
// as one that never had one, and "Pod" and "Container" set on one record leave the stream's other records alone.
TEST(RowStore, FieldsAndSearchesOfOneRecordLeaveTheOthersAlone) {
  auto s1 = make_search("東京", "one");
  auto s2 = make_search("🚚", "two");
  RowArena arena;
  const auto source = log_processor::SourceRef::make("pod-東京", "app");
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i)
    rows.push_back(arena.make(i, true, "line " + std::to_string(i), 0, log_processor::Fields(source)));
  rows[1]->write_fields([](log_processor::Fields& f) { f.set("level", "ERROR"); });
  rows[2]->write_searches([&](log_processor::SearchRefs& r) { r.push_back(s1); });
  rows[3]->write_fields([](log_processor::Fields& f) { f.set("Pod", "other-🚚"); });
  rows[4]->write_searches([&](log_processor::SearchRefs& r) {
    r.push_back(s1);
    r.push_back(s2);
  });
  rows[4]->write_fields([](log_processor::Fields& f) { f.set("level", "INFO"); });
  // A pass that changes nothing, as removing a search does over every row.
  for (Row& r : rows) r->write_searches([&](log_processor::SearchRefs& refs) {
    refs.retain([&](const log_processor::SearchRef& x) { return x.lock() != s2; });
  });
  rows[2]->write_searches([&](log_processor::SearchRefs& r) {
    r.retain([](const log_processor::SearchRef&) { return false; });
  });
  auto names = [](const Row& r) {
    std::vector<std::string> out;
    r->read_fields([&](const log_processor::Fields& f) {
      f.for_each([&](std::string_view k, std::string_view v) { out.push_back(std::string(k) + "=" + std::string(v)); });
    });
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(rows[0]), (V{"Container=app", "Pod=pod-東京"}));
  EXPECT_EQ(names(rows[1]), (V{"Container=app", "Pod=pod-東京", "level=ERROR"}));
  EXPECT_EQ(names(rows[2]), (V{"Container=app", "Pod=pod-東京"}));
  EXPECT_EQ(names(rows[3]), (V{"Container=app", "Pod=other-🚚"}));
  EXPECT_EQ(names(rows[4]), (V{"Container=app", "Pod=pod-東京", "level=INFO"}));
  EXPECT_EQ(names(rows[999]), (V{"Container=app", "Pod=pod-東京"}));
  EXPECT_TRUE(rows[2]->live_searches().empty());
  EXPECT_EQ(rows[4]->live_searches(), (std::vector<std::shared_ptr<kube_svc::Search>>{s1}));
  for (int i : {0, 1, 3, 999}) EXPECT_TRUE(rows[i]->read_searches([](auto& r) { return r.empty(); })) << i;
  EXPECT_EQ(rows[3]->field("Container"), "app");
  // Equal names share one source; a source is the same while held.
  EXPECT_EQ(log_processor::SourceRef::make("pod-東京", "app").id(), source.id());
  EXPECT_NE(log_processor::SourceRef::make("pod-東京", "app2").id(), source.id());
}

}  // namespace

// Records placed in a group and made on several threads, in any order, are those make() one after the other
// makes: the same texts and keys, the same layout in their chunks (so the same order of sequence numbers), ids
// that lead back to them, and texts intact once the chunks that filled up during the group have been packed.
TEST(RowStore, RecordsPlacedAndMadeOnSeveralThreadsAreThoseMadeOneByOne) {
  const std::vector<std::string> texts = {"東京の倉庫で在庫を確認しました", "🚚📦✅ delivered 👩‍👩‍👧",
                                          "e\u0301 a\u0308 n\u0303", "",
                                          "2024-05-01T10:00:00.000000000Z plain ascii line"};
  const std::string huge = "start " + std::string(3 * 1024 * 1024, 'L') + " end";  // a chunk of its own
  auto text_of = [&](size_t i) { return i == 7000 ? huge : texts[i % texts.size()] + " #" + std::to_string(i); };
  // Made one by one, then placed in two groups with single records before, between and after them.
  const size_t n = 30'000, group1 = 100, group2 = 14'000;
  auto made_one_by_one = [&] {
    std::vector<Row> rows;
    RowArena arena;
    for (size_t i = 0; i < n; ++i)
      rows.push_back(arena.make(static_cast<int64_t>(i), i % 3 != 0, text_of(i), 0, log_processor::Fields()));
    return rows;
  };
  auto made_in_groups = [&] {
    std::vector<Row> rows(n);
    RowArena arena;
    size_t i = 0;
    auto one = [&](size_t until) {
      for (; i < until; ++i)
        rows[i] = arena.make(static_cast<int64_t>(i), i % 3 != 0, text_of(i), 0, log_processor::Fields());
    };
    auto group = [&](size_t until) {
      std::vector<std::string> lines;
      std::vector<size_t> lengths;
      for (size_t k = i; k < until; ++k) {
        lines.push_back(text_of(k));
        lengths.push_back(lines.back().size());
      }
      std::vector<RowArena::Place> places;
      arena.place(lengths, places);
      // Four threads, each making every fourth record from the back.
      std::vector<std::thread> threads;
      for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t, from = i] {
          for (size_t k = places.size(); k-- > 0;)
            if (k % 4 == t)
              rows[from + k] = RowArena::make_at(places[k], static_cast<int64_t>(from + k), (from + k) % 3 != 0,
                                                 lines[k], 0, log_processor::Fields());
        });
      for (auto& th : threads) th.join();
      arena.publish();
      // Found by id at once, before any later record is made in the same chunk.
      for (size_t k = i; k < until; ++k) EXPECT_EQ(log_processor::find_record(rows[k]->id()), rows[k]) << k;
      i = until;
    };
    one(10);
    group(10 + group1);
    one(200);
    group(200 + group2);
    one(n);
    return rows;
  };
  const std::vector<Row> want = made_one_by_one();
  const std::vector<Row> got = made_in_groups();
  RowArena::wait_for_packing();
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(testing::Message() << "record " << i);
    ASSERT_TRUE(got[i]);
    ASSERT_EQ(got[i]->line(), text_of(i));
    ASSERT_EQ(got[i]->sort_key(), want[i]->sort_key());
    ASSERT_EQ(got[i]->timestamp().has_value(), want[i]->timestamp().has_value());
    ASSERT_EQ(log_processor::find_record(got[i]->id()), got[i]);
    ASSERT_EQ(got[i]->sequence() - got[0]->sequence(), want[i]->sequence() - want[0]->sequence());
  }
}
