#include "mirbex/extension/error.hpp"

#include <fmt/format.h>

namespace mirbex::extension {

std::string ExtensionError::display() const {
  switch (kind_) {
    case Kind::NotFound:
      return fmt::format("Extension not found: {}", text_);
    case Kind::InvalidRequest:
      return fmt::format("Invalid request: {}", text_);
    case Kind::Forbidden:
      return fmt::format("Forbidden: {}", text_);
    case Kind::Internal:
      break;
  }
  return fmt::format("Internal extension error: {}", text_);
}

}  // namespace mirbex::extension
