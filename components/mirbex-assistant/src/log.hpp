#pragma once
// The loggers of this component, one line each (see mirbex/common/log.hpp).
// Their names are the targets that the log filters select.

#include "mirbex/common/log.hpp"

namespace mirbex::assistant {
inline const common::ComponentLogger logger{"mirbex_assistant::service"};
inline const common::ComponentLogger path_guard_logger{"mirbex_assistant::path_guard"};
inline const common::ComponentLogger spelling_logger{"mirbex_assistant::service::spelling"};
inline const common::ComponentLogger builtin_logger{"mirbex_assistant::builtin"};
inline const common::ComponentLogger retirement_logger{"mirbex_assistant::service::retirement"};
inline const common::ComponentLogger ownership_logger{"mirbex_assistant::service::ownership"};
inline const common::ComponentLogger market_logger{"mirbex_assistant::service::market"};
}  // namespace mirbex::assistant
