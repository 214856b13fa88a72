# Generates a C++ source holding every migration script byte for byte, its
# version, its description and the SHA-384 digest of its bytes.
#
#   cmake -DMIGRATIONS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
#
# Scripts are <dir>/NNNN_<name>.sql (NNNN = the version); descriptions come
# from <dir>/descriptions.txt, one "<version>\t<description>" per line, or,
# for a script without a line there, from <name> (underscores as spaces), so
# that a new migration is one file.

file(STRINGS "${MIGRATIONS_DIR}/descriptions.txt" desc_lines)
foreach(line IN LISTS desc_lines)
  if(line MATCHES "^([0-9]+)\t(.+)$")
    math(EXPR v "${CMAKE_MATCH_1}")
    set(desc_${v} "${CMAKE_MATCH_2}")
  endif()
endforeach()

file(GLOB sql_files "${MIGRATIONS_DIR}/*.sql")
list(SORT sql_files)

set(arrays "")
set(records "")
set(count 0)
foreach(f IN LISTS sql_files)
  get_filename_component(name "${f}" NAME)
  if(NOT name MATCHES "^([0-9][0-9][0-9][0-9])_[A-Za-z0-9_]+\\.sql$")
    message(FATAL_ERROR "migration file name must be NNNN_<name>.sql: ${name}")
  endif()
  math(EXPR v "${CMAKE_MATCH_1}")
  if(DEFINED seen_${v})
    message(FATAL_ERROR "two migration files for version ${v}")
  endif()
  set(seen_${v} 1)
  if(NOT DEFINED desc_${v})
    # Without a line there, the file's name after the version, its
    # underscores as spaces (what every listed description is).
    string(REGEX REPLACE "^[0-9]+_(.*)\\.sql$" "\\1" stem "${name}")
    string(REPLACE "_" " " desc_${v} "${stem}")
  endif()
  string(REPLACE "\\" "\\\\" d "${desc_${v}}")
  string(REPLACE "\"" "\\\"" d "${d}")

  file(READ "${f}" hex HEX)
  file(SIZE "${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(SHA384 "${f}" digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest_bytes "${digest}")

  string(APPEND arrays "// ${name}\nconstexpr char kSql${v}[] = {\n${bytes}'\\0'};\n\n")
  string(APPEND records "    {${v}, \"${d}\", {kSql${v}, ${size}}, {${digest_bytes}}},\n")
  math(EXPR count "${count} + 1")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/MirbexWriteIfChanged.cmake)
mirbex_write_embedded_table("${OUTPUT}" "components/mirbex-db/migrations by embed_migrations.cmake"
                            "database/embedded_migrations.hpp" "mirbex::db::detail" EmbeddedMigration
                            "${arrays}" "${records}" ${count})
