#include "mirbex/engine_agent/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/engine_agent/output.hpp"

namespace mirbex::engine_agent {

SlashCommand* CommandRegistry::find(std::string_view name) const {
  for (const auto& command : commands_) {
    if (command->name() == name) return command.get();
    const auto aliases = command->aliases();
    if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) return command.get();
  }
  return nullptr;
}

boost::asio::awaitable<std::expected<CommandResult, CommandError>> ClearCommand::execute(
    CommandContext context, std::string) {
  context.messages.clear();
  context.last_input_tokens = 0;
  context.compaction_failures = 0;
  context.output.emit_info("Conversation cleared");
  co_return CommandResult::Continue;
}

boost::asio::awaitable<std::expected<CommandResult, CommandError>> HelpCommand::execute(
    CommandContext context, std::string) {
  context.output.emit_info(help_text(context.commands));
  co_return CommandResult::Continue;
}

boost::asio::awaitable<std::expected<CommandResult, CommandError>> QuitCommand::execute(CommandContext,
                                                                                        std::string) {
  co_return CommandResult::Exit;
}

CommandRegistry default_registry() {
  CommandRegistry registry;
  registry.add(std::make_unique<CompactCommand>());
  registry.add(std::make_unique<ClearCommand>());
  registry.add(std::make_unique<HelpCommand>());
  registry.add(std::make_unique<QuitCommand>());
  return registry;
}

std::string help_text(const CommandRegistry& registry) {
  std::vector<const SlashCommand*> sorted;
  for (const auto& command : registry.commands()) sorted.push_back(command.get());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SlashCommand* a, const SlashCommand* b) { return a->name() < b->name(); });
  std::string out = "Available commands:\n";
  for (const auto* command : sorted)
    out += fmt::format("  /{} — {}\n", command->name(), command->description());
  // Trailing white space of the whole text goes.
  const std::string_view trimmed = common::trim_white_space(out);
  out.resize(static_cast<std::size_t>(trimmed.data() + trimmed.size() - out.data()));
  return out;
}

std::optional<SlashInvocation> parse_slash_command(std::string_view input) {
  const std::string_view text = common::trim_white_space(input);
  if (!text.starts_with('/')) return std::nullopt;
  const std::string_view rest = text.substr(1);
  for (std::size_t i = 0; i < rest.size();) {
    const auto step = common::text::decode_utf8(rest, i);
    const std::size_t length = std::max<std::size_t>(1, step.length);
    if (step.ok && common::is_white_space(step.code_point)) {
      return SlashInvocation{std::string(rest.substr(0, i)),
                             std::string(common::trim_white_space(rest.substr(i + length)))};
    }
    i += length;
  }
  return SlashInvocation{std::string(rest), {}};
}

boost::asio::awaitable<std::optional<std::expected<void, AgentError>>> run_slash_command(
    CommandContext context, std::string input) {
  auto invocation = parse_slash_command(input);
  if (!invocation) co_return std::nullopt;
  SlashCommand* command = context.commands.find(invocation->name);
  if (command == nullptr) co_return std::nullopt;
  // The input's first word, slash included.
  const std::string word = "/" + invocation->name;
  auto result = co_await command->execute(context, std::move(invocation->args));
  if (!result) {
    logger()->error("Slash command failed command={} error={}", word, result.error().display());
    co_return std::unexpected(AgentError::api(result.error().display()));
  }
  if (*result == CommandResult::Exit) {
    logger()->info("Slash command executed: exit command={}", word);
    co_return std::unexpected(AgentError::user_aborted());
  }
  logger()->info("Slash command executed command={}", word);
  co_return std::expected<void, AgentError>{};
}

}  // namespace mirbex::engine_agent
