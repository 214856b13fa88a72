#pragma once
// Readers of the provider switcher CC Switch, an outside tool that may keep,
// in the user's home folder, which model provider is selected for Claude and
// each provider's settings in its own SQLite database. A Claude agent is
// launched with the selected provider's environment variables, and offers
// the model choices that provider configures.
//
// The files belong to the outside tool: they are only read (the database is
// opened read-only, never created or written), and every problem yields
// nothing. The readers block on file and database reads.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/api_types/acp.hpp"

struct sqlite3;

namespace mirbex::ai_agent::cc_switch {

struct CcSwitchPaths {
  std::filesystem::path settings_file;         // <home>/.cc-switch/settings.json
  std::filesystem::path database_file;         // <home>/.cc-switch/cc-switch.db
  std::filesystem::path claude_settings_file;  // <home>/.claude/settings.json

  // Joins paths only; reads nothing.
  static CcSwitchPaths from_home(const std::filesystem::path& home);
};

// The environment variables of the provider selected for Claude, by name.
// Values are kept exactly as stored; blank and non-text values are left out.
std::map<std::string, std::string> read_claude_provider_env();
std::map<std::string, std::string> read_claude_provider_env_with_paths(const CcSwitchPaths& paths);

using api_types::acp::ModelInfoPayload;

// The model choices ("default", "opus", "haiku") the selected provider
// configures, labelled, with the current one; none when there are none.
std::optional<ModelInfoPayload> read_claude_model_info();
std::optional<ModelInfoPayload> read_claude_model_info_with_paths(const CcSwitchPaths& paths);

// model id -> label from the database's model_pricing table; empty when the
// table is missing.
std::map<std::string, std::string> read_model_labels(sqlite3* db);
// The "model" of the Claude settings file as a choice.
std::optional<std::string> read_claude_selected_slot(const std::filesystem::path& claude_settings_file);
// Trimmed and lower-cased: "opus", "haiku", "sonnet" or "default" (the last
// two both "default"); none for anything else.
std::optional<std::string> normalize_claude_model_slot(std::string_view text);
std::optional<ModelInfoPayload> build_model_info_from_env(const std::map<std::string, std::string>& env,
                                                          const std::map<std::string, std::string>& labels,
                                                          const std::optional<std::string>& selected);

}  // namespace mirbex::ai_agent::cc_switch
