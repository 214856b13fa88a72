#pragma once
// The agent catalogue module: the /api/agents routes behind authentication,
// over the container's agent catalogue, its agent metadata table, the
// providers table (the provider health check), the event bus and the data
// folder.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> agent_module();

}  // namespace mirbex::app
