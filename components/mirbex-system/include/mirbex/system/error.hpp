#pragma once
// The error of the system services and its HTTP form.
//
//   kind                 display text               HTTP  `error` of the body
//   NotFound             "Not found: {}"            404   the message
//   BadRequest           "Bad request: {}"          400   the message
//   Conflict             "Conflict: {}"             409   the message
//   Internal             "Internal error: {}"       500   "Internal server error."
//   BadGateway           "Bad gateway: {}"          502   "Upstream service unavailable."
//   UpstreamFailed       "Bad gateway: {}"          502   the message,
//                                                         details {"cause": the message}
//   Timeout              "Request timeout: {}"      504   "Request timed out."
//   UnprocessableEntity  "Unprocessable entity: {}" 422   the message
//
// The message of the 500, BadGateway and 504 kinds reaches the log only (the
// routes log it with the display text); UpstreamFailed is for a message
// written for users (a publisher that did not answer), which the client is
// told. No other kind carries details.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/common/crypto.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/db/error.hpp"

namespace mirbex::system {

struct SystemError {
  enum class Kind : std::uint8_t {
    NotFound,
    BadRequest,
    Conflict,
    Internal,
    BadGateway,
    Timeout,
    UnprocessableEntity,
    UpstreamFailed
  };
  Kind kind = Kind::Internal;
  std::string message;
  // The request field at fault, told to the client as details.field
  // (BadRequest only).
  std::optional<std::string> field = std::nullopt;
  // Whether the store's failure behind an Internal error may pass: the
  // route answers 503 (or 507 for a full disk), not 500.
  common::StoreFault store = common::StoreFault::None;

  static SystemError NotFound(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static SystemError BadRequest(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static SystemError InvalidField(std::string field, std::string message) {
    return {Kind::BadRequest, std::move(message), std::move(field)};
  }
  // A blank request field: "{member} is required", the member named in
  // camel case ("baseUrl is required" for `base_url`), details.field the
  // member as sent.
  static SystemError Required(std::string field);
  static SystemError Conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static SystemError Internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static SystemError BadGateway(std::string message) { return {Kind::BadGateway, std::move(message)}; }
  static SystemError UpstreamFailed(std::string message) {
    return {Kind::UpstreamFailed, std::move(message)};
  }
  static SystemError Timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
  static SystemError UnprocessableEntity(std::string message) {
    return {Kind::UnprocessableEntity, std::move(message)};
  }

  // NotFound and Conflict keep their texts; Query "Database error: {}",
  // Migration "Migration error: {}", Init "Database init error: {}" (Internal).
  static SystemError from(const db::DbError& error);
  // The sealing error's own text: BadRequest for a key of the wrong length,
  // bad Base64, a short ciphertext or a failed open; Internal otherwise.
  static SystemError from(const common::CryptoError& error);

  std::string display() const;
  common::ApiError to_api_error() const;

  bool operator==(const SystemError&) const = default;
};

template <class T = void>
using SystemResult = std::expected<T, SystemError>;

}  // namespace mirbex::system
