// Every stream reader of the provider clients keeps a bound on what it holds:
// a line, event block or frame longer than its limit, or tool input beyond
// its limit, ends the stream with an error that quotes only the start of
// what it refused, and nothing more of the stream is kept or read.

#include <gtest/gtest.h>

#include <functional>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/bedrock.hpp"
#include "mirbex/engine_providers/openai.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

using namespace provider_testing;

// Feeds `pieces` to a reader until it stops; the failure's display text, or
// "none" when it never stopped.
struct ReaderUnderTest {
  const char* name;
  // Feeds one piece; false once the reader stopped (with a failure).
  std::function<bool(std::string_view)> feed;
  std::function<std::string()> failure;
};

ReaderUnderTest openai_reader(std::size_t limit) {
  auto reader = std::make_shared<openai::SseReader>(false, limit);
  auto out = std::make_shared<std::vector<LlmEvent>>();
  return {"openai", [reader, out](std::string_view bytes) { return reader->feed(bytes, *out); },
          [reader] { return reader->failure() ? reader->failure()->display() : std::string("none"); }};
}

ReaderUnderTest anthropic_reader(std::size_t limit) {
  auto reader = std::make_shared<anthropic_shared::SseReader>(limit);
  auto out = std::make_shared<std::vector<LlmEvent>>();
  return {"anthropic", [reader, out](std::string_view bytes) { return reader->feed(bytes, *out); },
          [reader] { return reader->failure() ? reader->failure()->display() : std::string("none"); }};
}

std::string fed_until_stopped(ReaderUnderTest reader, const std::vector<std::string>& pieces,
                              std::size_t* pieces_taken = nullptr) {
  std::size_t n = 0;
  for (const auto& piece : pieces) {
    ++n;
    if (!reader.feed(piece)) break;
  }
  if (pieces_taken) *pieces_taken = n;
  return reader.failure();
}

std::vector<std::string> repeated(std::string head, char filler, std::size_t pieces, std::size_t piece_size) {
  std::vector<std::string> out{std::move(head)};
  for (std::size_t i = 0; i < pieces; ++i) out.emplace_back(piece_size, filler);
  return out;
}

TEST(StreamBounds, ALongLineOrEventIsRefusedWithAShortQuotedStart) {
  struct Case {
    ReaderUnderTest reader;
    std::vector<std::string> pieces;
    std::string failure;
  };
  const std::vector<Case> cases{
      // A line that never ends: refused once it passes the limit, after a
      // handful of pieces, not after the whole 4 MiB.
      {openai_reader(4096), repeated("data: {\"choices\":[{\"delta\":{\"content\":\"", 'x', 64, 64 * 1024),
       "SSE parse error: a line of the stream exceeds 4096 bytes: "
       "\"data: {\\\"choices\\\":[{\\\"delta\\\":{\\\"content\\\":\\\"xxxxxxxxx\"..."},
      // A whole line above the limit is refused too, even with its line feed.
      {openai_reader(4096),
       {"data: " + std::string(5000, 'y') + "\ndata: [DONE]\n"},
       "SSE parse error: a line of the stream exceeds 4096 bytes: \"data: " + std::string(42, 'y') + "\"..."},
      // Lines up to the limit pass.
      {openai_reader(4096), {": " + std::string(4000, 'z') + "\n", "data: {}\n"}, "none"},
      {anthropic_reader(4096),
       repeated("event: content_block_delta\ndata: {\"delta\":{\"text\":\"", 'x', 64, 64 * 1024),
       "SSE parse error: an event of the stream exceeds 4096 bytes: "
       "\"event: content_block_delta\\ndata: {\\\"delta\\\":{\\\"text\"..."},
      {anthropic_reader(4096),
       {"event: ping\n" + std::string(2000, 'a') + "\n" + std::string(2000, 'b') + "\n\n"},
       "none"},
      // A character cut by the limit is not cut in the quote.
      {openai_reader(100),
       {std::string(46, 'a') + "\xE2\x82\xAC" + std::string(200, 'b')},
       "SSE parse error: a line of the stream exceeds 100 bytes: \"" + std::string(46, 'a') + "\"..."},
  };
  for (const auto& c : cases) {
    std::size_t taken = 0;
    EXPECT_EQ(fed_until_stopped(c.reader, c.pieces, &taken), c.failure) << c.reader.name;
    if (c.failure != "none") {
      EXPECT_LE(taken, 3u) << c.reader.name;
      EXPECT_FALSE(c.reader.feed("data: {}\n\n")) << c.reader.name << ": nothing after the refusal is read";
    }
  }
}

// Tool input collected from many small pieces has the same bound.
TEST(StreamBounds, ToolInputBeyondItsLimitEndsTheStream) {
  const std::string piece(64 * 1024, 'q');
  std::string openai_pieces =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\"}]}}]}\n";
  std::string anthropic_pieces =
      "event: content_block_start\ndata: {\"content_block\":{\"type\":\"tool_use\",\"id\":\"t\"}}\n\n";
  for (std::size_t i = 0; i * piece.size() <= kStreamTextLimit; ++i) {
    openai_pieces += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"" +
                     piece + "\"}}]}}]}\n";
    anthropic_pieces +=
        "event: content_block_delta\ndata: {\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"" +
        piece + "\"}}\n\n";
  }
  EXPECT_EQ(fed_until_stopped(openai_reader(kStreamTextLimit), {openai_pieces}),
            fmt::format("SSE parse error: tool-call arguments exceed {} bytes", kStreamTextLimit));
  EXPECT_EQ(fed_until_stopped(anthropic_reader(kStreamTextLimit), {anthropic_pieces}),
            fmt::format("SSE parse error: tool input exceeds {} bytes", kStreamTextLimit));
}

std::string be32_bytes(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// A Bedrock frame that announces more than the format's largest message is
// refused from its first 12 bytes, before anything of it is buffered.
TEST(StreamBounds, AnEventFrameAboveTheLimitIsRefusedFromItsLength) {
  for (std::uint32_t total : {std::uint32_t(kEventFrameLimit + 1), std::uint32_t(0xFFFFFFF0)}) {
    AwsEventStreamReader reader;
    std::vector<LlmEvent> out;
    auto fed = reader.feed(be32_bytes(total) + std::string(8, '\0'), out);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error(), fmt::format("event-stream frame of {} bytes exceeds the limit of {} bytes", total,
                                       kEventFrameLimit));
  }
  // The largest allowed frame is read.
  const std::string event = R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"big"}})";
  std::string payload = "{\"bytes\":\"" + common::base64::encode(event) + "\",\"pad\":\"";
  payload += std::string(kEventFrameLimit - 16 - payload.size() - 2, 'p') + "\"}";
  const std::string frame = be32_bytes(static_cast<std::uint32_t>(kEventFrameLimit)) + be32_bytes(0) +
                            be32_bytes(0) + payload + be32_bytes(0);
  AwsEventStreamReader reader;
  std::vector<LlmEvent> out;
  for (std::size_t at = 0; at < frame.size(); at += 256 * 1024)
    ASSERT_TRUE(reader.feed(std::string_view(frame).substr(at, 256 * 1024), out));
  EXPECT_EQ(events_text(out), "text:big\n");
}

// Through the whole client: the refusal is the turn's one error event and
// the connection is closed at once, whatever the service keeps sending.
class StreamBoundsTurnTest : public ProviderTest {};

TEST_F(StreamBoundsTurnTest, AnEndlessLineEndsTheTurnAndClosesTheConnection) {
  std::atomic<bool> closed{false};
  ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
    conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\ndata: {\"choices\":[{\"delta\":");
    const std::string piece(64 * 1024, '[');
    while (conn.send(piece)) {
    }
    closed = true;
  });
  auto settings = quick_settings();
  settings.stream_text_limit = 256 * 1024;
  auto provider = std::make_shared<OpenAIProvider>("k", server.url(), ProviderCompat{}, http_, settings);
  auto result = turn(provider, LlmRequest{});
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.events.size(), 1u) << events_text(result.events);
  EXPECT_EQ(event_text(result.events[0]),
            "error:SSE parse error: a line of the stream exceeds 262144 bytes: "
            "\"data: {\\\"choices\\\":[{\\\"delta\\\":" +
                std::string(21, '[') + "\"...");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(common::testing::wait_until([&] { return closed.load(); }));
}

}  // namespace
}  // namespace mirbex::engine_providers
