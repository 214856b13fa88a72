/*
 * Collects the parts of an HTTP request through chained calls and hands them to one of two
 * senders, by port or over an open connection.
 */
#include "mirbex/http/testing/request_builder.hpp"

namespace mirbex::http::testing {

RequestBuilder::RequestBuilder(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {}

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Adds a content-type on each call, since header() appends and replaces nothing; body() sets the
// same field without one.
RequestBuilder& RequestBuilder::json(std::string text) {
  body_ = std::move(text);
  return header("content-type", "application/json");
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}

RequestBuilder& RequestBuilder::bearer(std::string_view token) {
  return header("authorization", "Bearer " + std::string(token));
}

// Moves nothing out of the builder, so the same request can be sent again.
Reply RequestBuilder::send(unsigned short port) const {
  return send_request(port, method_, target_, body_, headers_);
}

Reply RequestBuilder::send(Connection& connection) const {
  return connection.request(method_, target_, body_, headers_);
}

}  // namespace mirbex::http::testing
