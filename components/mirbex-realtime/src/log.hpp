#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace mirbex::realtime {
// The logger of the realtime hub ("mirbex_realtime").
const std::shared_ptr<spdlog::logger>& logger();
}  // namespace mirbex::realtime
