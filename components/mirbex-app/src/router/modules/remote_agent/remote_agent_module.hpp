#pragma once
// The remote-agent module: the /api/remote-agents routes behind
// authentication, over the remote agents table and the data key.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> remote_agent_module();

}  // namespace mirbex::app
