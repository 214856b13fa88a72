/*
 * Fixes the text form of the websocket envelope, a name followed by a data payload. Writing goes
 * through make and to_text, reading through read_text, which yields either a message or an error
 * whose text and column are compared exactly. The last test pins how deeply a frame may nest.
 */
#include "mirbex/api_types/websocket.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirbex::api_types {
namespace {

TEST(WebSocketMessage, WritesNameThenData) {
  EXPECT_EQ(WebSocketMessage::make("message.stream", Json("x")).to_text(),
            R"({"name":"message.stream","data":"x"})");
  EXPECT_EQ(WebSocketMessage::make("cron.job-created", Json(nullptr)).to_text(),
            R"({"name":"cron.job-created","data":null})");
  // Payload objects come out with their keys in byte order.
  Json data = {{"resource", "r"}, {"phase", "p"}, {"message", "m"}};
  EXPECT_EQ(WebSocketMessage::make("team.runStarted", data).to_text(),
            R"({"name":"team.runStarted","data":{"message":"m","phase":"p","resource":"r"}})");
}

TEST(WebSocketMessage, ReadsClientFrames) {
  // A frame may be an object in any key order, with unknown keys skipped, or a two-element array.
  // Data must be present but may be null, and a blank name is accepted unchanged.
  const struct {
    std::string frame;
    std::string name;
    std::string data;  // text of the payload
  } ok[] = {
      {R"({"name":"pong","data":null})", "pong", "null"},
      {R"( {"data":{},"name":"pong","extra":[1,2]} )", "pong", "{}"},
      {R"(["pong",null])", "pong", "null"},
      {R"(["x",{}])", "x", "{}"},
      {R"({"name":"  ","data":[1,{"b":2,"a":1}]})", "  ", R"([1,{"a":1,"b":2}])"},
  };
  for (const auto& c : ok) {
    auto m = WebSocketMessage::read_text(c.frame);
    // Ends the test at the first failed read, since the checks below dereference the message.
    ASSERT_TRUE(m.has_value()) << c.frame << ": " << m.error().message;
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(common::json::to_text(m->data), c.data);
  }
}

TEST(WebSocketMessage, RefusesBadFrames) {
  // Both keys are required, so a pong without data is refused although null would do. Columns
  // point to where reading stopped: the first object in the trailing case is 21 characters long,
  // so the second starts at column 22.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"name":"pong"})", "missing field `data` at line 1 column 15"},
      {R"({"data":1})", "missing field `name` at line 1 column 10"},
      {R"(["pong"])",
       "invalid length 1, expected struct WebSocketMessage with 2 elements at line 1 column 8"},
      {R"(["pong",1,2])", "invalid length 3, expected fewer elements in array at line 1 column 12"},
      {R"({"name":1,"data":{}})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":"a","name":"b","data":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","data":1}{"name":"b","data":2})", "trailing characters at line 1 column 22"},
      {R"("pong")", "invalid type: string \"pong\", expected struct WebSocketMessage at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [frame, error] : bad) {
    auto m = WebSocketMessage::read_text(frame);
    ASSERT_FALSE(m.has_value()) << frame;
    EXPECT_EQ(m.error().message, error) << frame;
  }
}

TEST(WebSocketMessage, EnvelopeCountsAsTheFirstOf127Levels) {
  auto frame = [](int levels) {
    return R"({"name":"n","data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  // The envelope's brace is level 1, so 126 arrays inside it reach exactly 127 levels, the deepest
  // accepted.
  EXPECT_TRUE(WebSocketMessage::read_text(frame(126)).has_value());
  auto deep = WebSocketMessage::read_text(frame(127));
  ASSERT_FALSE(deep.has_value());
  // The text before the arrays is 19 characters long, and the 127th bracket is the one refused: 19
  // + 127 = 146.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 146");
}

}  // namespace
}  // namespace mirbex::api_types
