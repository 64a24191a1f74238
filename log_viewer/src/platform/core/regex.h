// Regular expressions over PCRE2 (UTF, Unicode properties, JIT where available), with match and depth limits
// so that one pathological pattern cannot stall a thread. Subjects must be valid UTF-8.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace regex {

struct Options {
  bool case_insensitive = false;
  bool literal = false;  // the pattern is plain text
};

// A compiled pattern. Copies share the compiled code; matching is thread-safe.
class Regex {
 public:
  // Compiles `pattern`; the error names the offset and PCRE2's message.
  static Result<Regex> compile(std::string_view pattern, Options options = {});

  const std::string& pattern() const;
  const Options& options() const;

  // Whether the pattern matches anywhere in `subject`. A match that hits a limit (the JIT's stack included)
  // counts as no match (hit_limit reports it).
  bool is_match(std::string_view subject, bool* hit_limit = nullptr) const;

  // Capture groups of the first match: index 0 the whole match; absent groups are nullopt. Nothing when
  // there is no match; a match that hits a limit counts as none (hit_limit reports it).
  std::optional<std::vector<std::optional<std::string_view>>> captures(std::string_view subject,
                                                                       bool* hit_limit = nullptr) const;

  // The named groups in group-number order: (name, group number).
  const std::vector<std::pair<std::string, int>>& names() const;

  bool operator==(const Regex& o) const { return pattern() == o.pattern(); }

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// PCRE2 match limits applied to every match.
inline constexpr uint32_t kMatchLimit = 1'000'000;
inline constexpr uint32_t kDepthLimit = 10'000;
// The largest JIT stack of one matching thread.
inline constexpr size_t kJitStackMax = 64 * 1024 * 1024;

// Whether a PCRE2 match result is one of the limits above (match, depth, heap or JIT stack): no match, reported
// to the caller as a limit.
bool limit_error(int rc);

}  // namespace regex
