/*
 * Defines named loggers that the component's sources share; mailbox.cpp, for example, passes
 * `*mailbox_logger()` to common::log_event. Each name starts with the component's prefix and goes
 * on with the area that logs.
 */
#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::team {
// Since these are `inline`, sources that include this header share one object per name, and a
// logger added here needs no definition in a source file.
inline const common::ComponentLogger events_logger{"mirbex_team::events"};
inline const common::ComponentLogger team_run_logger{"mirbex_team::team_run"};
inline const common::ComponentLogger mailbox_logger{"mirbex_team::mailbox"};
inline const common::ComponentLogger task_board_logger{"mirbex_team::task_board"};
inline const common::ComponentLogger state_logger{"mirbex_team::scheduler::state"};
inline const common::ComponentLogger lifecycle_logger{"mirbex_team::scheduler::agent_lifecycle"};
inline const common::ComponentLogger actions_logger{"mirbex_team::scheduler::actions"};
inline const common::ComponentLogger projection_logger{"mirbex_team::message_projection"};
inline const common::ComponentLogger session_logger{"mirbex_team::session"};
inline const common::ComponentLogger service_logger{"mirbex_team::service"};
inline const common::ComponentLogger provisioning_logger{"mirbex_team::provisioning"};
inline const common::ComponentLogger event_loop_logger{"mirbex_team::event_loop"};
inline const common::ComponentLogger mcp_server_logger{"mirbex_team::mcp::server"};
}  // namespace mirbex::team
