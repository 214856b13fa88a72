/*
 * Checks the text form of the agent catalogue records. One builder supplies a basic agent that the
 * writing tests extend or wrap, so the text expected for a diagnostic is derived from the agent's
 * own text instead of being spelled out. A last table reads small records from objects and arrays
 * and compares what they write back, or the error they give. Together the tests fix which keys
 * vanish when unset, which stay with an empty value, and the order they come in.
 */
#include "mirbex/api_types/agent_discovery.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::agent_discovery {
namespace {

using namespace testing;

AgentMetadata internal_engine() {
  AgentMetadata a;
  a.id = "0a1b2c3d";
  a.name = "Mirbex";
  a.backend = "mirbex";
  a.agent_type = common::AgentType::Mirbex;
  a.agent_source = AgentSource::Internal;
  a.enabled = true;
  a.available = true;
  a.sort_order = 3100;
  a.team_capable = true;
  // This value appears in none of the expected texts, so the writing test fails if the member ever
  // becomes a written key.
  a.resolved_path = "/never/written";
  return a;
}

// agent_source_info, behavior_policy and handshake are written even when nothing in them is set,
// as `{}` or as four false flags, whereas unset members such as icon, command and env leave no
// key.
TEST(AgentMetadata, WrittenKeysAndOmissions) {
  AgentMetadata a = internal_engine();
  EXPECT_EQ(
      as_text(a),
      R"({"id":"0a1b2c3d","name":"Mirbex","backend":"mirbex","agent_type":"mirbex","agent_source":"internal",)"
      R"("agent_source_info":{},"enabled":true,"available":true,"behavior_policy":{"supports_side_question":false,)"
      R"("self_identity_sticky":false,"session_load_via_meta_field":false,"supports_team":false},)"
      R"("sort_order":3100,"team_capable":true,"handshake":{}})");

  a.icon = "/icons/claude.svg";
  a.name_i18n = Json{{"zh", "克"}, {"en", "C"}};
  a.description = "d";
  // A Json null is a value, not an absent one: this writes `"description_i18n":null`, while the
  // unset member had no key in the first text. The empty native_skills_dirs and the false
  // auth_failed below are written for the same reason.
  a.description_i18n = Json(nullptr);
  a.agent_type = common::AgentType::Acp;
  a.agent_source = AgentSource::Builtin;
  a.agent_source_info.binary_name = "claude";
  a.agent_source_info.version = "1.2";
  a.command = "npx";
  a.args = {"-y", "pkg"};
  a.env = {{"API_KEY", "***abcd", std::nullopt}, {"MODE", "x", "note"}};
  a.native_skills_dirs = std::vector<std::string>{};
  a.behavior_policy = {true, true, true, true};
  a.yolo_id = "bypassPermissions";
  a.auth_failed = false;
  a.handshake.auth_methods = Json::array();
  a.handshake.available_modes = Json{{"current", "default"}};
  EXPECT_EQ(
      as_text(a),
      R"({"id":"0a1b2c3d","icon":"/icons/claude.svg","name":"Mirbex","name_i18n":{"en":"C","zh":"克"},)"
      R"("description":"d","description_i18n":null,"backend":"mirbex","agent_type":"acp","agent_source":"builtin",)"
      R"("agent_source_info":{"binary_name":"claude","version":"1.2"},"enabled":true,"available":true,)"
      R"("command":"npx","args":["-y","pkg"],"env":[{"name":"API_KEY","value":"***abcd"},)"
      R"({"name":"MODE","value":"x","description":"note"}],"native_skills_dirs":[],)"
      R"("behavior_policy":{"supports_side_question":true,"self_identity_sticky":true,)"
      R"("session_load_via_meta_field":true,"supports_team":true},"yolo_id":"bypassPermissions",)"
      R"("sort_order":3100,"team_capable":true,"auth_failed":false,)"
      R"("handshake":{"auth_methods":[],"available_modes":{"current":"default"}}})");
}

// The agent's keys sit at the top level of the diagnostic, not under a key of their own, and
// without a reason no `unavailable_reason` key is added, so the two texts are equal.
TEST(AgentDiagnostic, EntryKeysThenReason) {
  AgentDiagnostic usable{internal_engine(), std::nullopt};
  EXPECT_EQ(as_text(usable), as_text(usable.agent));

  const struct {
    AgentUnavailableReason reason;
    std::string tail;
  } cases[] = {
      {ReasonDisabled{}, R"({"kind":"disabled"})"},
      {ReasonNoCommand{}, R"({"kind":"no_command"})"},
      {ReasonBridgeMissing{"bun"}, R"({"kind":"bridge_missing","bridge":"bun"})"},
      {ReasonPrimaryMissing{"claude"}, R"({"kind":"primary_missing","binary":"claude"})"},
      {ReasonCommandMissing{"npx"}, R"({"kind":"command_missing","command":"npx"})"},
      {ReasonManagedRuntimeUnavailable{"node", "download failed"},
       R"({"kind":"managed_runtime_unavailable","resource":"node","detail":"download failed"})"},
  };
  for (const auto& c : cases) {
    const AgentDiagnostic d{internal_engine(), c.reason};
    std::string expected = as_text(d.agent);
    // Dropping the agent's closing brace lets the reason follow as the last key, as in
    // `{...,"unavailable_reason":{"kind":"disabled"}}`.
    expected.pop_back();
    expected += R"(,"unavailable_reason":)" + c.tail + "}";
    EXPECT_EQ(as_text(d), expected);
  }
}

// The columns mark where reading stopped: in `{"supports_team":null}` the null ends at column 21,
// and in `{"name":"A"}` the missing value is noticed at the closing brace, column 12.
TEST(AgentCatalogueRecords, Read) {
  // Array length rules differ by record. BehaviorPolicy defaults every field, so `[]` and `[true]`
  // read, but five elements exceed its four. AgentEnvEntry needs name and value: two elements read
  // with no description, one is refused with a message that gives the full count of 3, and four
  // are too many.
  const ReadCase cases[] = {
      text_case<BehaviorPolicy>(R"({"supports_team":true})",
                                R"({"supports_side_question":false,"self_identity_sticky":false,)"
                                R"("session_load_via_meta_field":false,"supports_team":true})"),
      text_case<BehaviorPolicy>("[true]", R"({"supports_side_question":true,"self_identity_sticky":false,)"
                                          R"("session_load_via_meta_field":false,"supports_team":false})"),
      text_case<BehaviorPolicy>("[]", R"({"supports_side_question":false,"self_identity_sticky":false,)"
                                      R"("session_load_via_meta_field":false,"supports_team":false})"),
      text_case<BehaviorPolicy>(R"({"supports_team":null})",
                                "error: invalid type: null, expected a boolean at line 1 column 21"),
      text_case<BehaviorPolicy>(
          "[true,true,true,true,true]",
          "error: invalid length 5, expected fewer elements in array at line 1 column 26"),
      text_case<AgentEnvEntry>(R"({"name":"A"})", "error: missing field `value` at line 1 column 12"),
      text_case<AgentEnvEntry>(R"(["A","1"])", R"({"name":"A","value":"1"})"),
      text_case<AgentEnvEntry>(R"(["A","1","d"])", R"({"name":"A","value":"1","description":"d"})"),
      text_case<AgentEnvEntry>(
          R"(["A"])",
          "error: invalid length 1, expected struct AgentEnvEntry with 3 elements at line 1 column 5"),
      text_case<AgentEnvEntry>(R"("A=1")",
                               "error: invalid type: string \"A=1\", expected struct AgentEnvEntry at line 1 "
                               "column 5"),
      value_case<std::vector<AgentEnvEntry>>(R"([["A","1"],{"value":"2","name":"B","description":null}])",
                                             R"([{"name":"A","value":"1"},{"name":"B","value":"2"}])"),
      value_case<std::vector<AgentEnvEntry>>(R"([["A","1","d",4]])",
                                             "error: invalid length 4, expected fewer elements in array"),
      text_case<AgentSourceInfo>(R"({"binary_name":"codex","bridge_binary":null,"other":1})",
                                 R"({"binary_name":"codex"})"),
      value_case<AgentSource>(R"("builtin")", R"("builtin")"),
      value_case<AgentSource>(
          R"("Builtin")",
          "error: unknown variant `Builtin`, expected one of `internal`, `builtin`, `extension`, "
          "`custom`"),
  };
  check_reads(cases);
}

}  // namespace
}  // namespace mirbex::api_types::agent_discovery
