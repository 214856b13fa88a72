#pragma once
// The loggers of the application, one line each (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::app {
inline const common::ComponentLogger logger{"mirbex_core"};
inline const common::ComponentLogger services_logger{"mirbex_app::services"};
inline const common::ComponentLogger state_logger{"mirbex_app::router::state"};
inline const common::ComponentLogger routes_logger{"mirbex_app::router::routes"};
}  // namespace mirbex::app
