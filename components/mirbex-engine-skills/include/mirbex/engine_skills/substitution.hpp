#pragma once
// Placeholders of a skill text: the skill's folder and the session
// identifier, and the arguments passed to the skill (whole, by position or
// by declared name). Pure text functions; none fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::engine_skills {

// Splits at spaces and tabs outside quotes; quotes join, no escapes.
std::vector<std::string> parse_arguments(std::string_view args);

// Fills $name, $ARGUMENTS[n], $n and $ARGUMENTS. With no argument text the
// text is returned unchanged; a non-empty argument text that filled nothing
// is appended as "\n\nARGUMENTS: ...".
std::string substitute_args(std::string_view text, const std::optional<std::string>& args,
                            const std::vector<std::string>& argument_names);

// Fills ${MIRBEX_SKILL_DIR} / ${TOLVRS_SKILL_DIR} and ${MIRBEX_SESSION_ID} /
// ${TOLVRS_SESSION_ID} when their values are given.
std::string substitute_env_vars(std::string_view text, const std::optional<std::string>& skill_dir,
                                const std::optional<std::string>& session_id);

}  // namespace mirbex::engine_skills
