#pragma once
// Splitting a skill text into front matter and body, reading the front matter
// tolerantly (two passes, never an error), and building the skill record.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

// Never fails: unreadable front matter is logged and left empty.
ParsedMarkdown parse_frontmatter(std::string_view text);

// Never fails.
SkillMetadata parse_skill_fields(const FrontmatterData& frontmatter, std::string_view body, std::string name,
                                 SkillSource source, LoadedFrom loaded_from,
                                 std::optional<std::string> base_dir);

// Shell-style brace expansion of one `paths` pattern: "src/{a,b}/*.{ts,js}"
// gives four patterns. Braces do not nest. At most kMaxBraceExpansions
// results are produced; the rest are dropped.
inline constexpr std::size_t kMaxBraceExpansions = 1024;
std::vector<std::string> expand_braces(std::string_view pattern);

}  // namespace mirbex::engine_skills
