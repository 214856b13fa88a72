#pragma once
// A skill's text prepared for inline use: its folder line, environment
// placeholders, the output of its inline commands (trusted skills only), and
// its argument placeholders, in this order.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

#include "mirbex/engine_skills/shell.hpp"
#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

// The skill text before commands and arguments are processed.
std::string content_before_commands(const SkillMetadata& skill, const std::optional<std::string>& session_id);
// Whether preparing the skill would run at least one command.
bool runs_embedded_commands(const SkillMetadata& skill, const std::optional<std::string>& session_id);
// The finished text, or the first failing command (in text order) after all
// have run. The commands run at once; a cancelled caller has every one
// killed and ends with operation_aborted.
boost::asio::awaitable<std::expected<std::string, ShellExecutionError>> prepare_inline_content(
    SkillMetadata skill, std::optional<std::string> args, std::optional<std::string> session_id,
    std::string cwd);

}  // namespace mirbex::engine_skills
