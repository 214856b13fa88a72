#pragma once
// The chat channels module: /api/channel (plugins, pairings, users,
// sessions, settings sync) and the Weixin login stream, both behind
// authentication, over the container's one plugin manager. Its build starts
// the conversation bridge over the plugins' queues and the restore of the
// stored plugins, in its own task group, and keeps the cron module's promise
// of the jobs' chat delivery.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> channel_module();

}  // namespace mirbex::app
