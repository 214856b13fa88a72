#pragma once
// The logger of the application, one line (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::app {
inline const common::ComponentLogger logger{"mirbex_core"};
}  // namespace mirbex::app
