#pragma once
// The built-in skills folder compiled into the program (generated at build
// time from components/mirbex-extension/builtin-skills).

#include <cstddef>

#include "mirbex/extension/skills/startup_materialize.hpp"

namespace mirbex::extension::skills::detail {

using skills::EmbeddedSkillFile;

// In ascending byte order of their paths.
extern const EmbeddedSkillFile* const kEmbeddedSkillFiles;
extern const std::size_t kEmbeddedSkillFileCount;

}  // namespace mirbex::extension::skills::detail
