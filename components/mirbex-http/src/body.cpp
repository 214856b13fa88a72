/*
 * Decides whether a request's body may be read as JSON and turns a record reader's error into the
 * API error a client sees. json_body checks the content type and then goes through raw_body, which
 * refuses a body marked too large. Both hand out a view of the request's own bytes, so the request
 * must outlive it. invalid_body_error is the later step: it picks the error by the reader's flags
 * and by the wording of its message.
 */
#include "mirbex/http/body.hpp"

namespace mirbex::http {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}
}  // namespace

bool is_json_content_type(std::string_view content_type) {
  // Without a ';' find gives npos and the whole value is kept; "application/json; charset=utf-8"
  // leaves "application/json".
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!iequals(type, "application") || subtype.empty()) return false;
  if (subtype.find_first_of(" \t/") != std::string_view::npos) return false;
  // "+json" needs a name before it: "problem+json" passes, a bare "+json" (5 characters) does not.
  return iequals(subtype, "json") || (subtype.size() > 5 && iends_with(subtype, "+json"));
}

namespace {

// What the reader expected, in a client's words: its JSON kinds for the
// record kinds it names ("u32", "struct X", "a map"), the rest as it is.
std::string expectation(std::string_view expected) {
  struct Named {
    std::string_view reader;
    std::string_view client;
  };
  static constexpr Named kNames[] = {
      {"u8", "a whole number from 0 to 255"},
      {"u16", "a whole number from 0 to 65535"},
      {"u32", "a whole number from 0 to 4294967295"},
      {"u64", "a whole number from 0 to 18446744073709551615"},
      {"i8", "a whole number from -128 to 127"},
      {"i16", "a whole number from -32768 to 32767"},
      {"i32", "a whole number from -2147483648 to 2147483647"},
      {"i64", "a whole number from -9223372036854775808 to 9223372036854775807"},
      {"f64", "a number"},
      {"a sequence", "an array"},
      {"a map", "an object"},
      {"string or map", "a string or an object"},
  };
  for (const auto& n : kNames)
    if (expected == n.reader) return std::string(n.client);
  if (expected.starts_with("struct ")) return "an object";
  return std::string(expected);
}

}  // namespace

common::ApiError invalid_body_error(const common::record::ReadError& error) {
  // The reader's words without the place it adds.
  std::string_view message = error.message;
  // The last " at line " is the one cut at, so the same words earlier in the message stay.
  if (const auto at = message.rfind(" at line "); at != std::string_view::npos)
    message = message.substr(0, at);
  if (error.out_of_bounds)
    return common::ApiError::InvalidField(error.field.empty() ? "body" : error.field, std::string(message));
  if (error.field.empty()) return common::from_rejection(common::JsonRejection::Invalid);
  std::string expected;
  if (message.starts_with("missing field ")) {
    expected = "a value: the field is required";
  } else if (message.starts_with("duplicate field ")) {
    expected = "the field given once";
  } else if (const auto at = message.find(", expected "); at != std::string_view::npos) {
    // 11 is the length of ", expected ". A message ending in ", expected u32" yields "u32", which
    // becomes "a whole number from 0 to 4294967295". When no branch matches, the expectation stays
    // empty.
    expected = expectation(message.substr(at + 11));
  }
  return common::ApiError::InvalidBody(error.field, std::move(expected));
}

std::expected<std::string_view, common::ApiError> raw_body(const Request& request) {
  if (request.body_too_large)
    return std::unexpected(common::from_rejection(common::JsonRejection::BodyTooLarge));
  return std::string_view(request.body);
}

std::expected<std::string_view, common::ApiError> json_body(const Request& request) {
  const auto content_type = request.headers.get("content-type");
  // A missing header is refused like a wrong one. This comes before the size check, so a request
  // that fails both is told about its content type.
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(common::from_rejection(common::JsonRejection::MissingJsonContentType));
  }
  return raw_body(request);
}

}  // namespace mirbex::http
