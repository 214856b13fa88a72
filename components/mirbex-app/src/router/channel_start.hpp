#pragma once
// Starting the chat machinery at the end of the router assembly.

#include "router/state.hpp"

namespace mirbex::common::async {
class TaskGroup;
}

namespace mirbex::app {

// Spawns the restore of the stored chat plugins (restore_channel_plugins,
// at most kChannelRestoreLimit) and, until a conversation bridge takes the
// queues, a task per queue that takes every value and logs it at debug level
// (which plugin and chat, never the text) so that no plugin waits for room.
// Logs "startup: channel plugin restore scheduled".
void start_channel_components(common::async::TaskGroup& tasks, ChannelOrchestratorComponents components);

}  // namespace mirbex::app
