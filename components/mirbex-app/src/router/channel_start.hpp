#pragma once
// Starting the chat machinery at the end of the router assembly.

#include <memory>

#include "router/state.hpp"

namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::app {

class AppServices;

// Spawns the restore of the stored chat plugins (restore_channel_plugins,
// at most kChannelRestoreLimit) and the conversation bridge over both
// queues. Without the bridge's parts, a task per queue takes every value and
// logs it at debug level (which plugin and chat, never the text) so that no
// plugin waits for room. Logs "startup: channel plugin restore scheduled".
void start_channel_components(std::shared_ptr<const AppServices> services, common::async::TaskGroup& tasks,
                              ChannelOrchestratorComponents components);

}  // namespace mirbex::app
