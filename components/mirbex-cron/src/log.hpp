#pragma once
// The logger of the scheduled-job component.

#include "mirbex/common/log.hpp"

namespace mirbex::cron {

inline const common::ComponentLogger logger{"mirbex_cron"};

}  // namespace mirbex::cron
