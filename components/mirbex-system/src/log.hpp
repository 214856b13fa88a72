#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::system {
inline const common::ComponentLogger provider_logger{"mirbex_system::provider"};
inline const common::ComponentLogger routes_logger{"mirbex_system::routes"};
inline const common::ComponentLogger sysinfo_logger{"mirbex_system::sysinfo"};
}  // namespace mirbex::system
