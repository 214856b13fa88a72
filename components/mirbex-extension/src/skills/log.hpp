#pragma once
// The logger of the skills service (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::extension::skills {
inline const common::ComponentLogger skill_logger{"mirbex_extension::skill_service"};
inline const common::ComponentLogger builtin_skills_logger{"mirbex_extension::startup_materialize"};
inline const common::ComponentLogger external_paths_logger{"mirbex_extension::external_paths"};
}  // namespace mirbex::extension::skills
