#pragma once
// Remote control as the container holds it: the tunnel's own service. Its
// stop is one of the container's (a 2 s grace within 15 s).

#include "mirbex/tunnel/service.hpp"

namespace mirbex::app {

using TunnelService = tunnel::TunnelService;

}  // namespace mirbex::app
