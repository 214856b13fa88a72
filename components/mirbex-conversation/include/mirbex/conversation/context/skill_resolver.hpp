#pragma once
// The skills a conversation gets: the names injected into every
// conversation, the folders behind skill names, and the linking of skills
// into the folders where an agent's own tool looks for them. Failures are
// logged here and never reach the caller.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mirbex/extension/skills/paths.hpp"

namespace mirbex::conversation {

using extension::skills::ResolvedAgentSkill;

// Implementations may be shared and called concurrently.
class SkillResolver {
 public:
  virtual ~SkillResolver() = default;

  // Sorted by bytes, possibly empty.
  virtual boost::asio::awaitable<std::vector<std::string>> auto_inject_names() const = 0;
  // Sorted by name; possibly empty.
  virtual boost::asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) const = 0;
  // The number of links made in this call: `skills` linked into each of
  // `skills_dirs` (relative to `folder`).
  virtual boost::asio::awaitable<std::size_t> link_workspace_skills(
      std::filesystem::path folder, std::vector<std::string> skills_dirs,
      std::vector<ResolvedAgentSkill> skills) const = 0;
};

// The resolver over the skills service's folders; no state but the folders.
class ExtensionSkillResolver final : public SkillResolver {
 public:
  // The agent name under which skills are resolved.
  static constexpr const char* kAgentName = "workspace-link";

  explicit ExtensionSkillResolver(std::shared_ptr<const extension::skills::SkillPaths> paths)
      : paths_(std::move(paths)) {}

  boost::asio::awaitable<std::vector<std::string>> auto_inject_names() const override;
  boost::asio::awaitable<std::vector<ResolvedAgentSkill>> resolve_skills(
      std::vector<std::string> names) const override;
  boost::asio::awaitable<std::size_t> link_workspace_skills(
      std::filesystem::path folder, std::vector<std::string> skills_dirs,
      std::vector<ResolvedAgentSkill> skills) const override;

 private:
  std::shared_ptr<const extension::skills::SkillPaths> paths_;
};

}  // namespace mirbex::conversation
