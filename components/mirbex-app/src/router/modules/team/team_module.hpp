#pragma once
// The team module: the one team session service over the team repository,
// the agent catalogue, the providers and the application's team adapters;
// the /api/teams routes behind authentication; and the guide server's handle
// to the service. Its stop ends every running team session.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> team_module();

}  // namespace mirbex::app
