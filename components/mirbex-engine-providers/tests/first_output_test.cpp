// An answer's first output leaves the stream reader on its own: the events
// behind it in the same read are parsed only once the engine has taken it,
// and cutting the stream anywhere changes no event.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "mirbex/engine_providers/anthropic_shared.hpp"
#include "mirbex/engine_providers/openai.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

using namespace provider_testing;
namespace ev = engine_types::llm_event;

std::string anthropic_event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

std::string anthropic_text(std::string_view text) {
  return anthropic_event("content_block_delta",
                         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                             std::string(text) + R"("}})");
}

// Opens the message and a text block, then the pieces, then ends it.
std::string anthropic_body(const std::vector<std::string>& pieces) {
  std::string body = anthropic_event(
      "message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":3,"output_tokens":0}}})");
  body += anthropic_event("content_block_start",
                          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  body += anthropic_event("ping", R"({"type":"ping"})");
  for (const auto& piece : pieces) body += anthropic_text(piece);
  body += anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  body += anthropic_event("message_delta",
                          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
  body += anthropic_event("message_stop", R"({"type":"message_stop"})");
  return body;
}

std::string openai_body(const std::vector<std::string>& pieces) {
  std::string body = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n";
  for (const auto& piece : pieces)
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"" + piece + "\"}}]}\n\n";
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  body += "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":5}}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

// A reader of one format, fed as the stream reader feeds it: until the
// first output has been read, each feed stops at an output event, and
// what it held is read by feeds of nothing.
struct Format {
  const char* name;
  std::function<std::string(const std::vector<std::string>&)> body;
  std::function<std::vector<LlmEvent>(const std::vector<std::string_view>&, bool)> read;
  std::function<boost::asio::awaitable<StreamOutcome>(http::ClientResponse, EventSender&)> process;
};

template <class Reader>
std::vector<LlmEvent> read_pieces(Reader reader, const std::vector<std::string_view>& pieces, bool stop_at_output,
                                  std::size_t* held_feeds) {
  std::vector<LlmEvent> events;
  bool delivered = false;
  for (const auto piece : pieces) {
    std::string_view left = piece;
    do {
      const std::size_t before = events.size();
      const bool stop = stop_at_output && !delivered;
      if (!reader.feed(std::exchange(left, {}), events, stop)) return events;
      for (std::size_t i = before; i < events.size(); ++i)
        if (anthropic_shared::is_output_event(events[i], false)) delivered = true;
      if (reader.held() && held_feeds) ++*held_feeds;
      // A held feed gave exactly one output event, and stopped at it.
      if (reader.held()) {
        EXPECT_TRUE(anthropic_shared::is_output_event(events.back(), false));
      }
    } while (reader.held());
  }
  return events;
}

std::vector<Format> formats() {
  return {
      {"anthropic", anthropic_body,
       [](const std::vector<std::string_view>& pieces, bool stop) {
         return read_pieces(anthropic_shared::SseReader(), pieces, stop, nullptr);
       },
       [](http::ClientResponse response, EventSender& sender) {
         return anthropic_shared::process_sse_stream(std::move(response), sender);
       }},
      {"openai", openai_body,
       [](const std::vector<std::string_view>& pieces, bool stop) {
         return read_pieces(openai::SseReader(false), pieces, stop, nullptr);
       },
       [](http::ClientResponse response, EventSender& sender) {
         return openai::process_sse_stream(std::move(response), sender, false);
       }},
  };
}

// Stopping at the first output gives the events of one whole read, wherever
// the stream is cut: at every byte into two pieces, and byte by byte.
TEST(FirstOutput, StoppingAtTheFirstOutputChangesNoEventWhereverTheStreamIsCut) {
  for (const auto& format : formats()) {
    SCOPED_TRACE(format.name);
    const std::string body = format.body({"Hel", "lo", " wor", "ld"});
    const auto whole = format.read({body}, false);
    ASSERT_GE(whole.size(), 5u);
    EXPECT_EQ(format.read({body}, true), whole);
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
      const std::string_view b(body);
      ASSERT_EQ(format.read({b.substr(0, cut), b.substr(cut)}, true), whole) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    EXPECT_EQ(format.read(bytes, true), whole);
  }
}

// A read that holds the whole answer is held at its first text, once: the
// rest comes in one go after it.
TEST(FirstOutput, OnlyTheFirstOutputIsHeldBack) {
  const std::string body = anthropic_body({"a", "b", "c"});
  std::size_t held = 0;
  const auto events = read_pieces(anthropic_shared::SseReader(), {body}, true, &held);
  EXPECT_EQ(held, 1u);
  std::size_t held_openai = 0;
  const std::string body_openai = openai_body({"a", "b", "c"});
  (void)read_pieces(openai::SseReader(false), {body_openai}, true, &held_openai);
  EXPECT_EQ(held_openai, 1u);
  ASSERT_FALSE(events.empty());
}

// Held whole events count against the event limit only as they are read:
// a read of many small events past the limit is not refused.
TEST(FirstOutput, ManySmallEventsHeldTogetherAreNotAnOverlongEvent) {
  std::vector<std::string> pieces(400, "piece");
  const std::string body = anthropic_body(pieces);
  anthropic_shared::SseReader reader(1024);
  ASSERT_GT(body.size(), 10u * 1024);
  std::vector<LlmEvent> events;
  ASSERT_TRUE(reader.feed(body, events, true));
  EXPECT_TRUE(reader.held());
  EXPECT_FALSE(reader.failure());
  ASSERT_TRUE(reader.feed({}, events));
  EXPECT_FALSE(reader.held());
  std::size_t texts = 0;
  for (const auto& event : events) texts += std::holds_alternative<ev::TextDelta>(event) ? 1 : 0;
  EXPECT_EQ(texts, pieces.size());

  openai::SseReader openai_reader(false, 1024);
  const std::string body_openai = openai_body(pieces);
  std::vector<LlmEvent> openai_events;
  ASSERT_TRUE(openai_reader.feed(body_openai, openai_events, true));
  EXPECT_TRUE(openai_reader.held());
  EXPECT_FALSE(openai_reader.failure());
}

// What the engine finds when it takes the answer's first text: how many
// events were already queued behind it, and every event in the end.
struct Taken {
  std::size_t queued_behind_first_text = 0;
  bool saw_text = false;
  std::vector<LlmEvent> events;
};

boost::asio::awaitable<void> take_all(common::async::Channel<LlmEvent>::Receiver& receiver, Taken& taken) {
  while (auto event = co_await receiver.recv()) {
    if (!taken.saw_text && std::holds_alternative<ev::TextDelta>(*event)) {
      taken.saw_text = true;
      taken.queued_behind_first_text = receiver.size();
    }
    taken.events.push_back(std::move(*event));
  }
}

// The whole answer comes in one read; reader and engine share one thread,
// as in the server, where a woken consumer runs only once the running
// handler waits. Before, the reader parsed the whole read first, and the
// first text reached the engine with all the others queued behind it.
TEST(FirstOutput, TheFirstTextOfAReadReachesTheEngineBeforeTheRestOfTheReadIsParsed) {
  for (const auto& format : formats()) {
    SCOPED_TRACE(format.name);
    const std::string body = format.body({"a", "b", "c", "d", "e", "f"});
    ScriptedServer server([&](const RecordedRequest&, ScriptedConnection& conn) {
      conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncontent-length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    boost::asio::io_context context;
    auto http = std::make_shared<http::HttpClient>();
    Taken taken;
    std::optional<StreamOutcome> outcome;
    auto run = [&]() -> boost::asio::awaitable<void> {
      http::ClientRequest request;
      request.method = "POST";
      request.url = server.url("/stream");
      auto response = co_await http->send(std::move(request));
      if (!response) co_return;
      auto [tx, rx] = common::async::Channel<LlmEvent>::make(event_channel_capacity);
      EventSender sender(std::move(tx));
      auto produce = [&, response = std::move(*response)]() mutable -> boost::asio::awaitable<void> {
        outcome = co_await format.process(std::move(response), sender);
        sender = EventSender();  // the end of the stream closes the channel
      };
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (produce() && take_all(rx, taken));
    };
    auto done = boost::asio::co_spawn(context, run(), boost::asio::use_future);
    context.run();
    done.get();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, StreamOutcome::Kind::Completed);
    ASSERT_TRUE(taken.saw_text);
    EXPECT_EQ(taken.queued_behind_first_text, 0u);
    EXPECT_EQ(taken.events, format.read({body}, false));
  }
}

}  // namespace
}  // namespace mirbex::engine_providers
