// Clearing old tool results in place.

#include <gtest/gtest.h>

#include "mirbex/engine_agent/compaction.hpp"

namespace mirbex::engine_agent {
namespace {

namespace cb = engine_types::content_block;
using engine_types::Message;
using engine_types::Role;

// A conversation of `count` calls of `tool`, each answered by a result of
// `result_size` bytes; the assistant messages carry no time stamp.
std::vector<Message> micro_test_history(std::size_t count, const std::string& tool = "Read",
                                        std::size_t result_size = 40) {
  // The opening message fixes the positions the tests index: call i sits at 1 + 2i and its result
  // at 2 + 2i, so messages[1] is the first call and messages[2] its result.
  std::vector<Message> messages{Message{Role::User, {cb::Text{"go"}}, std::nullopt}};
  for (std::size_t i = 0; i < count; ++i) {
    // Unique within one history, for example "Read-0"; a result is tied to its tool's name through
    // this id.
    const std::string id = tool + "-" + std::to_string(i);
    messages.push_back(
        Message{Role::Assistant, {cb::ToolUse{id, tool, Json::object(), std::nullopt}}, std::nullopt});
    // Even calls are marked as errors, so the first result has a mark whose survival can be
    // checked after clearing.
    messages.push_back(
        Message{Role::User, {cb::ToolResult{id, std::string(result_size, 'x'), i % 2 == 0}}, std::nullopt});
  }
  return messages;
}

// Gathers the result texts in conversation order, so index i belongs to call i of the history.
std::vector<std::string> micro_test_contents(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    for (const auto& b : m.content)
      if (const auto* r = std::get_if<cb::ToolResult>(&b)) out.push_back(r->content);
  return out;
}

// Both conditions must hold: more eligible results than twice the number kept, and enough of the
// window used. With 5 kept, 10 results are too few and 11 suffice; with a window of 200000, the
// fill limit is 120000 tokens and is inclusive.
TEST(MicroCompactionTest, CountTestAboveTwiceKeepRecentWhenTheWindowIsFull) {
  engine_config::CompactConfig compact;  // keep 5, window 200000
  EXPECT_FALSE(should_microcompact(micro_test_history(10), compact, 150000));
  EXPECT_TRUE(should_microcompact(micro_test_history(11), compact, 150000));
  // Fill test: 60 % of the window.
  EXPECT_FALSE(should_microcompact(micro_test_history(11), compact, 119999));
  EXPECT_TRUE(should_microcompact(micro_test_history(11), compact, 120000));
  // Products saturate rather than wrap.
  EXPECT_TRUE(
      should_microcompact(micro_test_history(11), compact, std::numeric_limits<std::uint64_t>::max()));
  compact.context_window = 0;  // no fill test
  // Zero tokens used, yet the answer is yes: without a window, the count alone decides.
  EXPECT_TRUE(should_microcompact(micro_test_history(11), compact, 0));
  compact.enabled = false;
  // The switch wins even though 50 results and 190000 tokens would pass both tests.
  EXPECT_FALSE(should_microcompact(micro_test_history(50), compact, 190000));
}

TEST(MicroCompactionTest, ClearsAllButTheNewestKeptResults) {
  engine_config::CompactConfig compact;
  // Size 41 shows how the estimate rounds: each result counts 41 / 4 = 10, so six give 60, whereas
  // dividing the sum of 246 would give 61.
  auto messages = micro_test_history(11, "Read", 41);
  const auto [cleared, freed] = microcompact(messages, compact);
  EXPECT_EQ(cleared, 6u);
  EXPECT_EQ(freed, 6u * (41 / 4));
  const auto contents = micro_test_contents(messages);
  // With 11 results and 5 kept, indexes 0 to 5 are cleared and 6 to 10 keep their text.
  for (std::size_t i = 0; i < contents.size(); ++i)
    EXPECT_EQ(contents[i], i < 6 ? "[Tool result cleared]" : std::string(41, 'x')) << i;
  // Ids and error marks stay.
  const auto& first = std::get<cb::ToolResult>(messages[2].content[0]);
  EXPECT_EQ(first.tool_use_id, "Read-0");
  EXPECT_TRUE(first.is_error);
  // Cleared results are no longer eligible: a second pass changes nothing.
  EXPECT_EQ(microcompact(messages, compact), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(should_microcompact(messages, compact, 190000));
}

// Each history has 20 results and is checked at 190000 tokens, which would pass the count and fill
// tests, so a no can only come from eligibility.
TEST(MicroCompactionTest, OnlyLiveResultsOfCompactableTools) {
  engine_config::CompactConfig compact;
  // Results of other tools neither count nor get cleared.
  auto skills = micro_test_history(20, "Skill");
  EXPECT_FALSE(should_microcompact(skills, compact, 190000));
  EXPECT_EQ(microcompact(skills, compact).first, 0u);
  // Results whose call is gone (after a full compaction) stay.
  auto orphans = micro_test_history(20);
  // Replacing the calls leaves result ids that no longer lead to a tool name, so nothing shows
  // that they came from a compactable tool.
  for (auto& m : orphans)
    if (m.role == Role::Assistant) m.content = {cb::Text{"call dropped"}};
  EXPECT_FALSE(should_microcompact(orphans, compact, 190000));
  EXPECT_EQ(microcompact(orphans, compact).first, 0u);
  // An empty tool list disables clearing.
  compact.compactable_tools.clear();
  auto reads = micro_test_history(20);
  EXPECT_FALSE(should_microcompact(reads, compact, 190000));
  EXPECT_EQ(microcompact(reads, compact).first, 0u);
}

// The two functions treat zero differently. The count test uses it as is, so a single result is
// already above 2 * 0, while clearing keeps at least one. A yes can therefore be followed by a
// pass that clears nothing, and with 3 results it clears 2.
TEST(MicroCompactionTest, KeepRecentZeroStillKeepsTheNewest) {
  engine_config::CompactConfig compact;
  compact.micro_keep_recent = 0;
  auto messages = micro_test_history(1);
  EXPECT_TRUE(should_microcompact(messages, compact, 190000));  // 1 > 0
  EXPECT_EQ(microcompact(messages, compact).first, 0u);
  messages = micro_test_history(3);
  EXPECT_EQ(microcompact(messages, compact).first, 2u);
  EXPECT_EQ(micro_test_contents(messages).back(), std::string(40, 'x'));
}

// The token count is 0 throughout and there is a single result, so neither count nor fill can give
// a yes; only the time since the last assistant message can.
TEST(MicroCompactionTest, IdleGapAnswersYesWhateverTheFill) {
  engine_config::CompactConfig compact;
  auto messages = micro_test_history(1);
  const auto now = common::UtcTime::now();
  auto stamp = [&](std::int64_t seconds_ago) {
    // messages[1] is the history's only assistant message. Negative arguments put the stamp in the
    // future: -3600 * 5 means five hours ahead.
    messages[1].timestamp = common::UtcTime{now.unix_nanos - seconds_ago * 1'000'000'000};
  };
  stamp(3601);
  EXPECT_TRUE(should_microcompact(messages, compact, 0));
  EXPECT_EQ(microcompact(messages, compact).first, 0u);  // one result: nothing beyond keep
  stamp(600);
  EXPECT_FALSE(should_microcompact(messages, compact, 0));
  stamp(-3600 * 5);  // a clock that went backwards is not idle time
  EXPECT_FALSE(should_microcompact(messages, compact, 0));
  // Only the newest stamped assistant message counts.
  stamp(7200);
  // This newer stamp hides the one from 7200 seconds ago, which on its own would count as idle.
  messages.push_back(Message{Role::Assistant, {cb::Text{"recent"}}, now});
  EXPECT_FALSE(should_microcompact(messages, compact, 0));
  messages.push_back(Message{Role::Assistant, {cb::Text{"unstamped"}}, std::nullopt});
  EXPECT_FALSE(should_microcompact(messages, compact, 0));
}

// Two calls share the id "a", and the later one, Skill, replaces Read in the map. The result is
// then judged as a Skill result, so it is not eligible when only Read is compactable.
TEST(MicroCompactionTest, ToolNameMapLaterIdsWin) {
  std::vector<Message> messages{
      Message{Role::Assistant, {cb::ToolUse{"a", "Read", Json::object(), std::nullopt}}, std::nullopt},
      Message{Role::Assistant, {cb::ToolUse{"a", "Skill", Json::object(), std::nullopt}}, std::nullopt},
      Message{Role::User, {cb::ToolResult{"a", "out", false}}, std::nullopt},
  };
  const auto names = build_tool_name_map(messages);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.at("a"), "Skill");
  const std::unordered_set<std::string_view> compactable{"Read"};
  EXPECT_FALSE(is_compactable_and_live(messages[2].content[0], names, compactable));
  // The tool matches here, so it is the placeholder text alone that marks the result as already
  // cleared.
  EXPECT_FALSE(
      is_compactable_and_live(cb::ToolResult{"a", "[Tool result cleared]", false}, names, {"Skill"}));
  EXPECT_TRUE(is_compactable_and_live(messages[2].content[0], names, {"Skill"}));
  EXPECT_FALSE(is_compactable_and_live(cb::Text{"a"}, names, {"Skill"}));
}

}  // namespace
}  // namespace mirbex::engine_agent
