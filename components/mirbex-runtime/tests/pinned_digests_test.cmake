# The build's list of pinned digests: a good list becomes lookups, and every
# malformed line stops the configuration instead of reaching a build.
# Run with -DMODULE_DIR=<project>/cmake -DWORK=<scratch folder>.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/run.cmake" "cmake_minimum_required(VERSION 3.25)
list(APPEND CMAKE_MODULE_PATH \"${MODULE_DIR}\")
include(MirbexWriteIfChanged)
include(MirbexPinnedDigests)
mirbex_pinned_digests(\"\${LIST}\" \"\${OUT}\")
")

string(REPEAT "a" 64 A)
string(REPEAT "b" 64 B)
set(index "/packages/0a/1b/${B}/pyyaml-6.0.3.tar.gz")

function(generate name content result_var)
  file(WRITE "${WORK}/${name}.txt" "${content}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DLIST=${WORK}/${name}.txt -DOUT=${WORK}/${name}.hpp
                          -P "${WORK}/run.cmake"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(last_error "${error}" PARENT_SCOPE)
endfunction()

generate(good "# pins\n\n${A}  node-v24.11.0-linux-x64.tar.gz\n${B} *pyyaml-6.0.3.tar.gz  ${index}\n" result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a good list was refused: ${last_error}")
endif()
file(READ "${WORK}/good.hpp" header)
foreach(record IN ITEMS "{\"node-v24.11.0-linux-x64.tar.gz\", \"${A}\", \"\"}"
                        "{\"pyyaml-6.0.3.tar.gz\", \"${B}\", \"${index}\"}")
  string(FIND "${header}" "${record}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the generated lookups lack ${record}:\n${header}")
  endif()
endforeach()

set(bad_lines
  "abc  short-digest.tar.gz"
  "${A}"
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA  upper.tar.gz"
  "${A}a  long-digest.tar.gz"
  "${A}  name with space"
  "${A}  pyyaml-6.0.3.tar.gz  /packages/0a/1b/other.tar.gz"
  "${A}  x.tar.gz  /packages/../../x.tar.gz"
  "${A}  x.tar.gz  https://example.invalid/x.tar.gz"
  "${A}  twice.tar.gz\n${B}  twice.tar.gz")
set(case 0)
foreach(line IN LISTS bad_lines)
  math(EXPR case "${case} + 1")
  generate(bad${case} "${line}\n" result)
  if(result EQUAL 0)
    message(FATAL_ERROR "a malformed list was accepted: ${line}")
  endif()
  if(EXISTS "${WORK}/bad${case}.hpp")
    message(FATAL_ERROR "a malformed list still wrote lookups: ${line}")
  endif()
endforeach()
