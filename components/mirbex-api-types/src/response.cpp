/*
 * Builds an error response and writes it as compact JSON by hand, in the fixed order success,
 * error, code and details.
 */
#include "mirbex/api_types/response.hpp"

namespace mirbex::api_types {

ErrorResponse ErrorResponse::new_with_details(std::string_view error, std::string_view code,
                                              std::optional<Json> details) {
  ErrorResponse r;
  r.error.assign(error);
  r.code.assign(code);
  r.details = std::move(details);
  return r;
}

// Appends to out without clearing it, so the caller may already have text there.
void ErrorResponse::write(std::string& out) const {
  out.append(success ? "{\"success\":true,\"error\":" : "{\"success\":false,\"error\":");
  common::json::write_string(out, error);
  out.append(",\"code\":");
  common::json::write_string(out, code);
  // Only an unset optional drops the key; details that hold a JSON null are still written as null.
  if (details.has_value()) {
    out.append(",\"details\":");
    common::json::write(out, *details);
  }
  out.push_back('}');
}

std::string ErrorResponse::to_text() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace mirbex::api_types
