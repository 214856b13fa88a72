/*
 * Maps a skill source to its display name and to a flag that holds for User and Bundled alone.
 */
#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

std::string_view skill_source_name(SkillSource source) {
  switch (source) {
    case SkillSource::User:
      return "User";
    case SkillSource::Project:
      return "Project";
    case SkillSource::Managed:
      return "Managed";
    case SkillSource::Bundled:
      return "Bundled";
    case SkillSource::Mcp:
      return "Mcp";
    case SkillSource::Legacy:
      return "Legacy";
  }
  // Reached only when `source` holds a value that no case names.
  return "Unknown";
}

bool is_trusted(SkillSource source) { return source == SkillSource::User || source == SkillSource::Bundled; }

}  // namespace mirbex::engine_skills
