# mirbex_pinned_digests(<list file> <generated header>)
#
# Reads the pinned-digest list (SHASUMS256.txt lines: digest, file name and,
# for package-index files, the index path; `#` starts a comment) and writes
# the header of `constexpr` lookups the runtime installers build their tables
# from. A malformed line stops the configuration: a digest that does not say
# what it pins must never reach a build. Editing the list reconfigures.
function(mirbex_pinned_digests list header)
  if(NOT EXISTS "${list}")
    message(FATAL_ERROR "pinned digest list not found: ${list}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  file(STRINGS "${list}" lines ENCODING UTF-8)
  set(records "")
  set(seen "")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9a-f]+)[ \t]+\\*?([A-Za-z0-9._+-]+)([ \t]+(/packages/[A-Za-z0-9._/+-]+))?$")
      message(FATAL_ERROR "${list}:${number}: not a pinned digest line (64 lowercase hex digits, a file name, an optional /packages/ path): ${line}")
    endif()
    set(digest "${CMAKE_MATCH_1}")
    string(LENGTH "${digest}" digest_length)
    if(NOT digest_length EQUAL 64)
      message(FATAL_ERROR "${list}:${number}: a SHA-256 digest has 64 hex digits: ${line}")
    endif()
    set(name "${CMAKE_MATCH_2}")
    set(index_path "${CMAKE_MATCH_4}")
    if(NOT index_path STREQUAL "")
      string(LENGTH "/${name}" tail_length)
      string(LENGTH "${index_path}" path_length)
      math(EXPR tail_start "${path_length} - ${tail_length}")
      set(tail "")
      if(tail_start GREATER 0)
        string(SUBSTRING "${index_path}" ${tail_start} -1 tail)
      endif()
      if(index_path MATCHES "\\.\\." OR NOT tail STREQUAL "/${name}")
        message(FATAL_ERROR "${list}:${number}: the index path must end in the file's own name: ${line}")
      endif()
    endif()
    if(name IN_LIST seen)
      message(FATAL_ERROR "${list}:${number}: ${name} is pinned twice")
    endif()
    list(APPEND seen "${name}")
    string(APPEND records "    {\"${name}\", \"${digest}\", \"${index_path}\"},\n")
  endforeach()
  if(records STREQUAL "")
    set(records "    {\"\", \"\", \"\"},\n")
  endif()
  mirbex_write_if_changed("${header}" "// Generated from ${list}; do not edit.
#pragma once

#include <string_view>

namespace mirbex::runtime::pinned {

struct PinnedFile {
  std::string_view file;
  std::string_view sha256;
  std::string_view index_path;
};

inline constexpr PinnedFile kPinnedFiles[] = {
${records}};

// The digest pinned for `file`, or an empty text when the build pins none.
constexpr std::string_view sha256_of(std::string_view file) {
  for (const auto& pinned : kPinnedFiles)
    if (!file.empty() && pinned.file == file) return pinned.sha256;
  return {};
}

// The package-index path pinned for `file`, or an empty text.
constexpr std::string_view index_path_of(std::string_view file) {
  for (const auto& pinned : kPinnedFiles)
    if (!file.empty() && pinned.file == file) return pinned.index_path;
  return {};
}

}  // namespace mirbex::runtime::pinned
")
endfunction()
