// Match-only checks of several regular expressions against one subject in a single pass: Hyperscan for every
// pattern it compiles (it refuses what it cannot match exactly, such as back-references and look-behind),
// PCRE2 (with its limits) for the rest, and for all of them when the linked library is known to miss matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/core/regex.h"

namespace multi_matcher {

class MultiMatcher {
 public:
  // Compiles the patterns (in their order). Patterns Hyperscan refuses are checked by PCRE2.
  explicit MultiMatcher(std::vector<regex::Regex> patterns);
  ~MultiMatcher();
  MultiMatcher(const MultiMatcher&) = delete;
  MultiMatcher& operator=(const MultiMatcher&) = delete;

  size_t size() const { return patterns_.size(); }
  const regex::Regex& pattern(size_t i) const { return patterns_[i]; }
  // Whether pattern `i` is checked by Hyperscan.
  bool accelerated(size_t i) const { return accelerated_[i]; }

  // Sets matched[i] to 1 when pattern i matches anywhere in `subject`, else 0 (resized to size()). A PCRE2
  // check that hits its match or depth limit counts as no match and sets hit_limit[i] when given.
  // `subject` must be valid UTF-8. Thread-safe.
  void match(std::string_view subject, std::vector<uint8_t>& matched,
             std::vector<uint8_t>* hit_limit = nullptr) const;

  // Whether any pattern matches (for a one-pattern matcher: whether it matches).
  bool is_match(std::string_view subject, bool* hit_limit = nullptr) const;

  struct Db;

 private:
  std::vector<regex::Regex> patterns_;
  std::vector<uint8_t> accelerated_;
  std::vector<size_t> fallback_;   // indices checked by PCRE2
  std::vector<Db*> dbs_;           // one database for all accelerated patterns, or one each
  uint64_t serial_;
};

// The Hyperscan form of a pattern's text (literal patterns escaped), as compiled.
std::string accelerator_expression(const regex::Regex& pattern);

}  // namespace multi_matcher
