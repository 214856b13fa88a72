#pragma once
// The prefix of the first message of an ACP session: the conversation's
// assistant rules and an index of the skills the agent may ask for with
// "[LOAD_SKILL: skill-name]".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirbex::ai_agent {

struct SkillIndex {
  std::string name;
  std::string description;
};

// Empty for no skills; otherwise the heading, the loading convention and
// one line per skill, joined by line feeds, without a final one.
std::string build_skills_index_text(const std::vector<SkillIndex>& skills);

// The message, after an "[Assistant Rules]" block when rules are given (even
// empty) or skills are listed; the message unchanged otherwise.
std::string prepare_first_message_with_skills_index(std::string_view message,
                                                    const std::vector<SkillIndex>& skills,
                                                    const std::optional<std::string>& rules);

}  // namespace mirbex::ai_agent
