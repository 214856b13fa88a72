/*
 * Creates the component's logger on first use and returns that same instance ever after.
 */
#include "log.hpp"

#include <spdlog/spdlog.h>

#include "mirbex/common/log.hpp"

namespace mirbex::realtime {
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = common::component_logger("mirbex_realtime");
  return instance;
}
}  // namespace mirbex::realtime
