/*
 * Pins the JSON forms of the team records in both directions. Requests go through a table of
 * texts, each paired with the record as written back or with the exact parse error. Replies are
 * built in code and compared as text in field order. Event payloads are compared through
 * as_value_text, where keys come out sorted. The comparisons are exact, so renaming a key, moving
 * a field or changing whether an empty field is written makes a test fail.
 */
#include "mirbex/api_types/team.hpp"

#include <gtest/gtest.h>

#include "mirbex/api_types/acp.hpp"
#include "record_check.hpp"

namespace mirbex::api_types::team {
namespace {

using namespace testing;

// Requests are read from an object or from an array in field order, and come back in field order
// whatever order the input used: workspace given before agents is still written after it. Optional
// fields that were absent are written as null here, whereas the replies below leave them out.
TEST(TeamRequests, Read) {
  // Error columns count characters from 1. A missing field is reported at the closing brace of the
  // object that lacks it: {"name":"t"} is 12 characters long, hence column 12, and the agent
  // without a role ends at column 60, inside the outer object. A wrong type is reported at the
  // value itself, as with the 1 at column 11. In array form trailing optional fields may be left
  // out, so four texts make an agent, but three stop short of the required model; the error still
  // names the full 6 elements.
  const ReadCase cases[] = {
      text_case<CreateTeamRequest>(R"({"name":"t","agents":[]})",
                                   R"({"name":"t","agents":[],"workspace":null})"),
      text_case<CreateTeamRequest>(R"({"name":"t"})", "error: missing field `agents` at line 1 column 12"),
      text_case<CreateTeamRequest>(
          R"({"name":"t","workspace":"/w","agents":[["lead","lead","claude","opus"],)"
          R"({"name":"b","role":"teammate","backend":"codex","model":"m","custom_agent_id":null,"conversation_id":"c"}]})",
          R"({"name":"t","agents":[{"name":"lead","role":"lead","backend":"claude","model":"opus",)"
          R"("custom_agent_id":null,"conversation_id":null},{"name":"b","role":"teammate","backend":"codex",)"
          R"("model":"m","custom_agent_id":null,"conversation_id":"c"}],"workspace":"/w"})"),
      text_case<CreateTeamRequest>(R"({"name":"t","agents":[{"name":"a","backend":"b","model":"m"}]})",
                                   "error: missing field `role` at line 1 column 60"),
      text_case<TeamAgentInput>(
          R"(["a","lead","b"])",
          "error: invalid length 3, expected struct TeamAgentInput with 6 elements at line 1 column 16"),
      text_case<AddAgentRequest>(R"({"name":"a","backend":"b","model":"m"})",
                                 "error: missing field `role` at line 1 column 38"),
      text_case<AddAgentRequest>(
          R"(["a","teammate","b","m"])",
          R"({"name":"a","role":"teammate","backend":"b","model":"m","custom_agent_id":null})"),
      text_case<RenameTeamRequest>(R"(["x"])", R"({"name":"x"})"),
      text_case<RenameAgentRequest>("{}", "error: missing field `name` at line 1 column 2"),
      text_case<SendTeamMessageRequest>(R"({"content":"hi","files":null})",
                                        R"({"content":"hi","files":null})"),
      text_case<SendAgentMessageRequest>(R"(["hi",["f"]])", R"({"content":"hi","files":["f"]})"),
      text_case<CancelTeamRunRequest>("{}", R"({"target_slot_id":null,"reason":null})"),
      text_case<CancelTeamRunRequest>("[]", R"({"target_slot_id":null,"reason":null})"),
      text_case<CancelTeamChildTurnRequest>("[]", R"({"reason":null})"),
      text_case<CancelTeamChildTurnRequest>(
          R"({"reason":1})", "error: invalid type: integer `1`, expected a string at line 1 column 11"),
      text_case<acp::SetModeRequest>(R"({"mode":"yolo"})", R"({"mode":"yolo"})"),
  };
  check_reads(cases);
}

// Sets only the fields that a slot reply shows in its shortest form. The icon, custom agent id,
// status and confirmation count keep their defaults, which the first check in TeamReplies relies
// on.
TeamAgentResponse slot() {
  TeamAgentResponse a;
  a.slot_id = "s1";
  a.name = "lead";
  a.role = "lead";
  a.conversation_id = "c1";
  a.backend = "claude";
  a.model = "opus";
  return a;
}

TEST(TeamReplies, Written) {
  TeamAgentResponse a = slot();
  // Unset optional fields leave no key behind, but a count of 0 is still written, so clients can
  // rely on finding pending_confirmations.
  EXPECT_EQ(as_text(a),
            R"({"slot_id":"s1","name":"lead","role":"lead","conversation_id":"c1","backend":"claude",)"
            R"("model":"opus","pending_confirmations":0})");
  // The order of these assignments has no effect on the text: icon is written between backend and
  // model, where the record places it.
  a.icon = "/i.svg";
  a.custom_agent_id = "ca";
  a.status = "tool_use";
  a.pending_confirmations = 2;
  EXPECT_EQ(
      as_text(a),
      R"({"slot_id":"s1","name":"lead","role":"lead","conversation_id":"c1","backend":"claude",)"
      R"("icon":"/i.svg","model":"opus","custom_agent_id":"ca","status":"tool_use","pending_confirmations":2})");
  // The same slot inside an event payload has its keys sorted at both levels: agent comes before
  // team_id, and within the agent backend comes first instead of slot_id.
  EXPECT_EQ(as_value_text(TeamAgentSpawnedPayload{"t1", a}),
            R"({"agent":{"backend":"claude","conversation_id":"c1","custom_agent_id":"ca","icon":"/i.svg",)"
            R"("model":"opus","name":"lead","pending_confirmations":2,"role":"lead","slot_id":"s1",)"
            R"("status":"tool_use"},"team_id":"t1"})");

  // The two empty values are the lead agent id and the workspace, both left out of the text. The
  // times 1 and 2 differ so that swapping created_at and updated_at would show.
  TeamResponse team{"t1", "team", {slot()}, std::nullopt, std::nullopt, 1, 2};
  EXPECT_EQ(
      as_text(team),
      R"({"id":"t1","name":"team","agents":[{"slot_id":"s1","name":"lead","role":"lead","conversation_id":"c1",)"
      R"("backend":"claude","model":"opus","pending_confirmations":0}],"created_at":1,"updated_at":2})");
  team.lead_agent_id = "s1";
  team.workspace = "/w";
  // An empty agent list is written as [], unlike an unset optional, which loses its key.
  team.agents.clear();
  EXPECT_EQ(as_text(team),
            R"({"id":"t1","name":"team","agents":[],"lead_agent_id":"s1","workspace":"/w","created_at":1,)"
            R"("updated_at":2})");

  // Both the missing message id and the false queued_without_wake are left out. A false flag is
  // therefore dropped where a zero count in the slot reply is kept.
  TeamRunAckResponse ack{"r1", "t1", "s1", "lead", TeamRunStatus::Accepted, std::nullopt, false};
  EXPECT_EQ(
      as_text(ack),
      R"({"team_run_id":"r1","team_id":"t1","target_slot_id":"s1","target_role":"lead","status":"accepted"})");
  ack.message_id = "m1";
  ack.queued_without_wake = true;
  // Status is written as a lower-case word, and it stays ahead of message_id although it is set
  // last here.
  ack.status = TeamRunStatus::Cancelling;
  EXPECT_EQ(
      as_text(ack),
      R"({"team_run_id":"r1","team_id":"t1","target_slot_id":"s1","target_role":"lead","status":"cancelling",)"
      R"("message_id":"m1","queued_without_wake":true})");
}

TEST(TeamEvents, PayloadsHaveSortedKeys) {
  // The payload is filled by position, so the counts 1, 2 and 3 are distinct to catch a swap:
  // active children, pending wakes, starting children.
  EXPECT_EQ(as_value_text(TeamRunPayload{"t", "r", "s", "teammate", TeamRunStatus::Completed, 1, 2, 3}),
            R"({"active_child_count":1,"pending_wake_count":2,"starting_child_count":3,"status":"completed",)"
            R"("target_role":"teammate","target_slot_id":"s","team_id":"t","team_run_id":"r"})");
  // A child turn names its slot with role and slot_id, while the run payload above uses
  // target_role and target_slot_id.
  EXPECT_EQ(as_value_text(TeamChildTurnPayload{"t", "r", "s", "lead", "c", "u", TeamRunStatus::Failed}),
            R"({"conversation_id":"c","role":"lead","slot_id":"s","status":"failed","team_id":"t",)"
            R"("team_run_id":"r","turn_id":"u"})");
  EXPECT_EQ(as_value_text(TeamAgentRemovedPayload{"t", "s"}), R"({"slot_id":"s","team_id":"t"})");
  EXPECT_EQ(as_value_text(TeamAgentRenamedPayload{"t", "s", "n"}),
            R"({"name":"n","slot_id":"s","team_id":"t"})");
  EXPECT_EQ(as_value_text(TeamAgentStatusPayload{"t", "s", "thinking"}),
            R"({"slot_id":"s","status":"thinking","team_id":"t"})");
  // The new team name travels as team_name, whereas a renamed agent's goes under name.
  EXPECT_EQ(as_value_text(TeamNamePayload{"t", "n"}), R"({"team_id":"t","team_name":"n"})");
  EXPECT_EQ(as_value_text(TeamRemovedPayload{"t"}), R"({"team_id":"t"})");
  EXPECT_EQ(as_value_text(TeamListChangedPayload{"t", "renamed"}), R"({"action":"renamed","team_id":"t"})");
}

}  // namespace
}  // namespace mirbex::api_types::team
