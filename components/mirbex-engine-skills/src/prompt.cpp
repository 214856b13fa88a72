/*
 * Builds the text that lists skills, fitted to a budget counted in display columns rather than
 * bytes. format_skills_within_budget first lays out every entry in full through
 * format_skill_description; if the sum is too wide, it keeps bundled entries whole and shares the
 * remaining columns among the others. Widths come from display_width, while cuts go character by
 * character through char_display_width.
 */
#include "mirbex/engine_skills/prompt.hpp"

#include <fmt/format.h>

#include "mirbex/common/text.hpp"
#include "mirbex/common/unicode.hpp"

namespace mirbex::engine_skills {
namespace {

constexpr std::size_t kDescriptionWidth = 250;
constexpr std::int64_t kDefaultSkillBudget = 8000;
constexpr std::int64_t kMinDescriptionWidth = 20;
constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentationSelector = 0xFE0F;

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

bool is_pictographic(char32_t c) {
  return common::unicode::has_binary_property(c, UCHAR_EXTENDED_PICTOGRAPHIC);
}

// The first characters of `text` whose widths, one by one, stay below `limit`.
std::string take_below_width(std::string_view text, std::size_t limit) {
  // Stops strictly below `limit`, which leaves a column for the ellipsis the callers add: with
  // limit 250 the kept text sums to at most 249.
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = common::text::decode_utf8(text, pos);
    const auto w = char_display_width(step.code_point);
    if (width + w >= limit) break;
    width += w;
    pos += step.length;
  }
  return std::string(text.substr(0, pos));
}

std::string skill_entry(std::string_view name, std::string_view description) {
  return fmt::format("- {}: {}", name, description);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// The order of the tests matters: the soft hyphen is a format character, which the category test
// would make 0, and a regional indicator has emoji presentation, which the last test would make 2.
std::size_t char_display_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c == 0x00AD) return 1;  // soft hyphen: shown where it breaks a line
  const auto mask = common::unicode::category_mask(c);
  if ((mask & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_CF_MASK)) != 0) return 0;
  if (c >= 0x1160 && c <= 0x11FF) return 0;  // Hangul vowels and finals join the syllable
  if (is_regional_indicator(c)) return 1;
  const auto east_asian = common::unicode::int_property_value(c, UCHAR_EAST_ASIAN_WIDTH);
  if (east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH) return 2;
  if (common::unicode::has_binary_property(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

// Measures sequences rather than lone characters, so a pictograph joined to another counts once:
// two wide ones around a joiner give 2, not 4. `prev` holds the last character that took part in
// the width.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  char32_t prev = 0;
  std::size_t prev_width = 0;
  bool joining = false;  // the previous character was a joiner after a pictograph
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = common::text::decode_utf8(text, pos);
    pos += step.length;
    const char32_t c = step.code_point;
    if (c == kEmojiPresentationSelector) {
      // The selector turns a one-column emoji such as U+2764 into a two-column one. Setting
      // prev_width to 2 keeps a repeated selector from adding again.
      if (prev != 0 && prev_width == 1 && common::unicode::has_binary_property(prev, UCHAR_EMOJI)) {
        ++width;
        prev_width = 2;
      }
      continue;
    }
    if (joining && is_pictographic(c)) {
      joining = false;
      prev = c;
      prev_width = 2;
      continue;
    }
    // `prev` stays on the pictograph, since neither a joiner nor a selector replaces it; so a
    // pictograph, selector, joiner and pictograph still join.
    joining = c == kZeroWidthJoiner && prev != 0 && is_pictographic(prev);
    if (joining) continue;
    // A skin tone merges into the emoji before it and adds no width; after anything else it is
    // counted as a character of its own.
    if (c >= 0x1F3FB && c <= 0x1F3FF && prev != 0 &&
        common::unicode::has_binary_property(prev, UCHAR_EMOJI_MODIFIER_BASE)) {
      continue;
    }
    if (is_regional_indicator(c)) {
      width += 1;  // each half of a flag is one column
      prev = c;
      prev_width = 1;
      continue;
    }
    prev = c;
    prev_width = char_display_width(c);
    width += prev_width;
  }
  return width;
}

std::string format_skill_description(const SkillMetadata& skill) {
  std::string text = skill.description;
  if (skill.when_to_use && !skill.when_to_use->empty())
    text = fmt::format("{} - {}", text, *skill.when_to_use);
  if (display_width(text) <= kDescriptionWidth) return text;
  return take_below_width(text, kDescriptionWidth) + "…";
}

// Returns an empty string for no skills. Names are never cut, so even the shortest form of the
// list can be wider than the budget.
std::string format_skills_within_budget(const std::vector<SkillMetadata>& skills,
                                        std::optional<std::uint64_t> context_window) {
  if (skills.empty()) return {};
  std::int64_t budget = kDefaultSkillBudget;
  if (context_window) {
    // One percent of the window at four columns per token: 200000 gives 8000, the same as the
    // default.
    const double columns = static_cast<double>(*context_window) * 4.0 * 0.01;
    budget = columns <= 0 ? 0 : static_cast<std::int64_t>(columns);
  }
  std::vector<std::string> full;
  full.reserve(skills.size());
  // Starts with the line feeds between entries, one fewer than the entries.
  std::int64_t total = static_cast<std::int64_t>(skills.size()) - 1;
  for (const auto& s : skills) {
    full.push_back(skill_entry(s.name, format_skill_description(s)));
    total += static_cast<std::int64_t>(display_width(full.back()));
  }
  if (total <= budget) return join_lines(full);

  std::int64_t remaining = budget;
  std::int64_t others = 0;
  // Each other entry costs its name, 4 columns for `- ` and `: `, and a line feed; the -1 takes
  // back the feed after the last line.
  std::int64_t fixed = -1;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (skills[i].source == SkillSource::Bundled) {
      remaining -= static_cast<std::int64_t>(display_width(full[i])) + 1;
    } else {
      ++others;
      fixed += static_cast<std::int64_t>(display_width(skills[i].name)) + 4 + 1;
    }
  }
  if (others == 0) return join_lines(full);
  remaining = std::max<std::int64_t>(remaining, 0);
  // With budget 400, one bundled entry 199 wide and two others with names 10 wide, remaining is
  // 200, fixed is 29 and each description gets 171 / 2 = 85 columns.
  const std::int64_t per_skill = std::max<std::int64_t>(remaining - fixed, 0) / others;

  std::vector<std::string> lines;
  lines.reserve(skills.size());
  for (std::size_t i = 0; i < skills.size(); ++i) {
    const auto& s = skills[i];
    if (s.source == SkillSource::Bundled) {
      lines.push_back(full[i]);
    } else if (per_skill < kMinDescriptionWidth) {
      lines.push_back("- " + s.name);
    } else {
      auto description = format_skill_description(s);
      if (static_cast<std::int64_t>(display_width(description)) > per_skill) {
        description = take_below_width(description, static_cast<std::size_t>(per_skill - 1)) + "…";
      }
      lines.push_back(skill_entry(s.name, description));
    }
  }
  return join_lines(lines);
}

}  // namespace mirbex::engine_skills
