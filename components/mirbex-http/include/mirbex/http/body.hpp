#pragma once
// Reading request bodies.
//
// Typed routes with a body record get their body read before the handler
// runs (router.hpp); these helpers serve the raw form, whose handlers read
// the body themselves and answer its refusals as typed routes do.
//
// A JSON body must carry the content type application/json or any
// application/...+json (parameters such as charset allowed; type names
// compare case-insensitively), else 415. A body over the route's limit was
// not read (Request::body_too_large), giving 413. Anything the record reader
// refuses gives 400 "Invalid JSON request body."; when the fault lies in a
// field, the details name it and what it should hold
// ({"field":"tool","expected":"one of `vscode`, `terminal`, `explorer`"}),
// and nothing else of the reader's text reaches the client. A body is
// outside input: the reader holds each of its strings, lists and objects to
// the record's bounds (record.hpp), and a value past its bound gives 400
// with the reader's text, which names the field and the limit ("agents holds
// 10000 entries; the limit is 256 entries"), and details {"field": ...}.

#include <expected>
#include <string_view>

#include "mirbex/common/error.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/http/request.hpp"

namespace mirbex::http {

// True for application/json and application/*+json.
bool is_json_content_type(std::string_view content_type);

// The body bytes, or 413 when the body went over the route's limit.
std::expected<std::string_view, common::ApiError> raw_body(const Request& request);

// The body text of a JSON request, after the content type (415) and size
// (413) checks, in this order.
std::expected<std::string_view, common::ApiError> json_body(const Request& request);

// The 400 of a body the record reader refused (see above).
common::ApiError invalid_body_error(const common::record::ReadError& error);

// The body read as the record T (415, 413, then 400 on any reader failure).
template <class T>
std::expected<T, common::ApiError> extract_json(const Request& request) {
  auto body = json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = common::record::read_input_text<T>(*body);
  if (!value) return std::unexpected(invalid_body_error(value.error()));
  return std::move(*value);
}

}  // namespace mirbex::http
