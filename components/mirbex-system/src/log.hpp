#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::system {
inline const common::ComponentLogger provider_logger{"mirbex_system::provider"};
inline const common::ComponentLogger routes_logger{"mirbex_system::routes"};
inline const common::ComponentLogger sysinfo_logger{"mirbex_system::sysinfo"};
inline const common::ComponentLogger model_fetcher_logger{"mirbex_system::model_fetcher"};
inline const common::ComponentLogger protocol_logger{"mirbex_system::protocol"};
inline const common::ComponentLogger version_logger{"mirbex_system::version"};
inline const common::ComponentLogger bedrock_probe_logger{"mirbex_system::bedrock_probe"};
}  // namespace mirbex::system
