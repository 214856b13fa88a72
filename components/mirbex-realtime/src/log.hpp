#pragma once
// The loggers of this component, one line each (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::realtime {
inline const common::ComponentLogger logger{"mirbex_realtime"};
inline const common::ComponentLogger router_logger{"mirbex_realtime::router"};
inline const common::ComponentLogger handler_logger{"mirbex_realtime::handler"};
}  // namespace mirbex::realtime
