// Records and their order, the row list, the line pattern and the timestamp parser, custom columns and facet
// filters.
#include <gtest/gtest.h>

#include <random>

#include "facet_filters.h"
#include "log_processor.h"
#include "search_svc.h"

using log_processor::Fields;
using log_processor::LogData;
using log_processor::Row;

namespace {

// A record with the given key, content "x" and pod "p" by default; the second argument says
// whether a key is present, and the fields start from a source of the pod and "c".
Row rec(std::optional<int64_t> key, std::string content = "x", std::string pod = "p") {
  return log_processor::make_record(key, key.has_value(), content,
                                    Fields(log_processor::SourceRef::make(std::move(pod), "c")));
}

// partial_cmp puts records without a key before any keyed one, even INT64_MIN, and orders keyed
// ones by value.
TEST(LogData, OrderBySortKeyAbsentFirst) {
  struct Case {
    std::optional<int64_t> a, b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::strong_ordering::equal},
      {std::nullopt, 5, std::strong_ordering::less},
      {5, std::nullopt, std::strong_ordering::greater},
      {3, 5, std::strong_ordering::less},
      {5, 5, std::strong_ordering::equal},
      {INT64_MIN, std::nullopt, std::strong_ordering::greater},
      {-7, 5, std::strong_ordering::less},
  };
  for (const auto& c : cases) EXPECT_EQ(log_processor::partial_cmp(*rec(c.a), *rec(c.b)), c.want);
}

TEST(RowList, MatchesAVectorUnderRandomInserts) {
  // Fixed seeds keep each run the same.
  std::mt19937 rng(3);
  log_processor::RowList list;
  std::vector<Row> model;
  for (int i = 0; i < 20000; ++i) {
    // Mostly appends, some inserts anywhere, enough to split blocks many times; keys include the one value
    // that the list stores for "no key".
    std::optional<int64_t> key;
    // Six of every seven rows get a key; when i is a multiple of 13 that key is INT64_MIN, else a
    // value below 1000.
    if (i % 7) key = (i % 13 == 0) ? INT64_MIN : static_cast<int64_t>(rng() % 1000);
    auto r = rec(key);
    // Every third row is appended; the rest go anywhere, the end included.
    size_t at = (i % 3 == 0) ? model.size() : rng() % (model.size() + 1);
    list.insert(at, r);
    model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), r);
  }
  ASSERT_EQ(list.size(), model.size());
  size_t i = 0;
  for (auto it = list.begin(); it != list.end(); ++it, ++i) {
    ASSERT_EQ(*it, model[i]) << i;
    // The key read through the iterator must equal the record's sort_key, INT64_MIN and absent
    // included.
    ASSERT_EQ(it.key(), model[i]->sort_key()) << i;
  }
  // Random access checked at every 37th index.
  for (size_t k = 0; k < model.size(); k += 37) {
    ASSERT_EQ(list[k], model[k]);
    ASSERT_EQ(list.key_at(k), model[k]->sort_key());
    ASSERT_EQ(*list.iterator_at(k), model[k]);
  }
  EXPECT_EQ(list.to_vector(), model);
  list.clear();
  EXPECT_TRUE(list.empty());
  // After clear, begin equals end.
  EXPECT_EQ(list.begin(), list.end());
}

TEST(LineParser, Rfc3339) {
  struct Case {
    const char* text;
    std::optional<int64_t> ns;
  };
  // Expected values are nanoseconds since the epoch; bad calendar dates, fields out of range, a
  // comma or space before the fraction, a missing zone, trailing text and results outside int64
  // give nullopt. An offset is subtracted (+02:00 gives two hours earlier), digits past nine are
  // dropped, and lowercase t and z are accepted.
  const Case cases[] = {
      {"2024-05-01T10:00:00.123456789Z", 1'714'557'600'123'456'789},
      {"1970-01-01T00:00:00.000000000Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00.000000000Z", 1'709'164'800'000'000'000},
      {"2023-02-29T00:00:00.000000000Z", std::nullopt},
      {"2024-13-01T10:00:00.123456789Z", std::nullopt},
      {"2024-04-31T10:00:00.123456789Z", std::nullopt},
      {"2024-05-01T24:00:00.123456789Z", std::nullopt},
      {"2024-05-01T10:00:00,123456789Z", std::nullopt},
      {"2024-05-01T10:00:00.123456789", std::nullopt},
      {"2024-05-01T10:00:00.123456789Zx", std::nullopt},
      {"2024-05-01T10:00:00.5+02:00", 1'714'550'400'500'000'000},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"0000-01-01T00:00:00.000000000Z", std::nullopt},
      {"2016-12-31T23:59:60.000000000Z", 1'483'228'800'000'000'000},  // a leap second counts as the next second
      {"2024-05-01t10:00:00.123456789z", 1'714'557'600'123'456'789},
      {"2024-05-01T10:00:00.123456789+00:00", 1'714'557'600'123'456'789},
      {"2024-05-01T10:00:00.1234567891Z", 1'714'557'600'123'456'789},
      {"2024-00-01T10:00:00.123456789Z", std::nullopt},
      {"2024-05-00T10:00:00.123456789Z", std::nullopt},
      {"2024-05-01T10:60:00.123456789Z", std::nullopt},
      {"2024-05-01T10:00:61.123456789Z", std::nullopt},
      {"2024-05-01T10:00:00.12345678xZ", std::nullopt},
      {"2024-05-01T10:00:00 123456789Z", std::nullopt},
      {"2024-05-0:T10:00:00.123456789Z", std::nullopt},
      {"2024-05-01T10:00:00.12345678?Z", std::nullopt},
      {"/024-05-01T10:00:00.123456789Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_processor::parse_rfc3339(c.text), c.ns) << c.text;
}

// The hand-written scan gives exactly what the line pattern gives, first match anywhere included.
TEST(LineParser, SplitAgreesWithThePattern) {
  std::mt19937 rng(11);
  // The characters the format is built from, plus a few others.
  const std::string alphabet = "0123456789-T:.Z ,\t\nxa/?";
  std::vector<std::string> lines = {
      "2024-05-01T10:00:00.123456789Z hello",
      "2024-05-01T10:00:00.123456789Z",
      "2024-05-01T10:00:00.123456789Z\tdata\nmore",
      "x 2024-05-01T10:00:00.123456789Z  two spaces",
      "2024-05-01T10:00:00.12345678Z 2024-05-01T10:00:00.123456789Z second",
      "2024-05-01T10:00:00\n123456789Z no",
      "12024-05-01T10:00:00.123456789Z early digit",
      "é 2024-05-01T10:00:00.123456789Z unicode before",
      "2024-05-01T10:00:00\xC3\xA9" "123456789Z two-byte dot",
      "\xD9\xA2" "024-05-01T10:00:00.123456789Z arabic digit",
  };
  // 20000 generated lines: odd n changes three bytes of a valid line, with "ab" prepended when n
  // is also a multiple of 5; even n are 40 random characters.
  for (int n = 0; n < 20000; ++n) {
    std::string s = "2024-05-01T10:00:00.123456789Z ";
    // Mutate a valid line in a few places, or build a random one.
    if (n % 2) {
      for (int k = 0; k < 3; ++k) s[rng() % s.size()] = alphabet[rng() % alphabet.size()];
      if (n % 5 == 0) s = "ab" + s;
    } else {
      s.clear();
      for (int k = 0; k < 40; ++k) s += alphabet[rng() % alphabet.size()];
    }
    lines.push_back(s);
  }
  for (const auto& l : lines) {
    // Group 1 is the timestamp, group 2 the data.
    auto caps = log_processor::LOG_LINE_PATTERN().captures(l);
    auto parts = log_processor::split_line(l);
    // Both must agree on whether the line matches at all, then on each part.
    ASSERT_EQ(parts.has_value(), caps.has_value()) << "\"" << l << "\"";
    if (!parts) continue;
    ASSERT_EQ(parts->timestamp, *(*caps)[1]) << l;
    ASSERT_EQ(parts->data, *(*caps)[2]) << l;
  }
}

TEST(CustomColumns, NamedGroupsOfTheFirstMatch) {
  // Two named groups, user and an optional id.
  auto pattern = *regex::Regex::compile(R"(user=(?P<user>\w+)(?: id=(?P<id>\d+))?)");
  auto r = rec(1, "login user=alice id=42 user=bob");
  // Only the first match's groups are used, so the later user=bob is ignored.
  log_processor::extract_custom_column_data(*r, pattern);
  EXPECT_EQ(r->field("user"), "alice");
  EXPECT_EQ(r->field("id"), "42");
  // A later pattern replaces what it matches and leaves the rest; a group that took no part changes nothing.
  auto r2 = rec(1, "user=carol");
  r2->write_fields([](Fields& f) { f.set("id", "7"); });
  // The id group takes no part in this match, so the preset 7 stays.
  log_processor::extract_custom_column_data(*r2, pattern);
  EXPECT_EQ(r2->field("user"), "carol");
  EXPECT_EQ(r2->field("id"), "7");
  // No match: nothing changes.
  auto r3 = rec(1, "nothing");
  log_processor::extract_custom_column_data(*r3, pattern);
  // The record keeps only the two fields it started with, Pod among them.
  EXPECT_EQ(r3->read_fields([](const Fields& f) { return f.size(); }), 2u);
  EXPECT_EQ(r3->field("Pod"), "p");
}

TEST(FacetFilters, ClearInactiveAndMatches) {
  auto with = [](std::string pod, std::optional<std::string> level) {
    auto r = rec(1, "x", std::move(pod));
    if (level) r->write_fields([&](Fields& f) { f.set("level", *level); });
    return r;
  };
  // A facet whose values are all switched off restricts nothing.
  log_view::FacetFilters none;
  none.filters["level"] = {{"info", false}};
  EXPECT_TRUE(none.matches(*with("a", std::nullopt)));  // nothing switched on: every row passes

  log_view::FacetFilters f;
  f.filters["level"] = {{"info", true}, {"warn", false}};
  f.filters["Pod"] = {{"a", true}, {"b", true}};
  f.filters["gone"] = {{"x", false}};
  f.enabled_count = 3;
  // clear_inactive drops switched-off values and facets left with none: "gone" goes, level keeps
  // only info, Pod keeps a and b.
  f.clear_inactive();
  EXPECT_EQ(f.filters.size(), 2u);
  EXPECT_EQ(f.filters.at("level").size(), 1u);
  struct Case {
    std::string pod;
    std::optional<std::string> level;
    bool pass;
  };
  const Case cases[] = {
      {"a", "info", true}, {"b", "info", true}, {"c", "info", false}, {"a", "warn", false},
      {"a", std::nullopt, false},  // a row without the column fails
      {"a", "Info", false},        // byte for byte
  };
  // A row passes when, for each facet, its value is one of the enabled ones: pod a or b and level
  // info.
  for (const auto& c : cases) EXPECT_EQ(f.matches(*with(c.pod, c.level)), c.pass) << c.pod;
  // A message carries a copy: later edits do not reach it.
  kube_svc::WorkerMsg::FacetFilter msg{f};
  f.filters.clear();
  EXPECT_EQ(msg.filters.filters.size(), 2u);
}

}  // namespace
