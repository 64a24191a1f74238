// The files embedded into the program at build time: fonts and the window icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace assets {

std::span<const uint8_t> inter_medium();   // "RegularFont": Inter Medium, OpenType/CFF
std::span<const uint8_t> roboto_mono();    // "MonoFont": Roboto Mono Regular, TrueType
std::span<const uint8_t> phosphor();       // icon font, regular
std::span<const uint8_t> phosphor_fill();  // icon font, filled
std::span<const uint8_t> symbola();        // marks that Inter lacks (U+2000-U+27BF)
std::span<const uint8_t> app_icon();       // 128 x 128 RGBA PNG

}  // namespace assets
