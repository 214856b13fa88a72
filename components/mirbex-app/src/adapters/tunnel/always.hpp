#pragma once
// The always rule a phone may grant on a pending tool.

#include "mirbex/tunnel/remote/model.hpp"

namespace mirbex::conversation {
struct PendingTool;
}

namespace mirbex::app::tunnel_adapters::mapping::always {

// Nothing for an ACP agent's tool, a tool outside the categories "exec",
// "edit", "info", "mcp", a tool without exactly one allow-always option, or
// when the approval was cut (`oversize`) or not shown faithfully
// (`unreadable`). Otherwise allow-always in the tool's category, unless part
// of the change was not shown (`content_not_shown`): then nothing either.
// Reject-always is never offered.
mirbex::tunnel::remote::AlwaysOffer always_offer(const conversation::PendingTool& tool, bool oversize,
                                                 bool unreadable, bool content_not_shown);

}  // namespace mirbex::app::tunnel_adapters::mapping::always
