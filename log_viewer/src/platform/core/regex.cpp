// PCRE2 compile and match with per-thread match data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/core/regex.h"

#include <pcre2.h>

#include <algorithm>

#include <fmt/format.h>

namespace regex {

struct Regex::Impl {
  std::string pattern;
  Options options;
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  std::vector<std::pair<std::string, int>> names;
  bool jit = false;
  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (code) pcre2_code_free(code);
  }
};

namespace {

// One match-data block per thread, grown as needed.
pcre2_match_data* thread_match_data(const pcre2_code* code) {
  struct Holder {
    pcre2_match_data* md = nullptr;
    uint32_t pairs = 0;
    ~Holder() {
      if (md) pcre2_match_data_free(md);
    }
  };
  thread_local Holder h;
  uint32_t need = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &need);
  need += 1;
  if (!h.md || h.pairs < need) {
    if (h.md) pcre2_match_data_free(h.md);
    h.md = pcre2_match_data_create(std::max<uint32_t>(need, 16), nullptr);
    h.pairs = std::max<uint32_t>(need, 16);
  }
  return h.md;
}

// The JIT's stack of the calling thread, made on first use. PCRE2's default of 32 KiB runs out on lines of a
// few kilobytes for patterns that repeat a group; this one grows on demand up to kJitStackMax, enough for
// lines of well over 1 MiB.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Holder {
    pcre2_jit_stack* stack = nullptr;
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder h;
  if (!h.stack) h.stack = pcre2_jit_stack_create(64 * 1024, kJitStackMax, nullptr);
  return h.stack;  // null (out of memory) falls back to PCRE2's own small stack
}

int run(const Regex::Impl& impl, std::string_view subject, pcre2_match_data* md) {
  auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // Subjects are checked for UTF-8 by the readers; skip PCRE2's own check.
  if (impl.jit) return pcre2_jit_match(impl.code, s, subject.size(), 0, PCRE2_NO_UTF_CHECK, md, impl.mctx);
  return pcre2_match(impl.code, s, subject.size(), 0, PCRE2_NO_UTF_CHECK, md, impl.mctx);
}

}  // namespace

bool limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->options = options;
  uint32_t flags = PCRE2_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  // PCRE2 refuses Unicode properties together with plain text; they only matter for classes anyway.
  if (options.literal) flags |= PCRE2_LITERAL;
  else flags |= PCRE2_UCP;
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  impl->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &errcode,
                             &erroffset, nullptr);
  if (!impl->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(errcode, buf, sizeof buf);
    return Result<Regex>::err(fmt::format("regex parse error at offset {}: {}", erroffset, reinterpret_cast<char*>(buf)));
  }
  impl->jit = pcre2_jit_compile(impl->code, PCRE2_JIT_COMPLETE) == 0;
  impl->mctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl->mctx, kMatchLimit);
  pcre2_set_depth_limit(impl->mctx, kDepthLimit);
  if (impl->jit) pcre2_jit_stack_assign(impl->mctx, thread_jit_stack, nullptr);

  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl->code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR e = table + i * entry_size;
    int n = (e[0] << 8) | e[1];
    impl->names.emplace_back(reinterpret_cast<const char*>(e + 2), n);
  }
  std::sort(impl->names.begin(), impl->names.end(), [](auto& a, auto& b) { return a.second < b.second; });
  return Regex(std::move(impl));
}

const std::string& Regex::pattern() const { return impl_->pattern; }
const Options& Regex::options() const { return impl_->options; }
const std::vector<std::pair<std::string, int>>& Regex::names() const { return impl_->names; }

bool Regex::is_match(std::string_view subject, bool* hit_limit) const {
  pcre2_match_data* md = thread_match_data(impl_->code);
  int rc = run(*impl_, subject, md);
  if (hit_limit) *hit_limit = limit_error(rc);
  return rc >= 0;
}

std::optional<std::vector<std::optional<std::string_view>>> Regex::captures(std::string_view subject,
                                                                             bool* hit_limit) const {
  pcre2_match_data* md = thread_match_data(impl_->code);
  int rc = run(*impl_, subject, md);
  if (hit_limit) *hit_limit = limit_error(rc);
  if (rc < 0) return std::nullopt;
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  std::vector<std::optional<std::string_view>> out(groups + 1);
  for (uint32_t i = 0; i <= groups && i < static_cast<uint32_t>(rc == 0 ? groups + 1 : rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    out[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  return out;
}

}  // namespace regex
