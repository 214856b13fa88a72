/*
 * Checks the shortening of deferred tool descriptions, the effort level names and the thinking
 * setting's states. The shortening is driven by a table of inputs around the paragraph break and
 * the 200-byte limit.
 */
#include "mirbex/engine_types/tool.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mirbex/engine_types/llm.hpp"
#include "mirbex/engine_types/skill_types.hpp"
#include "mirbex/engine_types/spawner.hpp"

namespace mirbex::engine_types {
namespace {

// The UTF-8 bytes of "…", spelled out so the source file's encoding does not matter.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(TruncateDeferredDescription, CutsTheFirstParagraphAt200Bytes) {
  const std::string p150(150, 'a');
  const std::string p500(500, 'b');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The euro sign fills bytes 199 to 201, so a cut at 200 would split it. The cut moves up to 202,
  // keeping the sign whole and dropping "tail".
  const std::string straddle = std::string(199, 'c') + euro + "tail";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {p150, p150},
      {p150 + "\n\nmore text", p150 + kEllipsis},
      {p500, std::string(200, 'b') + kEllipsis},
      {straddle, straddle.substr(0, 202) + kEllipsis},
      {"\n\nmore", kEllipsis},
      {std::string(200, 'd'), std::string(200, 'd')},
      {std::string(201, 'e'), std::string(200, 'e') + kEllipsis},
      {"", ""},
      {"one\n\n", "one" + kEllipsis},
  };
  // A leading blank line leaves only the ellipsis, whereas an empty description stays empty
  // because nothing was cut.
  for (const auto& c : cases) EXPECT_EQ(truncate_deferred_description(c.input), c.expected) << c.input;
}

TEST(EffortToString, FourLevels) {
  EXPECT_EQ(effort_to_string(EffortLevel::Low), "low");
  EXPECT_EQ(effort_to_string(EffortLevel::Medium), "medium");
  EXPECT_EQ(effort_to_string(EffortLevel::High), "high");
  EXPECT_EQ(effort_to_string(EffortLevel::Max), "max");
}

// The three thinking states stay apart; only enabled asks for thinking.
TEST(ThinkingSetting, ThreeDistinctStates) {
  const ThinkingSetting unset;
  EXPECT_NE(unset, ThinkingSetting::disabled());
  // Even with 0, enabled remains a state of its own and does not collapse into disabled.
  EXPECT_NE(ThinkingSetting::enabled(0), ThinkingSetting::disabled());
  EXPECT_FALSE(unset.is_enabled());
  EXPECT_FALSE(ThinkingSetting::disabled().is_enabled());
  EXPECT_TRUE(ThinkingSetting::enabled(1024).is_enabled());
  // A request built with defaults leaves the setting unset, not disabled.
  EXPECT_EQ(LlmRequest{}.thinking, unset);
}

}  // namespace
}  // namespace mirbex::engine_types
