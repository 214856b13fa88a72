# mirbex_write_if_changed(<file> <content>)
#
# Writes <content> to <file> unless the file holds exactly that already, so
# that a generated source rewritten with the same bytes recompiles nothing.
# For the generator script run with `cmake -P` (cmake/embed_files.cmake) and
# the build's other generated headers: include() it by its path.
function(mirbex_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

# mirbex_write_embedded_table(<file> <origin> <header> <namespace> <name>
#                             <arrays> <records> <count>)
#
# Writes (if changed) the generated source of an embedded file table: the
# comment naming <origin> (what it was generated from, and by which script),
# the include of <header>, the <arrays> in an unnamed namespace, then in
# <namespace> the table `const <name> k<name>Table[]` of <records> (one
# initialiser a line, each ending in a comma), `const <name>* const
# k<name>s` (nullptr when <count> is 0) and `const std::size_t k<name>Count`.
function(mirbex_write_embedded_table file origin header namespace name arrays records count)
  if(count EQUAL 0)
    set(table "const ${name}* const k${name}s = nullptr;\n")
  else()
    set(table "const ${name} k${name}Table[] = {\n${records}};\nconst ${name}* const k${name}s = k${name}Table;\n")
  endif()
  mirbex_write_if_changed("${file}" "// Generated from ${origin}; do not edit.
#include \"${header}\"

namespace ${namespace} {
namespace {

${arrays}}  // namespace

${table}const std::size_t k${name}Count = ${count};

}  // namespace ${namespace}
")
endfunction()
