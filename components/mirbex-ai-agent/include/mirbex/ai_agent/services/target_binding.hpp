#pragma once
// A stored secret is bound to the launch it was entered for: the program
// (command and arguments) and the whole environment, since any variable may
// change what the program loads. A mask handed back by a client stands for
// the stored secret only while that launch is unchanged; an edit that moves
// it and still hands back a mask is refused, so a secret typed in for one
// launch never silently reaches another.
//
// Pure functions over a stored `agent_metadata` row (env opened) and the
// values of a request. Unreadable stored `env` or `args` text reads as empty.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/error.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/db/models/agent_metadata.hpp"

namespace mirbex::ai_agent {

using EnvEntries = std::vector<api_types::agent_discovery::AgentEnvEntry>;
using EnvMap = std::map<std::string, std::string>;

// Name to stored value; a later entry of a name wins.
EnvMap stored_env_of(const std::optional<std::string>& stored_env);
// The stored `args` as a list of strings; empty when absent or unreadable.
std::vector<std::string> stored_args_of(const std::optional<std::string>& stored_args);
// A built-in row whose program the managed tools resolve ("claude", "codex").
bool is_managed_builtin(const db::AgentMetadataRow& row);
// The request starts the same program as the row: not a managed built-in
// row, a stored command equal after trimming, and equal argument lists.
bool launches_stored(const std::string& command, const std::vector<std::string>& args,
                     const db::AgentMetadataRow& row);
// Whether the environment sent is other than the stored one handed back
// (common::env_kept): a variable added, removed or given a new value. A later
// entry of a name wins.
bool environment_changed(const EnvEntries& entries, const std::optional<std::string>& stored_env);
bool environment_changed(const EnvMap& entries, const std::optional<std::string>& stored_env);
// The refusal of an edit that hands a mask back for a moved launch target,
// naming the agent.
AgentError moved_target_refusal(std::string_view agent_name);
std::expected<void, AgentError> refuse_moved_with_mask(const db::AgentMetadataRow& row,
                                                       const std::optional<std::string>& command,
                                                       const std::vector<std::string>& args,
                                                       const EnvEntries& entries);

// Entries whose value is the mask of the value stored under the same name get
// the stored value; the others stay.
EnvEntries entries_with_stored_secrets(const EnvEntries& entries,
                                       const std::optional<std::string>& stored_env);
EnvMap with_stored_secrets(const EnvMap& env, const std::optional<std::string>& stored_env);
// The environment a probe of an edit runs with: the stored secrets in place of
// masks only while the launch is the stored one, environment included.
EnvEntries probe_env(const std::string& command, const std::vector<std::string>& args,
                     const EnvEntries& entries, const db::AgentMetadataRow& row);

// Arguments handed back with masked secret values (as shown_to shows them):
// the stored arguments in their place when the row is the same launch target
// (same program; an argument list naming the same target). `command` none
// judges by the arguments alone. Absent when nothing was handed back; an
// error when masks were handed back for a moved target.
std::expected<std::optional<std::vector<std::string>>, AgentError> restore_handed_back_args(
    const db::AgentMetadataRow& row, const std::optional<std::string>& command,
    const std::vector<std::string>& args);

}  // namespace mirbex::ai_agent
