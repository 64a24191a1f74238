# Dear ImGui 1.86 built from Debian's own source package with 32-bit characters (IMGUI_USE_WCHAR32), so that
# code points beyond U+FFFF (most emoji) reach the font atlas. Debian's libimgui-dev is built with 16-bit ones.
#
# The source comes through apt (a deb-src entry added by scripts/setup.sh): apt checks the files against the
# signed Sources index, dpkg-source checks them against the .dsc, and the .dsc's own SHA-256 is pinned here.
# The library holds what Debian's libimgui.a holds and Quillet uses (the core, imgui_stdlib, the FreeType
# builder, the SDL2 and OpenGL3 back ends), compiled with Debian's defines (stb from libstb-dev), and the
# headers are laid out as Debian installs them, so that the sources include them the same way.
set(QUILLET_IMGUI_VERSION 1.86+ds-1)
set(QUILLET_IMGUI_DSC imgui_${QUILLET_IMGUI_VERSION}.dsc)
set(QUILLET_IMGUI_DSC_SHA256 a8023a69501688316566ecd615fe98ecc53b11d305205a6636593f7066bdb7c3)
set(QUILLET_IMGUI_DIR ${CMAKE_BINARY_DIR}/_deps/imgui)
set(QUILLET_IMGUI_SRC ${QUILLET_IMGUI_DIR}/src)
set(QUILLET_IMGUI_INCLUDE ${QUILLET_IMGUI_DIR}/include)

if(NOT EXISTS ${QUILLET_IMGUI_SRC}/imgui.cpp)
  file(REMOVE_RECURSE ${QUILLET_IMGUI_DIR})
  file(MAKE_DIRECTORY ${QUILLET_IMGUI_DIR})
  message(STATUS "Fetching Debian's imgui ${QUILLET_IMGUI_VERSION} source package")
  execute_process(
    COMMAND apt-get source --download-only imgui=${QUILLET_IMGUI_VERSION}
    WORKING_DIRECTORY ${QUILLET_IMGUI_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apt-get source imgui failed (run scripts/setup.sh, which adds the deb-src entry):\n${out}${err}")
  endif()
  file(SHA256 ${QUILLET_IMGUI_DIR}/${QUILLET_IMGUI_DSC} dsc_sha)
  if(NOT dsc_sha STREQUAL QUILLET_IMGUI_DSC_SHA256)
    message(FATAL_ERROR "${QUILLET_IMGUI_DSC} has SHA-256 ${dsc_sha}, expected ${QUILLET_IMGUI_DSC_SHA256}")
  endif()
  # dpkg-source verifies the tarballs against the checksums in the .dsc and applies Debian's patches.
  execute_process(
    COMMAND dpkg-source --no-copy -x ${QUILLET_IMGUI_DSC} src
    WORKING_DIRECTORY ${QUILLET_IMGUI_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${QUILLET_IMGUI_SRC}/imgui.cpp)
    file(REMOVE_RECURSE ${QUILLET_IMGUI_SRC})
    message(FATAL_ERROR "dpkg-source -x ${QUILLET_IMGUI_DSC} failed:\n${out}${err}")
  endif()
endif()

# One addition to the toolkit: ImGui 1.86 has no dynamic atlas, so ImFont::FindGlyph reports each code point it
# has no glyph for to ImFontMissingGlyphHook (when set). The program collects them while a frame draws and
# builds a new atlas with them. The edit is made on the extracted copy in the build tree.
set(imgui_draw ${QUILLET_IMGUI_SRC}/imgui_draw.cpp)
file(READ ${imgui_draw} draw_src)
if(NOT draw_src MATCHES "ImFontMissingGlyphHook")
  string(REGEX REPLACE "const ImFontGlyph\\* ImFont::FindGlyph\\(ImWchar c\\) const\n{[^}]*}"
    "void (*ImFontMissingGlyphHook)(const ImFont* font, ImWchar c) = NULL;\n\nconst ImFontGlyph* ImFont::FindGlyph(ImWchar c) const\n{\n    if (const ImFontGlyph* glyph = FindGlyphNoFallback(c))\n        return glyph;\n    if (ImFontMissingGlyphHook != NULL)\n        ImFontMissingGlyphHook(this, c);\n    return FallbackGlyph;\n}"
    patched "${draw_src}")
  if(patched STREQUAL draw_src)
    message(FATAL_ERROR "ImFont::FindGlyph not found in ${imgui_draw}")
  endif()
  file(WRITE ${imgui_draw} "${patched}")
endif()

# A mend in the OpenGL3 back end's function loader: its table of 54 functions is read through an array declared
# with 53 entries, so filling it indexes past that array (the memory is inside the union, but the undefined
# behaviour stops a build with the undefined-behaviour sanitizer at start-up). The array gets its 54 entries.
set(imgui_loader ${QUILLET_IMGUI_SRC}/backends/imgui_impl_opengl3_loader.h)
file(READ ${imgui_loader} loader_src)
if(loader_src MATCHES "GL3WglProc ptr\\[53\\];")
  string(REPLACE "GL3WglProc ptr[53];" "GL3WglProc ptr[54];" loader_src "${loader_src}")
  file(WRITE ${imgui_loader} "${loader_src}")
endif()

# The font atlas is also built off the interface thread (a new one while frames go on with the old). Every
# allocation of the toolkit counts itself in the current context's IO.MetricsActiveAllocations, a plain int that
# only the Metrics window shows, which such a thread would race on: the count is left out.
set(imgui_core ${QUILLET_IMGUI_SRC}/imgui.cpp)
file(READ ${imgui_core} core_src)
if(core_src MATCHES "MetricsActiveAllocations(\\+\\+|--);")
  string(REPLACE "    if (ImGuiContext* ctx = GImGui)\n        ctx->IO.MetricsActiveAllocations++;\n" ""
    patched "${core_src}")
  string(REPLACE "    if (ptr)\n        if (ImGuiContext* ctx = GImGui)\n            ctx->IO.MetricsActiveAllocations--;\n" ""
    patched "${patched}")
  if(patched MATCHES "MetricsActiveAllocations(\\+\\+|--);")
    message(FATAL_ERROR "the allocation count of ImGui::MemAlloc/MemFree not found in ${imgui_core}")
  endif()
  file(WRITE ${imgui_core} "${patched}")
endif()

# A mend in the text field: when it takes over its text, the field keeps the text's length in UTF-8 bytes as the
# number of bytes it read, while it keeps the text itself as code points, with U+FFFD for each malformed
# sequence, and every later edit adds or takes away the UTF-8 length of those code points. A malformed sequence
# of 1 or 2 bytes (U+FFFD takes 3) made that length fall short, so that deleting cut off the end of the text or
# made the length negative (an assertion); one of 4 bytes made it too long, so that the text was stored with
# NUL bytes at its end. The length is counted from the code points the field holds.
set(imgui_widgets ${QUILLET_IMGUI_SRC}/imgui_widgets.cpp)
file(READ ${imgui_widgets} widgets_src)
set(counted_len "state->CurLenA = ImTextCountUtf8BytesFromStr(state->TextW.Data, state->TextW.Data + state->CurLenW);")
if(widgets_src MATCHES "state->CurLenA = \\(int\\)\\(buf_end - buf\\);")
  string(REPLACE "state->CurLenA = (int)(buf_end - buf);" "${counted_len}" patched "${widgets_src}")
  string(REPLACE "state->CurLenA = callback_data.BufTextLen;" "${counted_len}" patched "${patched}")
  if(patched MATCHES "state->CurLenA = \\(int\\)\\(buf_end - buf\\);|state->CurLenA = callback_data.BufTextLen;")
    message(FATAL_ERROR "the text field's length in bytes was not mended in ${imgui_widgets}")
  endif()
  file(WRITE ${imgui_widgets} "${patched}")
endif()

# Headers as Debian installs them: the core, misc/cpp and misc/freetype side by side, the back ends below.
file(GLOB imgui_headers ${QUILLET_IMGUI_SRC}/*.h ${QUILLET_IMGUI_SRC}/misc/cpp/*.h
  ${QUILLET_IMGUI_SRC}/misc/freetype/*.h)
file(GLOB imgui_backend_headers ${QUILLET_IMGUI_SRC}/backends/*.h)
file(COPY ${imgui_headers} DESTINATION ${QUILLET_IMGUI_INCLUDE})
file(COPY ${imgui_backend_headers} DESTINATION ${QUILLET_IMGUI_INCLUDE}/backends)

pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)

add_library(imgui STATIC
  ${QUILLET_IMGUI_SRC}/imgui.cpp
  ${QUILLET_IMGUI_SRC}/imgui_demo.cpp
  ${QUILLET_IMGUI_SRC}/imgui_draw.cpp
  ${QUILLET_IMGUI_SRC}/imgui_tables.cpp
  ${QUILLET_IMGUI_SRC}/imgui_widgets.cpp
  ${QUILLET_IMGUI_SRC}/misc/cpp/imgui_stdlib.cpp
  ${QUILLET_IMGUI_SRC}/misc/freetype/imgui_freetype.cpp
  ${QUILLET_IMGUI_SRC}/backends/imgui_impl_opengl3.cpp
  ${QUILLET_IMGUI_SRC}/backends/imgui_impl_sdl.cpp)
target_include_directories(imgui PUBLIC ${QUILLET_IMGUI_INCLUDE})
# IMGUI_USE_WCHAR32 changes ImWchar and so the layout of ImGui's types: every user must see it.
target_compile_definitions(imgui PUBLIC IMGUI_USE_WCHAR32)
target_compile_definitions(imgui PRIVATE
  IMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION "IMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>"
  IMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION "IMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>")
set_target_properties(imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(imgui PUBLIC PkgConfig::STB PkgConfig::SDL2 PkgConfig::FREETYPE ${OPENGL_GL_LIB}
  ${CMAKE_DL_LIBS})
