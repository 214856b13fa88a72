/*
 * Hands every caller the same shared logger, created on the first call.
 */
#include "log.hpp"

#include "mirbex/common/log.hpp"

namespace mirbex::http {
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = common::component_logger("mirbex_http");
  return instance;
}
}  // namespace mirbex::http
