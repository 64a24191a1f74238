# Fonts and the window icon are embedded into the program as byte arrays.
# The npm font packages are installed into the build tree; the Debian fonts come from /usr/share/fonts;
# the window icon is the project's own (assets/).
set(QUILLET_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(QUILLET_NPM_DIR ${CMAKE_BINARY_DIR}/assets)
file(MAKE_DIRECTORY ${QUILLET_GENERATED_DIR} ${QUILLET_NPM_DIR})

set(QUILLET_FONT_INTER /usr/share/fonts/opentype/inter/Inter-Medium.otf)
set(QUILLET_FONT_SYMBOLA /usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf)
set(QUILLET_NPM_MODULES ${QUILLET_NPM_DIR}/node_modules)
set(QUILLET_FONT_MONO ${QUILLET_NPM_MODULES}/@expo-google-fonts/roboto-mono/400Regular/RobotoMono_400Regular.ttf)
set(QUILLET_FONT_PHOSPHOR ${QUILLET_NPM_MODULES}/@phosphor-icons/web/src/regular/Phosphor.ttf)
set(QUILLET_FONT_PHOSPHOR_FILL ${QUILLET_NPM_MODULES}/@phosphor-icons/web/src/fill/Phosphor-Fill.ttf)
set(QUILLET_ICON ${CMAKE_SOURCE_DIR}/assets/icon.png)

foreach(f ${QUILLET_FONT_INTER} ${QUILLET_FONT_SYMBOLA} ${QUILLET_ICON})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "Missing asset ${f}: run scripts/setup.sh")
  endif()
endforeach()

configure_file(${CMAKE_SOURCE_DIR}/scripts/fonts-package.json ${QUILLET_NPM_DIR}/package.json COPYONLY)
add_custom_command(
  OUTPUT ${QUILLET_FONT_MONO} ${QUILLET_FONT_PHOSPHOR} ${QUILLET_FONT_PHOSPHOR_FILL}
  COMMAND npm install --no-audit --no-fund --no-save --loglevel=error --prefix ${QUILLET_NPM_DIR}
  DEPENDS ${QUILLET_NPM_DIR}/package.json
  WORKING_DIRECTORY ${QUILLET_NPM_DIR}
  COMMENT "Fetching the npm font packages"
  VERBATIM)
add_custom_target(quillet_assets DEPENDS ${QUILLET_FONT_MONO} ${QUILLET_FONT_PHOSPHOR} ${QUILLET_FONT_PHOSPHOR_FILL})

# One assembler file places every asset in .rodata between a start and an end symbol.
set(QUILLET_ASSET_LIST
  inter_medium ${QUILLET_FONT_INTER}
  symbola ${QUILLET_FONT_SYMBOLA}
  roboto_mono ${QUILLET_FONT_MONO}
  phosphor ${QUILLET_FONT_PHOSPHOR}
  phosphor_fill ${QUILLET_FONT_PHOSPHOR_FILL}
  app_icon ${QUILLET_ICON})
set(asm "/* Generated: embedded asset bytes. */\n.section .rodata\n")
set(asset_files "")
list(LENGTH QUILLET_ASSET_LIST n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET QUILLET_ASSET_LIST ${i} name)
  list(GET QUILLET_ASSET_LIST ${j} path)
  list(APPEND asset_files ${path})
  string(APPEND asm ".balign 16\n.global quillet_asset_${name}_begin\nquillet_asset_${name}_begin:\n.incbin \"${path}\"\n.global quillet_asset_${name}_end\nquillet_asset_${name}_end:\n.byte 0\n")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
file(WRITE ${QUILLET_GENERATED_DIR}/assets.S.in "${asm}")
configure_file(${QUILLET_GENERATED_DIR}/assets.S.in ${QUILLET_GENERATED_DIR}/assets.S COPYONLY)
set(QUILLET_ASSET_SOURCES ${QUILLET_GENERATED_DIR}/assets.S)
set_source_files_properties(${QUILLET_GENERATED_DIR}/assets.S PROPERTIES OBJECT_DEPENDS "${asset_files}")
