# The settings writer's code-point table and the case-folding table of the name filters, generated from the
# Unicode data files of Debian's unicode-data package by scripts/gen_unicode_tables.py into the build tree's
# generated/ directory.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QUILLET_UNICODE_DATA_DIR /usr/share/unicode CACHE PATH
    "Directory holding UnicodeData.txt, DerivedCoreProperties.txt and CaseFolding.txt")
set(QUILLET_UNICODE_INPUTS
  ${QUILLET_UNICODE_DATA_DIR}/UnicodeData.txt
  ${QUILLET_UNICODE_DATA_DIR}/DerivedCoreProperties.txt
  ${QUILLET_UNICODE_DATA_DIR}/CaseFolding.txt)
foreach(f ${QUILLET_UNICODE_INPUTS})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "Missing ${f}: run scripts/setup.sh (package unicode-data)")
  endif()
endforeach()

set(QUILLET_UNICODE_TABLES ${QUILLET_GENERATED_DIR}/unicode_tables.h ${QUILLET_GENERATED_DIR}/case_folding.h)
add_custom_command(
  OUTPUT ${QUILLET_UNICODE_TABLES}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/scripts/gen_unicode_tables.py ${QUILLET_UNICODE_INPUTS}
          ${QUILLET_UNICODE_TABLES}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/gen_unicode_tables.py ${QUILLET_UNICODE_INPUTS}
  COMMENT "Generating the Unicode escape and case-folding tables"
  VERBATIM)
add_custom_target(quillet_unicode DEPENDS ${QUILLET_UNICODE_TABLES})
# Listed among quillet_platform's sources so that it is generated before the first compile.
set(QUILLET_UNICODE_SOURCES ${QUILLET_UNICODE_TABLES})
