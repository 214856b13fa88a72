/*
 * Builds replies by hand and checks, without a server, how errors become JSON and which content
 * types count as JSON. error_reply turns an ApiError into a finished reply, while
 * normalize_boundary_error_response replaces the body of error replies that carry no JSON yet. One
 * test chains the two, since the second must leave the output of the first alone. The two content
 * type checks differ: the rewrite is case-sensitive and takes no +json suffix,
 * is_json_content_type accepts both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirbex/common/error.hpp"
#include "mirbex/http/body.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"

using namespace mirbex::http;

TEST(ErrorEnvelope, BareErrorRepliesGetTheJsonOfTheirStatus) {
  struct Case {
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {400, R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})"},
      {401, R"({"success":false,"error":"Unauthorized.","code":"UNAUTHORIZED"})"},
      {403, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})"},
      {404, R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})"},
      {405, R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})"},
      {409, R"({"success":false,"error":"Conflict.","code":"CONFLICT"})"},
      {410, R"({"success":false,"error":"Gone.","code":"GONE"})"},
      {413, R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})"},
      {415, R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {422, R"({"success":false,"error":"Unprocessable entity.","code":"UNPROCESSABLE_ENTITY"})"},
      {429, R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})"},
      {500, R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {502, R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
      {504, R"({"success":false,"error":"Request timed out.","code":"GATEWAY_TIMEOUT"})"},
  };
  for (const auto& c : cases) {
    // The length of 11 is right for "plain words" but wrong for the JSON that replaces it, so it
    // must be dropped. The two cookies have nothing to do with the body and must both survive, in
    // their order.
    Response bare = Response::text(c.status, "plain words");
    bare.headers.add("set-cookie", "a=1");
    bare.headers.add("content-length", "11");
    bare.headers.add("set-cookie", "b=2");
    Response out = normalize_boundary_error_response(std::move(bare));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    // Comparing the full list of values also catches an old content type left standing beside the
    // new one.
    EXPECT_EQ(out.headers.get_all("content-type"), std::vector<std::string_view>{"application/json"});
    EXPECT_FALSE(out.headers.contains("content-length"));
    EXPECT_EQ(out.headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  }
}

TEST(ErrorEnvelope, PassesSuccessJsonAndStatusesOutsideTheTable) {
  struct Case {
    int status;
    const char* content_type;  // nullptr: none
    bool rewritten;
  };
  // Statuses outside the table pass even with no content type. The 404 rows vary only the type: a
  // control byte after the 16 bytes of application/json causes a rewrite, while a tab or a further
  // letter there does not.
  const std::vector<Case> cases = {
      {200, nullptr, false},
      {204, nullptr, false},
      {302, nullptr, false},
      {101, nullptr, false},
      {402, nullptr, false},
      {406, "text/plain", false},
      {408, nullptr, false},
      {414, nullptr, false},
      {503, "text/html", false},
      {404, "application/json", false},
      {404, "application/json; charset=utf-8", false},
      {404, "application/jsonx", false},  // begins with the 16 bytes
      {404, "Application/JSON", true},
      {404, "text/plain", true},
      {404, "application/problem+json", true},
      {404, "application/js", true},
      {404, "application/json\x01", true},
      {404, "application/json\t; x=1", false},
      {404, nullptr, true},
  };
  for (const auto& c : cases) {
    Response in = Response::empty(c.status);
    if (c.content_type) in.headers.add("content-type", c.content_type);
    // A marker that no table entry produces, so the body differs from it exactly when the reply
    // was rewritten.
    in.body = "original";
    Response out = normalize_boundary_error_response(in);
    EXPECT_EQ(out.body != "original", c.rewritten)
        << c.status << " " << (c.content_type ? c.content_type : "-");
  }
}

TEST(ErrorEnvelope, ApiErrorRepliesPassUnchanged) {
  // The message differs from the table's "Route not found.", so a rewrite of this 404 would show
  // in the body.
  Response reply = error_reply(mirbex::common::ApiError::NotFound("Conversation c-1 not found"));
  EXPECT_EQ(reply.status, 404);
  // Copied first because the reply is moved away below and its body could no longer serve as the
  // expected value.
  const std::string body = reply.body;
  EXPECT_EQ(body, R"({"success":false,"error":"Conversation c-1 not found","code":"NOT_FOUND"})");
  EXPECT_EQ(normalize_boundary_error_response(std::move(reply)).body, body);
}

// A store that may answer again: 503 with the time to wait, its words
// (the store's own text) kept for the log; other errors name no wait.
TEST(ErrorEnvelope, ABusyStoreAsksTheClientToComeBack) {
  Response busy =
      error_reply(mirbex::common::ApiError::StoreBusy("Database error: (code: 15) locking protocol"));
  EXPECT_EQ(busy.status, 503);
  // Compared through the shared constant, so the wait can be changed without touching this test.
  EXPECT_EQ(busy.headers.get("retry-after"), std::to_string(mirbex::common::kStoreRetryAfterSeconds));
  // The whole body is compared, which proves that the database text given to StoreBusy does not
  // reach the client.
  EXPECT_EQ(
      std::string(busy.body),
      R"({"success":false,"error":"The database is busy. Try again in a moment.","code":"SERVICE_UNAVAILABLE"})");
  Response internal = error_reply(mirbex::common::ApiError::Internal("x"));
  EXPECT_FALSE(internal.headers.contains("retry-after"));
}

TEST(JsonContentType, AcceptsJsonAndPlusJsonOnly) {
  struct Case {
    const char* value;
    bool json;
  };
  // Parameters after the semicolon and outer spaces are ignored. The type must be application,
  // +json needs a name before it, and it must come last, so application/json+xml is refused.
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/merge-patch+json;x=y", true},
      {"  application/json  ", true},
      {"application/+json", false},
      {"text/json", false},
      {"application/jsonp", false},
      {"application/json+xml", false},
      {"application", false},
      {"", false},
      {"text/plain", false},
      {"multipart/form-data; boundary=x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_json_content_type(c.value), c.json) << c.value;
}
