#pragma once
// The chat channels module: /api/channel (plugins, pairings, users,
// sessions, settings sync) and the Weixin login stream, both behind
// authentication, over the container's one plugin manager. It provides the
// manager, the pairing and session services and the channel settings on the
// module road for the modules after it, and the start-up machinery
// (ChannelOrchestratorComponents) for the router assembly.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> channel_module();

}  // namespace mirbex::app
