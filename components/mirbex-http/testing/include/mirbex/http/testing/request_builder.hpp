#pragma once
// A request of a route test, built step by step and sent over a real loopback
// connection (send_request underneath):
//
//   auto reply = RequestBuilder::post("/api/teams")
//                    .json(R"({"name":"crew"})")
//                    .bearer(token)
//                    .header("x-mirbex-client", "desktop")
//                    .send(port);
//   EXPECT_EQ(reply.status, 201);

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirbex/http/testing/client.hpp"

namespace mirbex::http::testing {

class RequestBuilder {
 public:
  RequestBuilder(std::string method, std::string target);
  static RequestBuilder get(std::string target) { return {"GET", std::move(target)}; }
  static RequestBuilder post(std::string target) { return {"POST", std::move(target)}; }
  static RequestBuilder put(std::string target) { return {"PUT", std::move(target)}; }
  static RequestBuilder patch(std::string target) { return {"PATCH", std::move(target)}; }
  static RequestBuilder del(std::string target) { return {"DELETE", std::move(target)}; }

  // One more header line (a name given twice is sent twice).
  RequestBuilder& header(std::string name, std::string value);
  // The body as it is, with "content-type: application/json".
  RequestBuilder& json(std::string text);
  // The body as it is, with no content type of its own.
  RequestBuilder& body(std::string bytes);
  // "authorization: Bearer <token>".
  RequestBuilder& bearer(std::string_view token);

  // On a fresh connection, or on one kept open across requests.
  Reply send(unsigned short port) const;
  Reply send(Connection& connection) const;

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  std::string method_;
  std::string target_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace mirbex::http::testing
