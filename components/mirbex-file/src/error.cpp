/*
 * Maps a FileError to the ApiError of its kind and formats system error codes as text.
 */
#include "mirbex/file/error.hpp"

#include <fmt/core.h>

namespace mirbex::file {

common::ApiError FileError::to_api_error() const {
  switch (kind) {
    case Kind::BadRequest:
      return common::ApiError::BadRequest(message);
    case Kind::Forbidden:
      // With a cause set, the answer is built from the cause and the field, and `message` is not
      // used.
      if (cause) return common::ApiError::ForbiddenBecause(*cause, field);
      return common::ApiError::Forbidden(message);
    case Kind::PathOutsideSandbox:
      return common::ApiError::PathOutsideSandbox(message, field, operation);
    case Kind::NotFound:
      return common::ApiError::NotFound(message);
    case Kind::StorageFull:
      return common::ApiError::StorageFull(message);
    case Kind::Internal:
    case Kind::Unavailable:
      break;
  }
  // Internal and Unavailable both end here, so a caller cannot tell them apart.
  return common::ApiError::Internal(message);
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace mirbex::file
