// Accessors for the asset bytes that the generated assembler file places between begin and end symbols.
#include "platform/core/assets.h"

#define QUILLET_ASSET(name)                                                               \
  extern "C" const uint8_t quillet_asset_##name##_begin[];                                \
  extern "C" const uint8_t quillet_asset_##name##_end[];                                  \
  std::span<const uint8_t> assets::name() {                                               \
    return {quillet_asset_##name##_begin, static_cast<size_t>(quillet_asset_##name##_end - \
                                                              quillet_asset_##name##_begin)}; \
  }

QUILLET_ASSET(inter_medium)
QUILLET_ASSET(roboto_mono)
QUILLET_ASSET(phosphor)
QUILLET_ASSET(phosphor_fill)
QUILLET_ASSET(symbola)
QUILLET_ASSET(app_icon)
