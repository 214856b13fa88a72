// The team model list built from catalogue rows and provider model names,
// and the fixed list.

#include <gtest/gtest.h>

#include "mirbex/common/json.hpp"
#include "mirbex/team/mcp/models.hpp"

namespace mirbex::team::mcp {
namespace {

// Feeds catalogue rows built in memory to the model list builder and compares the JSON text it
// returns, so the order of entries and of models within them is part of what is checked. One table
// covers which rows are admitted, where their models come from and how the type filter matches. A
// second test pins the fixed list and the gathering of names from provider records, whose result
// is the kind of list the builder takes as its third argument.
db::AgentMetadataRow catalogue_row(std::optional<std::string> backend, std::string agent_type,
                                   std::optional<std::string> available, bool enabled = true) {
  db::AgentMetadataRow row;
  row.backend = std::move(backend);
  row.agent_type = std::move(agent_type);
  row.available_models = std::move(available);
  row.enabled = enabled;
  return row;
}

TEST(TeamModelListTest, RowsBecomeEntries) {
  struct Case {
    const char* name;
    std::vector<db::AgentMetadataRow> rows;
    std::optional<std::string> filter;
    std::vector<std::string> provider_models;
    const char* list;
  };
  auto with_policy = catalogue_row("opencode", "acp", R"([{"id":"o1"}])");
  with_policy.behavior_policy = R"({"supports_team":true})";
  auto with_mcp = catalogue_row("qwen", "acp", std::nullopt);
  // The capabilities object is empty on purpose: the presence of mcpCapabilities is enough to
  // admit the row, whatever it lists.
  with_mcp.agent_capabilities = R"({"mcpCapabilities":{}})";
  auto bad_policy = catalogue_row("kimi", "acp", std::nullopt);
  // A policy that does not parse leaves its row out, and building the list goes on without an
  // error.
  bad_policy.behavior_policy = "not json";
  // In the first case four elements give two models: {"name":"y"} has no id and "m3" is not an
  // object, so m1 and m2 remain. The codex row keeps its own "a" although p1 is offered, because
  // it has a backend. The row without one gives up "own" for p1 and p2, and falls back to "own"
  // when no provider models exist.
  const Case cases[] = {
      {"ids of objects only",
       {catalogue_row("claude", "acp",
                      R"({"available_models":[{"id":"m1"},{"id":"m2","name":"x"},{"name":"y"},"m3"]})")},
       std::nullopt,
       {},
       R"({"agent_types":[{"models":["m1","m2"],"type":"claude"}]})"},
      {"a bare array",
       {catalogue_row("codex", "acp", R"([{"id":"a"}])")},
       std::nullopt,
       {"p1"},
       R"({"agent_types":[{"models":["a"],"type":"codex"}]})"},
      {"empty or unreadable lists",
       {catalogue_row("claude", "acp", R"({"available_models":[]})"), catalogue_row("gemini", "acp", "nope")},
       std::nullopt,
       {},
       R"({"agent_types":[{"models":[],"type":"claude"},{"models":[],"type":"gemini"}]})"},
      {"no backend takes the providers' models",
       {catalogue_row(std::nullopt, "mirbex", R"([{"id":"own"}])")},
       std::nullopt,
       {"p1", "p2"},
       R"({"agent_types":[{"models":["p1","p2"],"type":"mirbex"}]})"},
      {"no backend and no provider models",
       {catalogue_row(std::nullopt, "mirbex", R"([{"id":"own"}])")},
       std::nullopt,
       {},
       R"({"agent_types":[{"models":["own"],"type":"mirbex"}]})"},
      {"disabled and not team capable rows are left out",
       {catalogue_row("claude", "acp", std::nullopt, false), catalogue_row("goose", "acp", std::nullopt),
        bad_policy},
       std::nullopt,
       {},
       R"({"agent_types":[]})"},
      {"team support or MCP capabilities admit a row",
       {with_policy, with_mcp},
       std::nullopt,
       {},
       R"({"agent_types":[{"models":["o1"],"type":"opencode"},{"models":[],"type":"qwen"}]})"},
      {"the filter is exact",
       {catalogue_row("claude", "acp", std::nullopt), catalogue_row("claude", "acp", std::nullopt)},
       "Claude",
       {},
       R"({"agent_types":[]})"},
      {"two rows of one type give two entries",
       {catalogue_row("claude", "acp", std::nullopt), catalogue_row("claude", "acp", std::nullopt),
        catalogue_row("codex", "acp", std::nullopt)},
       "claude",
       {},
       R"({"agent_types":[{"models":[],"type":"claude"},{"models":[],"type":"claude"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::json::to_text(build_list_models_from_rows(c.rows, c.filter, c.provider_models)), c.list)
        << c.name;
  }
}

TEST(TeamModelListTest, FixedListAndProviderNames) {
  // The argument is a bare string, not an object, to show that the handler's answer does not
  // depend on it.
  EXPECT_EQ(common::json::to_text(handle_team_list_models(Json("ignored"))),
            R"({"agent_types":[{"models":["claude-sonnet-4","claude-opus-4"],"type":"claude"},)"
            R"({"models":["codex-mini-latest"],"type":"codex"}]})");
  std::vector<db::Provider> providers(4);
  providers[0].enabled = true;
  providers[0].models = R"(["a","b"])";
  providers[1].enabled = false;
  providers[1].models = R"(["off"])";
  providers[2].enabled = true;
  // One element that is not a string drops this provider's whole list: "c" is missing from the
  // expected names, while the next provider's "d" is still collected.
  providers[2].models = R"(["c",1])";
  providers[3].enabled = true;
  providers[3].models = R"(["d"])";
  EXPECT_EQ(collect_provider_models(providers), (std::vector<std::string>{"a", "b", "d"}));
}

}  // namespace
}  // namespace mirbex::team::mcp
