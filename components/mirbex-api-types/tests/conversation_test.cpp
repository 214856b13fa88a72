/*
 * Checks the JSON contract of the conversation API types from both sides, comparing whole strings.
 * The request and query tests fill a table of inputs, each paired with the JSON text of the record
 * it reads into or with an exact error message, and pass the table to check_reads. The reply test
 * builds records in memory and compares their written text, so field order and the choice between
 * a null and a missing key are part of the contract. The tests share no mutable state and can run
 * in any order.
 */
#include "mirbex/api_types/conversation.hpp"

#include <gtest/gtest.h>

#include "record_check.hpp"

namespace mirbex::api_types::conversation {
namespace {

using namespace testing;

// JSON bodies may come as an object keyed by field name or as an array in field order, so many
// types have cases for both. A change in field order therefore breaks array input as well as the
// expected output text.
TEST(ConversationRequests, Read) {
  // The column in an error tells where reading stopped. In {"content":"hi","files":null} the null
  // ends at column 28, so a wrong type is reported just after the value. A missing field is
  // noticed only at the closing brace, column 12 for {"files":[]}. A duplicate is reported as soon
  // as its second key has been read, column 24, before its value. Leaving out files gives an empty
  // list, yet an explicit null for it is an error.
  const ReadCase cases[] = {
      // SendMessageRequest
      text_case<SendMessageRequest>(R"({"content":"hi"})",
                                    R"({"content":"hi","files":[],"inject_skills":[],"hidden":false})"),
      text_case<SendMessageRequest>(R"(["hi"])",
                                    R"({"content":"hi","files":[],"inject_skills":[],"hidden":false})"),
      text_case<SendMessageRequest>(R"(["hi",["a"],["s"],true])",
                                    R"({"content":"hi","files":["a"],"inject_skills":["s"],"hidden":true})"),
      text_case<SendMessageRequest>(R"({"content":"hi","files":null})",
                                    "error: invalid type: null, expected a sequence at line 1 column 28"),
      text_case<SendMessageRequest>(R"({"content":"hi","hidden":null})",
                                    "error: invalid type: null, expected a boolean at line 1 column 29"),
      text_case<SendMessageRequest>(R"({"files":[]})", "error: missing field `content` at line 1 column 12"),
      text_case<SendMessageRequest>(R"({"content":"a","content":"a"})",
                                    "error: duplicate field `content` at line 1 column 24"),
      text_case<SendMessageRequest>(
          R"([])",
          "error: invalid length 0, expected struct SendMessageRequest with 4 elements "
          "at line 1 column 2"),
      // CreateConversationRequest: `extra` must be given, null included
      text_case<CreateConversationRequest>(
          R"({"type":"acp","extra":null})",
          R"({"type":"acp","name":null,"model":null,"assistant":null,"source":null,"channel_chat_id":null,"extra":null})"),
      text_case<CreateConversationRequest>(R"({"type":"acp"})",
                                           "error: missing field `extra` at line 1 column 14"),
      text_case<CreateConversationRequest>(R"({"extra":{}})",
                                           "error: missing field `type` at line 1 column 12"),
      text_case<CreateConversationRequest>(
          R"({"type":"tolvrs","source":"zaredo","extra":{"b":1,"a":[]},"model":{"provider_id":"p","model":"m"}})",
          R"({"type":"mirbex","name":null,"model":{"provider_id":"p","model":"m","use_model":null},)"
          R"("assistant":null,"source":"mirbex","channel_chat_id":null,"extra":{"a":[],"b":1}})"),
      text_case<CreateConversationRequest>(
          R"({"type":"ACP","extra":1})",
          "error: unknown variant `ACP`, expected one of `acp`, `openclaw-gateway`, "
          "`nanobot`, `remote`, `tolvrs`, `mirbex`, `gemini`, `codex` at line 1 "
          "column 13"),
      text_case<CreateConversationRequest>(
          R"({"type":{"codex":null},"extra":1,"source":"sms"})",
          "error: unknown variant `sms`, expected one of `zaredo`, `mirbex`, "
          "`telegram`, `lark`, `dingtalk`, `weixin`, `slack`, `discord`, `wecom` at "
          "line 1 column 47"),
      text_case<CreateConversationRequest>(R"(["acp",null,null,null,null,null])",
                                           "error: invalid length 6, expected struct "
                                           "CreateConversationRequest with 7 elements at line 1 column 32"),
      text_case<CreateConversationRequest>(
          R"(["gemini",null,null,{"id":"as","conversation_overrides":{"skill_ids":["x"]}},null,"c",{}])",
          R"({"type":"gemini","name":null,"model":null,"assistant":{"id":"as","locale":null,"conversation_overrides":)"
          R"({"model":null,"permission":null,"skill_ids":["x"],"disabled_builtin_skill_ids":null,"mcp_ids":null}},)"
          R"("source":null,"channel_chat_id":"c","extra":{}})"),
      // AssistantConversationRequest alone: `id` is enough, as object or array
      text_case<AssistantConversationRequest>(R"(["as"])",
                                              R"({"id":"as","locale":null,"conversation_overrides":null})"),
      text_case<AssistantConversationRequest>(R"({"locale":"en"})",
                                              "error: missing field `id` at line 1 column 15"),
      text_case<AssistantConversationOverridesRequest>(
          "[]",
          R"({"model":null,"permission":null,"skill_ids":null,"disabled_builtin_skill_ids":null,"mcp_ids":null})"),
      // CloneConversationRequest
      text_case<CloneConversationRequest>(R"({"conversation":{"type":"acp"}})",
                                          "error: missing field `extra` at line 1 column 30"),
      text_case<CloneConversationRequest>("[]",
                                          "error: invalid length 0, expected struct CloneConversationRequest "
                                          "with 1 element at line 1 column 2"),
      // UpdateConversationRequest
      text_case<UpdateConversationRequest>("{}", R"({"name":null,"pinned":null,"model":null,"extra":null})"),
      text_case<UpdateConversationRequest>(R"({"extra":null,"x":1})",
                                           R"({"name":null,"pinned":null,"model":null,"extra":null})"),
      text_case<UpdateConversationRequest>(R"([null,null,null,null])",
                                           R"({"name":null,"pinned":null,"model":null,"extra":null})"),
      text_case<UpdateConversationRequest>("[]",
                                           "error: invalid length 0, expected struct "
                                           "UpdateConversationRequest with 4 elements at line 1 column 2"),
      text_case<UpdateConversationRequest>(
          R"({"pinned":"true"})",
          "error: invalid type: string \"true\", expected a boolean at line 1 column 16"),
      // CancelConversationRequest
      text_case<CancelConversationRequest>(R"({"turn_id":"t"})", R"({"turn_id":"t"})"),
      text_case<CancelConversationRequest>("[]",
                                           "error: invalid length 0, expected struct "
                                           "CancelConversationRequest with 1 element at line 1 column 2"),
  };
  // Two spellings are read as aliases and not kept: type tolvrs and source zaredo are both written
  // back as mirbex. Matching is case-sensitive, so ACP fails. A variant may also be given as an
  // object with a null value: {"codex":null} is accepted, and that case fails later, at source,
  // column 47. Whether a short array is accepted depends on the type: ["hi"] fills the other three
  // message fields with defaults, but UpdateConversationRequest rejects [] although it accepts {}.
  check_reads(cases);
}

TEST(ConversationQueries, Read) {
  // Query values are percent-decoded before they are parsed: %2B20 becomes +20 and reads as 20,
  // and a plus sign in hello+world becomes a space. The limit must fit in 32 unsigned bits, so
  // 4294967296, which is 2 to the power 32, is one too large, and -1 fails on its sign. An empty
  // cursor stays an empty string rather than null, while an empty limit is an error.
  const ReadCase cases[] = {
      query_case<ListConversationsQuery>(
          "", R"({"cursor":null,"limit":null,"source":null,"cron_job_id":null,"pinned":null})"),
      query_case<ListConversationsQuery>(
          "other=1&x", R"({"cursor":null,"limit":null,"source":null,"cron_job_id":null,"pinned":null})"),
      query_case<ListConversationsQuery>(
          "cursor=&limit=%2B20&source=anything&cron_job_id=j%201&pinned=true",
          R"({"cursor":"","limit":20,"source":"anything","cron_job_id":"j 1","pinned":true})"),
      query_case<ListConversationsQuery>("limit=-1", "error: invalid digit found in string"),
      query_case<ListConversationsQuery>("limit=4294967296", "error: number too large to fit in target type"),
      query_case<ListConversationsQuery>("limit=", "error: cannot parse integer from empty string"),
      query_case<ListConversationsQuery>("limit=ten", "error: invalid digit found in string"),
      query_case<ListConversationsQuery>("pinned=1", "error: provided string was not `true` or `false`"),
      query_case<ListConversationsQuery>("cursor=a&cursor=b", "error: duplicate field `cursor`"),
      query_case<ListMessagesQuery>("page=2&page_size=50&order=DESC&content_mode=compact",
                                    R"({"page":2,"page_size":50,"order":"DESC","content_mode":"compact"})"),
      query_case<SearchMessagesQuery>("keyword=hello+world&page=1",
                                      R"({"keyword":"hello world","page":1,"page_size":null})"),
      query_case<SearchMessagesQuery>("page=1", "error: missing field `keyword`"),
  };
  // Query errors carry no line or column, unlike those for JSON bodies. Unknown keys are skipped,
  // even a bare x with no equals sign, but a repeated known key is rejected. The source filter is
  // plain text here, so "anything" passes, whereas a create request accepts only the listed names.
  check_reads(cases);
}

// Sets just the state and the send flag. The other members keep their defaults, which the expected
// texts below show as no task, not processing, zero pending confirmations and a null turn_id.
ConversationRuntimeSummary idle_without_task() {
  ConversationRuntimeSummary s;
  s.state = ConversationRuntimeStateKind::Idle;
  s.can_send_message = true;
  return s;
}

TEST(ConversationReplies, Written) {
  ConversationResponse bare;
  bare.id = "c1";
  bare.name = "n";
  bare.type = common::AgentType::Mirbex;
  bare.status = common::ConversationStatus::Finished;
  bare.created_at = 1;
  bare.modified_at = -2;
  bare.extra = Json::object();
  // With model, runtime, source, pinned_at and channel_chat_id unset, their keys are left out
  // altogether. The pinned flag is still written as false, and so is the empty extra object.
  EXPECT_EQ(as_text(bare),
            R"({"id":"c1","name":"n","type":"mirbex","status":"finished","pinned":false,"created_at":1,)"
            R"("modified_at":-2,"extra":{}})");

  // Works on a copy because bare is needed unchanged for the search item at the end of the test.
  ConversationResponse full = bare;
  // The unset third member is written as "use_model":null, so leaving out empty optionals applies
  // to the conversation's own fields and not to the nested model.
  full.model = common::ProviderWithModel{"p", "m", std::nullopt};
  full.runtime = idle_without_task();
  full.source = common::ConversationSource::Telegram;
  full.pinned = true;
  full.pinned_at = 5;
  full.channel_chat_id = "chat";
  // Keys are given in the order z, a and y, b but are expected sorted, as a, z and b, y. Free-form
  // JSON is sorted, while the record's own fields keep their fixed order.
  full.extra = Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(
      as_text(full),
      R"({"id":"c1","name":"n","type":"mirbex","model":{"provider_id":"p","model":"m","use_model":null},)"
      R"("status":"finished","runtime":{"state":"idle","can_send_message":true,"has_task":false,)"
      R"("task_status":null,"is_processing":false,"pending_confirmations":0,"turn_id":null},)"
      R"("source":"telegram","pinned":true,"pinned_at":5,"channel_chat_id":"chat","created_at":1,)"
      R"("modified_at":-2,"extra":{"a":{"b":3,"y":2},"z":1}})");

  MessageResponse message;
  message.id = "m1";
  message.conversation_id = "c1";
  message.type = common::MessageType::AcpToolCall;
  message.content = Json{{"text", "x"}};
  message.created_at = 9;
  // A message follows the opposite rule from a conversation: unset msg_id, position and status are
  // written as null, so the keys are present in both expected texts.
  EXPECT_EQ(
      as_text(message),
      R"({"id":"m1","conversation_id":"c1","msg_id":null,"type":"acp_tool_call","content":{"text":"x"},)"
      R"("position":null,"status":null,"hidden":false,"created_at":9})");
  message.msg_id = "u1";
  message.position = common::MessagePosition::Right;
  message.status = common::MessageStatus::Work;
  message.hidden = true;
  EXPECT_EQ(
      as_text(message),
      R"({"id":"m1","conversation_id":"c1","msg_id":"u1","type":"acp_tool_call","content":{"text":"x"},)"
      R"("position":"right","status":"work","hidden":true,"created_at":9})");

  // can_send_message is left at its default of false, which suits a conversation that is starting
  // and processing.
  ConversationRuntimeSummary running;
  running.state = ConversationRuntimeStateKind::Starting;
  running.is_processing = true;
  running.turn_id = "t1";
  // The turn id appears twice in the reply, at the top level and inside runtime. They are separate
  // members, so the test has to fill in both.
  EXPECT_EQ(
      as_text(SendMessageResponse{"u1", "t1", running}),
      R"({"msg_id":"u1","turn_id":"t1","runtime":{"state":"starting","can_send_message":false,)"
      R"("has_task":false,"task_status":null,"is_processing":true,"pending_confirmations":0,"turn_id":"t1"}})");
  EXPECT_EQ(as_text(CancelConversationResponse{idle_without_task()}),
            R"({"runtime":{"state":"idle","can_send_message":true,"has_task":false,"task_status":null,)"
            R"("is_processing":false,"pending_confirmations":0,"turn_id":null}})");
  // The nested conversation is written by the same rules as a standalone one, so its unset
  // optionals are missing here too.
  EXPECT_EQ(as_text(MessageSearchItem{"m1", "text", 7, "pre", bare}),
            R"({"message_id":"m1","message_type":"text","message_created_at":7,"preview_text":"pre",)"
            R"("conversation":{"id":"c1","name":"n","type":"mirbex","status":"finished","pinned":false,)"
            R"("created_at":1,"modified_at":-2,"extra":{}}})");
}

}  // namespace
}  // namespace mirbex::api_types::conversation
