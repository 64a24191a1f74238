#include "platform/ui/font_lookup.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace font_lookup {

namespace {

// Font files larger than this are not mapped (the largest CJK collections are about 30 MB).
constexpr off_t kMaxFontFile = 256 * 1024 * 1024;

struct Cache {
  std::mutex mutex;
  FcConfig* config = nullptr;  // loaded on the first lookup, kept for the process
  bool config_failed = false;
  std::map<std::pair<uint32_t, Family>, std::optional<FontFace>> faces;
  std::map<std::string, std::span<const uint8_t>> files;
};

// Never destroyed: a font atlas may still be built off the interface thread while the process ends, and the
// files it maps stay mapped for the life of the process anyway.
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

std::optional<FontFace> query(FcConfig* config, uint32_t codepoint, Family family) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  FcCharSetAddChar(wanted, codepoint);
  FcPatternAddString(pattern, FC_FAMILY,
                     reinterpret_cast<const FcChar8*>(family == Family::Monospace ? "monospace" : "sans-serif"));
  FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcPatternAddBool(pattern, FC_COLOR, FcFalse);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  std::optional<FontFace> face;
  if (match != nullptr) {
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    int index = 0;
    FcBool scalable = FcFalse;
    FcBool color = FcFalse;
    FcPatternGetBool(match, FC_COLOR, 0, &color);
    FcPatternGetBool(match, FC_SCALABLE, 0, &scalable);
    // The best match need not hold the code point: only a face that has it, can be scaled and is not a colour
    // (bitmap) font is taken.
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetCharSet(match, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetHasChar(has, codepoint) &&
        scalable == FcTrue && color == FcFalse) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      face = FontFace{reinterpret_cast<const char*>(file), index};
    }
    FcPatternDestroy(match);
  }
  FcCharSetDestroy(wanted);
  FcPatternDestroy(pattern);
  return face;
}

}  // namespace

std::optional<FontFace> find_face(uint32_t codepoint, Family family) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  auto key = std::make_pair(codepoint, family);
  if (auto it = c.faces.find(key); it != c.faces.end()) return it->second;
  if (c.config == nullptr && !c.config_failed) {
    c.config = FcInitLoadConfigAndFonts();
    c.config_failed = c.config == nullptr;
  }
  std::optional<FontFace> face = c.config != nullptr ? query(c.config, codepoint, family) : std::nullopt;
  c.faces.emplace(key, face);
  return face;
}

std::span<const uint8_t> file_bytes(const std::string& path) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.files.find(path); it != c.files.end()) return it->second;
  std::span<const uint8_t> bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFontFile) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) bytes = {static_cast<const uint8_t*>(p), static_cast<size_t>(st.st_size)};
    }
    ::close(fd);
  }
  c.files.emplace(path, bytes);
  return bytes;
}

}  // namespace font_lookup
