/*
 * Checks the conversation runtime summary, artifacts, MCP statuses, confirmation requests and
 * approval queries, both read and written. Input arrives in three ways: as JSON text, as an
 * already parsed JSON value, or as a URL query. Errors from text name a line and column, while
 * errors from values and queries have no position. Absence is not uniform across these records:
 * some keys stay as null and others are dropped, so a change to one record's rule should not be
 * copied to another.
 */
#include "mirbex/api_types/conversation_runtime.hpp"

#include <gtest/gtest.h>

#include "mirbex/api_types/confirmation.hpp"
#include "record_check.hpp"

namespace mirbex::api_types::conversation {
namespace {

using namespace testing;

// The same summary is written both ways to show that the keys and values agree and only the order
// differs. `can_send_message` is never set, so its false is the default.
TEST(ConversationRuntimeSummary, TextKeepsTableOrderValueSortsKeys) {
  ConversationRuntimeSummary s;
  s.state = ConversationRuntimeStateKind::WaitingConfirmation;
  s.has_task = true;
  s.task_status = common::ConversationStatus::Running;
  s.is_processing = true;
  s.pending_confirmations = 2;
  s.turn_id = "t";
  EXPECT_EQ(
      as_text(s),
      R"({"state":"waiting_confirmation","can_send_message":false,"has_task":true,"task_status":"running",)"
      R"("is_processing":true,"pending_confirmations":2,"turn_id":"t"})");
  EXPECT_EQ(as_value_text(s),
            R"({"can_send_message":false,"has_task":true,"is_processing":true,"pending_confirmations":2,)"
            R"("state":"waiting_confirmation","task_status":"running","turn_id":"t"})");
  // Without a task and a turn both keys stay, as null.
  EXPECT_EQ(as_value_text(ConversationRuntimeSummary{}),
            R"({"can_send_message":false,"has_task":false,"is_processing":false,"pending_confirmations":0,)"
            R"("state":"idle","task_status":null,"turn_id":null})");
}

TEST(ConversationArtifactResponse, Written) {
  ConversationArtifactResponse a;
  a.id = "a1";
  a.conversation_id = "c1";
  a.kind = ConversationArtifactKind::SkillSuggest;
  a.status = ConversationArtifactStatus::Dismissed;
  // Both levels are built with keys out of alphabetical order, "title" before "cron" and "b"
  // before "a", so that the expected text shows whether they get sorted.
  a.payload = Json{{"title", "t"}, {"cron", {{"b", 1}, {"a", 2}}}};
  a.created_at = 10;
  a.updated_at = 11;
  // The record's own keys keep their fixed order even though the keys inside `payload` are sorted:
  // a payload is a JSON value and does not remember insertion order. `cron_job_id` is written as
  // null when absent, not dropped.
  EXPECT_EQ(
      as_text(a),
      R"({"id":"a1","conversation_id":"c1","cron_job_id":null,"kind":"skill_suggest","status":"dismissed",)"
      R"("payload":{"cron":{"a":2,"b":1},"title":"t"},"created_at":10,"updated_at":11})");
  a.cron_job_id = "j";
  EXPECT_EQ(as_value_text(a),
            R"({"conversation_id":"c1","created_at":10,"cron_job_id":"j","id":"a1","kind":"skill_suggest",)"
            R"("payload":{"cron":{"a":2,"b":1},"title":"t"},"status":"dismissed","updated_at":11})");
}

// Unlike `turn_id` in the summary, an absent reason removes its key. The list keeps its element
// order; sorting applies to the keys within an element, which moves `reason` ahead of `status`.
TEST(ConversationMcpStatus, ReasonLeftOutWhenAbsent) {
  const std::vector<ConversationMcpStatus> statuses = {
      {"m1", "fs", ConversationMcpStatusKind::Loaded, std::nullopt},
      {"m2", "web", ConversationMcpStatusKind::Unsupported, "sse is not supported"},
  };
  EXPECT_EQ(as_value_text(statuses),
            R"([{"id":"m1","name":"fs","status":"loaded"},)"
            R"({"id":"m2","name":"web","reason":"sse is not supported","status":"unsupported"}])");
}

TEST(ConversationRuntimeRecords, Read) {
  // An enumeration reads from its exact, case-sensitive name or from a map whose single key is
  // that name with null as its value; a map with two keys is refused even if both names are valid.
  // In a confirmation, `data` has no default, so `["m"]` fails, while a missing `always_allow`
  // becomes false but an explicit null does not. Query values are percent-decoded and not trimmed:
  // `%20%20` reads as two spaces. Missing snapshot modes become empty texts, also when an array is
  // short, so two elements fill `model` and `permission` and leave the other two empty.
  const ReadCase cases[] = {
      // Enumerations read from stored texts held as JSON values.
      value_case<ConversationArtifactKind>(R"("cron_trigger")", R"("cron_trigger")"),
      value_case<ConversationArtifactKind>(R"({"skill_suggest":null})", R"("skill_suggest")"),
      value_case<ConversationArtifactKind>(
          R"("Cron_trigger")",
          "error: unknown variant `Cron_trigger`, expected `cron_trigger` or "
          "`skill_suggest`"),
      value_case<ConversationArtifactKind>(R"({"skill_suggest":1})",
                                           "error: invalid type: integer `1`, expected unit"),
      value_case<ConversationArtifactKind>("3", "error: invalid type: integer `3`, expected string or map"),
      value_case<ConversationArtifactStatus>(R"({"saved":null,"active":null})",
                                             "error: invalid value: map, expected map with a single key"),
      value_case<ConversationArtifactStatus>(
          R"("archived")",
          "error: unknown variant `archived`, expected one of `active`, `pending`, `dismissed`, `saved`"),
      // UpdateConversationArtifactRequest
      text_case<UpdateConversationArtifactRequest>(R"({"status":"saved"})", R"({"status":"saved"})"),
      text_case<UpdateConversationArtifactRequest>(R"(["pending"])", R"({"status":"pending"})"),
      text_case<UpdateConversationArtifactRequest>(R"({})",
                                                   "error: missing field `status` at line 1 column 2"),
      text_case<UpdateConversationArtifactRequest>(
          R"([])",
          "error: invalid length 0, expected struct UpdateConversationArtifactRequest with 1 element at line "
          "1 "
          "column 2"),
      // ConfirmRequest: `data` must be given, null included
      text_case<confirmation::ConfirmRequest>(
          R"({"msg_id":"m","data":{"option_id":"allow"}})",
          R"({"msg_id":"m","data":{"option_id":"allow"},"always_allow":false})"),
      text_case<confirmation::ConfirmRequest>(R"({"msg_id":"m","data":null})",
                                              R"({"msg_id":"m","data":null,"always_allow":false})"),
      text_case<confirmation::ConfirmRequest>(R"({"msg_id":"m"})",
                                              "error: missing field `data` at line 1 column 14"),
      text_case<confirmation::ConfirmRequest>(
          R"({"msg_id":"m","data":1,"always_allow":null})",
          "error: invalid type: null, expected a boolean at line 1 column 42"),
      text_case<confirmation::ConfirmRequest>(R"(["m",[1],true])",
                                              R"({"msg_id":"m","data":[1],"always_allow":true})"),
      text_case<confirmation::ConfirmRequest>(
          R"(["m"])",
          "error: invalid length 1, expected struct ConfirmRequest with 3 elements at line 1 column 5"),
      // ApprovalCheckQuery
      query_case<ApprovalCheckQuery>("action=%20%20&command_type=exec",
                                     R"({"action":"  ","command_type":"exec"})"),
      query_case<ApprovalCheckQuery>("command_type=exec", "error: missing field `action`"),
      // AssistantSnapshotDefaultModes
      value_case<AssistantSnapshotDefaultModes>("{}",
                                                R"({"model":"","permission":"","skills":"","mcps":""})"),
      value_case<AssistantSnapshotDefaultModes>(
          R"(["auto","fixed"])", R"({"model":"auto","permission":"fixed","skills":"","mcps":""})"),
      value_case<AssistantSnapshotDefaultModes>(R"({"model":null})",
                                                "error: invalid type: null, expected a string"),
      value_case<AssistantSnapshotDefaultModes>(R"({"skills":1})",
                                                "error: invalid type: integer `1`, expected a string"),
  };
  check_reads(cases);
  // A refusal is written out as false; the key is not dropped.
  EXPECT_EQ(as_text(ApprovalCheckResponse{false}), R"({"approved":false})");
}

}  // namespace
}  // namespace mirbex::api_types::conversation
