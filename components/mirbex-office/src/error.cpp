#include "mirbex/office/error.hpp"

#include <fmt/core.h>

namespace mirbex::office {

std::string_view doc_type_text(DocType kind) {
  switch (kind) {
    case DocType::Word:
      return "word";
    case DocType::Excel:
      return "excel";
    case DocType::Ppt:
      return "ppt";
  }
  return "word";
}

std::string_view event_prefix(DocType kind) {
  switch (kind) {
    case DocType::Word:
      return "word-preview";
    case DocType::Excel:
      return "excel-preview";
    case DocType::Ppt:
      return "ppt-preview";
  }
  return "word-preview";
}

std::string_view proxy_route_kind(DocType kind) {
  return kind == DocType::Ppt ? "ppt-proxy" : "office-watch-proxy";
}

std::string OfficeError::text() const {
  switch (kind) {
    case Kind::QuarnixNotFound:
      return "quarnix not found";
    case Kind::InstallFailed:
      return fmt::format("quarnix install failed: {}", detail);
    case Kind::StartFailed:
      return fmt::format("preview start failed: {}", detail);
    case Kind::PortTimeout:
      return fmt::format("port readiness timeout for {}", detail);
    case Kind::Io:
      return fmt::format("IO error: {}", detail);
    case Kind::Snapshot:
      return fmt::format("snapshot error: {}", detail);
    case Kind::Json:
      return fmt::format("JSON error: {}", detail);
    case Kind::Conversion:
      return fmt::format("conversion error: {}", detail);
    case Kind::ExternalToolNotFound:
      return fmt::format("external tool not found: {}", detail);
  }
  return {};
}

common::ApiError OfficeError::to_api_error() const {
  switch (kind) {
    case Kind::QuarnixNotFound:
      return common::ApiError::BadRequest("quarnix not found");
    case Kind::InstallFailed:
      return common::ApiError::Internal("quarnix install failed");
    case Kind::PortTimeout:
      return common::ApiError::Internal(fmt::format("preview service readiness timeout for {}", detail));
    case Kind::ExternalToolNotFound:
      return common::ApiError::BadRequest(fmt::format("{} is not installed", detail));
    case Kind::StartFailed:
    case Kind::Io:
    case Kind::Snapshot:
    case Kind::Json:
    case Kind::Conversion:
      return common::ApiError::Internal(text());
  }
  return common::ApiError::Internal(text());
}

std::string_view OfficeError::preview_error_code() const {
  switch (kind) {
    case Kind::QuarnixNotFound:
      return "QUARNIX_NOT_FOUND";
    case Kind::InstallFailed:
      return "QUARNIX_INSTALL_FAILED";
    case Kind::PortTimeout:
      return "QUARNIX_PORT_TIMEOUT";
    default:
      return "QUARNIX_START_FAILED";
  }
}

std::string OfficeError::public_preview_message() const {
  if (kind == Kind::InstallFailed) return "quarnix install failed";
  return text();
}

}  // namespace mirbex::office
