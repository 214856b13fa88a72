#include "mirbex/ai_agent/skill_manager.hpp"

namespace mirbex::ai_agent {

namespace {

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string build_skills_index_text(const std::vector<SkillIndex>& skills) {
  if (skills.empty()) return {};
  std::string out =
      "## Available Skills\n\nTo load a skill, include `[LOAD_SKILL: skill-name]` in your response.\n";
  for (const auto& skill : skills) {
    out += "\n- **";
    out += skill.name;
    out += "**: ";
    out += skill.description;
  }
  return out;
}

std::string prepare_first_message_with_skills_index(std::string_view message,
                                                    const std::vector<SkillIndex>& skills,
                                                    const std::optional<std::string>& rules) {
  const std::string index = build_skills_index_text(skills);
  if (!rules && index.empty()) return std::string(message);
  std::vector<std::string_view> lines{"[Assistant Rules]"};
  if (rules && !rules->empty()) lines.push_back(*rules);
  if (!index.empty()) lines.push_back(index);
  lines.push_back("[/Assistant Rules]");
  lines.push_back("");
  lines.push_back(message);
  return join_lines(lines);
}

}  // namespace mirbex::ai_agent
