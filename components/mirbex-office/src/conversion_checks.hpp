#pragma once
// The check every conversion makes first.

#include <fmt/core.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mirbex/office/error.hpp"

namespace mirbex::office {

// "file not found: {}" or "not a file: {}", else nothing.
inline std::optional<OfficeError> check_regular_file(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status))
    return OfficeError::conversion(fmt::format("file not found: {}", path));
  if (!std::filesystem::is_regular_file(status))
    return OfficeError::conversion(fmt::format("not a file: {}", path));
  return std::nullopt;
}

}  // namespace mirbex::office
