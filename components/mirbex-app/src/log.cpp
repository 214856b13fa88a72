#include "log.hpp"

#include <spdlog/spdlog.h>

namespace mirbex::app {
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = [] {
    if (auto existing = spdlog::get("mirbex_core")) return existing;
    auto created = spdlog::default_logger()->clone("mirbex_core");
    spdlog::register_logger(created);
    return created;
  }();
  return instance;
}
}  // namespace mirbex::app
