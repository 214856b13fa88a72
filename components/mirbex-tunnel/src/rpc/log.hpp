#pragma once
// The loggers of the remote-call framework.

#include "mirbex/common/log.hpp"

namespace mirbex::tunnel::rpc {

inline const common::ComponentLogger rpc_logger{"mirbex_tunnel::rpc"};
inline const common::ComponentLogger method_logger{"mirbex_tunnel::rpc::method"};
inline const common::ComponentLogger panic_logger{"mirbex_tunnel::rpc::panics"};

}  // namespace mirbex::tunnel::rpc
