#pragma once
// The logger of this component, one line (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::engine_agent {
inline const common::ComponentLogger logger{"mirbex_engine_agent"};
}  // namespace mirbex::engine_agent
