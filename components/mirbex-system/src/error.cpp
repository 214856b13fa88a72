#include "mirbex/system/error.hpp"

#include "mirbex/common/case_convert.hpp"

namespace mirbex::system {

SystemError SystemError::from(const db::DbError& error) {
  switch (error.kind()) {
    case db::DbError::Kind::NotFound:
      return NotFound(error.text());
    case db::DbError::Kind::Conflict:
      return Conflict(error.text());
    case db::DbError::Kind::Query: {
      SystemError e =
          Internal("Database error: " + (error.sql_error() ? error.sql_error()->to_string() : error.text()));
      e.store = error.store_fault();
      return e;
    }
    case db::DbError::Kind::Migration:
      return Internal("Migration error: " +
                      (error.migrate_error() ? error.migrate_error()->to_string() : error.text()));
    case db::DbError::Kind::Init:
      return Internal("Database init error: " + error.text());
  }
  return Internal(error.to_string());
}

SystemError SystemError::from(const common::CryptoError& error) {
  using K = common::CryptoError::Kind;
  switch (error.kind) {
    case K::InvalidKeyLength:
    case K::InvalidBase64:
    case K::CiphertextTooShort:
    case K::DecryptionFailed:
      return BadRequest(error.display());
    case K::CipherInit:
    case K::Rng:
    case K::Encryption:
    case K::InvalidUtf8:
      return Internal(error.display());
  }
  return Internal(error.display());
}

SystemError SystemError::Required(std::string field) {
  auto text = common::snake_to_camel(field) + " is required";
  return InvalidField(std::move(field), std::move(text));
}

std::string SystemError::display() const {
  switch (kind) {
    case Kind::NotFound:
      return "Not found: " + message;
    case Kind::BadRequest:
      return "Bad request: " + message;
    case Kind::Conflict:
      return "Conflict: " + message;
    case Kind::Internal:
      return "Internal error: " + message;
    case Kind::BadGateway:
    case Kind::UpstreamFailed:
      return "Bad gateway: " + message;
    case Kind::Timeout:
      return "Request timeout: " + message;
    case Kind::UnprocessableEntity:
      return "Unprocessable entity: " + message;
  }
  return message;
}

common::ApiError SystemError::to_api_error() const {
  switch (kind) {
    case Kind::NotFound:
      return common::ApiError::NotFound(message);
    case Kind::BadRequest:
      if (field) return common::ApiError::InvalidField(*field, message);
      return common::ApiError::BadRequest(message);
    case Kind::Conflict:
      return common::ApiError::Conflict(message);
    case Kind::Internal:
      if (store != common::StoreFault::None) return common::ApiError::StoreFailed(store, message);
      return common::ApiError::Internal(message);
    case Kind::BadGateway:
      return common::ApiError::BadGateway(message);
    case Kind::UpstreamFailed:
      return common::ApiError::UpstreamFailed(message);
    case Kind::Timeout:
      return common::ApiError::GatewayTimeout(message);
    case Kind::UnprocessableEntity:
      return common::ApiError::UnprocessableEntity(message);
  }
  return common::ApiError::Internal(message);
}

}  // namespace mirbex::system
