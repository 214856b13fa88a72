#pragma once
// The skill list of the system prompt, one line per skill, kept within a
// budget of display columns: descriptions of skills that are not built in
// are shortened first, and in the worst case only their names are listed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/engine_skills/types.hpp"

namespace mirbex::engine_skills {

// Terminal columns of one character: printable ASCII 1, control characters
// 0, otherwise by the Unicode tables (wide and full-width 2, combining marks
// and other zero-width characters 0).
std::size_t char_display_width(char32_t c);
// Columns of a whole text: as the characters add up, except that an emoji
// presentation sequence (a character followed by U+FE0F) is one wide glyph,
// the pieces joined into an emoji by U+200D and skin-tone modifiers add
// nothing, and a pair of regional indicators (a flag) is 2.
std::size_t display_width(std::string_view text);

// The description, with " - " and when_to_use when given, shortened to
// fewer than 250 columns plus "…" when it is wider than 250.
std::string format_skill_description(const SkillMetadata& skill);

// The list for the skills in the order given; the budget is 8000 columns,
// or one percent of the context window at four columns per token.
std::string format_skills_within_budget(const std::vector<SkillMetadata>& skills,
                                        std::optional<std::uint64_t> context_window);

}  // namespace mirbex::engine_skills
