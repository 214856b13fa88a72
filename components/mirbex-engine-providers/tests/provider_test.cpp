// Provider errors and the event channel.

#include "mirbex/engine_providers/provider.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/engine_providers/retry.hpp"

namespace mirbex::engine_providers {
namespace {

namespace asio = boost::asio;
namespace ev = engine_types::llm_event;

TEST(ProviderErrorTest, DisplayTexts) {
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
    auto first = co_await receiver.next();
    EXPECT_EQ(std::get<ev::TextDelta>(*first).text, "0");
    EXPECT_TRUE(co_await std::move(fifth));
    for (int i = 1; i <= 4; ++i) {
      auto next = co_await receiver.next();
      EXPECT_EQ(std::get<ev::TextDelta>(*next).text, std::to_string(i));
    }
    { EventSender gone = std::move(sender); }
    EXPECT_FALSE((co_await receiver.next()).has_value());

    auto [sender2, receiver2] = make_event_channel(2);
    { EventReceiver gone = std::move(receiver2); }
    LlmEvent lost = ev::TextDelta{"x"};
    EXPECT_FALSE(co_await sender2.send(std::move(lost)));
    EXPECT_TRUE(sender2.receiver_gone());
  };
  runtime.block_on(task());
}

}  // namespace
}  // namespace mirbex::engine_providers
