#include "mirbex/engine_skills/substitution.hpp"

#include <gtest/gtest.h>

namespace mirbex::engine_skills {
namespace {

using Strings = std::vector<std::string>;

TEST(ArgumentSplitting, QuotesJoinAndNoEscapes) {
  struct Case {
    std::string args;
    Strings values;
  };
  const std::vector<Case> cases = {
      {R"(a "b c" 'd e')", {"a", "b c", "d e"}},
      {"   \t ", {}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("it's" 'say "hi"')", {"it's", "say \"hi\""}},
      {R"(x "" y)", {"x", "y"}},
      {R"(a "unterminated rest)", {"a", "unterminated rest"}},
      {"a\\ b\nc", {"a\\", "b\nc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_arguments(c.args), c.values) << c.args;
}

TEST(ArgumentSubstitution, PlaceholderForms) {
  struct Case {
    std::string text;
    std::optional<std::string> args;
    Strings names;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"$file and $mode.", "x.txt", {"file", "mode"}, "x.txt and ."},
      {"$files $file[0] $file", "x.txt", {"file"}, "$files $file[0] x.txt"},
      {"$1 $0", "a b", {"1"}, "b a"},
      {"$0|$ARGUMENTS[0]|$ARGUMENTS[5]|$ARGUMENTS", "a b", {}, "a|a||a b"},
      {"$0$1", "a b", {}, "a$1"},
      {"$ARGUMENTS[99999999999999999999999]x", "a", {}, "x"},
      {"$9 $0x", "a", {}, " $0x"},
      {"no placeholders", "foo", {}, "no placeholders\n\nARGUMENTS: foo"},
      {"no placeholders", "", {}, "no placeholders"},
      {"$0 $ARGUMENTS", std::nullopt, {}, "$0 $ARGUMENTS"},
      {"$ARGUMENTS", "$ARGUMENTS", {}, "$ARGUMENTS\n\nARGUMENTS: $ARGUMENTS"},
      {"$名 done", "値", {"名"}, "値 done"},
      {"$nameé", "v", {"name"}, "$nameé\n\nARGUMENTS: v"},  // é is a word character
  };
  for (const auto& c : cases) EXPECT_EQ(substitute_args(c.text, c.args, c.names), c.expected) << c.text;
}

TEST(EnvironmentSubstitution, KnownPlaceholdersOnly) {
  EXPECT_EQ(substitute_env_vars("${MIRBEX_SKILL_DIR}/a ${TOLVRS_SKILL_DIR} ${MIRBEX_SESSION_ID} ${HOME}",
                                "/s", "id1"),
            "/s/a /s id1 ${HOME}");
  EXPECT_EQ(substitute_env_vars("${MIRBEX_SKILL_DIR} ${TOLVRS_SESSION_ID}", std::nullopt, std::nullopt),
            "${MIRBEX_SKILL_DIR} ${TOLVRS_SESSION_ID}");
}

}  // namespace
}  // namespace mirbex::engine_skills
