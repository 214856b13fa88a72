#pragma once
// The logger of this component, one line (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::realtime {
inline const common::ComponentLogger logger{"mirbex_realtime"};
}  // namespace mirbex::realtime
