/*
 * Answers three skill questions for a conversation by awaiting the extension skill service: which
 * built-in names are injected automatically, what given names resolve to, and how many links were
 * made in a workspace. The list that resolve_skills returns is the input link_workspace_skills
 * takes. An error result from the service becomes an empty list or a zero count, so a caller
 * cannot tell it from there being no skills.
 */
#include "mirbex/conversation/context/skill_resolver.hpp"

#include <algorithm>

#include "log.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/extension/skills/service.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
namespace skills = extension::skills;

asio::awaitable<std::vector<std::string>> ExtensionSkillResolver::auto_inject_names() const {
  auto listed = co_await skills::list_builtin_auto_skills(*paths_);
  std::vector<std::string> names;
  if (!listed) co_return names;
  names.reserve(listed->size());
  for (auto& item : *listed) names.push_back(std::move(item.name));
  // Sorting makes the result independent of the order in which the service lists the skills; equal
  // names are kept, not merged.
  std::stable_sort(names.begin(), names.end());
  co_return names;
}

asio::awaitable<std::vector<ResolvedAgentSkill>> ExtensionSkillResolver::resolve_skills(
    std::vector<std::string> names) const {
  // With no names the service is not called, so nothing is materialized.
  if (names.empty()) co_return std::vector<ResolvedAgentSkill>{};
  auto resolved = co_await skills::materialize_skills_for_agent(*paths_, kAgentName, std::move(names));
  if (!resolved) {
    const std::string error = resolved.error().display();
    common::log_event(*context::context_logger(), spdlog::level::warn,
                      "resolve_skills failed; returning empty list", {{"error", error}});
    co_return std::vector<ResolvedAgentSkill>{};
  }
  co_return std::move(*resolved);
}

asio::awaitable<std::size_t> ExtensionSkillResolver::link_workspace_skills(
    std::filesystem::path folder, std::vector<std::string> skills_dirs,
    std::vector<ResolvedAgentSkill> skills) const {
  if (skills_dirs.empty() || skills.empty()) co_return 0;
  auto linked = co_await skills::link_workspace_skills(folder, std::move(skills_dirs), std::move(skills));
  if (!linked) {
    const std::string workspace = common::text::utf8_lossy(folder.native());
    const std::string error = linked.error().display();
    common::log_event(*context::context_logger(), spdlog::level::warn, "link_workspace_skills failed",
                      {{"workspace", workspace}, {"error", error}});
    co_return 0;
  }
  co_return *linked;
}

}  // namespace mirbex::conversation
