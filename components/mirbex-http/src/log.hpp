#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace mirbex::http {
// The logger of the HTTP layer ("mirbex_http").
const std::shared_ptr<spdlog::logger>& logger();
}  // namespace mirbex::http
