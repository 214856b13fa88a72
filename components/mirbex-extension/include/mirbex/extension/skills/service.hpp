#pragma once
// What the skills service offers agents: the skills injected into every
// conversation, the folders behind a list of skill names, and the linking
// of skills into the folders where an agent's own tool looks for them.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "mirbex/api_types/skill.hpp"
#include "mirbex/extension/error.hpp"
#include "mirbex/extension/skills/paths.hpp"

namespace mirbex::extension::skills {

using BuiltinAutoSkillItem = api_types::skill::BuiltinAutoSkillResponse;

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
