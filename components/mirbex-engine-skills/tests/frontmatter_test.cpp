/*
 * Follows skill text from raw front matter to finished metadata. parse_frontmatter splits off the
 * block between the "---" lines and reads it as YAML, with a second pass that quotes troublesome
 * values when the first fails; parse_skill_fields then turns the raw fields into SkillMetadata.
 * Warnings are part of the contract, so several tests open a SkillsLog before parsing and count
 * the messages of each pass. The last tests call expand_braces directly.
 */
#include "mirbex/engine_skills/frontmatter.hpp"

#include <gtest/gtest.h>

#include "skills_test_support.hpp"

namespace mirbex::engine_skills {
namespace {

using engine_types::EffortLevel;
using testing::SkillsLog;

// Name, source and origin are fixed and no base folder is given, so differences between results
// come from the text alone.
SkillMetadata skill_from_text(std::string_view text) {
  auto parsed = parse_frontmatter(text);
  return parse_skill_fields(parsed.frontmatter, parsed.body, "s", SkillSource::User, LoadedFrom::Skills,
                            std::nullopt);
}

TEST(FrontmatterSplit, DelimitersAndBody) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
    std::string body;
  };
  // The opening "---" must be the very first line and stand alone on it, and a closing one must
  // follow; otherwise the whole text comes back as the body. CR LF line ends are accepted, and the
  // closing line may end the text without a line break.
  const std::vector<Case> cases = {
      {"---\nname: a\n---\nbody\n", "a", "body\n"},
      {"---\r\nname: a\r\n---\r\nbody", "a", "body"},
      {"---\n---\n", std::nullopt, ""},
      {"---\nname: a\n---", "a", ""},
      {"\n---\nname: a\n---\nbody", std::nullopt, "\n---\nname: a\n---\nbody"},
      {"---\nname: a\nbody", std::nullopt, "---\nname: a\nbody"},  // never closed
      {"---x\nname: a\n---\n", std::nullopt, "---x\nname: a\n---\n"},
      {"no front matter", std::nullopt, "no front matter"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_frontmatter(c.text);
    EXPECT_EQ(parsed.frontmatter.name, c.name) << c.text;
    EXPECT_EQ(parsed.body, c.body) << c.text;
  }
}

TEST(FrontmatterSplit, BlankFirstLineMakesTheDelimiterTheDescription) {
  // The leading blank line means there is no front matter, so the delimiter is body text and, as
  // the first line with content, becomes the description.
  const auto m = skill_from_text("\n---\nname: a\n---\n");
  EXPECT_EQ(m.description, "---");
  EXPECT_FALSE(m.has_user_specified_description);
  const auto empty = skill_from_text("---\n---\n");
  EXPECT_EQ(empty.description, "");
  EXPECT_EQ(empty.content, "");
}

TEST(FrontmatterYaml, CoreSchemaScalars) {
  // YAML 1.2: "no" and "yes" are strings; True/False are booleans.
  EXPECT_FALSE(skill_from_text("---\nuser-invocable: no\n---\n").user_invocable);
  EXPECT_FALSE(skill_from_text("---\nuser-invocable: False\n---\n").user_invocable);
  // A quoted "TRUE" is a string, yet it counts as true whatever its case; other strings, such as
  // the "no" above, count as false.
  EXPECT_TRUE(skill_from_text("---\nuser-invocable: \"TRUE\"\n---\n").user_invocable);
  // A skill that says nothing about it can be invoked by the user.
  EXPECT_TRUE(skill_from_text("---\nname: x\n---\n").user_invocable);
  EXPECT_TRUE(skill_from_text("---\nhide-from-slash-command-tool: true\n---\n").hide_from_slash_command_tool);
  // Text fields keep a scalar as written, so 1.0 does not shrink to "1" and 12 becomes "12"; a
  // null such as "~" leaves the field unset.
  const auto parsed = parse_frontmatter("---\nversion: 1.0\nname: 12\nagent: yes\ntype: ~\n---\n");
  EXPECT_EQ(parsed.frontmatter.version, "1.0");
  EXPECT_EQ(parsed.frontmatter.name, "12");
  EXPECT_EQ(parsed.frontmatter.agent, "yes");
  EXPECT_EQ(parsed.frontmatter.type, std::nullopt);
}

TEST(FrontmatterYaml, FailuresEmptyTheWholeRecordWithTwoWarnings) {
  struct Case {
    std::string yaml;
    std::string reason;
  };
  // Quoting indicator values cures none of these, so both passes fail. 9223372036854775808 is
  // 2^63, one above the largest signed 64-bit integer, and 2.5 is not an integer at all.
  const std::vector<Case> cases = {
      {"name: a\nname: b", "duplicate key `name`"},
      {"name: a\nallowed-tools: 5", "untagged enum StringOrVec"},
      {"name: a\nallowed-tools:\n  - Read\n  - 5", "untagged enum StringOrVec"},
      {"name: a\nuser-invocable: 1", "untagged enum BoolOrString"},
      {"name: a\neffort: 2.5", "untagged enum StringOrNumber"},
      {"name: a\neffort: 9223372036854775808", "untagged enum StringOrNumber"},
      {"name: a\ndescription:\n  - x", "struct FrontmatterData"},
      {"name: a\nhooks:\n  a: 1\n  a: 2", "duplicate key `a`"},
  };
  for (const auto& c : cases) {
    SkillsLog log;
    const auto parsed = parse_frontmatter("---\n" + c.yaml + "\n---\nBody line\n");
    // The valid `name: a` is lost with the rest: a record is read whole or not at all, though the
    // body survives.
    EXPECT_EQ(parsed.frontmatter, FrontmatterData{}) << c.yaml;
    EXPECT_EQ(parsed.body, "Body line\n");
    EXPECT_EQ(log.count("frontmatter first-pass parse failed"), 1) << c.yaml;
    EXPECT_EQ(log.count("frontmatter second-pass parse failed, returning empty"), 1) << c.yaml;
    EXPECT_TRUE(log.contains(c.reason)) << c.yaml << "\n" << log.text();
  }
}

TEST(FrontmatterYaml, SecondPassQuotesIndicatorValues) {
  SkillsLog log;
  // "[" opens a flow sequence, and the text after "]" makes the line invalid YAML. The second pass
  // has to escape the inner quotes and the backslash when it quotes the value, or the description
  // would not come back unchanged.
  const auto m = skill_from_text("---\nname: x\ndescription: [WIP] a \"draft\" \\ tool\n---\nbody");
  EXPECT_EQ(m.description, "[WIP] a \"draft\" \\ tool");
  EXPECT_TRUE(m.has_user_specified_description);
  EXPECT_EQ(log.count("first-pass"), 1);
  EXPECT_EQ(log.count("second-pass"), 0);
  // A colon-space inside the value is not repaired.
  const auto broken = skill_from_text("---\ndescription: a: b\n---\nfallback");
  // With the front matter unreadable, the description comes from the first line of the body.
  EXPECT_EQ(broken.description, "fallback");
}

TEST(FrontmatterFields, ListsAndPaths) {
  const auto m = skill_from_text(
      "---\nallowed-tools: Read, Grep , ,Glob\narguments: [' a', '']\npaths: src/{a,b}/**, docs/*.md\n---\n");
  // A comma-separated string is trimmed and its empty parts dropped, while a YAML list is taken
  // exactly as given, with the space in " a" and the empty entry kept.
  EXPECT_EQ(m.allowed_tools, (std::vector<std::string>{"Read", "Grep", "Glob"}));
  EXPECT_EQ(m.argument_names, (std::vector<std::string>{" a", ""}));
  // The comma inside "{a,b}" does not separate paths; the group is expanded into two entries
  // instead.
  EXPECT_EQ(m.paths, (std::vector<std::string>{"src/a/**", "src/b/**", "docs/*.md"}));
}

TEST(FrontmatterFields, EffortModelContextDescription) {
  struct Case {
    std::string effort;
    std::optional<EffortLevel> level;
  };
  // Words match in any case, and "normal" is another word for medium. Numbers map onto levels too,
  // with 0 as the lowest and both 7 and -1 giving Max. An unknown word leaves the effort unset.
  for (const auto& c : std::vector<Case>{{"High", EffortLevel::High},
                                         {"normal", EffortLevel::Medium},
                                         {"MAXIMUM", EffortLevel::Max},
                                         {"0", EffortLevel::Low},
                                         {"7", EffortLevel::Max},
                                         {"-1", EffortLevel::Max},
                                         {"turbo", std::nullopt}}) {
    EXPECT_EQ(skill_from_text("---\neffort: " + c.effort + "\n---\n").effort, c.level) << c.effort;
  }
  // Only the lower-case "inherit" means no model of its own; other spellings are kept as model
  // names, and an empty string stays an empty string.
  EXPECT_EQ(skill_from_text("---\nmodel: inherit\n---\n").model, std::nullopt);
  EXPECT_EQ(skill_from_text("---\nmodel: Inherit\n---\n").model, "Inherit");
  EXPECT_EQ(skill_from_text("---\nmodel: ''\n---\n").model, "");
  EXPECT_TRUE(skill_from_text("---\ncontext: fork\n---\n").forked);
  EXPECT_FALSE(skill_from_text("---\ncontext: Fork\n---\n").forked);
  // A key without a value counts as no description, so the body supplies one: blank lines and the
  // heading are skipped and the found line is trimmed.
  const auto m = skill_from_text("---\ndescription:\n---\n\n# Title\n  First line  \nsecond");
  EXPECT_EQ(m.description, "First line");
  EXPECT_FALSE(m.has_user_specified_description);
  EXPECT_EQ(m.content_length, m.content.size());
}

TEST(FrontmatterFields, HooksBecomeJson) {
  const auto m = skill_from_text(
      "---\nhooks:\n  PreToolUse:\n    - matcher: Bash\n      hooks:\n        - type: command\n"
      "          command: echo hi\n          timeout: 5\n---\n");
  ASSERT_TRUE(m.hooks.has_value());
  // The comparison is between parsed values, so the spacing of the raw string does not matter, but
  // 5 has to be a number and not "5".
  EXPECT_EQ(*m.hooks, mirbex::Json::parse(R"({"PreToolUse":[{"matcher":"Bash","hooks":[
      {"type":"command","command":"echo hi","timeout":5}]}]})"));
  // An alias-expanded tree too large to hold is refused, not expanded.
  std::string bomb = "---\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each line lists the one before ten times, so a7 stands for 10^8 scalars in a few hundred
  // bytes. a0 to a3 come to 12344 nodes without their keys, and a4 alone would add 111111, so the
  // limit of 100000 is crossed inside a4.
  for (int i = 1; i < 8; ++i) {
    bomb += fmt::format(
        "a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  }
  // The name comes after the aliases, so finding it shows that the second pass read the block to
  // its end.
  bomb += "name: n\n---\n";
  SkillsLog log;
  // The first pass refuses it; the second reads the aliases as quoted text.
  EXPECT_EQ(parse_frontmatter(bomb).frontmatter.name, "n");
  EXPECT_TRUE(log.contains("document too large"));
}

TEST(BraceExpansion, OrderAndNoNesting) {
  // The leftmost group changes slowest, so the results for "a" all come before those for "b".
  EXPECT_EQ(expand_braces("src/{a,b}/*.{ts,js}"),
            (std::vector<std::string>{"src/a/*.ts", "src/a/*.js", "src/b/*.ts", "src/b/*.js"}));
  // A group ends at the first "}", so the alternatives are "a", "{b" and "c", each followed by the
  // leftover "}". The middle one is then "{b}", which expands to "b".
  EXPECT_EQ(expand_braces("{a,{b,c}}"), (std::vector<std::string>{"a}", "b", "c}"}));
  // An empty alternative is valid and adds nothing to the text around it.
  EXPECT_EQ(expand_braces("x{,y}"), (std::vector<std::string>{"x", "xy"}));
  EXPECT_EQ(expand_braces("no{brace"), (std::vector<std::string>{"no{brace"}));
}

TEST(BraceExpansion, TwoToTheTwentyIsCappedQuickly) {
  std::string pattern;
  // Twenty groups of two would give 2^20, or 1048576, results.
  for (int i = 0; i < 20; ++i) pattern += "{a,b}";
  const auto out = expand_braces(pattern);
  // An ASSERT, because the lines below read the first two elements.
  ASSERT_EQ(out.size(), kMaxBraceExpansions);
  EXPECT_EQ(out.front(), std::string(20, 'a'));
  // The last group changes fastest, so the second result differs from the first only in its final
  // letter; the cap keeps the start of the normal order.
  EXPECT_EQ(out[1], std::string(19, 'a') + "b");
  SkillsLog log;
  // The value is quoted because a leading "{" would open a YAML mapping. The pattern is given
  // twice to show that the cap covers the whole list of paths, not each pattern by itself.
  const auto m = skill_from_text("---\npaths: \"" + pattern + "," + pattern + "\"\n---\n");
  EXPECT_EQ(m.paths.size(), kMaxBraceExpansions);
  EXPECT_TRUE(log.contains("paths expansion capped"));
}

}  // namespace
}  // namespace mirbex::engine_skills
