// Provider errors and the event channel.

#include "mirbex/engine_providers/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_providers/anthropic.hpp"
#include "mirbex/engine_providers/openai.hpp"
#include "mirbex/engine_providers/retry.hpp"
#include "provider_fixture.hpp"

namespace mirbex::engine_providers {
namespace {

namespace asio = boost::asio;
namespace ev = engine_types::llm_event;

TEST(ProviderErrorTest, DisplayTexts) {
  // The texts are compared exactly, so a change of wording breaks this table. An empty API message
  // keeps the separator and its trailing space, and the rate limit's argument is in milliseconds.
  const std::vector<std::pair<ProviderError, std::string>> cases{
      {ProviderError::from_http({http::ClientErrorKind::Connect, "refused"}), "HTTP error: refused"},
      {ProviderError::api(404, ""), "API error 404: "},
      {ProviderError::api(500, "boom"), "API error 500: boom"},
      {ProviderError::parse("bad"), "SSE parse error: bad"},
      {ProviderError::rate_limited(5000), "Rate limited, retry after 5000ms"},
      {ProviderError::prompt_too_long("long"), "Prompt too long: long"},
      {ProviderError::connection("reset"), "Connection error: reset"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// The kind of failure decides, not its message: the same "x" is retryable as a connection error
// and final as a parse error. HTTP errors are split further by their ClientErrorKind, as the last
// two checks show.
TEST(ProviderErrorTest, RetryableFailures) {
  EXPECT_TRUE(retry::is_retryable(ProviderError::connection("x")));
  EXPECT_TRUE(retry::is_retryable(ProviderError::rate_limited(5000)));
  EXPECT_FALSE(retry::is_retryable(ProviderError::api(500, "x")));
  EXPECT_FALSE(retry::is_retryable(ProviderError::parse("x")));
  EXPECT_FALSE(retry::is_retryable(ProviderError::prompt_too_long("x")));
  EXPECT_TRUE(retry::is_retryable(ProviderError::from_http({http::ClientErrorKind::Connect, "x"})));
  EXPECT_FALSE(retry::is_retryable(ProviderError::from_http({http::ClientErrorKind::InvalidRequest, "x"})));
}

TEST(EventChannelTest, HoldsTheSenderAtCapacityClosesAndNoticesADroppedReceiver) {
  common::async::Runtime runtime(2);
  auto task = []() -> asio::awaitable<void> {
    auto [sender, receiver] = make_event_channel(4);
    // Fill to capacity without a reader; the fifth send waits.
    for (int i = 0; i < 4; ++i) {
      LlmEvent event = ev::TextDelta{std::to_string(i)};
      EXPECT_TRUE(co_await sender.send(std::move(event)));
    }
    auto exec = co_await asio::this_coro::executor;
    LlmEvent last = ev::TextDelta{"4"};
    auto fifth = asio::co_spawn(exec, sender.send(std::move(last)), asio::use_awaitable);
    // Taking "0" out makes room in the full channel. This coroutine is the sole reader, so
    // awaiting a send before any read would leave it waiting for itself.
    auto first = co_await receiver.next();
    EXPECT_EQ(std::get<ev::TextDelta>(*first).text, "0");
    EXPECT_TRUE(co_await std::move(fifth));
    // Events leave in the order they were sent: "1" to "3" from the first loop, then "4" from the
    // spawned send.
    for (int i = 1; i <= 4; ++i) {
      auto next = co_await receiver.next();
      EXPECT_EQ(std::get<ev::TextDelta>(*next).text, std::to_string(i));
    }
    { EventSender gone = std::move(sender); }
    // Moving the sender into a block-scoped local destroys it at the closing brace, which closes
    // the channel. The buffer is already drained, so next() gives an empty optional, the value
    // that ends a reading loop such as the one in collect_turn.
    EXPECT_FALSE((co_await receiver.next()).has_value());

    // A fresh channel for the opposite case. It has room for two events, so the refused send below
    // is due to the destroyed receiver and not to a full buffer.
    auto [sender2, receiver2] = make_event_channel(2);
    { EventReceiver gone = std::move(receiver2); }
    LlmEvent lost = ev::TextDelta{"x"};
    EXPECT_FALSE(co_await sender2.send(std::move(lost)));
    EXPECT_TRUE(sender2.receiver_gone());
  };
  runtime.block_on(task());
}

// A reader that goes away while the service holds its stream open (a user's
// abort) ends the stream task at once: the connection is closed long before
// the idle limit and the request is not sent again.
TEST(StreamTaskTest, ADroppedReceiverClosesAHeldOpenStream) {
  struct Case {
    const char* name;
    std::string first_event;  // one piece of output, then the stream stalls
    // A factory, because the server's URL is known only once the loop below has started a server
    // for the case.
    std::function<std::shared_ptr<LlmProvider>(const std::string&, std::shared_ptr<http::HttpClient>)> make;
  };
  const std::vector<Case> cases{
      {"anthropic",
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"hel\"}}\n\n",
       [](const std::string& url, std::shared_ptr<http::HttpClient> http) -> std::shared_ptr<LlmProvider> {
         return std::make_shared<AnthropicProvider>("k", url, engine_config::ProviderCompat{},
                                                    std::move(http), provider_testing::quick_settings());
       }},
      {"openai", "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hel\"}}]}\n\n",
       [](const std::string& url, std::shared_ptr<http::HttpClient> http) -> std::shared_ptr<LlmProvider> {
         return std::make_shared<OpenAIProvider>("k", url, engine_config::ProviderCompat{}, std::move(http),
                                                 provider_testing::quick_settings());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::async::Runtime runtime(2);
    auto http = std::make_shared<http::HttpClient>();
    // Declared before the server, so it outlives the server object whose handler refers to it;
    // atomic because the test polls it while the handler may be writing it.
    std::atomic<bool> closed{false};
    provider_testing::ScriptedServer server(
        [&](const provider_testing::RecordedRequest&, provider_testing::ScriptedConnection& conn) {
          conn.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n\r\n");
          conn.send(c.first_event);
          // Nothing more is sent, so no further data can prompt the client to look at its channel.
          // The 60 seconds are far below the ten-minute idle limit: a client that closed only on
          // that limit would leave `closed` false.
          if (conn.wait_peer_closed(std::chrono::seconds(60))) closed = true;
        });
    auto provider = c.make(server.url(), http);
    // The provider is a by-value parameter, so the coroutine's frame owns a reference to it across
    // the suspensions.
    auto read_one_then_drop = [](std::shared_ptr<LlmProvider> p) -> asio::awaitable<std::string> {
      LlmRequest request;
      auto events = co_await p->stream(std::move(request));
      if (!events) co_return "refused: " + events.error().display();
      auto first = co_await events->next();
      if (!first) co_return "closed without an event";
      // The text is built before the frame and its receiver go away, so the result does not refer
      // to the destroyed event.
      co_return provider_testing::event_text(*first);
    };  // the receiver is dropped with the coroutine's frame
    EXPECT_EQ(runtime.block_on(read_one_then_drop(provider)),
              provider_testing::event_text(ev::TextDelta{"hel"}));
    // Well inside the idle limit of the quick settings (ten minutes).
    EXPECT_TRUE(common::testing::wait_until([&] { return closed.load(); }));
    // A second request here would mean that the abort had been taken for a lost connection and
    // retried.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

}  // namespace
}  // namespace mirbex::engine_providers
