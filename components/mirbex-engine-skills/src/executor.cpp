#include "mirbex/engine_skills/executor.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "mirbex/common/async/every_one.hpp"
#include "mirbex/engine_skills/substitution.hpp"

namespace mirbex::engine_skills {

std::string content_before_commands(const SkillMetadata& skill,
                                    const std::optional<std::string>& session_id) {
  std::string text =
      skill.base_dir ? fmt::format("Base directory for this skill: {}\n\n{}", *skill.base_dir, skill.content)
                     : skill.content;
  return substitute_env_vars(text, skill.base_dir, session_id);
}

bool runs_embedded_commands(const SkillMetadata& skill, const std::optional<std::string>& session_id) {
  if (!is_trusted(skill.source)) return false;
  return contains_shell_commands(content_before_commands(skill, session_id), skill.loaded_from);
}

boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> prepare_inline_content(
    SkillMetadata skill, std::optional<std::string> args, std::optional<std::string> session_id,
    std::string cwd) {
  std::string text = content_before_commands(skill, session_id);
  const auto matches =
      is_trusted(skill.source) ? commands_to_run(text, skill.loaded_from) : std::vector<ShellMatch>{};
  if (!matches.empty()) {
    // All commands run at once, as one operation of the caller's: a
    // cancelled caller cancels every command (each kills its group) and ends
    // cancelled itself.
    const auto executor = co_await boost::asio::this_coro::executor;
    using Operation = decltype(boost::asio::co_spawn(executor, run_inline_command(std::string(), cwd),
                                                     boost::asio::deferred));
    std::vector<Operation> operations;
    operations.reserve(matches.size());
    for (const auto& match : matches) {
      operations.push_back(
          boost::asio::co_spawn(executor, run_inline_command(match.command, cwd), boost::asio::deferred));
    }
    auto [order, failures, results] = co_await mirbex::common::async::every_one(std::move(operations));
    (void)order;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!failures[i]) continue;
      try {
        std::rethrow_exception(failures[i]);
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
      } catch (const std::exception&) {
      }
      results[i] = std::unexpected(ShellExecutionError{matches[i].command, "the command could not be run"});
    }
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!results[i])
        co_return std::unexpected(ShellExecutionError{matches[i].pattern, results[i].error().to_string()});
    }
    for (std::size_t i = matches.size(); i-- > 0;) {
      text.replace(matches[i].start, matches[i].end - matches[i].start, *results[i]);
    }
  }
  co_return substitute_args(text, args, skill.argument_names);
}

}  // namespace mirbex::engine_skills
