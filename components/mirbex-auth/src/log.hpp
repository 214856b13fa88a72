#pragma once
// The logger of this component, one line (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::auth {
inline const common::ComponentLogger logger{"mirbex_auth"};
}  // namespace mirbex::auth
