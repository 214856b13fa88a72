#include "mirbex/engine_skills/executor.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>

#include "completion_count.hpp"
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
    using Result = std::expected<std::string, ShellExecutionError>;
    struct InlineRun {
      std::vector<std::optional<Result>> results;
      CompletionCount count;
      explicit InlineRun(std::size_t n) : results(n), count(n) {}
    };
    auto run = std::make_shared<InlineRun>(matches.size());
    const auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      auto store = [run, i, command = matches[i].command](std::exception_ptr failure, Result result) {
        if (failure) result = std::unexpected(ShellExecutionError{command, "the command could not be run"});
        run->results[i] = std::move(result);
        run->count.done();
      };
      boost::asio::co_spawn(executor, run_inline_command(matches[i].command, cwd), std::move(store));
    }
    co_await run->count.wait_all();
    for (std::size_t i = 0; i < matches.size(); ++i) {
      auto& result = *run->results[i];
      if (!result)
        co_return std::unexpected(ShellExecutionError{matches[i].pattern, result.error().to_string()});
    }
    for (std::size_t i = matches.size(); i-- > 0;) {
      text.replace(matches[i].start, matches[i].end - matches[i].start, **run->results[i]);
    }
  }
  co_return substitute_args(text, args, skill.argument_names);
}

}  // namespace mirbex::engine_skills
