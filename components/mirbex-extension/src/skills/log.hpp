#pragma once
// The logger of the skills service (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::extension::skills {
inline const common::ComponentLogger skill_logger{"mirbex_extension::skill_service"};
}  // namespace mirbex::extension::skills
