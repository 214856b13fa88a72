#pragma once
// The loggers of the runtime component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::runtime {
inline const common::ComponentLogger runtime_logger{"mirbex_runtime"};
inline const common::ComponentLogger shell_env_logger{"mirbex_runtime::shell_env"};
inline const common::ComponentLogger agent_env_logger{"mirbex_runtime::agent_env"};
inline const common::ComponentLogger resolver_logger{"mirbex_runtime::resolver"};
inline const common::ComponentLogger cache_logger{"mirbex_runtime::cache"};
inline const common::ComponentLogger quarnix_logger{"mirbex_runtime::quarnix_runtime"};
}  // namespace mirbex::runtime
