#pragma once
// The reply to a request body that does not fit its route's record, as tests
// expect it word for word.

#include <string>

namespace mirbex::http::testing {

// Text that is no JSON, or a fault outside any field: no details.
inline const std::string kInvalidBodyReply =
    R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})";

// A fault in `field`: the details name it and what it should hold.
inline std::string invalid_body_reply(const std::string& field, const std::string& expected) {
  return R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST","details":{"expected":")" +
         expected + R"(","field":")" + field + R"("}})";
}

// What the details say of a field that is missing, or given twice.
inline const std::string kRequired = "a value: the field is required";
inline const std::string kGivenOnce = "the field given once";

}  // namespace mirbex::http::testing
