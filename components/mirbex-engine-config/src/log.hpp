#pragma once
// The logger of the engine configuration component.

#include <spdlog/logger.h>

#include <memory>

namespace mirbex::engine_config {
const std::shared_ptr<spdlog::logger>& logger();
}
