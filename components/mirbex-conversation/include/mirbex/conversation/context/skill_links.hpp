#pragma once
// Before a turn, the conversation's skills are linked into the folder where
// its agent's tool looks for skills: the workspace, or for a built-in
// engine conversation a paired device created, a link folder of its own
// below the work folder (<work>/conversations/.remote-skill-links/<id>),
// removed again when the conversation is deleted. Best effort: nothing
// here fails a turn or a deletion.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::conversation::context {

// The folders, relative to the link folder, in which the agent's tool looks
// for skills: ".mirbex-cli/skills" for the built-in engine; for "acp" with a
// non-empty backend the `native_skills_dirs` of that backend's built-in
// catalogue row (a JSON array of texts, order kept); none otherwise and
// whenever the row is missing, unreadable or its read fails.
boost::asio::awaitable<std::optional<std::vector<std::string>>> native_skills_dirs(
    std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata, common::AgentType agent_type,
    std::optional<Json> backend);

// Where the conversation's skills go: its remote link folder for built-in
// engine options whose `created_by` is exactly "remote" (none, with a debug
// line, when the id is not one path segment); else the trimmed workspace.
std::optional<std::filesystem::path> skill_link_target(const std::filesystem::path& work_dir,
                                                       std::string_view conversation_id,
                                                       const ai_agent::BuildTaskOptions& options);

// Links the options' skills before a turn; never fails.
boost::asio::awaitable<void> ensure_workspace_skill_links(
    std::filesystem::path work_dir, std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
    std::shared_ptr<const SkillResolver> resolver, std::string conversation_id,
    ai_agent::BuildTaskOptions options);

// Removes a deleted conversation's remote link folder (the links, never what
// they point to); a debug line and nothing else when the id is not one
// path segment. Never fails.
boost::asio::awaitable<void> discard_remote_skill_links(std::filesystem::path work_dir,
                                                        std::string conversation_id);

// Removes `folder` with everything below it on the blocking pool (a link
// there is removed itself); a missing folder is fine, other failures are
// logged.
boost::asio::awaitable<void> remove_links(std::filesystem::path folder);

}  // namespace mirbex::conversation::context
