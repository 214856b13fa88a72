/*
 * Checks request and reply records for custom agents, remote agents, conversation operations,
 * provider health and token usage. Request bodies go through tables of cases: text_case reads a
 * JSON text and query_case a URL query string, and check_reads compares what the record writes
 * back, or its error, with the expected text. Replies are built in code and compared through
 * as_text. Where writing back cannot show the result, such as the key that arguments arrived
 * under, a test reads the record and looks at its members.
 */
#include <gtest/gtest.h>

#include "mirbex/api_types/acp.hpp"
#include "mirbex/api_types/custom_agent.hpp"
#include "mirbex/api_types/provider.hpp"
#include "mirbex/api_types/remote_agent.hpp"
#include "mirbex/api_types/token_usage.hpp"
#include "record_check.hpp"

namespace mirbex::api_types {
namespace {

using namespace testing;

// Each body keeps the key its arguments came under, which a refusal of
// them names; without the key, the record's own.
TEST(CustomAgentRequests, TheArgumentsKeepTheirSpelling) {
  using namespace custom_agent;
  // Two expected keys are needed because the records differ in their default: a body with neither
  // key gives `args` for the upsert and `acp_args` for the connection attempt, while a key that is
  // present is kept as spelled by both.
  struct Case {
    std::string body;
    std::string_view upsert_key, try_key;
  } cases[] = {
      {R"({"name":"n","command":"c","args":["x"]})", "args", "args"},
      {R"({"name":"n","command":"c","acp_args":["x"]})", "acp_args", "acp_args"},
      {R"({"name":"n","command":"c"})", "args", "acp_args"},
  };
  for (const auto& c : cases) {
    // Puts the body into any failure message, since the assertions below look the same for every
    // pass of the loop.
    SCOPED_TRACE(c.body);
    auto upsert = common::record::read_text<CustomAgentUpsertRequest>(c.body);
    auto test = common::record::read_text<TryConnectCustomAgentRequest>(c.body);
    ASSERT_TRUE(upsert && test);
    EXPECT_EQ(upsert->args_key.key, c.upsert_key);
    EXPECT_EQ(test->acp_args_key.key, c.try_key);
  }
  // A record built in code and never read also has a key to report, so the default must come from
  // the member itself and not from the reader.
  EXPECT_EQ(CustomAgentUpsertRequest{}.args_key.key, "args");
  EXPECT_EQ(TryConnectCustomAgentRequest{}.acp_args_key.key, "acp_args");
}

// env has two shapes. In the override and upsert bodies it is a list of entries, so `{"K":"v"}` is
// refused; in the connection attempt it is a map, so a list is refused. A repeated key inside that
// map is no error and the last value wins: K given as 1 and then 2 reads as 2.
TEST(CustomAgentRequests, Read) {
  using namespace custom_agent;
  // The duplicate errors name the record's own key but point at the second spelling: in the upsert
  // body `acp_args` closes at column 49, and the error still says `args`. Null is not the same as
  // missing for the arguments: a missing key reads as `[]`, while null is refused because it is
  // not a sequence.
  const ReadCase cases[] = {
      text_case<SetEnabledRequest>("[false]", R"({"enabled":false})"),
      text_case<SetEnabledRequest>("{}", "error: missing field `enabled` at line 1 column 2"),
      text_case<BuiltinAgentOverrideRequest>("{}", R"({"command":null,"args":[],"env":[]})"),
      text_case<BuiltinAgentOverrideRequest>(
          R"([null,["-v"],[["K","v"]]])",
          R"({"command":null,"args":["-v"],"env":[{"name":"K","value":"v"}]})"),
      text_case<CustomAgentUpsertRequest>(R"({"name":"n"})",
                                          "error: missing field `command` at line 1 column 12"),
      text_case<CustomAgentUpsertRequest>(
          R"({"name":"n","command":"c"})",
          R"({"name":"n","command":"c","icon":null,"args":[],"env":[],"advanced":null})"),
      text_case<CustomAgentUpsertRequest>(
          R"({"name":"n","command":"c","advanced":null})",
          R"({"name":"n","command":"c","icon":null,"args":[],"env":[],"advanced":null})"),
      text_case<CustomAgentUpsertRequest>(
          R"({"name":"n","command":"c","advanced":{"behavior_policy":[true],"native_skills_dirs":[]}})",
          R"({"name":"n","command":"c","icon":null,"args":[],"env":[],"advanced":{"yolo_id":null,)"
          R"("native_skills_dirs":[],"behavior_policy":{"supports_side_question":true,"self_identity_sticky":false,)"
          R"("session_load_via_meta_field":false,"supports_team":false},"description":null}})"),
      text_case<CustomAgentUpsertRequest>(
          R"({"name":"n","command":"c","args":null})",
          "error: invalid type: null, expected a sequence at line 1 column 37"),
      text_case<CustomAgentUpsertRequest>(
          R"({"name":"n","command":"c","env":{"K":"v"}})",
          "error: invalid type: map, expected a sequence at line 1 column 33"),
      text_case<TryConnectCustomAgentRequest>(
          R"({"command":"c","env":{"K":"1","K":"2"}})",
          R"({"command":"c","acp_args":[],"env":{"K":"2"},"runtime_scope_id":null,"agent_id":null})"),
      text_case<TryConnectCustomAgentRequest>(
          R"({"command":"c","env":[{"name":"K","value":"v"}]})",
          "error: invalid type: sequence, expected a map at line 1 column 22"),
      text_case<TryConnectCustomAgentRequest>(
          R"(["c"])", R"({"command":"c","acp_args":[],"env":{},"runtime_scope_id":null,"agent_id":null})"),
      // The launch arguments under either key in both bodies; both keys at
      // once is a duplicate, told under the record's own key.
      text_case<CustomAgentUpsertRequest>(
          R"({"name":"n","command":"c","acp_args":["--acp"]})",
          R"({"name":"n","command":"c","icon":null,"args":["--acp"],"env":[],"advanced":null})"),
      text_case<TryConnectCustomAgentRequest>(
          R"({"command":"c","args":["--acp"]})",
          R"({"command":"c","acp_args":["--acp"],"env":{},"runtime_scope_id":null,"agent_id":null})"),
      text_case<CustomAgentUpsertRequest>(R"({"name":"n","command":"c","args":["a"],"acp_args":["b"]})",
                                          "error: duplicate field `args` at line 1 column 49"),
      text_case<TryConnectCustomAgentRequest>(R"({"command":"c","acp_args":["a"],"args":["b"]})",
                                              "error: duplicate field `acp_args` at line 1 column 38"),
  };
  check_reads(cases);
  // The reply holds one of several alternatives told apart by `step`, which is written first;
  // success has no other key, and the two failures add error.
  EXPECT_EQ(as_text(TryConnectCustomAgentResponse{TryConnectSuccess{}}), R"({"step":"success"})");
  EXPECT_EQ(as_text(TryConnectCustomAgentResponse{TryConnectFailCli{"spawn failed"}}),
            R"({"step":"fail_cli","error":"spawn failed"})");
  EXPECT_EQ(as_text(TryConnectCustomAgentResponse{TryConnectFailAcp{"timed out"}}),
            R"({"step":"fail_acp","error":"timed out"})");
  EXPECT_EQ(as_text(DeleteCustomAgentResponse{true}), R"({"deleted":true})");
}

// A default does not make null acceptable: a missing allow_insecure reads as false in the create
// body, but null is refused. In the update body the same key is optional, so null and missing both
// give null.
TEST(RemoteAgentRequests, Read) {
  using namespace remote_agent;
  // The seven-element row shows the update record's field order: the fifth is auth_token and the
  // seventh avatar. Avatar is given as null and written back as null, while description lies
  // beyond the end, counts as missing and is left out. Variant names are matched by case, so
  // `Bearer` is refused at column 59, where its closing quote stands.
  const ReadCase cases[] = {
      text_case<CreateRemoteAgentRequest>(
          R"({"name":"r","protocol":"openclaw","url":"wss://h","auth_type":"bearer"})",
          R"({"name":"r","protocol":"openclaw","url":"wss://h","auth_type":"bearer","auth_token":null,)"
          R"("allow_insecure":false,"avatar":null,"description":null})"),
      text_case<CreateRemoteAgentRequest>(R"({"name":"r","protocol":"acp","url":"ws://h"})",
                                          "error: missing field `auth_type` at line 1 column 44"),
      text_case<CreateRemoteAgentRequest>(
          R"({"name":"r","protocol":"acp","url":"u","auth_type":"Bearer"})",
          "error: unknown variant `Bearer`, expected one of `bearer`, `password`, "
          "`none` at line 1 column 59"),
      text_case<CreateRemoteAgentRequest>(
          R"({"name":"r","protocol":"acp","url":"u","auth_type":"none","allow_insecure":null})",
          "error: invalid type: null, expected a boolean at line 1 column 79"),
      text_case<CreateRemoteAgentRequest>(
          R"(["r","zeroclaw","u","password"])",
          R"({"name":"r","protocol":"zeroclaw","url":"u","auth_type":"password","auth_token":null,)"
          R"("allow_insecure":false,"avatar":null,"description":null})"),
      // Three states: missing leaves the stored value, null clears it.
      text_case<UpdateRemoteAgentRequest>(
          "{}", R"({"name":null,"protocol":null,"url":null,"auth_type":null,"allow_insecure":null})"),
      text_case<UpdateRemoteAgentRequest>(
          "[]", R"({"name":null,"protocol":null,"url":null,"auth_type":null,"allow_insecure":null})"),
      text_case<UpdateRemoteAgentRequest>(
          R"({"description":null,"name":null})",
          R"({"name":null,"protocol":null,"url":null,"auth_type":null,"allow_insecure":null,"description":null})"),
      text_case<UpdateRemoteAgentRequest>(
          R"([null,null,null,null,"***abcd",null,null])",
          R"({"name":null,"protocol":null,"url":null,"auth_type":null,"auth_token":"***abcd",)"
          R"("allow_insecure":null,"avatar":null})"),
      text_case<TestRemoteAgentConnectionRequest>(
          R"({"url":"ws://h"})",
          R"({"url":"ws://h","auth_type":null,"auth_token":null,"allow_insecure":false})"),
      text_case<TestRemoteAgentConnectionRequest>("{}", "error: missing field `url` at line 1 column 2"),
  };
  check_reads(cases);

  // Puts one field in each of the three states. Code that applies an update has to ask for the
  // state first: treating missing like null would clear a description the request never mentioned.
  auto update = common::record::read_text<UpdateRemoteAgentRequest>(R"({"auth_token":null,"avatar":"a"})");
  ASSERT_TRUE(update.has_value());
  EXPECT_TRUE(update->auth_token.is_null());
  EXPECT_EQ(update->avatar.value(), "a");
  EXPECT_TRUE(update->description.is_missing());
}

TEST(RemoteAgentReplies, Written) {
  using namespace remote_agent;
  RemoteAgentResponse r;
  r.id = "r1";
  r.name = "n";
  r.protocol = common::RemoteAgentProtocol::Openclaw;
  r.url = "wss://h";
  r.auth_type = common::RemoteAgentAuthType::Bearer;
  r.auth_token = "***wxyz";
  r.status = common::RemoteAgentStatus::Connected;
  r.created_at = 1;
  r.updated_at = 2;
  EXPECT_EQ(
      as_text(r),
      R"({"id":"r1","name":"n","protocol":"openclaw","url":"wss://h","auth_type":"bearer","auth_token":"***wxyz",)"
      R"("allow_insecure":false,"status":"connected","created_at":1,"updated_at":2})");
  r.auth_token = "***";
  // This key appears once the flag is true: the first text, with the flag at its default, has no
  // credential_unreadable, although the false allow_insecure is written there.
  r.credential_unreadable = true;
  r.device_id = "d";
  r.device_public_key = "pk";
  r.last_connected_at = 3;
  r.avatar = "av";
  r.description = "de";
  // The text follows the record's field order, not the order of assignment: avatar is set after
  // device_id but written before it.
  EXPECT_EQ(
      as_text(r),
      R"({"id":"r1","name":"n","protocol":"openclaw","url":"wss://h","auth_type":"bearer","auth_token":"***",)"
      R"("allow_insecure":false,"avatar":"av","description":"de","device_id":"d","device_public_key":"pk",)"
      R"("status":"connected","last_connected_at":3,"created_at":1,"updated_at":2,"credential_unreadable":true})");
  // Filled by position, so the values must stay in member order. The expected text has no
  // auth_token, the unset optionals leave no key, and neither does the final false.
  RemoteAgentListItem item{"r1",
                           "n",
                           common::RemoteAgentProtocol::Acp,
                           "ws://h",
                           common::RemoteAgentAuthType::None,
                           true,
                           std::nullopt,
                           std::nullopt,
                           common::RemoteAgentStatus::Unknown,
                           std::nullopt,
                           1,
                           2,
                           false};
  EXPECT_EQ(
      as_text(item),
      R"({"id":"r1","name":"n","protocol":"acp","url":"ws://h","auth_type":"none","allow_insecure":true,)"
      R"("status":"unknown","created_at":1,"updated_at":2})");
  EXPECT_EQ(as_text(HandshakeResponse{"connected"}), R"({"status":"connected"})");
}

// AcpHealthCheckResponse and SideQuestionResponse drop their unset members, while
// GetModelInfoResponse writes `"model_info":null`. An empty payload inside it is a third case,
// written as an object with two nulls and an empty list.
TEST(ConversationAgentOperations, ReadAndWritten) {
  using namespace acp;
  // query_case takes a URL query, so `src%2Flib` reads as `src/lib`, and its error has no line and
  // column. An empty question is accepted: the field must be present, but reading does not check
  // its content.
  const ReadCase cases[] = {
      text_case<AcpHealthCheckRequest>(R"({"backend":"claude"})", R"({"backend":"claude"})"),
      text_case<SetModeRequest>("{}", "error: missing field `mode` at line 1 column 2"),
      text_case<SetModelRequest>(R"(["m"])", R"({"model_id":"m"})"),
      text_case<SideQuestionRequest>(R"({"question":""})", R"({"question":""})"),
      query_case<WorkspaceBrowseQuery>("path=src%2Flib&search=main", R"({"path":"src/lib","search":"main"})"),
      query_case<WorkspaceBrowseQuery>("search=x", "error: missing field `path`"),
  };
  check_reads(cases);
  EXPECT_EQ(as_text(AcpHealthCheckResponse{false, std::nullopt, "No agent_metadata row for backend 'x'"}),
            R"({"available":false,"error":"No agent_metadata row for backend 'x'"})");
  EXPECT_EQ(as_text(AcpHealthCheckResponse{true, 12, std::nullopt}), R"({"available":true,"latency":12})");
  EXPECT_EQ(as_text(AgentModeResponse{"default", false}), R"({"mode":"default","initialized":false})");
  EXPECT_EQ(as_text(GetModelInfoResponse{}), R"({"model_info":null})");
  EXPECT_EQ(as_text(GetModelInfoResponse{ModelInfoPayload{}}),
            R"({"model_info":{"current_model_id":null,"current_model_label":null,"available_models":[]}})");
  EXPECT_EQ(as_text(SideQuestionResponse{"unsupported", std::nullopt}), R"({"status":"unsupported"})");
  EXPECT_EQ(as_text(SideQuestionResponse{"ok", "yes"}), R"({"status":"ok","answer":"yes"})");
  EXPECT_EQ(as_text(std::vector<WorkspaceEntry>{{"a", "directory"}, {"b.txt", "file"}}),
            R"([{"name":"a","type":"directory"},{"name":"b.txt","type":"file"}])");
}

// Token counts are signed 64-bit: 9223372036854775807 and -3 are kept, one more than that maximum
// is refused, and so is 1.0, although its value is whole. The number that is too large runs from
// column 47 to 65, and the error points at its last digit.
TEST(ProviderAndTokenUsage, ReadAndWritten) {
  using provider::BedrockConfig;
  using token_usage::RecordTokenUsageRequest;
  // Whether an array may stop early depends on the record. The usage request needs its first four
  // fields, so three elements fail with a message that gives the full count of 7. BedrockConfig
  // refuses two elements, although an object with just auth_method and region reads; the array
  // that succeeds gives all five, with null for profile. The method is spelled `accessKey`, and
  // `access_key` is an unknown variant even though the neighbouring keys use snake case.
  const ReadCase cases[] = {
      text_case<RecordTokenUsageRequest>(
          R"(["p","m",10,20])",
          R"({"provider_id":"p","model":"m","input_tokens":10,"output_tokens":20,"cache_creation_tokens":0,)"
          R"("cache_read_tokens":0,"conversation_id":null})"),
      text_case<RecordTokenUsageRequest>(R"(["p","m",10])",
                                         "error: invalid length 3, expected struct RecordTokenUsageRequest "
                                         "with 7 elements at line 1 column 12"),
      text_case<RecordTokenUsageRequest>(R"({"provider_id":"p","model":"m","input_tokens":1})",
                                         "error: missing field `output_tokens` at line 1 column 48"),
      text_case<RecordTokenUsageRequest>(
          R"({"provider_id":"p","model":"m","input_tokens":-3,"output_tokens":9223372036854775807})",
          R"({"provider_id":"p","model":"m","input_tokens":-3,"output_tokens":9223372036854775807,)"
          R"("cache_creation_tokens":0,"cache_read_tokens":0,"conversation_id":null})"),
      text_case<RecordTokenUsageRequest>(
          R"({"provider_id":"p","model":"m","input_tokens":9223372036854775808,"output_tokens":1})",
          "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 65"),
      text_case<RecordTokenUsageRequest>(
          R"({"provider_id":"p","model":"m","input_tokens":1.0,"output_tokens":1})",
          "error: invalid type: floating point `1.0`, expected i64 at line 1 column 49"),
      text_case<provider::ProviderHealthCheckRequest>(
          R"(["p"])",
          "error: invalid length 1, expected struct ProviderHealthCheckRequest with 2 elements at line 1 "
          "column 5"),
      text_case<BedrockConfig>(R"({"auth_method":"profile","region":"us-east-1","profile":"dev"})",
                               R"({"auth_method":"profile","region":"us-east-1","profile":"dev"})"),
      text_case<BedrockConfig>(R"({"auth_method":"profile","region":"r","access_key_id":null})",
                               R"({"auth_method":"profile","region":"r"})"),
      text_case<BedrockConfig>(
          R"(["profile","r"])",
          "error: invalid length 2, expected struct BedrockConfig with 5 elements at line 1 "
          "column 15"),
      text_case<BedrockConfig>(
          R"(["accessKey","r","id","secret",null])",
          R"({"auth_method":"accessKey","region":"r","access_key_id":"id","secret_access_key":"secret"})"),
      text_case<BedrockConfig>(
          R"({"auth_method":"access_key","region":"r"})",
          "error: unknown variant `access_key`, expected `accessKey` or `profile` at line 1 "
          "column 27"),
      text_case<BedrockConfig>("{}", "error: missing field `auth_method` at line 1 column 2"),
  };
  check_reads(cases);

  // The four trailing values are the message, error kind, HTTP status and timeout stage; unset,
  // they leave no key, so a healthy reply ends at elapsed_ms.
  provider::ProviderHealthCheckResponse ok{
      "p",          "openai",     "gpt",       provider::HealthStatus::Healthy, 120, std::nullopt,
      std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(as_text(ok),
            R"({"provider_id":"p","platform":"openai","model":"gpt","status":"healthy","elapsed_ms":120})");
  // Also filled by position. The error kind is an enum and is written in snake case, whereas the
  // timeout stage is text and is written as given.
  provider::ProviderHealthCheckResponse failed{
      "p",
      "mirbex",
      "m",
      provider::HealthStatus::Unhealthy,
      30000,
      "timed out",
      provider::ProviderHealthCheckErrorKind::InvalidAuthorizationHeader,
      401,
      "engine_run"};
  EXPECT_EQ(as_text(failed),
            R"({"provider_id":"p","platform":"mirbex","model":"m","status":"unhealthy","elapsed_ms":30000,)"
            R"("message":"timed out","error_kind":"invalid_authorization_header","http_status":401,)"
            R"("timeout_stage":"engine_run"})");
}

}  // namespace
}  // namespace mirbex::api_types
