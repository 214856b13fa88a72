#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::conversation {
inline const common::ComponentLogger logger{"mirbex_conversation::service"};
inline const common::ComponentLogger recovery_logger{"mirbex_conversation::startup_recovery"};
}  // namespace mirbex::conversation
