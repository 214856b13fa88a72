#pragma once
// The loggers of the turn task and of the ACP error recovery.

#include "mirbex/common/log.hpp"

namespace mirbex::conversation {
inline const common::ComponentLogger turn_logger{"mirbex_conversation::turn_orchestrator"};
inline const common::ComponentLogger recovery_log{"mirbex_conversation::acp_error_recovery"};
}  // namespace mirbex::conversation
