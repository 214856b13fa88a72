// The system error: its display texts, its HTTP form, and what the database
// and sealing errors become.

#include "mirbex/system/error.hpp"

#include <gtest/gtest.h>

namespace mirbex::system {
namespace {

// Pins the error type where it meets the outside: the texts and statuses a caller is given. The
// first test walks a table through display() and to_api_error(), then compares two whole reply
// bodies from UpstreamFailed and Required. The second goes the other way and feeds database and
// crypto errors to from(). Every error is built in place, so neither test needs a fixture or a
// database.
TEST(SystemErrors, EachKindWithItsDisplayStatusCodeAndPublicText) {
  struct Case {
    SystemError error;
    const char* display;
    int status;
    const char* code;
    // For Internal, BadGateway and Timeout the reply swaps "m" for a fixed sentence, so their
    // message shows in display() alone; the other four kinds pass it on unchanged.
    const char* shown;
  };
  const Case cases[] = {
      {SystemError::NotFound("m"), "Not found: m", 404, "NOT_FOUND", "m"},
      {SystemError::BadRequest("m"), "Bad request: m", 400, "BAD_REQUEST", "m"},
      {SystemError::Conflict("m"), "Conflict: m", 409, "CONFLICT", "m"},
      {SystemError::Internal("m"), "Internal error: m", 500, "INTERNAL_ERROR", "Internal server error."},
      {SystemError::BadGateway("m"), "Bad gateway: m", 502, "BAD_GATEWAY", "Upstream service unavailable."},
      {SystemError::Timeout("m"), "Request timeout: m", 504, "GATEWAY_TIMEOUT", "Request timed out."},
      {SystemError::UnprocessableEntity("m"), "Unprocessable entity: m", 422, "UNPROCESSABLE_ENTITY", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    const auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.code(), c.code);
    EXPECT_EQ(api.public_message(), c.shown);
    // Kinds built from a bare message carry no details; UpstreamFailed and Required below do.
    EXPECT_FALSE(api.error_details().has_value());
  }
  // A preparation the publisher or the network failed: 502 with its own
  // text, which the details carry as the cause too; a blank field is named
  // in camel case, the details as sent.
  const auto upstream =
      SystemError::UpstreamFailed("download archive returned HTTP 503 for https://m/a").to_api_error();
  // The code is BAD_GATEWAY as in the table, yet the text is not replaced by the fixed sentence.
  // Comparing the whole body also pins the order of its members.
  EXPECT_EQ(
      upstream.body_text(),
      R"({"success":false,"error":"download archive returned HTTP 503 for https://m/a",)"
      R"("code":"BAD_GATEWAY","details":{"cause":"download archive returned HTTP 503 for https://m/a"}})");
  EXPECT_EQ(
      SystemError::Required("base_url").to_api_error().body_text(),
      R"({"success":false,"error":"baseUrl is required","code":"BAD_REQUEST","details":{"field":"base_url"}})");
}

TEST(SystemErrors, DatabaseAndSealingErrorsConvert) {
  EXPECT_EQ(SystemError::from(db::DbError::not_found("Provider 'x' not found")),
            SystemError::NotFound("Provider 'x' not found"));
  EXPECT_EQ(SystemError::from(db::DbError::conflict("taken")), SystemError::Conflict("taken"));
  // The prefix becomes part of the message, and since the kind is Internal a client would still
  // read only "Internal server error."
  EXPECT_EQ(SystemError::from(db::DbError::init("no pool")),
            SystemError::Internal("Database init error: no pool"));
  EXPECT_EQ(SystemError::from(db::DbError(db::SqlError{1, 1, "no such table: providers"})),
            SystemError::Internal("Database error: (code: 1) no such table: providers"));
  using K = common::CryptoError::Kind;
  EXPECT_EQ(SystemError::from(common::CryptoError{K::InvalidKeyLength, "", 32, 16}).kind,
            SystemError::Kind::BadRequest);
  EXPECT_EQ(SystemError::from(common::CryptoError{K::DecryptionFailed, ""}),
            SystemError::BadRequest("Decryption failed: invalid key or corrupted data"));
  // A failing random source is no fault of the request, so it must not become a BadRequest as the
  // two cases above do.
  EXPECT_EQ(SystemError::from(common::CryptoError{K::Rng, "x"}).kind, SystemError::Kind::Internal);
}

}  // namespace
}  // namespace mirbex::system
