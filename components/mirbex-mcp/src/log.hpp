/*
 * Declares one logger for each area of the component as an inline constant, so the source files
 * that include this header share the same objects and names.
 */
#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::mcp {
inline const common::ComponentLogger logger{"mirbex_mcp::service"};
inline const common::ComponentLogger restore_logger{"mirbex_mcp::session_restore"};
inline const common::ComponentLogger test_logger{"mirbex_mcp::connection_test"};
inline const common::ComponentLogger sync_logger{"mirbex_mcp::sync_service"};
inline const common::ComponentLogger oauth_logger{"mirbex_mcp::oauth_service"};
}  // namespace mirbex::mcp
