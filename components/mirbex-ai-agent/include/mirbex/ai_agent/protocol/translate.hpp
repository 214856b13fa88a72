#pragma once
// What an ACP agent reports, turned into the system's own records: each
// session/update notification into at most one stream event, each
// session/request_permission request into a permission record. Pure
// functions: they keep nothing, log nothing and drop what the records cannot
// hold; unknown update kinds and unknown members are ignored.
//
// Inputs are the params objects of the protocol's messages as received.

#include <vector>

#include "mirbex/ai_agent/protocol/events.hpp"
#include "mirbex/common/json.hpp"

namespace mirbex::ai_agent::protocol::events {

// `notification`: {"sessionId", "update": {"sessionUpdate": ..., ...}}.
std::vector<AgentStreamEvent> session_notification_to_events(const Json& notification);
// Whether an event of this kind changes what the session advertises or was
// seen in (models, modes, config options, context usage, commands): the
// kinds the session's state is kept from.
bool changes_session_state(AgentStreamEventType type);
// `request`: {"sessionId", "toolCall", "options", "_meta"}.
AcpPermissionRequestData permission_request_to_event_data(const Json& request);
AcpPermissionOptionData map_permission_option(const Json& option);

}  // namespace mirbex::ai_agent::protocol::events
