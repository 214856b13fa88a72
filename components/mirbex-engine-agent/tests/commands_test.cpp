#include "mirbex/engine_agent/commands.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/run_to_end.hpp"
#include "recording_sink.hpp"

namespace mirbex::engine_agent {
namespace {

using common::testing::run_to_end;
using engine_types::Message;
using engine_types::Role;

// Fails on every call. It also shows that a command added to the default registry can be run and
// is listed by the help.
class FailingCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "fail"; }
  std::string_view description() const override { return "Fails"; }
  boost::asio::awaitable<std::expected<CommandResult, CommandError>> execute(CommandContext,
                                                                             std::string) override {
    co_return std::unexpected(CommandError{"broken"});
  }
};

// The engine state a command works on.
struct CommandsTestEngine {
  // The history and both counters start out non-empty, so a command that fails to reset one of
  // them shows up.
  std::vector<Message> messages{Message{Role::User, {engine_types::content_block::Text{"hi"}}, {}}};
  std::uint64_t last_input_tokens = 500;
  std::uint32_t compaction_failures = 2;
  engine_config::CompactConfig compact;
  testing::RecordingSink output;
  CommandRegistry commands = default_registry();

  std::optional<std::expected<void, AgentError>> run(std::string input) {
    // The context has to refer to these members, because the tests read the changes from them
    // after the run. The provider is null, so commands that need the model can't be run through
    // this struct.
    CommandContext context{messages, last_input_tokens, compaction_failures, compact, nullptr, "model",
                           output,   commands};
    return run_to_end(run_slash_command(context, std::move(input)));
  }
};

TEST(SlashCommandsTest, Recognition) {
  struct Case {
    const char* input;
    bool is_command;
    const char* name;
    const char* args;
  };
  // The name ends at the first white space, and the ideographic space U+3000 counts as such.
  // Spaces inside the arguments stay, while those around them go. A slash alone, or one followed
  // by a space, is still a command, but with an empty name.
  const Case cases[] = {
      {"  /help  ", true, "help", ""},
      {"/clear now", true, "clear", "now"},
      {"/clear\u3000  a b ", true, "clear", "a b"},
      {"/", true, "", ""},
      {"/ compact", true, "", "compact"},
      {"hello /help", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_slash_command(c.input);
    ASSERT_EQ(parsed.has_value(), c.is_command) << c.input;
    if (!parsed) continue;
    EXPECT_EQ(parsed->name, c.name) << c.input;
    EXPECT_EQ(parsed->args, c.args) << c.input;
  }
}

TEST(SlashCommandsTest, WhatReachesTheModel) {
  CommandsTestEngine engine;
  // Names are case-sensitive, so "/Quit" is as unknown as "/unknown". An empty name matches no
  // command either, so "/ compact" doesn't run compact.
  for (const char* input : {"/Quit", "/", "/ compact", "/unknown", "plain text"}) {
    EXPECT_FALSE(engine.run(input).has_value()) << input;
  }
  EXPECT_EQ(engine.messages.size(), 1u);
}

TEST(SlashCommandsTest, QuitAndExitEndTheRunAsAborted) {
  // "/exit" works as a second name for quit; the help and the registry list only "quit".
  for (const char* input : {"/quit", "/exit"}) {
    CommandsTestEngine engine;
    auto outcome = engine.run(input);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->has_value());
    EXPECT_EQ(outcome->error().display(), "User aborted the session");
    EXPECT_EQ(engine.messages.size(), 1u);
  }
}

TEST(SlashCommandsTest, ClearEmptiesHistoryAndCounters) {
  CommandsTestEngine engine;
  common::testing::LogCapture log("mirbex_engine_agent");
  for (int i = 0; i < 2; ++i) {  // the second time on an empty conversation
    auto outcome = engine.run("/clear now");
    // The outer check says that the input was taken as a command, the inner one that the command
    // succeeded.
    ASSERT_TRUE(outcome && outcome->has_value());
  }
  EXPECT_TRUE(engine.messages.empty());
  EXPECT_EQ(engine.last_input_tokens, 0u);
  EXPECT_EQ(engine.compaction_failures, 0u);
  EXPECT_EQ(engine.output.infos, (std::vector<std::string>{"Conversation cleared", "Conversation cleared"}));
  EXPECT_EQ(log.count("Slash command executed command=/clear"), 2);
}

TEST(SlashCommandsTest, HelpListsCommandsByName) {
  CommandsTestEngine engine;
  engine.commands.add(std::make_unique<FailingCommand>());
  ASSERT_TRUE(engine.run("  /help  "));
  // The help sorts by name: "fail" was added last but stands between "compact" and "help".
  EXPECT_EQ(engine.output.infos,
            std::vector<std::string>{"Available commands:\n  /clear — Clear conversation history\n"
                                     "  /compact — Compress conversation context\n  /fail — Fails\n"
                                     "  /help — List available commands\n  /quit — Exit the REPL"});
}

TEST(SlashCommandsTest, DefaultRegistryOrder) {
  const CommandRegistry registry = default_registry();
  std::vector<std::string_view> names;
  for (const auto& command : registry.commands()) names.push_back(command->name());
  // The registry itself keeps its own order, with compact before clear, unlike the sorted help
  // text.
  EXPECT_EQ(names, (std::vector<std::string_view>{"compact", "clear", "help", "quit"}));
}

TEST(SlashCommandsTest, AFailedCommandEndsTheRunWithItsText) {
  CommandsTestEngine engine;
  engine.commands.add(std::make_unique<FailingCommand>());
  common::testing::LogCapture log("mirbex_engine_agent", spdlog::level::info);
  auto outcome = engine.run("/fail");
  ASSERT_TRUE(outcome && !outcome->has_value());
  // The command's own text "broken" comes out behind the prefix of the agent error that wraps it,
  // while the log has it bare.
  EXPECT_EQ(outcome->error().display(), "API error: broken");
  EXPECT_EQ(log.count("Slash command failed command=/fail error=broken"), 1);
}

}  // namespace
}  // namespace mirbex::engine_agent
