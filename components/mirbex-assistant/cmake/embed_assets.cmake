# Generates a C++ source holding every file below ASSETS_DIR byte for byte,
# each under its path relative to ASSETS_DIR ("/" separated).
#
#   cmake -DASSETS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_assets.cmake
#
# The bytes are written as string literals of hexadecimal escapes, 32 bytes
# a line: the compiler reads these far faster than a list of characters.

file(GLOB_RECURSE files RELATIVE "${ASSETS_DIR}" "${ASSETS_DIR}/*")
list(SORT files)

set(arrays "")
set(records "")
set(count 0)
foreach(rel IN LISTS files)
  set(f "${ASSETS_DIR}/${rel}")
  file(READ "${f}" hex HEX)
  file(SIZE "${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # 32 bytes (128 characters of escapes) a line.
  string(REGEX REPLACE "(................................................................................................................................)" "\\1\"\n    \"" escaped "${escaped}")
  string(REPLACE "\\" "\\\\" shown "${rel}")
  string(REPLACE "\"" "\\\"" shown "${shown}")
  string(APPEND arrays "// ${rel}\nconstexpr char kAsset${count}[] =\n    \"${escaped}\";\n\n")
  string(APPEND records "    {\"${shown}\", {kAsset${count}, ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/MirbexWriteIfChanged.cmake)
mirbex_write_embedded_table("${OUTPUT}" "components/mirbex-assistant/assets by embed_assets.cmake"
                            "builtin/embedded_assets.hpp" "mirbex::assistant::detail" EmbeddedAsset
                            "${arrays}" "${records}" ${count})
