#pragma once
// The logger of the job executor: its events carry the target
// "mirbex_cron::executor".

#include "mirbex/common/log.hpp"

namespace mirbex::cron {

inline const common::ComponentLogger executor_logger{"mirbex_cron::executor"};

}  // namespace mirbex::cron
