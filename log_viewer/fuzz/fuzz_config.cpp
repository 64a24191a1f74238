// Fuzz target of the settings reader: no text may crash or hang it; a record that reads is written and read back
// equal; and the skipper of unknown values accepts or refuses every text without crashing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "config_notation.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  config::notation::Error error;
  auto read = config::AppConfig::deserialize(text, &error);
  if (read) {
    std::string written = read->serialize();
    auto again = config::AppConfig::deserialize(written);
    if (!again) fail(("written record does not read back: " + again.error()).c_str(), written);
    // Column ids are not stored, so the read-back columns carry new ones.
    if (again->custom_column_config && read->custom_column_config)
      for (auto& [key, set] : *again->custom_column_config)
        for (size_t i = 0; i < set.column_data.size(); ++i)
          set.column_data[i].id = read->custom_column_config->at(key).column_data.at(i).id;
    if (!(*again == *read)) fail("record read back differs", written);
    if (again->serialize() != written) fail("record written twice differs", written);
  } else if (error.position.line < 1 || error.position.column < 1 || error.message.empty()) {
    fail("error without a position or a message", text);
  }

  try {
    config::notation::Reader r(text);
    r.skip_value();
    r.finish();
  } catch (const config::notation::ReadError&) {
  }
  return 0;
}
