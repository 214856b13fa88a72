// The pieces of compaction that need no model: the prompt, the parsing of
// the answer, truncation for a retry, the token estimate and the stream reader.

#include "mirbex/engine_agent/compaction.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/run_to_end.hpp"

namespace mirbex::engine_agent {
namespace {

namespace cb = engine_types::content_block;
namespace ev = engine_types::llm_event;
using common::testing::run_to_end;
using engine_types::Message;
using engine_types::Role;

// Builds a message with one text block and no value in its last, optional member, so messages made
// from equal arguments compare equal in the truncation checks.
Message compaction_test_message(Role role, std::string text) {
  return Message{role, {cb::Text{std::move(text)}}, std::nullopt};
}

// Checks the joints of the prompt, not its full wording. Most of the searched texts run from the
// end of one part into the start of the next, so a missing or doubled blank line at a joint fails
// the search.
TEST(CompactPromptTest, FourPartsJoinedByABlankLine) {
  const std::string prompt = build_compact_prompt();
  EXPECT_TRUE(
      prompt.starts_with("CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n- Do NOT use Read, "));
  EXPECT_NE(
      prompt.find("waste your only turn — you will fail the task.\n- Your entire response must be plain "
                  "text: an <analysis> block followed by a <summary> block.\n\nYour task is to create a "
                  "detailed summary"),
      std::string::npos);
  EXPECT_NE(
      prompt.find("essential for continuing development work.\n\nBefore providing your final summary, wrap "
                  "your analysis in <analysis> tags to organize your thoughts and ensure completeness.\n\n"
                  "Your summary should include the following sections:\n\n1. **Primary Request and "
                  "Intent**: What has the user asked for? Include ALL explicit requests made during the "
                  "conversation.\n2. **Key Technical Concepts**: "),
      std::string::npos);
  EXPECT_NE(
      prompt.find("\n5. **Problem Solving Progress**: Current state of each problem — what's solved and what "
                  "remains.\n6. **All User Messages**: "),
      std::string::npos);
  EXPECT_NE(
      prompt.find("Quote the user's request verbatim to prevent drift.\n\nFormat your response exactly as "
                  "follows:\n\n<analysis>\nYour reasoning about what information is most important to "
                  "preserve\n</analysis>\n\n<summary>\nYour detailed, structured summary following the 9 "
                  "sections above\n</summary>\n\nREMINDER: Do NOT call any tools."),
      std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Tool calls will be rejected and you will fail the task."));
  // The newline in front of each number makes the match count only at the start of a line. The
  // nine headings must agree with the closing format text, which speaks of "the 9 sections above".
  for (int n = 1; n <= 9; ++n)
    EXPECT_NE(prompt.find("\n" + std::to_string(n) + ". **"), std::string::npos) << n;
}

TEST(CompactSummaryTest, CollapseBlankLines) {
  // Of a run of blank lines the first is kept with its own characters and the rest go. In the
  // third case the lines are "a", a space, a tab and "b": the space line stays, the tab line is
  // dropped, each CRLF becomes a plain newline and the final line end disappears. A lone carriage
  // return does not end a line, so "a\rb" passes through unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a\n\n\n\nb", "a\n\nb"},
      {"a\r\n \r\n\t\r\nb\r\n", "a\n \nb"},
      {"a\n\n", "a\n"},
      {"\n\na", "a"},  // a leading blank line adds nothing to an empty output
      {"a\rb", "a\rb"},
      {"x\n\u3000\n\ny", "x\n\u3000\ny"},  // Unicode white space makes a line blank
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_blank_lines(in), out) << in;
}

TEST(CompactSummaryTest, FormatTheModelsAnswer) {
  // In the first case the analysis block is removed, the inside of the summary block is trimmed
  // and "Summary:" goes on the line above it. Text outside a filled summary block is dropped, as
  // in the fifth case. An answer without tags only has its blank lines collapsed and its ends
  // trimmed. Tags in the wrong order do not form a block and stay as plain text.
  const std::pair<const char*, const char*> cases[] = {
      {"<analysis>think</analysis>\n\n\n<summary>\n  the summary \n</summary>", "Summary:\nthe summary"},
      {"plain answer\n\n\n\nsecond  \n", "plain answer\n\nsecond"},
      // An empty summary block: the whole answer without its analysis.
      {"<analysis>x</analysis>\nbefore\n<summary> \n </summary>", "before\n<summary> \n </summary>"},
      // A closing analysis tag before the opening one keeps the analysis.
      {"</analysis> keep <analysis> this", "</analysis> keep <analysis> this"},
      {"<summary>s</summary> and <analysis>gone</analysis>", "Summary:\ns"},
      {"</summary><summary>", "</summary><summary>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_compact_summary(in), out) << in;
}

TEST(CompactSummaryTest, SummaryContent) {
  // With a one-character summary the sizes pin the fixed wording: 153 bytes stand before the
  // summary, and the flag adds 284 bytes after it. The flag must only append, hence the prefix
  // check, so a change to either fixed text has to change these numbers too.
  const std::string with = build_summary_content("S", true);
  const std::string without = build_summary_content("S", false);
  EXPECT_EQ(without.size(), 153u + 1);
  EXPECT_EQ(with.size(), 153u + 1 + 284);
  EXPECT_TRUE(with.starts_with(without));
  EXPECT_TRUE(without.ends_with("earlier portion of the conversation.\n\nS"));
  EXPECT_TRUE(with.ends_with("Pick up the last task as if the break never happened."));
}

TEST(CompactRetryTest, TruncationDropsTheOldestFifth) {
  struct Case {
    std::size_t count;
    std::size_t dropped;
  };
  // The dropped count is the whole part of count / 5, but at least one: 2 / 5 gives 0 and becomes
  // 1, 7 / 5 gives 1, 12 / 5 gives 2 and 25 / 5 gives 5.
  for (const Case c : {Case{2, 1}, Case{7, 1}, Case{12, 2}, Case{25, 5}}) {
    std::vector<Message> messages;
    // Roles alternate from a user message at index 0, so even indexes are user messages. The
    // marker check below relies on this parity.
    for (std::size_t i = 0; i < c.count; ++i)
      messages.push_back(
          compaction_test_message(i % 2 == 0 ? Role::User : Role::Assistant, std::to_string(i)));
    const auto before = messages;
    const auto out = truncate_for_retry(messages);
    ASSERT_TRUE(out) << c.count;
    // The caller's list stays as it was; the shortened history is a separate value.
    EXPECT_EQ(messages, before);
    // The shortened history must still open with a user message. Of 7 messages one is dropped,
    // index 1 is an assistant message, so a user marker goes in front and the size is 7 - 1 + 1 =
    // 7. Of 12 two are dropped, index 2 is a user message, and 10 remain without a marker.
    const bool first_kept_is_user = c.dropped % 2 == 0;
    const std::size_t marker = first_kept_is_user ? 0 : 1;
    ASSERT_EQ(out->size(), c.count - c.dropped + marker) << c.count;
    if (marker == 1) {
      EXPECT_EQ(out->front(),
                compaction_test_message(Role::User, "[earlier conversation truncated for compaction retry]"));
    }
    EXPECT_EQ((*out)[marker], messages[c.dropped]) << c.count;
  }
  // With no message or just one, nothing could be dropped and still leave a history, so there is
  // no result to retry with.
  EXPECT_FALSE(truncate_for_retry({}));
  EXPECT_FALSE(truncate_for_retry({compaction_test_message(Role::User, "only")}));
}

TEST(CompactEstimateTest, TextQuarterAndToolCallsThird) {
  EXPECT_EQ(estimate_tokens_from_messages({}), 0u);
  // The 400-byte second string of the thinking block, the 90-byte value in the last member of the
  // tool call and the ids must not count. The two strings are long enough that counting either
  // would visibly change the sum.
  std::vector<Message> messages{
      Message{Role::User, {cb::Text{std::string(7, 'a')}}, std::nullopt},
      Message{Role::Assistant,
              {cb::Thinking{std::string(5, 't'), std::string(400, 's')},
               cb::ToolUse{"id-not-counted", "Read", Json{{"file_path", "x"}},
                           Json{{"big", std::string(90, 'e')}}}},
              std::nullopt},
      Message{Role::User, {cb::ToolResult{"id", std::string(4, 'r'), false}}, std::nullopt},
  };
  // A = 7 + 5 + 4 = 16 -> 4; B = 4 + len({"file_path":"x"}) = 4 + 17 = 21 -> 7.
  EXPECT_EQ(estimate_tokens_from_messages(messages), 4u + 7u);
}

TEST(CompactErrorTest, DisplayTexts) {
  using Kind = CompactError::Kind;
  // Each kind fills only the members its text needs: the provider error, the count or the message.
  // The others stay empty or zero and must not show up in the text.
  const std::pair<CompactError, const char*> cases[] = {
      {CompactError{Kind::Provider, engine_providers::ProviderError::api(500, "down"), 0, {}},
       "LLM provider error: API error 500: down"},
      {CompactError{Kind::PromptTooLong, std::nullopt, 2, {}}, "Prompt too long after 2 retries"},
      {CompactError{Kind::EmptyResponse, std::nullopt, 0, {}}, "Empty response from LLM"},
      {CompactError{Kind::Stream, std::nullopt, 0, "overloaded"}, "Stream error: overloaded"},
      {CompactError{Kind::CircuitBreaker, std::nullopt, 3, {}},
       "Circuit breaker tripped after 3 consecutive failures"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

boost::asio::awaitable<std::expected<std::string, CompactError>> compaction_test_collect(
    std::vector<engine_types::LlmEvent> events) {
  // Everything is sent before anything is received, in the same coroutine, so the channel needs
  // room for all events at once; a full channel would leave the send waiting for a reader that
  // comes later.
  auto channel = engine_providers::make_event_channel(events.size() + 1);
  for (auto& event : events) co_await channel.sender.send(std::move(event));
  { auto closing = std::move(channel.sender); }
  // The sender was moved into a scope that has already ended, which closes the channel. Without
  // that, a list lacking a final event would leave the collector waiting for more.
  co_return co_await collect_stream_text(std::move(channel.receiver));
}

TEST(CompactStreamTest, CollectsTextUpToTheEnd) {
  using engine_types::LlmEvent;
  // Thinking and tool calls add nothing to the text, and reading stops at Done, so "after" is
  // never picked up.
  auto done = run_to_end(compaction_test_collect({ev::ThinkingDelta{"hm"}, ev::TextDelta{"a"},
                                                  ev::ToolUse{"i", "Read", Json::object(), std::nullopt},
                                                  ev::TextDelta{"b"}, ev::Done{}, ev::TextDelta{"after"}}));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, "ab");

  // An error event discards the text collected so far; the caller gets the error and not a partial
  // "a".
  auto failed = run_to_end(compaction_test_collect({ev::TextDelta{"a"}, ev::Error{"overloaded"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Stream error: overloaded");

  // A stream that closes without Done counts as failed even though text arrived, so a cut-off
  // summary is not taken for a whole one.
  auto cut = run_to_end(compaction_test_collect({ev::TextDelta{"text came"}}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(), "Empty response from LLM");
}

}  // namespace
}  // namespace mirbex::engine_agent
