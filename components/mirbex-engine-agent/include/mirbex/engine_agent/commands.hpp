#pragma once
// Slash commands: a user message "/name args" naming a known command runs
// locally and never reaches the model.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_agent/error.hpp"
#include "mirbex/engine_config/compact.hpp"
#include "mirbex/engine_types/message.hpp"

namespace mirbex::engine_providers {
class LlmProvider;
}

namespace mirbex::engine_agent {

class OutputSink;
class CommandRegistry;

enum class CommandResult : std::uint8_t { Continue, Exit };

struct CommandError {
  std::string message;
  const std::string& display() const { return message; }
};

// The engine's own state for one execution; a small bundle of references,
// passed by value into the command's coroutine.
struct CommandContext {
  std::vector<engine_types::Message>& messages;
  std::uint64_t& last_input_tokens;
  std::uint32_t& compaction_failures;
  const engine_config::CompactConfig& compact;
  std::shared_ptr<engine_providers::LlmProvider> provider;
  std::string_view model;
  OutputSink& output;
  const CommandRegistry& commands;
};

class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  virtual std::string_view name() const = 0;
  virtual std::vector<std::string_view> aliases() const { return {}; }
  virtual std::string_view description() const = 0;
  virtual boost::asio::awaitable<std::expected<CommandResult, CommandError>> execute(CommandContext context,
                                                                                     std::string args) = 0;
};

class CommandRegistry {
 public:
  void add(std::unique_ptr<SlashCommand> command) { commands_.push_back(std::move(command)); }
  // The first command, in registry order, whose name or one of whose aliases
  // equals `name` exactly.
  SlashCommand* find(std::string_view name) const;
  const std::vector<std::unique_ptr<SlashCommand>>& commands() const { return commands_; }

 private:
  std::vector<std::unique_ptr<SlashCommand>> commands_;
};

// Replaces the history with a model-written summary, whatever the breaker of
// automatic compaction says; failures are reported, never returned.
class CompactCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "compact"; }
  std::string_view description() const override { return "Compress conversation context"; }
  boost::asio::awaitable<std::expected<CommandResult, CommandError>> execute(CommandContext context,
                                                                             std::string args) override;
};

class ClearCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "clear"; }
  std::string_view description() const override { return "Clear conversation history"; }
  boost::asio::awaitable<std::expected<CommandResult, CommandError>> execute(CommandContext context,
                                                                             std::string args) override;
};

class HelpCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "help"; }
  std::string_view description() const override { return "List available commands"; }
  boost::asio::awaitable<std::expected<CommandResult, CommandError>> execute(CommandContext context,
                                                                             std::string args) override;
};

class QuitCommand final : public SlashCommand {
 public:
  std::string_view name() const override { return "quit"; }
  std::vector<std::string_view> aliases() const override { return {"exit"}; }
  std::string_view description() const override { return "Exit the REPL"; }
  boost::asio::awaitable<std::expected<CommandResult, CommandError>> execute(CommandContext context,
                                                                             std::string args) override;
};

// The built-in commands in registry order: compact, clear, help, quit.
CommandRegistry default_registry();

// "Available commands:" and one line per command, sorted by name.
std::string help_text(const CommandRegistry& registry);

struct SlashInvocation {
  std::string name;
  std::string args;
};
// The command word and argument text of an input that, trimmed, starts with
// "/"; none otherwise. Whether the word names a command is the registry's.
std::optional<SlashInvocation> parse_slash_command(std::string_view input);

// Runs the input as a slash command when it names one: none when it does not
// (the input goes to the model); otherwise nothing for a command that ended
// normally, UserAborted for an exit, ApiError with the text of a failure.
boost::asio::awaitable<std::optional<std::expected<void, AgentError>>> run_slash_command(
    CommandContext context, std::string input);

}  // namespace mirbex::engine_agent
