/*
 * Builds the skill list shown to the model in a first message and keeps the skills found for a set
 * of names. `discover_by_names` filters what `list_` returns, replaces the stored map and then
 * marks discovery as done. `skills_by_name` and `discovered` return copies, each read under its
 * own lock.
 */
#include "mirbex/ai_agent/skill_manager.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <unordered_map>

namespace mirbex::ai_agent {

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
  // Rules that are present but empty still produce the rules block; only absent rules together
  // with no skills leave the message untouched.
  if (!rules && index.empty()) return std::string(message);
  std::vector<std::string_view> lines{"[Assistant Rules]"};
  if (rules && !rules->empty()) lines.push_back(*rules);
  if (!index.empty()) lines.push_back(index);
  lines.push_back("[/Assistant Rules]");
  lines.push_back("");
  lines.push_back(message);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

boost::asio::awaitable<std::vector<SkillIndex>> AcpSkillManager::discover_by_names(
    std::vector<std::string> names) {
  std::vector<SkillIndex> found;
  if (!names.empty() && list_) {
    // `binary_search` below needs sorted names.
    std::sort(names.begin(), names.end());
    std::vector<SkillIndex> available;
    available = co_await list_();
    std::unordered_map<std::string, std::size_t> position;
    for (auto& item : available) {
      if (!std::binary_search(names.begin(), names.end(), item.name)) continue;
      // When a skill name is listed twice, the later item replaces the earlier one but keeps its
      // position in the result.
      if (const auto it = position.find(item.name); it != position.end()) {
        found[it->second] = std::move(item);
        continue;
      }
      position.emplace(item.name, found.size());
      found.push_back(std::move(item));
    }
  }
  // Listing is finished before the lock is taken, so readers do not wait for it. Empty `names` or
  // an unset `list_` still clears the map and sets `discovered_`.
  common::async::Mutex::Guard skills_guard;
  skills_guard = co_await skills_lock_.lock();
  skills_by_name_.clear();
  for (const auto& skill : found) skills_by_name_.insert_or_assign(skill.name, skill);
  common::async::Mutex::Guard discovered_guard;
  discovered_guard = co_await discovered_lock_.lock();
  discovered_ = true;
  co_return found;
}

boost::asio::awaitable<std::map<std::string, SkillIndex>> AcpSkillManager::skills_by_name() {
  common::async::Mutex::Guard guard;
  guard = co_await skills_lock_.lock();
  co_return skills_by_name_;
}

boost::asio::awaitable<bool> AcpSkillManager::discovered() {
  common::async::Mutex::Guard guard;
  guard = co_await discovered_lock_.lock();
  co_return discovered_;
}

}  // namespace mirbex::ai_agent
