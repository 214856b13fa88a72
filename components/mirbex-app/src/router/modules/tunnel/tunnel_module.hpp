#pragma once
// Remote control's management routes under /api/tunnel, in a group of their
// own: no authentication layer and outside the CSRF check (the management
// key admits a request), with a body limit of 4096 bytes. The build hands
// the tunnel the workspaces phones may use, guarded against the home, data,
// work and application-data folders, when a management key is configured.

#include <memory>

#include "router/module.hpp"

namespace mirbex::app {

std::unique_ptr<Module> tunnel_module();

}  // namespace mirbex::app
