// Matching long lines: the compiled patterns give PCRE2's interpreter's answer on lines of 1 KB to 1 MiB,
// without hitting a limit, from any thread.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/multi_matcher.h"
#include "platform/core/regex.h"

namespace {

// PCRE2's interpreter, without JIT and with limits far above any line here: the reference answer.
bool interpreter_match(const std::string& pattern, const std::string& subject) {
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
  EXPECT_NE(code, nullptr) << pattern;
  pcre2_match_context* mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(mctx, UINT32_MAX);
  pcre2_set_depth_limit(mctx, UINT32_MAX);
  pcre2_set_heap_limit(mctx, UINT32_MAX);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, mctx);
  EXPECT_TRUE(rc >= 0 || rc == PCRE2_ERROR_NOMATCH) << "interpreter error " << rc;
  pcre2_match_data_free(md);
  pcre2_match_context_free(mctx);
  pcre2_code_free(code);
  return rc >= 0;
}

std::string repeat(const std::string& unit, size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

TEST(Regex, LongLinesGiveTheInterpretersAnswer) {
  struct Case {
    const char* pattern;
    std::string unit;  // repeated to the line's length
    std::string tail;  // appended after it
  };
  const std::vector<Case> cases = {
      {R"((?:a|\s)+x)", "a ", "x"},
      {R"((?:a|\s)+x)", "a ", "y"},
      {R"(^(\S+\s)*ERROR)", "word ", "ERROR"},
      {R"(^(\S+\s)*ERROR)", "word ", "WARN"},
      {R"((\w+\s?)+$)", "ab ", "cd"},
  };
  for (size_t bytes : {size_t{1024}, size_t{64 * 1024}, size_t{1024 * 1024}}) {
    for (const auto& c : cases) {
      const std::string subject = repeat(c.unit, bytes) + c.tail;
      SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(bytes) + " bytes + " + c.tail);
      const bool want = interpreter_match(c.pattern, subject);
      auto re = regex::Regex::compile(c.pattern);
      ASSERT_TRUE(re.ok());
      // On this thread and on a fresh one: every matching thread has a stack of its own.
      for (bool other_thread : {false, true}) {
        bool got = false, limit = true;
        auto run = [&] { got = re->is_match(subject, &limit); };
        if (other_thread)
          std::thread(run).join();
        else
          run();
        EXPECT_EQ(got, want) << (other_thread ? "other thread" : "this thread");
        // A match is found whole; a search for one that is not there may stop at the match limit.
        if (want) EXPECT_FALSE(limit);
        // The worker's matcher gives the same answer.
        multi_matcher::MultiMatcher m({*re});
        EXPECT_EQ(m.is_match(subject), want);
      }
      if (want) EXPECT_TRUE(re->captures(subject).has_value());
    }
  }
}

}  // namespace
