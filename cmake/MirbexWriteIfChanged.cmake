# mirbex_write_if_changed(<file> <content>)
#
# Writes <content> to <file> unless the file holds exactly that already, so
# that a generated source rewritten with the same bytes recompiles nothing.
# For the generator scripts run with `cmake -P` (embedded migrations and
# assets): include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/MirbexWriteIfChanged.cmake).
function(mirbex_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()
