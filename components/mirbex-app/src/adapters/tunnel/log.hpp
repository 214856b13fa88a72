#pragma once
// The logger of the remote-control adapters.

#include "mirbex/common/log.hpp"

namespace mirbex::app::tunnel_adapters {
inline const common::ComponentLogger adapters_logger{"mirbex_app::router::tunnel"};
}  // namespace mirbex::app::tunnel_adapters
