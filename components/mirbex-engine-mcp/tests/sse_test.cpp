/*
 * Checks how an MCP client reads a server-sent event stream: cutting the bytes into events,
 * parsing an event's fields and resolving the endpoint it announces against the stream's URL. The
 * splitters keep state between calls: feed() takes chunks of any size, and next_event() or next()
 * hands out finished pieces until it answers nullopt. The cases therefore feed the same text in
 * many cuts and expect the same pieces. Quoting of refused input is checked here too.
 */
#include "mirbex/engine_mcp/sse.hpp"

#include <gtest/gtest.h>

#include "mirbex/engine_mcp/framing.hpp"

namespace {

using namespace mirbex::engine_mcp;

TEST(McpSseTest, BaseUrlAndEvents) {
  EXPECT_EQ(extract_base_url("http://127.0.0.1:8080/sse?x=1"), "http://127.0.0.1:8080");
  EXPECT_EQ(extract_base_url("https://host"), "https://host");
  // Text without a scheme has no origin to cut out and comes back unchanged.
  EXPECT_EQ(extract_base_url("no-scheme/path"), "no-scheme/path");
  // Blanks around the data value are dropped, so the path can be resolved as it stands.
  EXPECT_EQ(parse_sse_event("event: endpoint\ndata:  /messages?sid=1  "),
            (SseEvent{"endpoint", "/messages?sid=1"}));
  // Several data lines are joined with a line feed, the CR before a line feed is dropped, and id,
  // retry and comment lines leave no trace.
  EXPECT_EQ(parse_sse_event("id: 3\n: comment\ndata: a\ndata: b\r\nretry: 5"), (SseEvent{"", "a\nb"}));
  // The last event field wins, and an event without data still parses, with empty data.
  EXPECT_EQ(parse_sse_event("event: a\nevent: message"), (SseEvent{"message", ""}));
}

using Piece = DelimitedSplitter::Piece;

TEST(McpSseTest, SplitsEventsAcrossChunksAndKeepsCharactersWhole) {
  SseEventSplitter splitter;
  // The text ends inside the third event, which must stay buffered until a later chunk brings its
  // blank line.
  const std::string text = "data: caf\xC3\xA9\n\ndata: two\n\ndata: th";
  // One byte at a time: the two-byte character is split between chunks.
  for (const char c : text) splitter.feed(std::string_view(&c, 1));
  EXPECT_EQ(splitter.next_event(), (Piece{"data: caf\xC3\xA9", false}));
  EXPECT_EQ(splitter.next_event(), (Piece{"data: two", false}));
  EXPECT_EQ(splitter.next_event(), std::nullopt);
  // Completes "data: th" to "data: three", then sends an event made of one invalid byte, which
  // comes out as U+FFFD.
  splitter.feed("ree\n\n\xFF\n\n");
  EXPECT_EQ(splitter.next_event(), (Piece{"data: three", false}));
  EXPECT_EQ(splitter.next_event(), (Piece{"\xEF\xBF\xBD", false}));
}

TEST(McpSseTest, EventsWithCrLfLineEndsAreSplitAlsoAcrossChunks) {
  SseEventSplitter splitter;
  // Fed bytewise, each CR arrives apart from its LF, yet the pair must still become a single line
  // feed.
  const std::string text = "event: endpoint\r\ndata: /m\r\n\r\ndata: a\rb\r\n\r\n";
  for (const char c : text) splitter.feed(std::string_view(&c, 1));
  EXPECT_EQ(splitter.next_event(), (Piece{"event: endpoint\ndata: /m", false}));
  // A CR alone ends no line.
  EXPECT_EQ(splitter.next_event(), (Piece{"data: a\rb", false}));
  EXPECT_EQ(splitter.next_event(), std::nullopt);
}

// Pieces longer than the limit are handed on cut and the rest of them is
// dropped, however the stream is cut into chunks (a delimiter split between
// two chunks included); what follows them comes through whole.
TEST(McpFramingTest, PiecesLongerThanTheLimitAreCutAndTheirRestDropped) {
  // The limit is 8 bytes without the delimiter: "12345678" is whole, while "0123456789" gives
  // "01234567" marked as cut. With a two-byte delimiter, a single line feed inside the dropped
  // rest does not end the piece.
  const struct {
    const char* delimiter;
    std::string stream;
    std::vector<Piece> pieces;
  } cases[] = {
      {"\n", "abc\n0123456789abc\nxy\n", {{"abc", false}, {"01234567", true}, {"xy", false}}},
      {"\n", "0123456789\n\n12345678\n", {{"01234567", true}, {"", false}, {"12345678", false}}},
      {"\n\n", "a\nb\n\n0123456789\n0123\n\nz\n\n", {{"a\nb", false}, {"01234567", true}, {"z", false}}},
      {"\n\n", "0123456\n\n0123456\n\n", {{"0123456", false}, {"0123456", false}}},
      {"\n\n", "01234567\n\n", {{"01234567", false}}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
      DelimitedSplitter splitter(c.delimiter, 8);
      std::vector<Piece> pieces;
      // substr() shortens the last chunk when the stream's size is no multiple of chunk.
      for (std::size_t at = 0; at < c.stream.size(); at += chunk) {
        splitter.feed(std::string_view(c.stream).substr(at, chunk));
        while (auto piece = splitter.next()) pieces.push_back(std::move(*piece));
      }
      EXPECT_EQ(pieces, c.pieces) << ::testing::PrintToString(c.stream) << " in chunks of " << chunk;
      // Each stream ends with its delimiter, so leftover bytes would mean that a dropped rest or a
      // delimiter was kept.
      EXPECT_TRUE(splitter.buffered().empty());
    }
  }
}

TEST(McpFramingTest, RefusalsQuoteAShortStart) {
  EXPECT_EQ(quote_prefix("short"), "short");
  // The ellipsis comes on top of the limit and marks that text was left out.
  EXPECT_EQ(quote_prefix(std::string(5000, 'x')), std::string(kMcpQuoteLimit, 'x') + "\u2026");
  // A character at the limit is left out whole; invalid bytes are replaced.
  EXPECT_EQ(quote_prefix(std::string(kMcpQuoteLimit - 1, 'x') + "\xC3\xA9" + "tail"),
            std::string(kMcpQuoteLimit - 1, 'x') + "\u2026");
  EXPECT_EQ(quote_prefix("a\xFF"), "a\xEF\xBF\xBD");
}

// Origins are compared as the URL standard defines them, not as text.
TEST(McpSseTest, EndpointsStayOnTheStreamsOrigin) {
  const struct {
    const char* stream;
    const char* data;
    const char* endpoint;  // null: refused
  } cases[] = {
      {"http://127.0.0.1:9/sse", "/messages?sid=abc", "http://127.0.0.1:9/messages?sid=abc"},
      {"http://127.0.0.1:9/sse", "http://127.0.0.1:9/m", "http://127.0.0.1:9/m"},
      {"http://Host:9/sse", "http://host:9/m", "http://host:9/m"},
      {"http://host:9/sse", "HTTP://HOST:9/m", "HTTP://HOST:9/m"},
      {"http://host/sse", "http://host:80/m", "http://host:80/m"},
      {"https://host:443/sse", "https://host/m", "https://host/m"},
      {"http://host:/sse", "http://host/m", "http://host/m"},
      {"http://127.0.0.1:9/sse", "http://127.1:9/m", "http://127.1:9/m"},
      {"http://127.0.0.1:9/sse", "http://0x7f.0.0.1:09/m", "http://0x7f.0.0.1:09/m"},
      {"http://h%C3%A9.example/sse", "http://xn--h-bga.example/m", "http://xn--h-bga.example/m"},
      {"http://[::1]:9/sse", "http://[0:0::1]:9/m", "http://[0:0::1]:9/m"},
      {"http://user:pw@host/sse", "http://host/m", "http://host/m"},
      {"http://127.0.0.1:9/sse", "http://evil.example:9/m", nullptr},
      {"http://127.0.0.1:9/sse", "http://127.0.0.1:10/m", nullptr},
      {"http://127.0.0.1:9/sse", "https://127.0.0.1:9/m", nullptr},
      {"http://host/sse", "http://host:443/m", nullptr},
      {"http://host/sse", "http://host./m", nullptr},
      {"http://127.0.0.1:9/sse", "http://127.0.0.1:9@evil.example/m", nullptr},
      {"http://127.0.0.1:9/sse", "@evil.example/m", nullptr},
      {"http://127.0.0.1:9/sse", "httpx://127.0.0.1:9/m", nullptr},
      {"ws://127.0.0.1:9/sse", "ws://127.0.0.1:9/m", nullptr},
  };
  for (const auto& c : cases) {
    const auto endpoint = resolve_sse_endpoint(c.stream, c.data);
    if (c.endpoint == nullptr) {
      // The message is built only when the expectation fails, that is when endpoint holds a value,
      // so dereferencing it there is valid.
      EXPECT_FALSE(endpoint.has_value()) << c.stream << " " << c.data << " gave " << *endpoint;
    } else {
      // Comparing the error text in place of a missing value makes a wrong refusal show its
      // reason.
      EXPECT_EQ(endpoint.has_value() ? *endpoint : endpoint.error().text(), c.endpoint)
          << c.stream << " " << c.data;
    }
  }
  const auto other = resolve_sse_endpoint("http://127.0.0.1:9/sse", "http://evil.example:9/m");
  ASSERT_FALSE(other.has_value());
  // The refusal names the endpoint in full but the stream only by its origin, without "/sse".
  EXPECT_EQ(other.error().text(),
            "Transport error: SSE endpoint 'http://evil.example:9/m' is not on the stream's origin "
            "'http://127.0.0.1:9'");
}

}  // namespace
