/*
 * Turns the component's errors into log text and into the API error that a client receives, and
 * brings database errors in. The kind of an error selects both its text and its API counterpart,
 * so a new kind needs a case in text_of and in to_api_error. A store fault recorded by from_db
 * travels inside the error until to_api_error reads it.
 */
#include "mirbex/assistant/error.hpp"

#include <fmt/format.h>

#include <ostream>
#include <string_view>

#include "mirbex/db/error.hpp"

namespace mirbex::assistant {

namespace {

// Both views point at string literals, so a KindText may be copied and kept freely.
struct KindText {
  std::string_view name;
  std::string_view display;
};

KindText text_of(AssistantError::Kind kind) {
  using K = AssistantError::Kind;
  switch (kind) {
    case K::NotFound:
      return {"NotFound", "Not found: "};
    case K::BadRequest:
      return {"BadRequest", "Bad request: "};
    case K::Forbidden:
      return {"Forbidden", "Forbidden: "};
    case K::Conflict:
      return {"Conflict", "Conflict: "};
    case K::Internal:
      return {"Internal", "Internal error: "};
    case K::PackageRejected:
      return {"PackageRejected", "Package rejected: "};
    case K::PackageConflict:
      return {"PackageConflict", "Package conflict: "};
    case K::CatalogRejected:
      return {"CatalogRejected", "Catalog rejected: "};
    case K::MarketRefused:
      return {"MarketRefused", "Marketplace refused: "};
    case K::MarketUnreachable:
      return {"MarketUnreachable", "Marketplace unreachable: "};
    case K::Revoked:
      return {"Revoked", "Assistant revoked: "};
  }
  // Reached only for a value outside the listed kinds, which is then shown as internal.
  return {"Internal", "Internal error: "};
}

}  // namespace

// Not-found and conflict keep only the text of the database error. Anything else becomes internal
// with the full string, and only that branch records the store fault.
AssistantError AssistantError::from_db(const db::DbError& error) {
  if (error.is_not_found()) return not_found(error.text());
  if (error.is_conflict()) return conflict(error.text());
  AssistantError e = internal(error.to_string());
  e.store_ = error.store_fault();
  return e;
}

// A missing item with message "a1" gives "Not found: a1".
std::string AssistantError::to_string() const {
  std::string out(text_of(kind_).display);
  out += message_;
  return out;
}

// The {:?} format quotes and escapes the message, so a line break in it stays visible on one line:
// NotFound("a1").
std::string AssistantError::debug() const { return fmt::format("{}({:?})", text_of(kind_).name, message_); }

// Passes on the bare message without the display prefix that to_string adds.
common::ApiError AssistantError::to_api_error() const {
  using common::ApiError;
  switch (kind_) {
    case Kind::NotFound:
      return ApiError::NotFound(message_);
    case Kind::BadRequest:
      // A bad request that knows its field names it to the client; the others carry just the
      // message.
      if (field_) return ApiError::InvalidField(*field_, message_);
      return ApiError::BadRequest(message_);
    case Kind::Forbidden:
      return ApiError::Forbidden(message_);
    case Kind::Conflict:
      return ApiError::Conflict(message_);
    case Kind::Internal:
      // Store faults come only from from_db here, so an internal error made elsewhere in this
      // file's terms falls through to the plain form.
      if (store_ != common::StoreFault::None) return ApiError::StoreFailed(store_, message_);
      return ApiError::Internal(message_);
    case Kind::PackageRejected:
      return ApiError::PackageRejected(message_);
    case Kind::PackageConflict:
      return ApiError::PackageConflict(message_);
    case Kind::CatalogRejected:
      return ApiError::CatalogRejected(message_);
    case Kind::MarketRefused:
      return ApiError::MarketRefused(message_);
    case Kind::MarketUnreachable:
      return ApiError::MarketUnreachable(message_);
    case Kind::Revoked:
      return ApiError::AssistantRevoked(message_);
  }
  return ApiError::Internal(message_);
}

std::ostream& operator<<(std::ostream& os, const AssistantError& error) { return os << error.to_string(); }

}  // namespace mirbex::assistant
