#pragma once
// Built-in skills: definitions compiled into the program, held in one
// process-wide registry. At discovery each becomes a trusted skill record,
// and the files a definition carries are written into a private folder of
// this process below the temporary folder, which becomes the skill's base
// folder.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

struct BundledSkillDefinition {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::optional<std::string> argument_hint;
  std::optional<std::string> when_to_use;
  std::optional<std::string> model;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  std::string content;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  bool hide_from_slash_command_tool = false;
  bool user_invocable = true;
};

// Adds a definition to the registry (the program's own definitions are added
// where it starts; the registry starts empty).
void register_bundled_skill(BundledSkillDefinition definition);
// Removes the definitions of that name.
void unregister_bundled_skill(std::string_view name);

SkillMetadata definition_to_metadata(const BundledSkillDefinition& definition);
// Every registered definition as a record, in registration order.
std::vector<SkillMetadata> get_bundled_skills();

// "mirbex-bundled-skills-<pid>" below the temporary folder, then the name.
std::filesystem::path get_bundled_skill_extract_dir(std::string_view name);

struct BundledFileError {
  std::error_code code;  // std::errc::invalid_argument for a refused path
  std::string message;
};

// `dir` joined with `relative`; refused when `relative` is absolute or climbs
// out through "..".
std::expected<std::filesystem::path, BundledFileError> resolve_skill_file_path(
    const std::filesystem::path& dir, std::string_view relative);

// The built-in skills with their files written out and base_dir set where
// that succeeded. A definition is extracted once per process; later calls
// reuse its folder.
boost::asio::awaitable<std::vector<SkillMetadata>> prepare_bundled_skills();

}  // namespace mirbex::engine_skills
