# Generates a C++ source holding every file below SKILLS_DIR byte for byte,
# each under its path relative to SKILLS_DIR ("/" separated): the built-in
# skills written to the data folder at start-up.
#
#   cmake -DSKILLS_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_builtin_skills.cmake

file(GLOB_RECURSE files RELATIVE "${SKILLS_DIR}" "${SKILLS_DIR}/*")
list(SORT files)

set(arrays "")
set(records "")
set(count 0)
foreach(rel IN LISTS files)
  set(f "${SKILLS_DIR}/${rel}")
  file(READ "${f}" hex HEX)
  file(SIZE "${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "(................................................................................................................................)" "\\1\"\n    \"" escaped "${escaped}")
  string(REPLACE "\\" "\\\\" shown "${rel}")
  string(REPLACE "\"" "\\\"" shown "${shown}")
  string(APPEND arrays "// ${rel}\nconstexpr char kSkillFile${count}[] =\n    \"${escaped}\";\n\n")
  string(APPEND records "    {\"${shown}\", {kSkillFile${count}, ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/MirbexWriteIfChanged.cmake)
mirbex_write_embedded_table("${OUTPUT}" "components/mirbex-extension/builtin-skills by embed_builtin_skills.cmake"
                            "skills/embedded_skills.hpp" "mirbex::extension::skills::detail" EmbeddedSkillFile
                            "${arrays}" "${records}" ${count})
