#pragma once
// The loggers of this component, one line each (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::ai_agent {
inline const common::ComponentLogger logger{"mirbex_ai_agent"};
// Every message exchanged with an agent is logged here, without its payload.
inline const common::ComponentLogger acp_logger{"mirbex_ai_agent::protocol::acp"};
// The agent catalogue: probe results, summaries and row decoding warnings.
inline const common::ComponentLogger registry_logger{"mirbex_ai_agent::registry"};
}  // namespace mirbex::ai_agent
