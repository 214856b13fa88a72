#include "mirbex/engine_mcp/sse.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mirbex::engine_mcp;

TEST(McpSseTest, BaseUrlAndEvents) {
  EXPECT_EQ(extract_base_url("http://127.0.0.1:8080/sse?x=1"), "http://127.0.0.1:8080");
  EXPECT_EQ(extract_base_url("https://host"), "https://host");
  EXPECT_EQ(extract_base_url("no-scheme/path"), "no-scheme/path");
  EXPECT_EQ(parse_sse_event("event: endpoint\ndata:  /messages?sid=1  "),
            (SseEvent{"endpoint", "/messages?sid=1"}));
  EXPECT_EQ(parse_sse_event("id: 3\n: comment\ndata: a\ndata: b\r\nretry: 5"), (SseEvent{"", "a\nb"}));
  EXPECT_EQ(parse_sse_event("event: a\nevent: message"), (SseEvent{"message", ""}));
}

TEST(McpSseTest, SplitsEventsAcrossChunksAndKeepsCharactersWhole) {
  SseEventSplitter splitter;
  const std::string text = "data: caf\xC3\xA9\n\ndata: two\n\ndata: th";
  // One byte at a time: the two-byte character is split between chunks.
  for (const char c : text) splitter.feed(std::string_view(&c, 1));
  EXPECT_EQ(splitter.next_event(), "data: caf\xC3\xA9");
  EXPECT_EQ(splitter.next_event(), "data: two");
  EXPECT_EQ(splitter.next_event(), std::nullopt);
  splitter.feed("ree\n\n\xFF\n\n");
  EXPECT_EQ(splitter.next_event(), "data: three");
  EXPECT_EQ(splitter.next_event(), "\xEF\xBF\xBD");
}

TEST(McpSseTest, EndpointsStayOnTheStreamsOrigin) {
  EXPECT_EQ(resolve_sse_endpoint("http://127.0.0.1:9/sse", "/messages?sid=abc"),
            "http://127.0.0.1:9/messages?sid=abc");
  EXPECT_EQ(resolve_sse_endpoint("http://127.0.0.1:9/sse", "http://127.0.0.1:9/m"), "http://127.0.0.1:9/m");
  EXPECT_EQ(resolve_sse_endpoint("http://Host:9/sse", "http://host:9/m"), "http://host:9/m");
  const auto other = resolve_sse_endpoint("http://127.0.0.1:9/sse", "http://evil.example:9/m");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text(),
            "Transport error: SSE endpoint 'http://evil.example:9/m' is not on the stream's origin "
            "'http://127.0.0.1:9'");
  EXPECT_FALSE(resolve_sse_endpoint("http://127.0.0.1:9/sse", "http://127.0.0.1:10/m").has_value());
  EXPECT_FALSE(resolve_sse_endpoint("http://127.0.0.1:9/sse", "https://127.0.0.1:9/m").has_value());
}

}  // namespace
