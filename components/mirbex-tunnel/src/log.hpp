#pragma once
// The logger of the remote-control transport.

#include "mirbex/common/log.hpp"

namespace mirbex::tunnel {

inline const common::ComponentLogger logger{"mirbex_tunnel"};

}  // namespace mirbex::tunnel
