#pragma once
// The in-process server the server tests talk to over real loopback sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/invalid_body.hpp"

namespace server_test {

using namespace std::chrono_literals;

inline constexpr std::size_t kLimit = 10 * 1024 * 1024;
inline const std::string kNotFound = R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})";
inline const std::string kBadRequest = R"({"success":false,"error":"Bad request.","code":"BAD_REQUEST"})";
inline const std::string kInvalidJson = mirbex::http::testing::kInvalidBodyReply;
using mirbex::http::testing::invalid_body_reply;
inline std::string invalid_field(const std::string& field, const std::string& expected) {
  return invalid_body_reply(field, expected);
}
inline const std::string kTooLarge =
    R"({"success":false,"error":"Request body is too large.","code":"PAYLOAD_TOO_LARGE"})";
inline const std::string kUnsupported =
    R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})";

using mirbex::common::testing::wait_until;

// A JSON body {"name":"x","count":1} padded with spaces to `size` bytes.
std::string padded_probe(std::size_t size);

// Routes:
//   GET  /health        {"status":"ok"}
//   POST /json          echoes a JSON record, reading the body itself
//   POST /typed-json    the same, declared as reading one JSON record
//   POST /size          the body's size
//   POST /ignore        "kept=" and the size of the body it was given (it ignores bodies)
//   GET  /slow          waits for `release_slow`
//   GET  /stuck         waits an hour
//   GET  /hosts         the request's Host lines, each followed by ";"
//   GET  /big?bytes=N   N bytes of "x"
//   GET  /split-header  reply headers with a line break (one under a fixed name), and fixed ones
//   GET  /ws            WebSocket echo ("echo:" + message)
//   GET  /ws-size       WebSocket reply "size:" + the message's size
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override;

  void start(mirbex::http::ServerOptions options);
  // Stops the running server and starts a new one with `options`.
  void restart(mirbex::http::ServerOptions options);
  void expect_healthy();

  mirbex::common::async::Runtime rt{2};
  std::unique_ptr<mirbex::http::Server> server;
  unsigned short port = 0;
  mirbex::common::async::Event release_slow;
  std::atomic<bool> slow_entered{false};
  std::atomic<bool> stuck_entered{false};
};

}  // namespace server_test
