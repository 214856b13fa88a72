// The texts put in front of an agent's first message, the team-mode guide,
// and the progress events of runtime preparation.

#include <gtest/gtest.h>

#include "mirbex/ai_agent/runtime_status.hpp"
#include "mirbex/ai_agent/skill_manager.hpp"
#include "mirbex/ai_agent/team_guide_prompt.hpp"
#include "mirbex/common/json.hpp"

namespace {

using namespace mirbex;
using namespace mirbex::ai_agent;

TEST(SkillsIndex, IndexAndFirstMessage) {
  EXPECT_EQ(build_skills_index_text({}), "");
  EXPECT_EQ(build_skills_index_text({{"pdf", "Reads PDFs"}}),
            "## Available Skills\n\nTo load a skill, include `[LOAD_SKILL: skill-name]` in your response.\n\n"
            "- **pdf**: Reads PDFs");
  // A line break inside a description is copied as it is, with no indent for the second line.
  // Entries are parted by one line break and none follows the last.
  const std::string index = build_skills_index_text({{"a", "line1\nline2"}, {"b", "x"}});
  EXPECT_TRUE(index.ends_with("\n- **a**: line1\nline2\n- **b**: x")) << index;

  struct Case {
    std::vector<SkillIndex> skills;
    std::optional<std::string> rules;
    std::string expected;
  };
  // Rules and index share one block, rules first. With neither, the message goes out unwrapped;
  // with one of them, no blank line is left where the other would be.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "msg\nnext"},
      {{}, "R", "[Assistant Rules]\nR\n[/Assistant Rules]\n\nmsg\nnext"},
      {{}, "", "[Assistant Rules]\n[/Assistant Rules]\n\nmsg\nnext"},
      {{{"s", "d"}},
       "R",
       "[Assistant Rules]\nR\n" + build_skills_index_text({{"s", "d"}}) +
           "\n[/Assistant Rules]\n\nmsg\nnext"},
      {{{"s", "d"}},
       std::nullopt,
       "[Assistant Rules]\n" + build_skills_index_text({{"s", "d"}}) + "\n[/Assistant Rules]\n\nmsg\nnext"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare_first_message_with_skills_index("msg\nnext", c.skills, c.rules), c.expected);
  }
}

TEST(TeamGuide, BackendsAndLeaderCell) {
  // The name must match exactly: "Claude" fails because case is not folded, and " claude" because
  // nothing is trimmed.
  for (const char* yes : {"claude", "codex", "codebuddy", "gemini", "mirbex"})
    EXPECT_TRUE(is_solo_team_guide_backend(yes));
  for (const char* no : {"Claude", " claude", "qwen", "opencode", ""})
    EXPECT_FALSE(is_solo_team_guide_backend(no));

  const auto gemini = build_solo_team_guide_prompt("gemini");
  // The search text begins and ends with a line break, so the leader row must fill a line of its
  // own, indented by three spaces, with the backend in its third cell.
  EXPECT_NE(gemini.find("\n   | Leader | Coordinate and review | gemini | (default) |\n"), std::string::npos);
  EXPECT_NE(build_solo_team_guide_prompt("").find("| Leader | Coordinate and review | claude | (default) |"),
            std::string::npos);
  // A name still in braces means its substitution did not happen. A placeholder added to the
  // template needs its name here too, or a leftover goes unnoticed.
  for (const char* placeholder : {"{solo_default_rule}", "{explicit_team_request_criteria}",
                                  "{extreme_complexity_criteria}", "{stay_solo_criteria}", "{leader_cell}"}) {
    EXPECT_EQ(gemini.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_TRUE(
      gemini.starts_with("## Team Mode\n\nYou can create a multi-agent Team for the user.\n\n### Default "
                         "behavior\nHandle the task yourself"));
  EXPECT_NE(gemini.find("(STRICT \u2014 follow every step, do NOT skip)"), std::string::npos);
  EXPECT_NE(gemini.find("image or design work \u2192 gemini"), std::string::npos);
  EXPECT_NE(gemini.find("\"\u786e\u8ba4\""), std::string::npos);
  EXPECT_NE(
      gemini.find("\n1. The user explicitly wants a Team or multiple agents:\n- The user explicitly asks to "
                  "create a Team\n"),
      std::string::npos);
  EXPECT_FALSE(gemini.ends_with("\n"));
  EXPECT_TRUE(gemini.ends_with("to manage your team."));
}

// Keeps messages in the order they were broadcast. It has no lock, so it suits reporters that call
// it on the test's own thread.
class RecordingBus final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WebSocketMessage message) override { events.push_back(std::move(message)); }
  std::vector<api_types::WebSocketMessage> events;
};

// The events are read straight after the calls with no event loop run between, so a reporter must
// have broadcast by the time it returns.
TEST(RuntimeStatusReporters, OneEventPerStep) {
  using api_types::runtime::RuntimeFailureKind;
  using api_types::runtime::RuntimeStatusPhase;
  auto bus = std::make_shared<RecordingBus>();
  auto node = conversation_runtime_reporter(bus, "c1");
  auto codex = conversation_acp_tool_runtime_reporter(bus, "c2", "codex-acp");
  (*node)(ProgressStep{std::nullopt, std::nullopt, RuntimeStatusPhase::Downloading, std::nullopt});
  (*codex)(ProgressStep{"not found", 404, RuntimeStatusPhase::Failed, RuntimeFailureKind::HttpStatus});
  ASSERT_EQ(bus->events.size(), 2u);
  EXPECT_EQ(bus->events[0].name, "runtime.statusChanged");
  // The comparison is on text, so key order counts. Fields of the step that hold no value are left
  // out rather than written as null: this event has no message, status_code or failure_kind.
  EXPECT_EQ(common::json::to_text(bus->events[0].data),
            R"({"phase":"downloading","resource":"node","scope":{"id":"c1","kind":"conversation"}})");
  EXPECT_EQ(common::json::to_text(bus->events[1].data),
            R"({"failure_kind":"http_status","message":"not found","phase":"failed","resource":"acp_tool",)"
            R"("resource_id":"codex-acp","scope":{"id":"c2","kind":"conversation"},"status_code":404})");
  // A custom agent's connection test reports under its own scope.
  auto custom = custom_agent_runtime_reporter(bus, "scope-7");
  (*custom)(ProgressStep{std::nullopt, std::nullopt, RuntimeStatusPhase::Downloading, std::nullopt});
  ASSERT_EQ(bus->events.size(), 3u);
  EXPECT_EQ(common::json::to_text(bus->events[2].data),
            R"({"phase":"downloading","resource":"node","scope":{"id":"scope-7","kind":"custom_agent"}})");
}

}  // namespace
