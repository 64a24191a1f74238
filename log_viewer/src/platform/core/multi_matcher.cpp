// Hyperscan databases with per-thread scratch space, and the PCRE2 fallback for refused patterns.
#include "platform/core/multi_matcher.h"

#include <hs/hs.h>

#include <atomic>
#include <string>

#include "platform/core/logging.h"

namespace multi_matcher {

namespace {

constexpr const char* kTarget = "quillet::multi_matcher";

std::atomic<uint64_t> next_serial{1};

// One scratch per thread, grown to fit every database this thread has scanned with.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  uint64_t fitted_serial = 0;
  ~ThreadScratch() {
    if (scratch) hs_free_scratch(scratch);
  }
};

unsigned flags_for(const regex::Regex& r) {
  // Same meaning as the PCRE2 compile: UTF-8 with Unicode properties, "." excludes line feeds, "^"/"$" only at
  // the subject's ends. Match-only: one report per pattern is enough.
  unsigned f = HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
  if (r.options().case_insensitive) f |= HS_FLAG_CASELESS;
  return f;
}

int on_any(unsigned int, unsigned long long, unsigned long long, unsigned int, void*);

// Whether the linked library finds every match of a literal alternation at every offset of lines longer than
// its widest scan block. Vectorscan 5.4.9 misses some of them in its AVX-512 path (for example "upstream" at
// byte offsets 64-102 of a line for "(timeout|upstream)"); with such a library every pattern is checked by
// PCRE2. Checked once per process.
bool library_is_sound() {
  static const bool sound = [] {
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    const unsigned f = HS_FLAG_UTF8 | HS_FLAG_UCP | HS_FLAG_SINGLEMATCH;
    if (hs_compile("(timeout|upstream)", f, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
      if (err) hs_free_compile_error(err);
      return false;
    }
    hs_scratch_t* scratch = nullptr;
    bool ok = hs_alloc_scratch(db, &scratch) == HS_SUCCESS;
    for (size_t len : {100u, 250u, 400u}) {
      for (size_t off = 0; ok && off + 8 <= len; ++off) {
        std::string line(len, 'a');
        for (size_t i = 3; i < len; i += 7) line[i] = ' ';
        line.replace(off, 8, "upstream");
        ok = hs_scan(db, line.data(), static_cast<unsigned>(line.size()), 0, scratch, on_any, nullptr) ==
             HS_SCAN_TERMINATED;
      }
    }
    if (scratch) hs_free_scratch(scratch);
    hs_free_database(db);
    if (!ok) LOG_WARN(kTarget, "The pattern accelerator {} misses matches on this processor; PCRE2 checks every search", hs_version());
    return ok;
  }();
  return sound;
}

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* m = static_cast<std::vector<uint8_t>*>(ctx);
  (*m)[id] = 1;
  return 0;
}

int on_any(unsigned int, unsigned long long, unsigned long long, unsigned int, void*) { return 1; }

}  // namespace

struct MultiMatcher::Db {
  hs_database_t* db = nullptr;
  ~Db() {
    if (db) hs_free_database(db);
  }
};

std::string accelerator_expression(const regex::Regex& pattern) {
  const std::string& p = pattern.pattern();
  if (!pattern.options().literal) return p;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(p.size() * 2);
  for (unsigned char c : p) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

MultiMatcher::MultiMatcher(std::vector<regex::Regex> patterns)
    : patterns_(std::move(patterns)), accelerated_(patterns_.size(), 0), serial_(next_serial++) {
  std::vector<std::string> exprs;
  std::vector<unsigned> flags, ids;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    std::string e = accelerator_expression(patterns_[i]);
    unsigned f = flags_for(patterns_[i]);
    hs_database_t* probe = nullptr;
    hs_compile_error_t* err = nullptr;
    if (!library_is_sound()) {
      fallback_.push_back(i);
      continue;
    }
    if (hs_compile(e.c_str(), f, HS_MODE_BLOCK, nullptr, &probe, &err) == HS_SUCCESS) {
      hs_free_database(probe);
      accelerated_[i] = 1;
      exprs.push_back(std::move(e));
      flags.push_back(f);
      ids.push_back(static_cast<unsigned>(i));
    } else {
      LOG_DEBUG(kTarget, "Pattern checked by PCRE2 ({}): {}", err ? err->message : "unknown",
                patterns_[i].pattern());
      if (err) hs_free_compile_error(err);
      fallback_.push_back(i);
    }
  }
  if (exprs.empty()) return;
  std::vector<const char*> ptrs;
  for (auto& e : exprs) ptrs.push_back(e.c_str());
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                       nullptr, &db, &err) == HS_SUCCESS) {
    dbs_.push_back(new Db{db});
    return;
  }
  // The patterns compile one by one but not together (size limits): scan them one by one.
  if (err) hs_free_compile_error(err);
  for (size_t k = 0; k < ptrs.size(); ++k) {
    hs_database_t* one = nullptr;
    hs_compile_error_t* e1 = nullptr;
    if (hs_compile_multi(&ptrs[k], &flags[k], &ids[k], 1, HS_MODE_BLOCK, nullptr, &one, &e1) == HS_SUCCESS) {
      dbs_.push_back(new Db{one});
    } else {
      if (e1) hs_free_compile_error(e1);
      accelerated_[ids[k]] = 0;
      fallback_.push_back(ids[k]);
    }
  }
}

MultiMatcher::~MultiMatcher() {
  for (Db* d : dbs_) delete d;
}

namespace {

hs_scratch_t* scratch_for(const std::vector<MultiMatcher::Db*>& dbs, uint64_t serial) {
  thread_local ThreadScratch tls;
  if (tls.fitted_serial != serial) {
    for (auto* d : dbs) {
      if (hs_alloc_scratch(d->db, &tls.scratch) != HS_SUCCESS) return nullptr;
    }
    tls.fitted_serial = serial;
  }
  return tls.scratch;
}

// Hyperscan's vector loads read up to a few dozen bytes past a subject's end (seen faulting on real lines that end
// where a mapping ends). A subject that ends less than that before the end of its memory page is scanned from a
// copy with room behind it; the rest, nearly every line, is scanned where it lies.
const char* scannable(std::string_view subject) {
  constexpr uintptr_t kPage = 4096;  // the smallest page: a larger one only has fewer ends
  constexpr uintptr_t kOverRead = 64;
  if (subject.empty()) return "";
  const uintptr_t end = reinterpret_cast<uintptr_t>(subject.data()) + subject.size();
  if ((kPage - end % kPage) % kPage >= kOverRead) return subject.data();
  thread_local std::string copy;
  copy.assign(subject);
  copy.append(kOverRead, '\0');
  return copy.data();
}

}  // namespace

void MultiMatcher::match(std::string_view subject, std::vector<uint8_t>& matched,
                         std::vector<uint8_t>* hit_limit) const {
  matched.assign(patterns_.size(), 0);
  if (hit_limit) hit_limit->assign(patterns_.size(), 0);
  const char* data = scannable(subject);
  if (!dbs_.empty()) {
    hs_scratch_t* scratch = scratch_for(dbs_, serial_);
    for (auto* d : dbs_) {
      if (!scratch || hs_scan(d->db, data, static_cast<unsigned>(subject.size()), 0, scratch, on_match,
                              &matched) != HS_SUCCESS) {
        // Without scratch space the accelerated patterns fall back to PCRE2 for this subject.
        for (size_t i = 0; i < patterns_.size(); ++i)
          if (accelerated_[i]) matched[i] = patterns_[i].is_match(subject) ? 1 : 0;
        break;
      }
    }
  }
  for (size_t i : fallback_) {
    bool limit = false;
    matched[i] = patterns_[i].is_match(subject, &limit) ? 1 : 0;
    if (limit && hit_limit) (*hit_limit)[i] = 1;
  }
}

bool MultiMatcher::is_match(std::string_view subject, bool* hit_limit) const {
  if (hit_limit) *hit_limit = false;
  const char* data = scannable(subject);
  if (!dbs_.empty()) {
    hs_scratch_t* scratch = scratch_for(dbs_, serial_);
    for (auto* d : dbs_) {
      if (!scratch) break;
      hs_error_t rc = hs_scan(d->db, data, static_cast<unsigned>(subject.size()), 0, scratch, on_any, nullptr);
      if (rc == HS_SCAN_TERMINATED) return true;
      if (rc != HS_SUCCESS) {
        scratch = nullptr;
        break;
      }
    }
    if (!scratch) {
      for (size_t i = 0; i < patterns_.size(); ++i)
        if (accelerated_[i] && patterns_[i].is_match(subject)) return true;
    }
  }
  for (size_t i : fallback_) {
    bool limit = false;
    if (patterns_[i].is_match(subject, &limit)) return true;
    if (limit && hit_limit) *hit_limit = true;
  }
  return false;
}

}  // namespace multi_matcher
