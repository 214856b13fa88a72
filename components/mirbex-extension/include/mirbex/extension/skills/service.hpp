#pragma once
// What the skills service offers agents: the skills injected into every
// conversation, the folders behind a list of skill names, and the linking
// of skills into the folders where an agent's own tool looks for them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/skill.hpp"
#include "mirbex/extension/error.hpp"
#include "mirbex/extension/skills/paths.hpp"

namespace mirbex::extension::skills {

// The largest built-in rule or skill file served.
inline constexpr std::size_t kMaxBuiltinResourceBytes = std::size_t{16} * 1024 * 1024;

using BuiltinAutoSkillItem = api_types::skill::BuiltinAutoSkillResponse;

enum class SkillOrigin { Builtin, Custom, Extension };

// One skill of the merged list.
struct SkillListItem {
  std::string name;
  std::string description;
  std::string location;  // built-in: its SKILL.md; user: its folder
  std::optional<std::string> relative_location;
  bool is_custom = false;
  SkillOrigin origin = SkillOrigin::Builtin;

  bool operator==(const SkillListItem&) const = default;
};

// The built-in skills (top level, then auto-inject winning by name) less
// those a user skill of the same name hides, after the user skills. User
// skills come newest first (equal times by name), built-in ones by name.
// A folder that cannot be scanned contributes nothing.
boost::asio::awaitable<std::vector<SkillListItem>> list_available_skills(SkillPaths paths);

// Removes <user skills>/<name>: a link or file as that entry (a linked
// folder stays), a folder with its contents. The name must be a single
// component other than "."; when nothing is there, a built-in skill of that
// name is BuiltinSkillDelete, else SkillNotFound.
boost::asio::awaitable<std::expected<void, ExtensionError>> delete_skill(SkillPaths paths, std::string name);

// The text of <builtin rules>/<file_name> (a single file name), empty when
// missing.
boost::asio::awaitable<std::expected<std::string, ExtensionError>> read_builtin_rule(SkillPaths paths,
                                                                                     std::string file_name);
// The text of <builtin skills>/<file_name> (a relative path checked by
// validate_builtin_skill_path), empty when missing.
boost::asio::awaitable<std::expected<std::string, ExtensionError>> read_builtin_skill(SkillPaths paths,
                                                                                      std::string file_name);

// An assistant's own rule or skill file in `folder`: "<id>.<locale>.md",
// else "<id>.md" (empty text when neither exists).
boost::asio::awaitable<std::expected<std::string, ExtensionError>> read_assistant_resource(
    std::filesystem::path folder, std::string assistant_id, std::optional<std::string> locale);
// Writes "<id>.<locale>.md" (or "<id>.md" without a locale) in `folder`.
boost::asio::awaitable<std::expected<bool, ExtensionError>> write_assistant_resource(
    std::filesystem::path folder, std::string assistant_id, std::optional<std::string> locale,
    std::string content);
// Removes "<id>.md" and every "<id>.<locale tag>.md" file of `folder`;
// whether any was removed.
boost::asio::awaitable<std::expected<bool, ExtensionError>> delete_assistant_resource(
    std::filesystem::path folder, std::string assistant_id);

// The skills of <builtin>/auto-inject, each with the location
// "auto-inject/<name>/SKILL.md", sorted by name (stable). A missing folder
// gives an empty list; another listing failure the Io error.
boost::asio::awaitable<std::expected<std::vector<BuiltinAutoSkillItem>, ExtensionError>>
list_builtin_auto_skills(SkillPaths paths);

// Resolves `names` in order for the agent `agent_name` (which must pass
// validate_filename): empty names are passed over, invalid names and names
// found in no skill folder are logged and passed over. Sorted by name
// (stable); duplicates stay. Writes nothing.
boost::asio::awaitable<std::expected<std::vector<ResolvedAgentSkill>, ExtensionError>>
materialize_skills_for_agent(SkillPaths paths, std::string agent_name, std::vector<std::string> names);

// For each skills folder (relative to `base`, in order): creates it with its
// parents (a failure ends the call with the Io error; links made before
// stay), writes "*\n" to the ".gitignore" of its first component when
// nothing is there, then places each skill not yet present as a link to its
// folder, or as a copy when no link can be made. Existing entries of any kind
// are left alone and not counted; nothing is ever removed. Gives the number
// of entries made.
//
// An entry that is absolute or holds ".." would lead out of `base` and is
// passed over with a warning. A copy is made aside and moved into place
// whole, so a failed copy leaves nothing behind and a copy never lands on an
// entry another run made meanwhile; folders already being copied higher up
// are not entered again (a link loop ends there).
boost::asio::awaitable<std::expected<std::size_t, ExtensionError>> link_workspace_skills(
    std::filesystem::path base, std::vector<std::string> skills_dirs, std::vector<ResolvedAgentSkill> skills);

}  // namespace mirbex::extension::skills
