/*
 * Hands out the component's shared logger, created on first use and then reused.
 */
#include "log.hpp"

#include "mirbex/common/log.hpp"

namespace mirbex::engine_config {
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = common::component_logger("mirbex_engine_config");
  return instance;
}
}  // namespace mirbex::engine_config
