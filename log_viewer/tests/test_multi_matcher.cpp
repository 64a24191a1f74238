// Hyperscan against PCRE2: the built-in, typical and generated user patterns find the same matches on the same
// lines, at every offset of long lines.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "platform/core/multi_matcher.h"

namespace {

struct Pattern {
  const char* text;
  regex::Options options;
  bool must_accelerate;  // runs on the accelerator
};

const std::vector<Pattern> kPatterns = {
    {R"(.*\s((?i)error|fatal|failed(?-i))\s.*)", {}, true},
    {R"(.*\s((?i)warn(?-i))\s.*)", {}, true},
    {"error", {}, true},
    {"(?i)timeout", {}, true},
    {"ERROR", {.case_insensitive = true}, true},
    {"a.b(c", {.literal = true}, true},
    {"50% [done]", {.case_insensitive = true, .literal = true}, true},
    {R"(\bwarn\b)", {}, false},
    {"^start", {}, false},
    {"end$", {}, false},
    {"a.c", {}, false},
    {R"([0-9]{3}-[0-9]{4})", {}, false},
    {R"(\d+ms)", {}, false},
    {R"(\s\w+\s)", {}, false},
    {R"((foo|bar)baz)", {}, false},
    {"(?i)ärger", {}, false},
    {R"(\p{Lu}{3})", {}, false},
    {"é.", {}, false},
    {"x*", {}, false},
    {"", {}, false},
    {R"((?P<user>\w+)@(?P<host>[\w.]+))", {}, false},
    {R"((\w+) \1)", {}, false},     // back-reference: PCRE2 only
    {"(?<=user=)bob", {}, false},   // look-behind
    {R"(\s)", {}, false},
    {R"(\S+=\S+)", {}, false},
    {R"([^a-z ]+)", {}, false},
};

const std::vector<std::string> kLines = {
    "",
    "2024-05-01T10:00:00.123456789Z INFO all good",
    "2024-05-01T10:00:00.123456789Z ERROR something broke here",
    "job Failed\tafter retry",
    "something failed",
    " fatal ",
    "x warn y",
    "WARN at start",
    "prewarn warned warn",
    "start of line and end",
    "no start here end\n",
    "abc a-c a\nc",
    "call 555-1234 now",
    "took 35ms",
    "foobaz barbaz bazbar",
    "Ärger und ärger",
    "ÄRGER",
    "ABC def",
    "émile éa é",
    "user=bob mail bob@example.org",
    "hello hello world",
    "tab\there\vvertical\fform\rreturn",
    "nbsp\xC2\xA0here emsp\xE2\x80\x83there",
    "a.b(c literal",
    "50% [DONE] ok",
    "key=value other=thing",
    "error\r",
    "ERROR",
    "timeout TIMEOUT TimeOut",
    "line one\nline two error",
};

TEST(MultiMatcher, SameMatchesAsPcre2) {
  std::vector<regex::Regex> compiled;
  for (auto& p : kPatterns) {
    auto r = regex::Regex::compile(p.text, p.options);
    ASSERT_TRUE(r.ok()) << p.text << ": " << r.error();
    compiled.push_back(*r);
  }
  multi_matcher::MultiMatcher all(compiled);
  for (size_t i = 0; i < kPatterns.size(); ++i)
    if (kPatterns[i].must_accelerate) {
      EXPECT_TRUE(all.accelerated(i)) << kPatterns[i].text;
    }
  EXPECT_FALSE(all.accelerated(21));  // the back-reference

  std::vector<std::unique_ptr<multi_matcher::MultiMatcher>> single;
  for (auto& c : compiled) single.push_back(std::make_unique<multi_matcher::MultiMatcher>(std::vector{c}));
  std::vector<uint8_t> matched;
  for (const auto& line : kLines) {
    all.match(line, matched);
    for (size_t i = 0; i < compiled.size(); ++i) {
      EXPECT_EQ(matched[i] != 0, compiled[i].is_match(line))
          << "pattern " << kPatterns[i].text << " on line \"" << line << "\"";
      // A matcher of one pattern gives the same answer.
      EXPECT_EQ(single[i]->is_match(line), compiled[i].is_match(line)) << kPatterns[i].text;
    }
  }
}

TEST(MultiMatcher, SameMatchesOnGeneratedLines) {
  // Random lines over an alphabet that exercises words, spaces of all kinds, case and digits.
  const std::vector<std::string> pieces = {"error", "ERROR", "Failed", "fatal", "warn", "WARN", " ", "\t", "\v",
                                           "\r", "\xC2\xA0", "x", "7", "ms", "é", "Ä", "-", "=", "@"};
  std::mt19937 rng(7);
  std::vector<regex::Regex> compiled;
  for (auto& p : kPatterns) compiled.push_back(*regex::Regex::compile(p.text, p.options));
  multi_matcher::MultiMatcher all(compiled);
  std::vector<uint8_t> matched;
  for (int n = 0; n < 3000; ++n) {
    std::string line;
    int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) line += pieces[rng() % pieces.size()];
    all.match(line, matched);
    for (size_t i = 0; i < compiled.size(); ++i)
      ASSERT_EQ(matched[i] != 0, compiled[i].is_match(line)) << kPatterns[i].text << " on \"" << line << "\"";
  }
}

}  // namespace

namespace {

// Lines of words in several cases at many offsets: where Vectorscan 5.4.9 missed matches in its AVX-512 path.
TEST(MultiMatcher, SameMatchesOnWordLines) {
  const char* patterns[] = {R"(.*\s((?i)error|fatal|failed(?-i))\s.*)", R"(.*\s((?i)warn(?-i))\s.*)",
                            "(?i)(timeout|upstream)", "(timeout|upstream)", "error|fatal|failed", "(?i)upstream",
                            R"(\bERROR\b.*\bid=\d+)"};
  const char* words[] = {"error", "ERROR", "Error", "fatal", "FATAL", "failed", "Failed", "warn", "WARN", "upstream",
                         "UPSTREAM", "timeout", "x", "payload", "retry", "id=17", "aaaa", "é", "  ", "\t"};
  std::mt19937 rng(1);
  for (const char* p : patterns) {
    auto re = *regex::Regex::compile(p);
    multi_matcher::MultiMatcher m({re});
    for (int n = 0; n < 40000; ++n) {
      std::string s;
      int len = 1 + static_cast<int>(rng() % 40);
      for (int k = 0; k < len; ++k) {
        s += words[rng() % 20];
        s += ' ';
      }
      ASSERT_EQ(m.is_match(s), re.is_match(s)) << p << " on \"" << s << "\"";
    }
  }
  // The built-in searches and user patterns alike run on the accelerator.
  multi_matcher::MultiMatcher builtins({*regex::Regex::compile(patterns[0]), *regex::Regex::compile(patterns[1]),
                                        *regex::Regex::compile(patterns[2]), *regex::Regex::compile(patterns[3])});
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(builtins.accelerated(i)) << patterns[i];
}

// Generated patterns against lines that carry a word at every byte offset up to 300: scan blocks of 16, 32
// and 64 bytes all have edges there. Every pattern the accelerator takes must give PCRE2's answer on every line,
// alone and together with the others.
TEST(MultiMatcher, GeneratedPatternsMatchAsPcre2AtEveryOffset) {
  const std::vector<std::string> words = {"timeout", "upstream", "error", "Failed", "WARN", "id=42", "x", "ab",
                                          "Ärger", "émile", "K\xe2\x84\xaa"};
  const std::vector<std::string> atoms = {"timeout", "upstream", "error", "failed", "warn", "[0-9]+", "\\d{2}",
                                          "\\w+", "\\s", "id=\\d+", "[a-f]", "ärger", "é.", "k", "x*", "."};
  std::mt19937 rng(11);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  std::vector<regex::Regex> compiled;
  while (compiled.size() < 60) {
    std::string p;
    switch (rng() % 6) {
      case 0: p = "(" + pick(atoms) + "|" + pick(atoms) + ")"; break;
      case 1: p = pick(atoms) + ".*" + pick(atoms); break;
      case 2: p = "\\b" + pick(atoms) + "\\b"; break;
      case 3: p = "(?i)" + pick(atoms) + "|" + pick(atoms); break;
      case 4: p = "^.*" + pick(atoms); break;
      default: p = pick(atoms) + "(?-i)" + pick(atoms) + "$"; break;
    }
    regex::Options o{.case_insensitive = rng() % 3 == 0, .literal = rng() % 8 == 0};
    if (auto r = regex::Regex::compile(p, o)) compiled.push_back(*r);
  }
  multi_matcher::MultiMatcher all(compiled);
  std::vector<std::unique_ptr<multi_matcher::MultiMatcher>> single;
  size_t accelerated = 0;
  for (size_t i = 0; i < compiled.size(); ++i) {
    single.push_back(std::make_unique<multi_matcher::MultiMatcher>(std::vector{compiled[i]}));
    accelerated += all.accelerated(i);
  }
  EXPECT_GE(accelerated, compiled.size() / 2);
  const std::string filler = "abc def ghi 12 jkl mno, pqr \t stu vwx; yz0 ";
  std::vector<uint8_t> matched;
  for (const std::string& word : words) {
    for (size_t len : {70u, 140u, 300u}) {
      for (size_t off = 0; off + word.size() <= len; ++off) {
        std::string line;
        while (line.size() < len) line += filler;
        line.resize(len);
        line.replace(off, word.size(), word);
        // A cut multi-byte character at the end would not be UTF-8: keep the line ASCII around the word.
        all.match(line, matched);
        for (size_t i = 0; i < compiled.size(); ++i) {
          bool want = compiled[i].is_match(line);
          ASSERT_EQ(matched[i] != 0, want) << compiled[i].pattern() << " at " << off << " of " << len << ": " << line;
          ASSERT_EQ(single[i]->is_match(line), want) << compiled[i].pattern() << " at " << off << ": " << line;
        }
      }
    }
  }
}

}  // namespace

// Lines are scanned where they lie, and a line can end right before memory that is not mapped (a long line gets
// a mapping of its own). The accelerator's vector loads reach past a subject's end: here the page after each
// subject is unreadable, so such a read faults.
TEST(MultiMatcher, SubjectsEndingNearTheEndOfMappedMemoryAreScannedSafely) {
  const long page = sysconf(_SC_PAGESIZE);
  char* area = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
  std::vector<regex::Regex> patterns;
  for (const char* p : {"(?i)error|fatal", "(timeout|upstream)", R"(session \w+ token)"})
    patterns.push_back(regex::Regex::compile(p).value());
  multi_matcher::MultiMatcher matcher(std::move(patterns));
  const std::vector<std::string> words = {"session ab12 token ", "error ", "ERROR ", "upstream ",
                                          "timeout ",            "warn ",  "x ",     "fatal "};
  std::mt19937 rng(7);
  for (size_t len = 0; len < 600; ++len) {
    for (size_t gap : {0, 1, 2, 5, 8, 13, 31, 63, 64, 100}) {  // bytes between the subject's end and the unreadable page
      std::string text;
      while (text.size() < len) text += words[rng() % words.size()];
      text.resize(len);
      char* start = area + page - gap - len;
      std::memcpy(start, text.data(), len);
      const std::string_view subject(start, len);
      const std::vector<uint8_t> expected{
          text.find("error") != std::string::npos || text.find("ERROR") != std::string::npos ||
              text.find("fatal") != std::string::npos,
          text.find("upstream") != std::string::npos || text.find("timeout") != std::string::npos,
          text.find("session ab12 token") != std::string::npos};
      std::vector<uint8_t> matched;
      matcher.match(subject, matched);
      ASSERT_EQ(matched, expected) << "len " << len << " gap " << gap << ": " << text;
      ASSERT_EQ(matcher.is_match(subject), expected[0] || expected[1] || expected[2]) << text;
    }
  }
  munmap(area, 2 * page);
}
