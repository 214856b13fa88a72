#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace mirbex::app {
// The logger of the application ("mirbex_core").
const std::shared_ptr<spdlog::logger>& logger();
}  // namespace mirbex::app
