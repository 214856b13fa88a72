#pragma once
// The loggers of the application, one line each (see mirbex/common/log.hpp).
// Their names are the targets that the log filters select.

#include "mirbex/common/log.hpp"

namespace mirbex::app {
inline const common::ComponentLogger logger{"mirbex_core::commands::cmd_server"};
inline const common::ComponentLogger services_logger{"mirbex_app::services"};
inline const common::ComponentLogger state_logger{"mirbex_app::router::state"};
inline const common::ComponentLogger routes_logger{"mirbex_app::router::routes"};
inline const common::ComponentLogger bootstrap_error_logger{"mirbex_core::bootstrap::error"};
inline const common::ComponentLogger environment_logger{"mirbex_core::bootstrap::environment"};
inline const common::ComponentLogger builtin_skills_logger{"mirbex_core::bootstrap::builtin_skills"};
inline const common::ComponentLogger data_dir_lock_logger{"mirbex_core::bootstrap::data_dir_lock"};
inline const common::ComponentLogger trace_logger{"mirbex_app::router::trace"};
inline const common::ComponentLogger tunnel_logger{"mirbex_app::router::tunnel"};
inline const common::ComponentLogger team_adapters_logger{"mirbex_app::router::team_conversation_adapters"};
}  // namespace mirbex::app
