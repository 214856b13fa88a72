#include "mirbex/common/log.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

namespace mirbex::common {

std::shared_ptr<spdlog::logger> component_logger(const std::string& name) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return created;
}

}  // namespace mirbex::common
