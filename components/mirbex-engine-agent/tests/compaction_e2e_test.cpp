// Compaction against the loopback stand-in LLM: what the summary request
// carries, retries after a too-long prompt, the breaker and /compact.

#include <gtest/gtest.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/engine_agent/commands.hpp"
#include "mirbex/engine_agent/compaction.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/engine_providers/factory.hpp"
#include "recording_sink.hpp"

namespace mirbex::engine_agent {
namespace {

namespace cb = engine_types::content_block;
using engine_config::ProviderKind;
using engine_types::Message;
using engine_types::Role;
using testing::ScriptedReply;
using testing::StandInLlm;

// The analysis part must not reach the new history. The summary part is kept, with its tags
// replaced by the heading "Summary:".
constexpr const char* compact_e2e_answer =
    "<analysis>\nweighing what matters\n</analysis>\n\n<summary>\n1. The user wants a parser.\n</summary>";

// A conversation of `count` text messages alternating user and assistant.
std::vector<Message> compact_e2e_history(std::size_t count) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Even indexes are the user's, so an odd count such as 7 begins and ends with a user message,
    // and dropping one from the front leaves an assistant message leading.
    const Role role = i % 2 == 0 ? Role::User : Role::Assistant;
    out.push_back(Message{role, {cb::Text{"message " + std::to_string(i)}}, std::nullopt});
  }
  return out;
}

// Runs each test once per provider format. Every run gets its own server, history and counters, so
// scripted replies and request counts don't carry over.
class CompactionE2eTest : public ::testing::TestWithParam<ProviderKind> {
 protected:
  common::async::Runtime runtime_{2};
  std::shared_ptr<http::HttpClient> http_ = std::make_shared<http::HttpClient>();
  StandInLlm llm_;
  // The provider is configured from the server's address and format, so `llm_` has to be declared,
  // and thus constructed, before it.
  std::shared_ptr<engine_providers::LlmProvider> provider_ =
      engine_providers::create_provider(llm_.config(GetParam()), http_);
  engine_config::CompactConfig compact_;

  std::vector<Message> messages_ = compact_e2e_history(7);
  // This number comes back in the compaction marker as 152340 and in the user's message as "152k".
  std::uint64_t last_input_tokens_ = 152340;
  std::uint32_t failures_ = 0;
  testing::RecordingSink output_;
  CommandRegistry commands_ = default_registry();

  // Calls the compaction directly. The history is only read and the new one comes back in the
  // result; of the fixture's state, the failure counter is what changes.
  std::expected<CompactResult, CompactError> run_autocompact() {
    return runtime_.block_on(
        autocompact(provider_, "stand-in-model", messages_, compact_, last_input_tokens_, failures_));
  }
  // Goes the way of a typed command, which writes the compacted history back into `messages_` and
  // reports to `output_`.
  std::optional<std::expected<void, AgentError>> run_command(std::string input) {
    CommandContext context{messages_, last_input_tokens_, failures_, compact_,
                           provider_, "stand-in-model",   output_,   commands_};
    return runtime_.block_on(run_slash_command(context, std::move(input)));
  }
  // The messages of a recorded request as the model sees them: role and
  // the first block's text (the system text excluded).
  std::vector<std::string> sent_texts(const Json& body) const {
    std::vector<std::string> out;
    for (const auto& m : body["messages"]) {
      // One format sends the system text as a message of its own; skipping it makes the lists
      // equal for both formats.
      if (m["role"] == "system") continue;
      const Json& content = m["content"];
      std::string text;
      // Content may be a plain string or an array of blocks. Anything else leaves the text empty
      // but still adds an entry, so the number of messages stays right.
      if (content.is_string()) {
        text = content.get<std::string>();
      } else if (content.is_array() && !content.empty() && content[0].contains("text")) {
        text = content[0]["text"].get<std::string>();
      }
      out.push_back(m["role"].get<std::string>() + ":" + text);
    }
    return out;
  }
  std::string system_text(const Json& body) const {
    // Anthropic requests have the system text in a field beside the messages, as a string or as
    // blocks; in the other format it is the first message, if there is one.
    if (GetParam() == ProviderKind::Anthropic) {
      const Json& system = body["system"];
      return system.is_string() ? system.get<std::string>() : system[0]["text"].get<std::string>();
    }
    return body["messages"][0]["role"] == "system" ? body["messages"][0]["content"].get<std::string>() : "";
  }
};

TEST_P(CompactionE2eTest, SummaryRequestAndResult) {
  llm_.push(ScriptedReply::text_reply(compact_e2e_answer));
  // Starts at 2, one below the breaker's limit of 3, so the call is still allowed and its success
  // must set the counter back to 0.
  failures_ = 2;
  const auto history = messages_;
  auto result = run_autocompact();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(failures_, 0u);
  EXPECT_EQ(messages_, history);  // only read

  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Json& body = requests[0].body;
  EXPECT_EQ(system_text(body), "You are a helpful AI assistant tasked with summarizing conversations.");
  EXPECT_EQ(body["model"], "stand-in-model");
  // The limit may go under either key, depending on the format, so the second is tried when the
  // first is missing.
  EXPECT_EQ(body.value("max_tokens", body.value("max_completion_tokens", Json())), 20000);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_FALSE(body.contains("reasoning_effort"));
  const auto texts = sent_texts(body);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "user:message 0");
  // The instruction to summarize is sent last, as a user message after the whole history.
  EXPECT_EQ(texts.back(), "user:" + build_compact_prompt());

  ASSERT_EQ(result->messages.size(), 2u);
  EXPECT_EQ(result->messages[0],
            (Message{Role::User,
                     {cb::Text{"[Conversation compacted]\n"
                               R"({"trigger":"auto","pre_compact_tokens":152340,"messages_summarized":7})"}},
                     std::nullopt}));
  EXPECT_EQ(result->messages[1],
            (Message{Role::User,
                     {cb::Text{build_summary_content("Summary:\n1. The user wants a parser.", true)}},
                     std::nullopt}));
  EXPECT_EQ(result->pre_compact_tokens, 152340u);
  EXPECT_EQ(result->messages_summarized, 7u);
}

TEST_P(CompactionE2eTest, FailuresRaiseTheCounterAndTheBreakerRefuses) {
  // A reply of nothing but white space counts as empty and therefore as a failure.
  ScriptedReply blank = ScriptedReply::text_reply(" \n\t ");
  llm_.push(blank);
  // An HTTP error is a provider failure, while the reply after it starts with "half" and then
  // breaks off, which is a stream failure. Both raise the counter like the empty reply.
  llm_.push(ScriptedReply::http_error(500, R"({"error":{"type":"api_error","message":"boom"}})"));
  ScriptedReply broken = ScriptedReply::text_reply("half");
  broken.stream_error = "Overloaded";
  llm_.push(broken);

  auto first = run_autocompact();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().display(), "Empty response from LLM");
  auto second = run_autocompact();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, CompactError::Kind::Provider);
  EXPECT_TRUE(second.error().display().starts_with("LLM provider error: API error 500: "))
      << second.error().display();
  auto third = run_autocompact();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, CompactError::Kind::Stream);
  EXPECT_EQ(failures_, 3u);

  // Open breaker: refused without a request, the counter unchanged.
  llm_.push(ScriptedReply::text_reply(compact_e2e_answer));
  // The refused call doesn't use up the reply just queued; the /compact below gets it. That is why
  // no further reply is pushed.
  auto refused = run_autocompact();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Circuit breaker tripped after 3 consecutive failures");
  EXPECT_EQ(failures_, 3u);
  EXPECT_EQ(llm_.request_count(), 3u);

  // /compact resets the breaker first and runs.
  auto outcome = run_command("/compact");
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(failures_, 0u);
  // The seven messages are replaced by two, the marker and the summary.
  EXPECT_EQ(messages_.size(), 2u);
  EXPECT_EQ(output_.infos,
            std::vector<std::string>{"Context compacted: 152k → compact (7 messages summarized)"});
}

TEST_P(CompactionE2eTest, ManualCompactionMarksItselfManual) {
  llm_.push(ScriptedReply::text_reply(compact_e2e_answer));
  // The extra word after the command is ignored, and the spaces around the input do no harm.
  auto outcome = run_command("  /compact please ");
  ASSERT_TRUE(outcome && outcome->has_value());
  ASSERT_EQ(messages_.size(), 2u);
  // Apart from the trigger, the marker is the one an automatic compaction writes.
  EXPECT_EQ(std::get<cb::Text>(messages_[0].content[0]).text,
            "[Conversation compacted]\n"
            R"({"trigger":"manual","pre_compact_tokens":152340,"messages_summarized":7})");
  EXPECT_TRUE(
      std::get<cb::Text>(messages_[1].content[0]).text.find("Summary:\n1. The user wants a parser.") !=
      std::string::npos);
  EXPECT_TRUE(output_.errors.empty());
}

TEST_P(CompactionE2eTest, CompactOnAShortConversationSendsNothing) {
  // Two messages are too few to compact. No reply is scripted, as the command must answer without
  // asking the model.
  messages_ = compact_e2e_history(2);
  auto outcome = run_command("/compact");
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(output_.infos, std::vector<std::string>{"Context is already compact"});
  EXPECT_EQ(llm_.request_count(), 0u);
  EXPECT_EQ(messages_.size(), 2u);
}

TEST_P(CompactionE2eTest, AFailedCompactReportsAndKeepsTheHistory) {
  llm_.push(
      ScriptedReply::http_error(401, R"({"error":{"type":"authentication_error","message":"bad key"}})"));
  const auto history = messages_;
  auto outcome = run_command("/compact");
  // A failed /compact doesn't end the run: the outcome is a success, and the failure appears only
  // in the output and the counter.
  ASSERT_TRUE(outcome && outcome->has_value());  // reported, not returned
  EXPECT_EQ(messages_, history);
  ASSERT_EQ(output_.errors.size(), 1u);
  EXPECT_TRUE(output_.errors[0].starts_with("Compact failed: LLM provider error: API error 401: "))
      << output_.errors[0];
  EXPECT_EQ(failures_, 1u);
}

// Each instance is named after its format, so a failing test shows which one broke.
INSTANTIATE_TEST_SUITE_P(BothFormats, CompactionE2eTest,
                         ::testing::Values(ProviderKind::Anthropic, ProviderKind::OpenAI),
                         [](const auto& info) {
                           return std::string(info.param == ProviderKind::Anthropic ? "Anthropic" : "OpenAI");
                         });

// Retries after "prompt too long": only the OpenAI-style client reports it
// as such.
class CompactionRetryTest : public CompactionE2eTest {};

TEST_P(CompactionRetryTest, RetriesOnShorterHistoriesThenGivesUp) {
  messages_ = compact_e2e_history(12);
  llm_.push(ScriptedReply::prompt_too_long());
  llm_.push(ScriptedReply::prompt_too_long());
  llm_.push(ScriptedReply::text_reply(compact_e2e_answer));
  // One call sends all three requests; the retries happen inside it.
  auto result = run_autocompact();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->messages_summarized, 12u);  // counted before truncation
  const auto requests = llm_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto first = sent_texts(requests[0].body);
  const auto second = sent_texts(requests[1].body);
  const auto third = sent_texts(requests[2].body);
  // 12 messages + prompt; then 12 / 5 = 2 dropped (a user message leads);
  // then 10 / 5 = 2 more.
  ASSERT_EQ(first.size(), 13u);
  ASSERT_EQ(second.size(), 11u);
  EXPECT_EQ(second.front(), "user:message 2");
  ASSERT_EQ(third.size(), 9u);
  EXPECT_EQ(third.front(), "user:message 4");
  // Only the history is cut. The instruction stays last in each attempt, or the model would get no
  // request to summarize.
  for (const auto* texts : {&first, &second, &third})
    EXPECT_EQ(texts->back(), "user:" + build_compact_prompt());

  // Three refusals: two retries, then the failure names them.
  for (int i = 0; i < 3; ++i) llm_.push(ScriptedReply::prompt_too_long());
  // The history still has 12 messages, since the call before only read it. All three refusals
  // belong to one call, so the counter goes up by 1, from the 0 that the earlier success left.
  auto failed = run_autocompact();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Prompt too long after 2 retries");
  EXPECT_EQ(failures_, 1u);
}

TEST_P(CompactionRetryTest, TruncationMarkerAndAHistoryTooShortToCut) {
  messages_ = compact_e2e_history(7);
  llm_.push(ScriptedReply::prompt_too_long());
  llm_.push(ScriptedReply::text_reply(compact_e2e_answer));
  ASSERT_TRUE(run_autocompact());
  const auto retried = sent_texts(llm_.requests()[1].body);
  // 7 / 5 = 1 dropped; an assistant message would lead, so a marker goes first.
  ASSERT_EQ(retried.size(), 8u);
  EXPECT_EQ(retried[0], "user:[earlier conversation truncated for compaction retry]");
  EXPECT_EQ(retried[1], "assistant:message 1");

  messages_ = compact_e2e_history(1);
  // A single message can't be cut any further, so one refusal ends the attempt without a second
  // request. Together with the two requests above, that makes 3.
  llm_.push(ScriptedReply::prompt_too_long());
  auto failed = run_autocompact();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Prompt too long after 1 retries");
  EXPECT_EQ(llm_.request_count(), 3u);
}

// The derived suite needs its own instantiation. It names only the OpenAI format, and the tests of
// the base suite are not run again through it.
INSTANTIATE_TEST_SUITE_P(OpenAIFormat, CompactionRetryTest, ::testing::Values(ProviderKind::OpenAI));

}  // namespace
}  // namespace mirbex::engine_agent
