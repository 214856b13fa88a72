# Generates a C++ source holding the project files kept for each managed ACP
# bridge tool (bridge-locks/<tool id>/package.json and package-lock.json),
# byte for byte, each under its path relative to LOCKS_DIR.
#
#   cmake -DLOCKS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_bridge_locks.cmake
#
# The files are JSON text, written as raw string literals.

file(GLOB_RECURSE files RELATIVE "${LOCKS_DIR}" "${LOCKS_DIR}/*.json")
list(SORT files)

set(arrays "")
set(records "")
set(count 0)
foreach(rel IN LISTS files)
  file(READ "${LOCKS_DIR}/${rel}" content)
  string(FIND "${content}" ")mirbex_lock\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${rel} holds the raw string delimiter")
  endif()
  string(APPEND arrays "// ${rel}\nconstexpr char kLock${count}[] = R\"mirbex_lock(${content})mirbex_lock\";\n\n")
  string(APPEND records "    {\"${rel}\", {kLock${count}, sizeof kLock${count} - 1}},\n")
  math(EXPR count "${count} + 1")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/MirbexWriteIfChanged.cmake)
mirbex_write_embedded_table("${OUTPUT}" "components/mirbex-runtime/bridge-locks by embed_bridge_locks.cmake"
                            "acp_tool/embedded_locks.hpp" "mirbex::runtime::acp_tool_runtime::detail" EmbeddedLock
                            "${arrays}" "${records}" ${count})
