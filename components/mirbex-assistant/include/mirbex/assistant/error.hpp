#pragma once
// The error of every operation of the assistant service.
//
// Eleven variants. Five carry a message (NotFound, BadRequest, Forbidden,
// Conflict, Internal), five a short snake_case code chosen by the code that
// raises them (PackageRejected, PackageConflict, CatalogRejected,
// MarketRefused, MarketUnreachable), and Revoked carries the assistant id.
//
//   variant            display                         HTTP
//   NotFound           "Not found: {}"                 404 NOT_FOUND
//   BadRequest         "Bad request: {}"               400 BAD_REQUEST
//   Forbidden          "Forbidden: {}"                 403 FORBIDDEN
//   Conflict           "Conflict: {}"                  409 CONFLICT
//   Internal           "Internal error: {}"            500 INTERNAL_ERROR
//   PackageRejected    "Package rejected: {}"          422 PACKAGE_REJECTED
//   PackageConflict    "Package conflict: {}"          409 PACKAGE_CONFLICT
//   CatalogRejected    "Catalog rejected: {}"          422 CATALOG_REJECTED
//   MarketRefused      "Marketplace refused: {}"       409 MARKET_REFUSED
//   MarketUnreachable  "Marketplace unreachable: {}"   502 MARKET_UNREACHABLE
//   Revoked            "Assistant revoked: {}"         409 ASSISTANT_REVOKED
//
// to_api_error is the one mapping to the HTTP error: variant for variant, the
// carried text moved over unchanged. from_db is the one conversion from the
// database error: NotFound and Conflict keep their kind and text, everything
// else becomes Internal with the database error's display text.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>

#include "mirbex/common/error.hpp"

namespace mirbex::db {
class DbError;
}

namespace mirbex::assistant {

class AssistantError : public common::ChainedError {
 public:
  enum class Kind {
    NotFound,
    BadRequest,
    Forbidden,
    Conflict,
    Internal,
    PackageRejected,
    PackageConflict,
    CatalogRejected,
    MarketRefused,
    MarketUnreachable,
    Revoked,
  };

  static AssistantError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static AssistantError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  // A request field that cannot be taken: BadRequest with the fault's text,
  // told to the client with details.field.
  static AssistantError invalid_field(std::string field, std::string message) {
    AssistantError e{Kind::BadRequest, std::move(message)};
    e.field_ = std::move(field);
    return e;
  }
  static AssistantError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static AssistantError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static AssistantError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static AssistantError package_rejected(std::string code) {
    return {Kind::PackageRejected, std::move(code)};
  }
  static AssistantError package_conflict(std::string code) {
    return {Kind::PackageConflict, std::move(code)};
  }
  static AssistantError catalog_rejected(std::string code) {
    return {Kind::CatalogRejected, std::move(code)};
  }
  static AssistantError market_refused(std::string code) { return {Kind::MarketRefused, std::move(code)}; }
  static AssistantError market_unreachable(std::string code) {
    return {Kind::MarketUnreachable, std::move(code)};
  }
  static AssistantError revoked(std::string assistant_id) { return {Kind::Revoked, std::move(assistant_id)}; }

  // NotFound and Conflict keep the database error's text; any other kind is
  // Internal with its display text ("Database query failed: ...").
  static AssistantError from_db(const db::DbError& error);

  Kind kind() const { return kind_; }
  // The carried message, code or assistant id.
  const std::string& message() const { return message_; }
  // The request field of invalid_field, else none.
  const std::optional<std::string>& field() const { return field_; }

  // "Not found: x", ...
  std::string to_string() const;
  std::string display() const override { return to_string(); }
  // The variant's name with its value: NotFound("x").
  std::string debug() const;
  // The HTTP error of the variant, carrying the same text.
  common::ApiError to_api_error() const;

  bool operator==(const AssistantError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  AssistantError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<std::string> field_;
  // Whether the store failure behind an Internal error may pass (from_db).
  common::StoreFault store_ = common::StoreFault::None;
};

std::ostream& operator<<(std::ostream& os, const AssistantError& error);

template <class T = void>
using AssistantResult = std::expected<T, AssistantError>;

template <class T = void>
using AssistantAwaitable = boost::asio::awaitable<AssistantResult<T>>;

}  // namespace mirbex::assistant
