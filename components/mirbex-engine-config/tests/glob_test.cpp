/*
 * Checks glob patterns through a table of pattern, text and verdict, then the cost of a pattern
 * with many stars, and last which patterns parse accepts.
 */
#include "mirbex/engine_config/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirbex::engine_config::glob {
namespace {

TEST(GlobPattern, Matches) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*", "anything/at/all", true},
      {"*", "", true},
      {"Edit", "Edit", true},
      {"Edit", "edit", false},
      {"Ed?t", "Edit", true},
      {"Ed?t", "Edt", false},
      {"*.rs", "src/main.rs", true},
      {"*.rs", "main.rs.bak", false},
      {"src/*.rs", "src/a/b.rs", true},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "src/deep/main.rs", true},
      {"src/**/x", "src/x", true},
      {"src/**/x", "src/a/b/x", true},
      {"src/**/x", "src/ax", false},
      {"src/**", "src/a/b", true},
      {"**", "a/b/c", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[!]]", "a", true},
      {"[!]]", "]", false},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"?", "\xC3\xA9", true},
      {"caf[\xC3\xA9]", "caf\xC3\xA9", true},
      {"a*b*c", "a-x-b-y-c", true},
      {"a*b*c", "a-x-c-y-b", false},
  };
  for (const auto& c : cases) {
    const auto p = Pattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Many stars against a long text that almost matches end quickly.
TEST(GlobPattern, ManyStarsStayCheap) {
  // A matcher that tried each way of sharing the text among the stars would need an explosive
  // number of steps here, as the missing b shows only at the end.
  const auto p = Pattern::parse("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->matches(std::string(2000, 'a')));
  EXPECT_TRUE(p->matches(std::string(2000, 'a') + "b"));
}

TEST(GlobPattern, InvalidPatterns) {
  for (const char* p : {"[", "[abc", "[!", "***", "a***", "a**", "**b", "a/**b", "x**/y"}) {
    EXPECT_FALSE(Pattern::parse(p).has_value()) << p;
  }
  for (const char* p : {"**", "**/", "a/**", "a/**/b", "*", "[]]", ""}) {
    EXPECT_TRUE(Pattern::parse(p).has_value()) << p;
  }
}

}  // namespace
}  // namespace mirbex::engine_config::glob
