#pragma once
// The logger of this component, one line (see mirbex/common/log.hpp).

#include "mirbex/common/log.hpp"

namespace mirbex::http {
inline const common::ComponentLogger logger{"mirbex_http"};
}  // namespace mirbex::http
