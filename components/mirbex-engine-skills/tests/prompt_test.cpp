#include "mirbex/engine_skills/prompt.hpp"

#include <gtest/gtest.h>

namespace mirbex::engine_skills {
namespace {

SkillMetadata listed_skill(std::string name, std::string description,
                           SkillSource source = SkillSource::User) {
  SkillMetadata m;
  m.name = std::move(name);
  m.description = std::move(description);
  m.source = source;
  return m;
}

std::string repeat_text(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DisplayWidth, WideCombiningAndEmojiSequences) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"abc", 3},
      {"中文", 4},
      {"ｶﾅ", 2},                                          // half-width katakana
      {"e\u0301", 1},                                     // combining acute accent
      {"\t\x01", 0},                                      // control characters
      {"\U0001F44D", 2},                                  // thumbs up
      {"\U0001F44D\U0001F3FD", 2},                        // with a skin tone
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // family: one glyph
      {"\u2764\uFE0F", 2},                                // heart, emoji presentation
      {"\u2764", 1},                                      // heart as text
      {"1\uFE0F\u20E3", 2},                               // keycap
      {"\U0001F1EB\U0001F1F7", 2},                        // a flag
      {"a\u200Db", 2},                                    // a joiner between letters adds nothing
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(SkillDescription, ShortenedByWidth) {
  EXPECT_EQ(format_skill_description(listed_skill("s", std::string(250, 'a'))), std::string(250, 'a'));
  EXPECT_EQ(format_skill_description(listed_skill("s", std::string(300, 'a'))), std::string(249, 'a') + "…");
  EXPECT_EQ(format_skill_description(listed_skill("s", repeat_text("中", 200))),
            repeat_text("中", 124) + "…");
  auto with_when = listed_skill("s", "Does things");
  with_when.when_to_use = "when asked";
  EXPECT_EQ(format_skill_description(with_when), "Does things - when asked");
  with_when.when_to_use = "";
  EXPECT_EQ(format_skill_description(with_when), "Does things");
}

TEST(SkillList, FitsWhole) {
  EXPECT_EQ(format_skills_within_budget({}, std::nullopt), "");
  EXPECT_EQ(format_skills_within_budget({listed_skill("a", "one"), listed_skill("b", "")}, std::nullopt),
            "- a: one\n- b: ");
}

TEST(SkillList, BudgetFromTheContextWindow) {
  // Six entries of 219 columns: 1319 in all, over 1280 and under 8000.
  std::vector<SkillMetadata> skills;
  for (int i = 0; i < 6; ++i) skills.push_back(listed_skill("s" + std::to_string(i), std::string(213, 'x')));
  const auto whole = format_skills_within_budget(skills, std::nullopt);
  EXPECT_EQ(format_skills_within_budget(skills, 200000), whole);
  const auto cut = format_skills_within_budget(skills, 32000);
  EXPECT_NE(cut, whole);
  EXPECT_LE(display_width(cut), 1280u);
  EXPECT_EQ(format_skills_within_budget(skills, 0), "- s0\n- s1\n- s2\n- s3\n- s4\n- s5");
}

TEST(SkillList, ExactListForABudgetThatCutsIt) {
  // Budget 100: the built-in line keeps 10 + 1 columns; the other two share
  // (89 - 11) / 2 = 39 columns of description each.
  const std::vector<SkillMetadata> skills = {listed_skill("b", "built", SkillSource::Bundled),
                                             listed_skill("x", std::string(90, 'a')),
                                             listed_skill("y", "short")};
  EXPECT_EQ(format_skills_within_budget(skills, 2500),
            "- b: built\n- x: " + std::string(37, 'a') + "…\n- y: short");
}

TEST(SkillList, NamesOnlyWhenTooTightAndBuiltInLinesStay) {
  std::vector<SkillMetadata> skills;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const bool bundled = i % 25 == 0;
    skills.push_back(listed_skill("skill" + std::to_string(i), "a description of the skill",
                                  bundled ? SkillSource::Bundled : SkillSource::Project));
    if (i > 0) expected += '\n';
    expected += bundled ? "- skill" + std::to_string(i) + ": a description of the skill"
                        : "- skill" + std::to_string(i);
  }
  EXPECT_EQ(format_skills_within_budget(skills, 25000), expected);  // budget 1000
  std::vector<SkillMetadata> only_builtin(3, listed_skill("b", std::string(200, 'z'), SkillSource::Bundled));
  const auto all = format_skills_within_budget(only_builtin, 100);
  EXPECT_EQ(all, format_skills_within_budget(only_builtin, std::nullopt));
}

}  // namespace
}  // namespace mirbex::engine_skills
