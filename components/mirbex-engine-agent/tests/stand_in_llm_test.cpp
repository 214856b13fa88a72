// The stand-in LLM server, read by the real provider clients in both wire
// formats.

#include "mirbex/engine_agent/testing/stand_in_llm.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/engine_providers/factory.hpp"

namespace mirbex::engine_agent::testing {
namespace {

namespace ev = engine_types::llm_event;
using engine_config::ProviderKind;
using engine_types::LlmEvent;

// A turn ends in one of two ways. When stream() itself is refused, error is set and events stays
// empty. Once a stream has begun, error stays empty even if the stream breaks later, because that
// failure arrives as the last entry of events.
struct StandInTurn {
  std::optional<engine_providers::ProviderError> error;
  std::vector<LlmEvent> events;
};

// Both parameters are taken by value so that the coroutine frame owns them while it is suspended;
// a reference to the caller's temporary provider could dangle. An empty result from next() marks
// the end of the stream.
boost::asio::awaitable<StandInTurn> stand_in_turn(std::shared_ptr<engine_providers::LlmProvider> provider,
                                                  engine_types::LlmRequest request) {
  StandInTurn out;
  auto events = co_await provider->stream(std::move(request));
  if (!events) {
    out.error = events.error();
    co_return out;
  }
  while (auto event = co_await events->next()) out.events.push_back(std::move(*event));
  co_return out;
}

// The smallest request the tests need: one user message and a system text. TextReplyWithUsage
// looks for this model name and the user role in what the server received, so a change here must
// be made there too.
engine_types::LlmRequest stand_in_request() {
  engine_types::LlmRequest request;
  request.model = "stand-in-model";
  request.system = "be brief";
  request.max_tokens = 100;
  request.messages.push_back(engine_types::Message{
      engine_types::Role::User, {engine_types::content_block::Text{"hello"}}, std::nullopt});
  return request;
}

// Every test of this suite runs once for each wire format, with GetParam() naming the format. The
// members are destroyed in reverse order, so the server goes first, then the shared HTTP client,
// then the runtime.
class StandInLlmTest : public ::testing::TestWithParam<ProviderKind> {
 protected:
  common::async::Runtime runtime_{2};
  std::shared_ptr<http::HttpClient> http_ = std::make_shared<http::HttpClient>();
  StandInLlm llm_;

  // Makes a new provider on each call, pointed at this test's server and speaking the format under
  // test. The 5 ms retry delays keep a retried failure from slowing the tests down.
  std::shared_ptr<engine_providers::LlmProvider> provider(
      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10)) {
    engine_providers::ProviderSettings settings;
    settings.idle_timeout = idle_timeout;
    settings.stream_retry_delay = std::chrono::milliseconds(5);
    settings.connect_retry_delay = std::chrono::milliseconds(5);
    return engine_providers::create_provider(llm_.config(GetParam()), http_, settings);
  }
  // Successive turns share the server but not the provider, so the script queue and the request
  // count carry on from one turn to the next.
  StandInTurn turn(engine_types::LlmRequest request = stand_in_request()) {
    return runtime_.block_on(stand_in_turn(provider(), std::move(request)));
  }
  bool anthropic() const { return GetParam() == ProviderKind::Anthropic; }
};

TEST_P(StandInLlmTest, TextReplyWithUsage) {
  // The reply text is scripted in pieces, "Hel" and then "lo". Each piece must come out as its own
  // TextDelta, so the expected list below has two of them and not one "Hello".
  ScriptedReply reply = ScriptedReply::text_reply("Hel", {.input_tokens = 1200, .output_tokens = 34});
  reply.text.push_back("lo");
  reply.thinking = "pondering";
  llm_.push(reply);
  const auto out = turn();
  // The streamed message is evaluated only when the assertion fails, that is when error holds a
  // value, so the dereference is never reached on an empty optional.
  ASSERT_FALSE(out.error) << out.error->display();
  // The script sets just the input and output counts; the other two must come back as zero in both
  // formats.
  const engine_types::TokenUsage usage{1200, 34, 0, 0};
  const std::vector<LlmEvent> expected{ev::ThinkingDelta{"pondering"}, ev::TextDelta{"Hel"},
                                       ev::TextDelta{"lo"},
                                       ev::Done{usage, engine_types::StopReason::EndTurn}};
  EXPECT_EQ(out.events, expected);

  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, anthropic() ? "/v1/messages" : "/v1/chat/completions");
  EXPECT_EQ(requests[0].body["model"], "stand-in-model");
  EXPECT_EQ(requests[0].body["stream"], true);
  // The last message is checked, not the first, so the line holds for a format that puts the
  // system text at the head of the same list.
  EXPECT_EQ(requests[0].body["messages"].back()["role"], "user");
}

TEST_P(StandInLlmTest, ToolCallReply) {
  // The script names no stop reason, yet Done must report ToolUse. The two calls must also keep
  // their order, ids and complete arguments through the client's parsing.
  llm_.push(ScriptedReply::tools({{"call_1", "Read", Json{{"file_path", "a.txt"}}},
                                  {"call_2", "Grep", Json{{"pattern", "x"}, {"path", "."}}}},
                                 {.input_tokens = 50, .output_tokens = 7}));
  const auto out = turn();
  ASSERT_FALSE(out.error) << out.error->display();
  const std::vector<LlmEvent> expected{
      ev::ToolUse{"call_1", "Read", Json{{"file_path", "a.txt"}}, std::nullopt},
      ev::ToolUse{"call_2", "Grep", Json{{"pattern", "x"}, {"path", "."}}, std::nullopt},
      ev::Done{{50, 7, 0, 0}, engine_types::StopReason::ToolUse}};
  EXPECT_EQ(out.events, expected);
}

TEST_P(StandInLlmTest, RepliesInOrderOverOneServerAndRefusalsWhenEmpty) {
  llm_.push(ScriptedReply::text_reply("one"));
  ScriptedReply max = ScriptedReply::text_reply("two");
  // Each format has its own word for running out of output tokens, and both must map to the same
  // MaxTokens.
  max.stop_reason = anthropic() ? "max_tokens" : "length";
  llm_.push(max);
  EXPECT_EQ(turn().events.front(), LlmEvent(ev::TextDelta{"one"}));
  const auto second = turn();
  ASSERT_EQ(second.events.size(), 2u);
  EXPECT_EQ(std::get<ev::Done>(second.events.back()).stop_reason, engine_types::StopReason::MaxTokens);
  // Two replies were queued and two were used, so this third request finds nothing. The server
  // refuses it with status 500, which the client reports as an error of the turn, not as an event.
  const auto empty = turn();
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->kind, engine_providers::ProviderError::Kind::Api);
  EXPECT_EQ(empty.error->status, 500);
  // Exactly three requests for three turns: the refused one is counted, and the client did not
  // send it again.
  EXPECT_EQ(llm_.request_count(), 3u);

  // A fallback is not used up like a queued reply, so two turns in a row get the same text.
  llm_.set_fallback(ScriptedReply::text_reply("again"));
  EXPECT_EQ(turn().events.front(), LlmEvent(ev::TextDelta{"again"}));
  EXPECT_EQ(turn().events.front(), LlmEvent(ev::TextDelta{"again"}));
}

TEST_P(StandInLlmTest, ErrorsBeforeAndDuringTheStream) {
  // This refusal comes instead of a stream, so it lands in error. The scripted stream_error
  // further down strikes after the text has been sent and lands in events.
  llm_.push(ScriptedReply::prompt_too_long());
  const auto refused = turn();
  ASSERT_TRUE(refused.error);
  // Only the OpenAI-style client tells a too-long prompt from other refusals.
  EXPECT_EQ(refused.error->kind, anthropic() ? engine_providers::ProviderError::Kind::Api
                                             : engine_providers::ProviderError::Kind::PromptTooLong);

  ScriptedReply broken = ScriptedReply::text_reply("partial");
  broken.stream_error = "Overloaded";
  llm_.push(broken);
  const auto out = turn();
  ASSERT_FALSE(out.error);
  // The partial text is kept and the error closes the list; no Done follows a broken stream.
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0], LlmEvent(ev::TextDelta{"partial"}));
  ASSERT_TRUE(std::holds_alternative<ev::Error>(out.events[1]));
  // The OpenAI-style client puts the HTTP status in front of the message. It is 200 because the
  // response had already begun as a success when the error came.
  EXPECT_EQ(std::get<ev::Error>(out.events[1]).message,
            anthropic() ? "Overloaded" : "API error 200: Overloaded");
}

// Reads one event and returns. Leaving the coroutine destroys the local events reader, and that is
// what makes the client hang up. A refused stream gives an empty list, which the caller's size
// check catches.
boost::asio::awaitable<std::vector<LlmEvent>> stand_in_first_event_then_drop(
    std::shared_ptr<engine_providers::LlmProvider> provider, engine_types::LlmRequest request) {
  std::vector<LlmEvent> out;
  auto events = co_await provider->stream(std::move(request));
  if (!events) co_return out;
  if (auto event = co_await events->next()) out.push_back(std::move(*event));
  co_return out;
}

TEST_P(StandInLlmTest, AStreamHeldOpenLastsUntilTheClientHangsUp) {
  ScriptedReply held = ScriptedReply::text_reply("still thinking");
  held.hold_open = true;
  llm_.push(held);
  // The client hangs up on the silent stream as soon as its reader is gone,
  // long before its idle limit.
  const auto events = runtime_.block_on(
      stand_in_first_event_then_drop(provider(std::chrono::minutes(10)), stand_in_request()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], LlmEvent(ev::TextDelta{"still thinking"}));
  // The server notices the closed connection in its own time, after block_on has returned, so the
  // count is polled. The 60 seconds only bound a failure and stay far below the ten-minute idle
  // limit.
  EXPECT_TRUE(
      common::testing::wait_until([&] { return llm_.hung_up_streams() == 1; }, std::chrono::seconds(60)));
  // Other requests are answered as before.
  llm_.push(ScriptedReply::text_reply("beside it"));
  EXPECT_EQ(turn().events.front(), LlmEvent(ev::TextDelta{"beside it"}));
}

INSTANTIATE_TEST_SUITE_P(BothFormats, StandInLlmTest,
                         ::testing::Values(ProviderKind::Anthropic, ProviderKind::OpenAI),
                         [](const auto& info) {
                           // The name becomes part of the test name, so it must be unique and made
                           // of plain letters or digits.
                           return std::string(info.param == ProviderKind::Anthropic ? "Anthropic" : "OpenAI");
                         });

}  // namespace
}  // namespace mirbex::engine_agent::testing
