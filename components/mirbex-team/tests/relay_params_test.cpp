// The argument records of the two relays of the team tools: each reads and
// forwards what it did before, named as the agents have always read it.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mirbex/common/record.hpp"
#include "mirbex/team/mcp/tools.hpp"

namespace {

using mirbex::Json;
namespace mcp = mirbex::team::mcp;

// One payload serves both relays, so any difference in the output comes from the record type
// alone. "extra" is a field of neither record: both reads must still succeed with it present, and
// neither written object may contain it.
const Json kSpawn = {{"name", "ada"},   {"agent_type", "claude"}, {"model", "m"},
                     {"role", "lead"},  {"backend", "codex"},     {"custom_agent_id", "writer"},
                     {"extra", "gone"}};

// The spawn: the team relay forwards role and backend, the guide drops them;
// an array is read by each record's own positions and named in its text.
TEST(RelayParams, EachRelayReadsAndForwardsItsOwnSpawn) {
  const auto relay = mcp::read_relay_params<mcp::SpawnAgentParams>(kSpawn);
  // The ASSERT has to come before the dereference below, since an expected that holds an error has
  // no value to write. The streamed error() is evaluated only when the assertion fails.
  ASSERT_TRUE(relay.has_value()) << relay.error();
  EXPECT_EQ(mirbex::common::record::write_json(*relay),
            (Json{{"name", "ada"},
                  {"agent_type", "claude"},
                  {"model", "m"},
                  {"custom_agent_id", "writer"},
                  {"backend", "codex"},
                  {"role", "lead"}}));
  // Same unqualified type name as the relay's record, but from the nested namespace and with four
  // fields, so role and backend from the same input must vanish here.
  const auto guide = mcp::read_relay_params<mcp::guide_team::SpawnAgentParams>(kSpawn);
  ASSERT_TRUE(guide.has_value()) << guide.error();
  EXPECT_EQ(mirbex::common::record::write_json(*guide),
            (Json{{"name", "ada"}, {"agent_type", "claude"}, {"custom_agent_id", "writer"}, {"model", "m"}}));

  struct Case {
    const char* name;
    std::expected<std::string, std::string> read;
    std::string error;
  };
  // Each read returns an expected of a different record type; this folds them into one type so
  // they fit in a single table. A read that wrongly succeeds becomes the value "read" and trips
  // the has_value() check in the loop.
  const auto error_of = [](auto read) -> std::expected<std::string, std::string> {
    if (read) return std::string("read");
    return std::unexpected(read.error());
  };
  // An empty array fails at length 0, and the count in the text tells the two records of the same
  // name apart: 6 elements for the relay, 4 for the guide. read_tool_input gives the bare message,
  // without the prefix that read_relay_params puts in front. The number 7 is no container at all,
  // so its error names the type instead of a length.
  const Case cases[] = {
      {"relay", error_of(mcp::read_relay_params<mcp::SpawnAgentParams>(Json::array())),
       "failed to deserialize parameters: invalid length 0, expected struct SpawnAgentParams with 6 elements"},
      {"guide", error_of(mcp::read_relay_params<mcp::guide_team::SpawnAgentParams>(Json::array())),
       "failed to deserialize parameters: invalid length 0, expected struct SpawnAgentParams with 4 elements"},
      {"endpoint", error_of(mcp::read_tool_input<mcp::SpawnAgentInput>(Json::array())),
       "invalid length 0, expected struct SpawnAgentInput with 6 elements"},
      {"guide models", error_of(mcp::read_relay_params<mcp::guide_team::TeamListModelsParams>(Json(7))),
       "failed to deserialize parameters: invalid type: integer `7`, expected struct TeamListModelsParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.read.has_value());
    EXPECT_EQ(c.read.error(), c.error);
  }
}

// Every schema of both tables is titled with its record and lists the
// record's fields; the guide's subset names the tools it relays.
TEST(RelayParams, BothTablesDescribeTheirRecords) {
  // The schema stays in a local because items() only refers to it and the loop needs it alive. A
  // set makes the comparison independent of property order.
  const auto fields_of = [](const mcp::ParamRecord& record) {
    std::set<std::string> keys;
    const Json schema = mcp::params_schema(record);
    for (const auto& [key, value] : schema.at("properties").items()) keys.insert(key);
    return keys;
  };
  std::set<std::string> relay;
  for (const auto& record : mcp::team_relay_param_records()) {
    EXPECT_EQ(mcp::params_schema(record)["title"], record.name);
    relay.insert(record.name);
    if (std::string(record.name) == "SpawnAgentParams") {
      EXPECT_EQ(fields_of(record),
                (std::set<std::string>{"name", "agent_type", "model", "custom_agent_id", "backend", "role"}));
    }
  }
  std::set<std::string> guide;
  for (const auto& record : mcp::guide_team_param_records()) {
    guide.insert(record.name);
    if (std::string(record.name) == "SpawnAgentParams") {
      EXPECT_EQ(fields_of(record), (std::set<std::string>{"name", "agent_type", "custom_agent_id", "model"}));
    }
  }
  // Comparing whole sets catches a missing record as well as an added one. It also backs the field
  // check above, which would never run if SpawnAgentParams left the table.
  EXPECT_EQ(relay, (std::set<std::string>{"SendMessageParams", "SpawnAgentParams", "TaskCreateParams",
                                          "TaskUpdateParams", "RenameAgentParams", "ShutdownAgentParams",
                                          "ListModelsParams", "DescribeAssistantParams"}));
  // Differs from the relay's set in one name: TeamListModelsParams in place of ListModelsParams.
  EXPECT_EQ(guide, (std::set<std::string>{"SendMessageParams", "SpawnAgentParams", "TaskCreateParams",
                                          "TaskUpdateParams", "RenameAgentParams", "ShutdownAgentParams",
                                          "TeamListModelsParams", "DescribeAssistantParams"}));
}

}  // namespace
