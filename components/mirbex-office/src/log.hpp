#pragma once
// The loggers of this component (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::office {
inline const common::ComponentLogger spawner_logger{"mirbex_office::spawner"};
inline const common::ComponentLogger watch_logger{"mirbex_office::watch_manager"};
inline const common::ComponentLogger snapshot_logger{"mirbex_office::snapshot"};
inline const common::ComponentLogger vell_logger{"mirbex_office::vell_office"};
inline const common::ComponentLogger conversion_logger{"mirbex_office::conversion"};
}  // namespace mirbex::office
