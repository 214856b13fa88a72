/*
 * Creates the logger on the first call and returns that same shared instance ever after.
 */
#include "log.hpp"

#include <spdlog/spdlog.h>

#include "mirbex/common/log.hpp"

namespace mirbex::app {
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = common::component_logger("mirbex_core");
  return instance;
}
}  // namespace mirbex::app
