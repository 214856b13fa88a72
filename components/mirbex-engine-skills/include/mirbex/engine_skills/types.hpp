#pragma once
// A skill as the engine sees it: a Markdown text (a SKILL.md in a skill
// folder, a command file, a built-in definition or an MCP resource) whose
// optional YAML front matter sets its name, description, tools and settings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirbex/common/json.hpp"
#include "mirbex/engine_types/skill_types.hpp"

namespace mirbex::engine_skills {

// Where a skill came from, in this order.
enum class SkillSource : std::uint8_t { User, Project, Managed, Bundled, Mcp, Legacy };
// "User", "Project", "Managed", "Bundled", "Mcp", "Legacy".
std::string_view skill_source_name(SkillSource source);
// Skills of the user's own folders and built-in skills are trusted: only they
// run inline shell commands, contribute hooks or grant tools.
bool is_trusted(SkillSource source);

// How a skill was loaded.
enum class LoadedFrom : std::uint8_t { Skills, Commands, Bundled, Mcp };

// Front-matter values that take one of two shapes.
using StringOrVec = std::variant<std::string, std::vector<std::string>>;
using StringOrNumber = std::variant<std::string, std::int64_t>;
using BoolOrString = std::variant<bool, std::string>;

// The front matter read as a record: one member per known key.
struct FrontmatterData {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<StringOrVec> allowed_tools;  // allowed-tools
  std::optional<std::string> argument_hint;  // argument-hint
  std::optional<StringOrVec> arguments;
  std::optional<std::string> when_to_use;  // when-to-use
  std::optional<std::string> version;
  std::optional<std::string> model;
  std::optional<StringOrNumber> effort;
  std::optional<std::string> context;
  std::optional<std::string> agent;
  std::optional<StringOrVec> paths;
  std::optional<std::string> shell;
  std::optional<BoolOrString> user_invocable;                // user-invocable
  std::optional<BoolOrString> hide_from_slash_command_tool;  // hide-from-slash-command-tool
  // The hooks value in its JSON form; absent when it has none.
  std::optional<mirbex::Json> hooks;
  std::optional<std::string> type;
  std::optional<std::string> skills;
  bool operator==(const FrontmatterData&) const = default;
};

struct ParsedMarkdown {
  FrontmatterData frontmatter;
  std::string body;  // everything after the front matter; the whole text without one
};

struct SkillMetadata {
  std::string name;
  std::string description;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> argument_names;
  std::vector<std::string> paths;
  std::string content;
  std::optional<std::string> display_name;
  std::optional<std::string> argument_hint;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  std::optional<std::string> model;
  std::optional<std::string> agent;
  std::optional<std::string> shell;
  std::optional<std::string> base_dir;
  std::optional<mirbex::Json> hooks;
  std::size_t content_length = 0;
  bool has_user_specified_description = false;
  bool hide_from_slash_command_tool = false;
  bool user_invocable = true;
  bool forked = false;
  std::optional<engine_types::EffortLevel> effort;
  LoadedFrom loaded_from = LoadedFrom::Skills;
  SkillSource source = SkillSource::User;
  bool operator==(const SkillMetadata&) const = default;
};

}  // namespace mirbex::engine_skills
