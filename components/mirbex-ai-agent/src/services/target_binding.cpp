/*
 * Ties the secrets stored for an agent to the command, arguments and environment they were saved
 * with. A caller may send back a mask in place of a stored secret, and the functions here either
 * put the stored value back or refuse. The comparisons read the stored JSON text of the row
 * through `stored_env_of` and `stored_args_of`, then `launches_stored` and `environment_changed`
 * decide whether the target is still the same. `refuse_moved_with_mask` only checks, while
 * `probe_env` and `restore_handed_back_args` also restore.
 */
#include "mirbex/ai_agent/services/target_binding.hpp"

#include <fmt/format.h>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/secret_mask.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/secret_masks.hpp"
#include "mirbex/db/repository/target_masks.hpp"

namespace mirbex::ai_agent {

namespace {

// Missing text and text that does not parse both give nullopt, so callers treat a broken column
// like an empty one.
std::optional<Json> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = common::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> stored_value(const EnvMap& stored, const std::string& name) {
  const auto it = stored.find(name);
  if (it == stored.end()) return std::nullopt;
  return it->second;
}

// A row without a command matches nothing. White space around either command is ignored, so " tool
// " equals "tool".
bool same_program(const std::string& command, const db::AgentMetadataRow& row) {
  return row.command &&
         common::trim_white_space(command) == common::trim_white_space(std::string_view(*row.command));
}

}  // namespace

// All or nothing: one entry that is not an object with string `name` and `value` makes the whole
// result empty instead of partial. When a name occurs twice, the later value wins.
EnvMap stored_env_of(const std::optional<std::string>& stored_env) {
  EnvMap out;
  const auto parsed = parse(stored_env);
  if (!parsed || !parsed->is_array()) return out;
  EnvMap pairs;
  for (const auto& entry : *parsed) {
    if (!entry.is_object()) return out;
    const auto name = entry.find("name");
    const auto value = entry.find("value");
    if (name == entry.end() || value == entry.end() || !name->is_string() || !value->is_string()) return out;
    pairs[name->get<std::string>()] = value->get<std::string>();
  }
  return pairs;
}

// Missing, unparseable or wrongly typed text reads as an empty list, which then equals a request
// that sends no arguments.
std::vector<std::string> stored_args_of(const std::optional<std::string>& stored_args) {
  const auto parsed = parse(stored_args);
  if (!parsed) return {};
  auto args = common::record::read_json<std::vector<std::string>>(*parsed);
  return args ? std::move(*args) : std::vector<std::string>{};
}

bool is_managed_builtin(const db::AgentMetadataRow& row) {
  return row.agent_source == "builtin" && row.backend &&
         (*row.backend == "claude" || *row.backend == "codex");
}

// Arguments must match in number, order and spelling; only the command is trimmed. A managed
// builtin gives false whatever was sent, so callers that accept builtins have to handle them
// separately.
bool launches_stored(const std::string& command, const std::vector<std::string>& args,
                     const db::AgentMetadataRow& row) {
  if (is_managed_builtin(row) || !same_program(command, row)) return false;
  return args == stored_args_of(row.args);
}

bool environment_changed(const EnvEntries& entries, const std::optional<std::string>& stored_env) {
  EnvMap sent;
  // A repeated name keeps its last value, the same rule `stored_env_of` applies, so both sides are
  // reduced alike before they are compared.
  for (const auto& entry : entries) sent.insert_or_assign(entry.name, entry.value);
  return environment_changed(sent, stored_env);
}

bool environment_changed(const EnvMap& entries, const std::optional<std::string>& stored_env) {
  return !common::env_kept(entries, stored_env_of(stored_env));
}

AgentError moved_target_refusal(std::string_view agent_name) {
  return AgentError::bad_request(fmt::format(
      "更换地址或命令后需重新输入密钥 (enter the secrets again after changing the command, arguments "
      "or address of the agent '{}')",
      agent_name));
}

// Refuses only if some entry carries the mask of the value stored under the same name and the
// program or environment differs. Example: with TOKEN stored, sending its mask with unchanged
// arguments but another command is refused; sending a newly typed TOKEN with that command passes.
std::expected<void, AgentError> refuse_moved_with_mask(const db::AgentMetadataRow& row,
                                                       const std::optional<std::string>& command,
                                                       const std::vector<std::string>& args,
                                                       const EnvEntries& entries) {
  const EnvMap stored = stored_env_of(row.env);
  if (entries.empty() || stored.empty()) return {};
  bool hands_back = false;
  for (const auto& entry : entries) {
    const auto value = stored_value(stored, entry.name);
    if (value && common::is_mask_of(entry.value, *value)) {
      hands_back = true;
      break;
    }
  }
  if (!hands_back) return {};
  // Without a command, or for a managed builtin, there is no command to compare, so the arguments
  // alone decide.
  const bool program_stayed = command && !is_managed_builtin(row) ? launches_stored(*command, args, row)
                                                                  : args == stored_args_of(row.args);
  if (!program_stayed || environment_changed(entries, row.env))
    return std::unexpected(moved_target_refusal(row.name));
  return {};
}

// The entries go through JSON because the restoring function edits a JSON value in place. If the
// stored text does not parse or the result cannot be read back, the entries are returned as they
// were sent.
EnvEntries entries_with_stored_secrets(const EnvEntries& entries,
                                       const std::optional<std::string>& stored_env) {
  const auto stored = parse(stored_env);
  if (!stored) return entries;
  Json handed_back = common::record::write_json(entries);
  db::restore_masked_agent_env(handed_back, *stored);
  if (!handed_back.is_array()) return entries;
  auto restored = common::record::read_json<EnvEntries>(handed_back);
  if (!restored) return entries;
  return std::move(*restored);
}

EnvMap with_stored_secrets(const EnvMap& env, const std::optional<std::string>& stored_env) {
  EnvEntries entries;
  entries.reserve(env.size());
  // The third field is left unset, as a map has nothing to fill it with, and it is dropped again
  // when the map is rebuilt.
  for (const auto& [name, value] : env) entries.push_back({name, value, std::nullopt});
  EnvMap out;
  for (auto& entry : entries_with_stored_secrets(entries, stored_env))
    out[std::move(entry.name)] = std::move(entry.value);
  return out;
}

EnvEntries probe_env(const std::string& command, const std::vector<std::string>& args,
                     const EnvEntries& entries, const db::AgentMetadataRow& row) {
  // Stored secrets are filled in only for the exact stored launch. In other cases, managed
  // builtins included, the entries go out as received, with masks still in place.
  if (launches_stored(command, args, row) && !environment_changed(entries, row.env))
    return entries_with_stored_secrets(entries, row.env);
  return entries;
}

// Has three outcomes: an inner nullopt means no argument was a mask and the caller's list stands,
// a list holds the restored arguments, and an error asks for the secrets again.
std::expected<std::optional<std::vector<std::string>>, AgentError> restore_handed_back_args(
    const db::AgentMetadataRow& row, const std::optional<std::string>& command,
    const std::vector<std::string>& args) {
  const std::vector<std::string> stored = stored_args_of(row.args);
  if (!db::args_hand_back_mask(args, stored)) return std::nullopt;
  // Only the program is compared here, not the arguments, since a list with masks in it is not
  // expected to equal the stored one. A restore that yields nothing is refused like a changed
  // program.
  const bool program_stayed = !command || is_managed_builtin(row) || same_program(*command, row);
  auto restored = program_stayed ? db::restore_masked_args(args, stored) : std::nullopt;
  if (!restored) return std::unexpected(moved_target_refusal(row.name));
  return restored;
}

}  // namespace mirbex::ai_agent
