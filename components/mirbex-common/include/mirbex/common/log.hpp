#pragma once
// One spdlog logger per component name, so that the sinks can filter by
// component. A logger is made on first use with the default logger's sinks
// and level, and registered under its name; later calls return the same one.

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace mirbex::common {

std::shared_ptr<spdlog::logger> component_logger(const std::string& name);

}  // namespace mirbex::common
