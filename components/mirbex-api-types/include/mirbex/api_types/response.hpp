#pragma once
// The envelopes of HTTP replies: ApiResponse for success, ErrorResponse for
// errors that layers and routes build themselves. Both are only written, as
// compact JSON text.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"

namespace mirbex::api_types {

// The payload type of a reply that carries "nothing": written as null.
struct Unit {
  bool operator==(const Unit&) const = default;
};

// Success envelope: `success`, then `data` (left out when the reply has no
// payload), then `message` (left out when there is none). A payload that is
// present but empty (an absent optional, a null Json, a Unit) is written as
// "data":null.
template <class T = Unit>
struct ApiResponse {
  bool success = true;
  std::optional<T> data;
  std::optional<std::string> message;

  // Data reply: success and the payload.
  static ApiResponse ok(T payload) {
    ApiResponse r;
    r.data.emplace(std::move(payload));
    return r;
  }
  // Bare confirmation: {"success":true}.
  static ApiResponse bare() { return ApiResponse(); }
  // Confirmation with a message only: {"success":true,"message":...}.
  static ApiResponse with_message(std::string_view text) {
    ApiResponse r;
    r.message.emplace(text);
    return r;
  }

  void write(std::string& out) const {
    out.append(success ? "{\"success\":true" : "{\"success\":false");
    if (data.has_value()) {
      out.append(",\"data\":");
      common::record::write_text(out, *data);
    }
    if (message.has_value()) {
      out.append(",\"message\":");
      common::json::write_string(out, *message);
    }
    out.push_back('}');
  }
  std::string to_text() const {
    std::string out;
    write(out);
    return out;
  }
};

// Error envelope; its text equals that of common::ErrorBody with the same
// values: `success` false, `error`, `code`, then `details` unless none.
struct ErrorResponse {
  bool success = false;
  std::string error;
  std::string code;
  std::optional<Json> details;

  static ErrorResponse new_with_details(std::string_view error, std::string_view code,
                                        std::optional<Json> details = std::nullopt);

  void write(std::string& out) const;
  std::string to_text() const;

  bool operator==(const ErrorResponse&) const = default;
};

}  // namespace mirbex::api_types

template <>
struct mirbex::common::record::FieldCodec<mirbex::api_types::Unit> {
  static void write_text(std::string& out, const mirbex::api_types::Unit&) { out.append("null"); }
  static Json write_json(const mirbex::api_types::Unit&) { return Json(nullptr); }
  static bool is_none(const mirbex::api_types::Unit&) { return false; }
  static bool is_empty(const mirbex::api_types::Unit&) { return true; }
};
