# Generates a C++ source holding every file below FILES_DIR (whose name
# matches PATTERN, default "*") byte for byte,
# each under its path relative to FILES_DIR ("/" separated), as a table of
# records {path, {bytes, size}} (mirbex_write_embedded_table). Run by the
# rule that mirbex_embed_files (MirbexEmbed.cmake) adds:
#
#   cmake -DFILES_DIR=<dir> [-DPATTERN=<glob>] -DOUTPUT=<file.cpp> -DORIGIN=<text> -DHEADER=<header>
#         -DNAMESPACE=<ns> -DNAME=<record> -DPREFIX=<array prefix> -P embed_files.cmake
#
# The bytes are written as string literals of hexadecimal escapes, 32 bytes
# a line: the compiler reads these far faster than a list of characters.

if(NOT PATTERN)
  set(PATTERN "*")
endif()
file(GLOB_RECURSE files RELATIVE "${FILES_DIR}" "${FILES_DIR}/${PATTERN}")
list(SORT files)

set(arrays "")
set(records "")
set(count 0)
foreach(rel IN LISTS files)
  set(f "${FILES_DIR}/${rel}")
  file(READ "${f}" hex HEX)
  file(SIZE "${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # 32 bytes (128 characters of escapes) a line.
  string(REGEX REPLACE "(................................................................................................................................)" "\\1\"\n    \"" escaped "${escaped}")
  string(REPLACE "\\" "\\\\" shown "${rel}")
  string(REPLACE "\"" "\\\"" shown "${shown}")
  string(APPEND arrays "// ${rel}\nconstexpr char k${PREFIX}${count}[] =\n    \"${escaped}\";\n\n")
  string(APPEND records "    {\"${shown}\", {k${PREFIX}${count}, ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/MirbexWriteIfChanged.cmake)
mirbex_write_embedded_table("${OUTPUT}" "${ORIGIN} by embed_files.cmake" "${HEADER}" "${NAMESPACE}" "${NAME}"
                            "${arrays}" "${records}" ${count})
