// The program's name and its version, which comes from the build (the project version of CMakeLists.txt).
#pragma once

namespace app {

inline constexpr const char* kAppName = "Quillet";
inline constexpr const char* kVersion = QUILLET_VERSION;

}  // namespace app
