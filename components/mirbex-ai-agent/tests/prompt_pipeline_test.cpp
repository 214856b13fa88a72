// The steps a prompt passes through before it goes to an ACP agent, and the
// skill manager they find the conversation's skills with.

#include "mirbex/ai_agent/manager/acp/prompt_pipeline.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "mirbex/common/testing/run_to_end.hpp"

namespace prompt_pipeline_tests {

using namespace mirbex;
using namespace mirbex::ai_agent;
using namespace mirbex::ai_agent::manager::acp;
namespace asio = boost::asio;
using common::testing::run_to_end;

// A skill manager over a fixed listing that counts how often it was listed.
struct Skills {
  std::shared_ptr<int> listed = std::make_shared<int>(0);
  std::shared_ptr<AcpSkillManager> manager;

  explicit Skills(std::vector<SkillIndex> available) {
    manager = std::make_shared<AcpSkillManager>(
        [listed = listed, available = std::move(available)]() -> asio::awaitable<std::vector<SkillIndex>> {
          ++*listed;
          co_return available;
        });
  }
};

struct Turn {
  AcpSession session;
  AcpSessionParams params;
  AgentRuntime runtime{"c-1", "/tmp", 16};

  std::string send(const PromptPipeline& pipeline, const std::shared_ptr<AcpSkillManager>& skills,
                   std::string text) {
    return run_to_end([&]() -> asio::awaitable<std::string> {
      PreSendContext context{session, params, skills, runtime};
      std::string out;
      out = co_await pipeline.pre_send(context, std::move(text));
      co_return out;
    }());
  }
};

// Both marks set: the reminder comes first, then the prelude, then the
// prompt; each mark is consumed, so the next prompt goes out as it is.
TEST(PromptPipeline, StandardOrderAndOneShotMarks) {
  const auto pipeline = PromptPipeline::standard();
  ASSERT_EQ(pipeline.hooks.size(), 2u);
  EXPECT_NE(dynamic_cast<const SessionNewPreludeHook*>(pipeline.hooks[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const ModelIdentityReminderHook*>(pipeline.hooks[1].get()), nullptr);

  Skills skills({{"pdf", "Reads PDFs"}, {"docx", "Writes documents"}});
  Turn turn;
  turn.params.preset_context = "Be brief.";
  turn.params.extra.skills = {"pdf", "missing"};
  turn.session.advertised_mut().models =
      Json{{"currentModelId", "m-2"},
           {"availableModels", Json::array({Json{{"modelId", "m-1"}, {"name", "One"}},
                                            Json{{"modelId", "m-2"}, {"name", "Model Two"}}})}};
  turn.session.set_new_session_prelude_pending();
  turn.session.set_pending_model_notice("m-2");

  EXPECT_EQ(turn.send(pipeline, skills.manager, "hello"),
            model_switch_reminder("Model Two") + "[Assistant Rules]\nBe brief.\n" +
                build_skills_index_text({{"pdf", "Reads PDFs"}}) + "\n[/Assistant Rules]\n\nhello");
  EXPECT_EQ(turn.send(pipeline, skills.manager, "again"), "again");
  EXPECT_EQ(*skills.listed, 1);

  // A notice for a model that was not advertised names the model by its id.
  turn.session.set_pending_model_notice("m-9");
  EXPECT_EQ(turn.send(pipeline, skills.manager, "x"), model_switch_reminder("m-9") + "x");

  // An empty pipeline leaves the text and the marks alone.
  turn.session.set_pending_model_notice("m-1");
  EXPECT_EQ(turn.send(PromptPipeline{}, skills.manager, "y"), "y");
  EXPECT_EQ(turn.send(pipeline, skills.manager, "z"), model_switch_reminder("One") + "z");
}

// The prelude on the first prompt of a new session, by where the agent finds
// its skills: its own folders of the temporary workspace need no index.
TEST(PromptPipeline, PreludeByWorkspaceAndRules) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> native_dirs;
    bool custom_workspace;
    std::optional<std::string> rules;
    std::string expected;
    int listings;
  };
  const std::string index = build_skills_index_text({{"pdf", "Reads PDFs"}});
  const std::vector<Case> cases = {
      {"native folders, no rules", std::vector<std::string>{".agent/skills"}, false, std::nullopt, "hi", 0},
      {"native folders, rules", std::vector<std::string>{".agent/skills"}, false, "R",
       "[Assistant Rules]\nR\n[/Assistant Rules]\n\nhi", 0},
      {"native folders in a chosen workspace", std::vector<std::string>{".agent/skills"}, true, std::nullopt,
       "[Assistant Rules]\n" + index + "\n[/Assistant Rules]\n\nhi", 1},
      {"empty native folder list", std::vector<std::string>{}, false, std::nullopt,
       "[Assistant Rules]\n" + index + "\n[/Assistant Rules]\n\nhi", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Skills skills(std::vector<SkillIndex>{{"pdf", "Reads PDFs"}});
    Turn turn;
    turn.params.agent.native_skills_dirs = c.native_dirs;
    turn.params.custom_workspace = c.custom_workspace;
    turn.params.preset_context = c.rules;
    turn.params.extra.skills = {"pdf"};
    turn.session.set_new_session_prelude_pending();
    EXPECT_EQ(turn.send(PromptPipeline::standard(), skills.manager, "hi"), c.expected);
    EXPECT_EQ(*skills.listed, c.listings);
  }
  // Without a skill manager the prelude still carries the rules.
  Turn turn;
  turn.params.preset_context = "R";
  turn.params.extra.skills = {"pdf"};
  turn.session.set_new_session_prelude_pending();
  EXPECT_EQ(turn.send(PromptPipeline::standard(), nullptr, "hi"),
            "[Assistant Rules]\nR\n[/Assistant Rules]\n\nhi");
}

// Each discovery replaces the cache with what it found; the flag stays up.
TEST(AcpSkillManager, DiscoveryReplacesTheCache) {
  Skills skills({{"a", "first a"}, {"b", "b"}, {"c", "c"}, {"a", "second a"}});
  struct Seen {
    std::vector<SkillIndex> found;
    std::map<std::string, SkillIndex> cache;
    bool discovered = false;
  };
  auto discover = [&](std::vector<std::string> names) {
    return run_to_end([&]() -> asio::awaitable<Seen> {
      Seen seen;
      seen.found = co_await skills.manager->discover_by_names(std::move(names));
      seen.cache = co_await skills.manager->skills_by_name();
      seen.discovered = co_await skills.manager->discovered();
      co_return seen;
    }());
  };
  auto names = [](const auto& list) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& item : list) out.push_back(item.name + "=" + item.description);
    return out;
  };
  auto cache_names = [](const std::map<std::string, SkillIndex>& cache) {
    std::vector<std::string> out;
    out.reserve(cache.size());
    for (const auto& [name, item] : cache) out.push_back(name + "=" + item.description);
    return out;
  };

  EXPECT_FALSE(run_to_end(skills.manager->discovered()));
  EXPECT_TRUE(run_to_end(skills.manager->skills_by_name()).empty());

  // Listing order kept; a later listing of a name replaces the earlier one.
  auto seen = discover({"c", "a", "nope"});
  EXPECT_EQ(names(seen.found), (std::vector<std::string>{"a=second a", "c=c"}));
  EXPECT_EQ(cache_names(seen.cache), (std::vector<std::string>{"a=second a", "c=c"}));
  EXPECT_TRUE(seen.discovered);

  seen = discover({"b"});
  EXPECT_EQ(cache_names(seen.cache), (std::vector<std::string>{"b=b"}));
  EXPECT_EQ(*skills.listed, 2);

  // No names: the cache empties without a listing.
  seen = discover({});
  EXPECT_TRUE(seen.found.empty());
  EXPECT_TRUE(seen.cache.empty());
  EXPECT_TRUE(seen.discovered);
  EXPECT_EQ(*skills.listed, 2);
}

}  // namespace prompt_pipeline_tests
