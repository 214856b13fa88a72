#pragma once
// AcpSessionEvent: one committed change of a running ACP session, posted by
// its agent manager on a bounded channel of its own. The session sync reads
// five kinds; the others travel on the same channel and are ignored there.

#include <map>
#include <string>
#include <variant>

#include "mirbex/ai_agent/protocol/channel.hpp"

namespace mirbex::ai_agent {

namespace session_event {
struct SessionIdAssigned {
  std::string session_id;
};
struct CurrentModeChanged {
  std::string mode_id;
};
struct CurrentModelChanged {
  std::string model_id;
};
// Configuration option id to the selected value id.
struct ConfigSelectionsChanged {
  std::map<std::string, std::string> selections;
};
struct ContextUsageChanged {
  std::string usage_json;
};
// Any change the sync does not store.
struct Other {};
}  // namespace session_event

using AcpSessionEvent =
    std::variant<session_event::SessionIdAssigned, session_event::CurrentModeChanged,
                 session_event::CurrentModelChanged, session_event::ConfigSelectionsChanged,
                 session_event::ContextUsageChanged, session_event::Other>;

using SessionEventChannel = protocol::Channel<AcpSessionEvent>;

}  // namespace mirbex::ai_agent
