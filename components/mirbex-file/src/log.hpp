#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::file {
inline const common::ComponentLogger service_logger{"mirbex_file::service"};
inline const common::ComponentLogger routes_logger{"mirbex_file::routes"};
}  // namespace mirbex::file
