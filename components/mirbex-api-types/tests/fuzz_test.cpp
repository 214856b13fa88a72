// Mutated and random inputs given to every reader of this component: each
// must give a record or a reading error, never crash or throw; and whatever
// reads must write text that reads back to the same text.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mirbex/api_types/acp.hpp"
#include "mirbex/api_types/agent_build_extra.hpp"
#include "mirbex/api_types/agent_discovery.hpp"
#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/api_types/assistant.hpp"
#include "mirbex/api_types/assistant_package.hpp"
#include "mirbex/api_types/auth.hpp"
#include "mirbex/api_types/channel.hpp"
#include "mirbex/api_types/confirmation.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/api_types/cron.hpp"
#include "mirbex/api_types/custom_agent.hpp"
#include "mirbex/api_types/extension.hpp"
#include "mirbex/api_types/file.hpp"
#include "mirbex/api_types/market.hpp"
#include "mirbex/api_types/mcp.hpp"
#include "mirbex/api_types/office.hpp"
#include "mirbex/api_types/provider.hpp"
#include "mirbex/api_types/remote_agent.hpp"
#include "mirbex/api_types/runtime.hpp"
#include "mirbex/api_types/shell.hpp"
#include "mirbex/api_types/skill.hpp"
#include "mirbex/api_types/system.hpp"
#include "mirbex/api_types/team.hpp"
#include "mirbex/api_types/team_binding.hpp"
#include "mirbex/api_types/token_usage.hpp"

namespace mirbex::api_types {
namespace {

namespace rec = common::record;

// What a reader made of an input: "read", "refused", or what went wrong.
constexpr std::string_view kRead = "read";
constexpr std::string_view kRefused = "refused";

struct Target {
  std::string name;
  // Read the text or the value.
  std::function<std::string(std::string_view)> text;
  std::function<std::string(const Json&)> value;
  std::vector<std::string> examples;
};

template <class T>
std::string text_round_trip(std::string_view input) {
  const auto first = rec::read_text<T>(input);
  if (!first.has_value()) return std::string(kRefused);
  const std::string written = rec::write_text(*first);
  const auto again = rec::read_text<T>(written);
  if (!again.has_value()) return "written text does not read: " + written + ": " + again.error().message;
  if (rec::write_text(*again) != written) return "written text changes on a second trip: " + written;
  return std::string(kRead);
}

template <class T>
std::string value_round_trip(const Json& input) {
  const auto first = rec::read_json<T>(input);
  if (!first.has_value()) return std::string(kRefused);
  const Json written = rec::write_json(*first);
  const auto again = rec::read_json<T>(written);
  if (!again.has_value()) return "written value does not read: " + again.error().message;
  if (common::json::to_text(rec::write_json(*again)) != common::json::to_text(written))
    return "written value changes on a second trip";
  return std::string(kRead);
}

template <class T>
Target target(std::string name, std::vector<std::string> examples) {
  return {std::move(name), &text_round_trip<T>, &value_round_trip<T>, std::move(examples)};
}

std::vector<Target> targets() {
  using namespace agent_build_extra;
  const std::string stdio = R"({"type":"stdio","command":"npx","args":["a"],"env":{"K":"v"}})";
  const std::string team_mcp = R"({"team_id":"t","port":4100,"token":"k","slot_id":"s","binary_path":"/b"})";
  return {
      target<conversation::SendMessageRequest>(
          "SendMessageRequest",
          {R"({"content":"hi","files":["f"],"inject_skills":[],"hidden":true})", R"(["hi"])"}),
      target<conversation::CreateConversationRequest>(
          "CreateConversationRequest",
          {R"({"type":"acp","name":"n","model":{"provider_id":"p","model":"m","use_model":"u"},"assistant":)"
           R"({"id":"a","locale":"en","conversation_overrides":{"model":"m","skill_ids":["s"]}},"source":"lark",)"
           R"("channel_chat_id":"c","extra":{"a":[1,2.5,{"b":null}]}})",
           R"(["tolvrs",null,null,null,"zaredo",null,null])"}),
      target<conversation::CloneConversationRequest>("CloneConversationRequest",
                                                     {R"({"conversation":{"type":"codex","extra":{}}})"}),
      target<conversation::UpdateConversationRequest>(
          "UpdateConversationRequest",
          {R"({"name":"n","pinned":true,"extra":{"k":1}})", R"([null,false,null,1])"}),
      target<conversation::CancelConversationRequest>("CancelConversationRequest", {R"({"turn_id":"t"})"}),
      target<conversation::UpdateConversationArtifactRequest>("UpdateConversationArtifactRequest",
                                                              {R"({"status":{"saved":null}})"}),
      target<conversation::AssistantSnapshotDefaultModes>("AssistantSnapshotDefaultModes",
                                                          {R"({"model":"auto","mcps":"fixed"})"}),
      target<conversation::ConversationArtifactStatus>("ConversationArtifactStatus", {R"("active")"}),
      target<confirmation::ConfirmRequest>("ConfirmRequest", {R"({"msg_id":"m","data":{"option_id":"x"}})"}),
      target<cron::CreateCronJobRequest>(
          "CreateCronJobRequest",
          {R"({"name":"n","schedule":{"kind":"cron","expr":"* * * * *","tz":"UTC"},"conversation_id":"c",)"
           R"("agent_type":"acp","created_by":"user","agent_config":{"backend":"b","name":"a","is_preset":true,)"
           R"("config_options":{"k":"v"}},"notify_target":{"plugin_id":"p","chat_id":"c","label":"l"}})",
           R"(["n",null,["at",5],"p","m","c","t","acp","agent","existing",null,null])"}),
      target<cron::UpdateCronJobRequest>(
          "UpdateCronJobRequest",
          {R"({"enabled":true,"schedule":{"every_ms":5,"kind":"every"},"max_retries":3})"}),
      target<cron::CronScheduleDto>("CronScheduleDto", {R"({"kind":"at","at_ms":1,"description":"d"})"}),
      target<cron::CronJobResponse>(
          "CronJobResponse",
          {R"({"id":"j","name":"n","enabled":true,"schedule":{"kind":"every","every_ms":1},"target":)"
           R"({"payload":{"kind":"message","text":"t"},"execution_mode":"existing"},"metadata":)"
           R"({"conversation_id":"c","agent_type":"acp","created_by":"user","created_at":1,"updated_at":2},)"
           R"("state":{"next_run_at_ms":3,"run_count":0,"retry_count":0,"max_retries":0}})"}),
      target<team::CreateTeamRequest>(
          "CreateTeamRequest",
          {R"({"name":"t","agents":[{"name":"a","role":"lead","backend":"b","model":"m","conversation_id":"c"}]})"}),
      target<team::SendTeamMessageRequest>("SendTeamMessageRequest", {R"({"content":"x","files":["f"]})"}),
      target<team::CancelTeamRunRequest>("CancelTeamRunRequest", {R"({"target_slot_id":"s","reason":"r"})"}),
      target<team::TeamRunAckResponse>(
          "TeamRunAckResponse",
          {R"({"team_run_id":"r","team_id":"t","target_slot_id":"s","target_role":"lead",)"
           R"("status":"running","queued_without_wake":true})"}),
      target<team_mcp::TeamMcpStdioConfig>("TeamMcpStdioConfig", {team_mcp}),
      target<team_mcp::GuideMcpConfig>("GuideMcpConfig", {R"([1,"t","/b"])"}),
      target<SessionMcpServer>("SessionMcpServer", {R"({"id":"i","name":"n","transport":)" + stdio + "}",
                                                    R"(["i","n",["sse","u",{"H":"v"}]])"}),
      target<AcpBuildExtra>(
          "AcpBuildExtra",
          {R"({"agent_id":"a","skills":["s"],"team_mcp_stdio_config":)" + team_mcp +
               R"(,"guide_mcp_config":{"port":2,"token":"t","binary_path":"b"},)"
               R"("mcp_server_ids":["m"],"session_mcp_servers":[{"id":"i","name":"n","transport":)" +
               stdio + "}],\"user_id\":\"u\"}",
           R"(["a","b"])"}),
      target<MirbexBuildExtra>(
          "MirbexBuildExtra", {R"({"max_tokens":100,"context_window":5,"max_turns":6,"created_by":"remote",)"
                               R"("session_mcp_servers":[{"id":"i","name":"n","transport":["http","u"]}]})"}),
      target<AcpModelInfo>(
          "AcpModelInfo",
          {R"({"current_model_id":"m","current_model_label":null,"available_models":[["m","M"]]})"}),
      target<agent_discovery::BehaviorPolicy>("BehaviorPolicy", {R"([true,false,true])"}),
      target<std::vector<agent_discovery::AgentEnvEntry>>(
          "AgentEnvEntry list", {R"([["A","1"],{"name":"B","value":"2","description":"d"}])"}),
      target<agent_discovery::AgentSourceInfo>("AgentSourceInfo", {R"({"binary_name":"b","version":"1"})"}),
      target<agent_discovery::AgentDiagnostic>(
          "AgentDiagnostic",
          {R"({"id":"i","name":"n","agent_type":"acp","agent_source":"custom","agent_source_info":{},"enabled":true,)"
           R"("available":false,"args":["x"],"behavior_policy":{},"sort_order":1,"team_capable":false,)"
           R"("handshake":{"auth_methods":[]},"unavailable_reason":{"kind":"bridge_missing","bridge":"bun"}})"}),
      target<custom_agent::CustomAgentUpsertRequest>(
          "CustomAgentUpsertRequest",
          {R"({"name":"n","command":"c","icon":"i","args":["a"],"env":[["K","v"]],"advanced":)"
           R"({"yolo_id":"y","native_skills_dirs":[".s"],"behavior_policy":[true],"description":"d"}})"}),
      target<custom_agent::BuiltinAgentOverrideRequest>(
          "BuiltinAgentOverrideRequest", {R"({"command":"c","env":[{"name":"K","value":"v"}]})"}),
      target<custom_agent::TryConnectCustomAgentRequest>(
          "TryConnectCustomAgentRequest",
          {R"({"command":"c","acp_args":["x"],"env":{"K":"v"},"agent_id":"a"})"}),
      target<custom_agent::TryConnectCustomAgentResponse>("TryConnectCustomAgentResponse",
                                                          {R"({"step":"fail_acp","error":"e"})"}),
      target<remote_agent::CreateRemoteAgentRequest>(
          "CreateRemoteAgentRequest",
          {R"({"name":"n","protocol":"acp","url":"ws://h","auth_type":"password","auth_token":"t",)"
           R"("allow_insecure":true})"}),
      target<remote_agent::UpdateRemoteAgentRequest>(
          "UpdateRemoteAgentRequest", {R"({"auth_token":null,"avatar":"a","protocol":{"zeroclaw":null}})"}),
      target<remote_agent::TestRemoteAgentConnectionRequest>("TestRemoteAgentConnectionRequest",
                                                             {R"({"url":"u","auth_type":"none"})"}),
      target<acp::SetModeRequest>("SetModeRequest", {R"({"mode":"m"})"}),
      target<acp::SideQuestionRequest>("SideQuestionRequest", {R"({"question":"q"})"}),
      target<token_usage::RecordTokenUsageRequest>(
          "RecordTokenUsageRequest",
          {R"({"provider_id":"p","model":"m","input_tokens":1,"output_tokens":-2,"cache_read_tokens":3})"}),
      target<provider::BedrockConfig>("BedrockConfig",
                                      {R"({"auth_method":"accessKey","region":"r","access_key_id":"a",)"
                                       R"("secret_access_key":"s"})"}),
      target<provider::ProviderHealthCheckRequest>("ProviderHealthCheckRequest", {R"(["p","m"])"}),
      target<token_usage::TokenUsageSummaryResponse>(
          "TokenUsageSummaryResponse",
          {R"({"items":[{"provider_id":"p","provider_name":"n","model":"m","input_tokens":1,"output_tokens":2,)"
           R"("cache_creation_tokens":3,"cache_read_tokens":4,"total_tokens":3,"requests":1,"last_used_at":5}]})"}),
      target<channel::EnablePluginRequest>("EnablePluginRequest",
                                           {R"({"plugin_id":"p","config":{"a":[1]}})"}),
      target<channel::TestPluginRequest>(
          "TestPluginRequest",
          {R"({"plugin_id":"lark","token":"tok-12345","extra_config":{"app_id":"a","app_secret":"s3cret"}})"}),
      target<channel::PluginStatusChangedPayload>(
          "PluginStatusChangedPayload",
          {R"({"plugin_id":"p","status":{"plugin_id":"p","type":"lark","name":"n","enabled":true,"status":"ready",)"
           R"("created_at":1,"updated_at":2,"connected":true,"has_token":true,"active_users":0,)"
           R"("credential_unreadable":true}})"}),
      target<provider::CreateProviderRequest>(
          "CreateProviderRequest",
          {R"({"platform":"bedrock","name":"n","base_url":"","api_key":"sk-abcdef","models":["m"],)"
           R"("capabilities":[{"type":"vision","is_user_selected":true}],"model_protocols":{"m":"openai"},)"
           R"("model_enabled":{"m":true},"model_health":{"m":{"status":"healthy","latency":3}},)"
           R"("bedrock_config":{"auth_method":"profile","region":"r","profile":"p"},"is_full_url":true})",
           R"([null,"p","n","u","k"])"}),
      target<provider::UpdateProviderRequest>(
          "UpdateProviderRequest",
          {R"({"api_key":"***cdef","enabled":false,"capabilities":[["text",null]]})"}),
      target<provider::ProviderResponse>(
          "ProviderResponse",
          {R"({"id":"p","platform":"bedrock","name":"n","base_url":"u","api_key":"***cdef","models":[],)"
           R"("enabled":true,"capabilities":[],"bedrock_config":{"auth_method":"accessKey","region":"r",)"
           R"("access_key_id":"***abcd","secret_access_key":"***wxyz"},"is_full_url":false,"created_at":1,)"
           R"("updated_at":2,"credential_unreadable":true})"}),
      target<provider::FetchModelsAnonymousRequest>("FetchModelsAnonymousRequest",
                                                    {R"(["openai","u","k",null,true,"p"])"}),
      target<provider::FetchModelsResponse>(
          "FetchModelsResponse", {R"({"models":["a",{"id":"b","name":"B"}],"fixed_base_url":"u"})"}),
      target<provider::DetectProtocolRequest>(
          "DetectProtocolRequest", {R"({"base_url":"u","api_key":"k1,k2","timeout":100,"test_all_keys":true,)"
                                    R"("preferred_protocol":"gemini","provider_id":"p"})"}),
      target<provider::ProtocolDetectionResponse>(
          "ProtocolDetectionResponse",
          {R"({"protocol":"openai","confidence":90,"models":["m"],"suggestion":{"type":"none","message":"ok"},)"
           R"("multi_key_result":{"total":1,"valid":1,"invalid":0,"details":[{"index":0,"masked_key":"***k","valid":true}]}})"}),
      target<provider::TestBedrockConnectionRequest>(
          "TestBedrockConnectionRequest", {R"({"bedrock_config":["accessKey","r","a","s",null]})"}),
      target<runtime::EnsureManagedAcpToolRequest>(
          "EnsureManagedAcpToolRequest", {R"({"scope":{"kind":"mcp","id":"m"},"tool_id":"codex-acp"})"}),
      target<runtime::RuntimeStatusPayload>(
          "RuntimeStatusPayload",
          {R"({"resource":"acp_tool","resource_id":"codex-acp","scope":{"kind":"custom_agent","id":"a"},)"
           R"("phase":"failed","failure_kind":"http_status","message":"m","status_code":404})"}),
      target<system::UpdateSettingsRequest>("UpdateSettingsRequest", {R"(["en-US",true,false,null,true])"}),
      target<system::UpdateCheckRequest>("UpdateCheckRequest",
                                         {R"({"include_prerelease":true,"repo":"o/n"})"}),
      target<system::UpdateCheckResult>(
          "UpdateCheckResult",
          {R"({"current_version":"1","update_available":true,"latest":{"tag_name":"v2","version":"2",)"
           R"("html_url":"h","prerelease":false,"draft":false,"assets":[{"name":"a","url":"u","size":1}],)"
           R"("recommended_asset":{"name":"a","url":"u","size":1,"content_type":"c"}}})"}),
      target<assistant::CreateAssistantRequest>(
          "CreateAssistantRequest",
          {R"({"id":"a","name":"n","enabled_skills":["s"],"name_i18n":{"en-US":"n"},"prompts_i18n":{"en-US":["p"]},)"
           R"("defaults":{"model":{"mode":"fixed","value":"m"},"skills":{"mode":"auto","value":["s"]}}})",
           R"([null,"n",null,null,"acp"])"}),
      target<assistant::UpdateAssistantRequest>(
          "UpdateAssistantRequest", {R"({"preset_agent_type":"acp","defaults":{"mcps":["fixed",["m"]]}})"}),
      target<assistant::SetAssistantStateRequest>("SetAssistantStateRequest", {R"([true,-1,5])"}),
      target<assistant::ImportAssistantsRequest>("ImportAssistantsRequest",
                                                 {R"({"assistants":[{"name":"a"},[null,"b"]]})"}),
      target<assistant::AssistantDetailResponse>(
          "AssistantDetailResponse",
          {R"({"id":"a","source":"builtin","profile":{"name":"n","name_i18n":{"x":"y"}},"state":{"enabled":true,)"
           R"("sort_order":1,"last_used_at":2},"engine":{"agent_backend":"b"},"rules":{"content":"c",)"
           R"("storage_mode":"inline"},"prompts":{"recommended":["p"]},"defaults":{"model":{"mode":"auto"},)"
           R"("permission":{"mode":"fixed","value":"v"},"skills":{"mode":"auto"},"mcps":{"mode":"fixed",)"
           R"("value":["m"]}},"capabilities":{"custom_skill_names":["s"]},"preferences":{"last_mcp_ids":["m"]}})"}),
      target<assistant_package::ExportAssistantPackageRequest>("ExportAssistantPackageRequest",
                                                               {R"(["Ann","1.0","en-US"])"}),
      target<market::InstallMarketAssistantRequest>("InstallMarketAssistantRequest",
                                                    {R"({"expected_version":"1","expected_sha256":"ab"})"}),
      target<market::MarketConfirmRequest>("MarketConfirmRequest", {R"({"confirm":true})"}),
      target<market::MarketEntry>(
          "MarketEntry",
          {R"({"kind":"assistant","id":"w","version":"1","tier":"official","author":{"id":"u","name":"n"},)"
           R"("package":{"sha256":"ab","size":1},"display":{"name":"n","name_en":"n","summary":"s",)"
           R"("description":"d","category":"c","icon":"i"},"invisible_chars":0,"install_block":"revoked",)"
           R"("installed":{"kind":"assistant","id":"w","version":"1","package_sha256":"ab","package_size":1,)"
           R"("tier":"official","author":{"id":"u","name":"n"},"catalog_cert_serial":1,"catalog_sequence":2,)"
           R"("catalog_issued_at":3,"installed_at":4,"updated_at":5,"status":"revoked","revocation":{"reason":"r",)"
           R"("revoked_at":1,"applied_at":2,"invisible_chars":0},"needs_reinstall":true,"listed":true},"action":"none"})"}),
      target<extension::DisableExtensionRequest>("DisableExtensionRequest", {R"({"name":"e","reason":"r"})"}),
      target<extension::PermissionSummaryResponse>(
          "PermissionSummaryResponse",
          {R"({"permissions":{"shell":true},"risk_level":"dangerous","details":[{"permission":"shell",)"
           R"("level":"full","description":"d"}]})"}),
      target<skill::MaterializeSkillsRequest>("MaterializeSkillsRequest",
                                              {R"({"conversation_id":"c","enabled_skills":["a"]})"}),
      target<skill::WriteAssistantRuleRequest>("WriteAssistantRuleRequest", {R"(["a","c","en-US"])"}),
      target<mcp::CreateMcpServerRequest>(
          "CreateMcpServerRequest",
          {R"({"name":"n","description":"d","transport":{"type":"stdio","command":"c","args":["a"],)"
           R"("env":{"K":"v"}},"original_json":"{}","builtin":true})",
           R"(["n",null,["http","u",{"H":"v"}]])"}),
      target<mcp::UpdateMcpServerRequest>(
          "UpdateMcpServerRequest",
          {R"({"description":null,"original_json":"o","transport":{"type":"sse","url":"u"},"builtin":false})"}),
      target<mcp::BatchImportMcpServersRequest>(
          "BatchImportMcpServersRequest",
          {R"({"servers":[{"name":"n","transport":["stdio","c"],"enabled":false}]})"}),
      target<mcp::TestMcpConnectionRequest>("TestMcpConnectionRequest",
                                            {R"(["i","n",{"type":"http","url":"u"},"s"])"}),
      target<mcp::ImportAgentConfigsRequest>("ImportAgentConfigsRequest",
                                             {R"({"source":"zaredo","names":["a","b"]})"}),
      target<std::vector<mcp::McpToolResponse>>(
          "McpToolResponse list", {R"([{"name":"t","description":"d","input_schema":{"type":"object"}}])"}),
      target<mcp::DetectedMcpServerResponse>(
          "DetectedMcpServerResponse",
          {R"({"source":"claude","servers":[{"id":"detected_a","name":"a","enabled":false,"transport":)"
           R"({"type":"stdio","command":"c","env":{"K":"***"}},"tools":[{"name":"t"}],)"
           R"("last_test_status":"disconnected","original_json":"{}","builtin":false,"created_at":0,)"
           R"("updated_at":0,"importable":false,"import_skip_reason":"r"}]})"}),
      target<mcp::McpConnectionTestResult>(
          "McpConnectionTestResult",
          {R"({"success":false,"error":"e","code":"TIMEOUT","details":{"timeout_seconds":30},"needs_auth":true,)"
           R"("auth_method":"basic","www_authenticate":"Basic"})"}),
      target<auth::LoginRequest>("LoginRequest", {R"({"username":"u","password":"secret-password"})"}),
      target<auth::ChangePasswordRequest>("ChangePasswordRequest", {R"(["old","new-password"])"}),
      target<file::ZipRequest>(
          "ZipRequest",
          {R"({"path":"p","request_id":"r","files":[{"name":"a","content":"c"},["b",null,"/f"]]})"}),
      target<file::CopyFilesRequest>("CopyFilesRequest",
                                     {R"({"file_paths":["a"],"workspace":"w","source_root":"s"})"}),
      target<file::SnapshotDiscardRequest>("SnapshotDiscardRequest",
                                           {R"({"workspace":"w","file_path":"f","operation":"modify"})"}),
      target<file::DirOrFileResponse>(
          "DirOrFileResponse",
          {R"({"name":"a","full_path":"/a","relative_path":"a","is_dir":true,"is_file":false,"children":)"
           R"([{"name":"b","full_path":"/a/b","relative_path":"a/b","is_dir":true,"is_file":false,"children":[]}]})"}),
      target<file::BrowseDirectoryResponse>(
          "BrowseDirectoryResponse",
          {R"({"currentPath":"/","parentPath":"/x","items":[{"name":"a","path":"/a","isDirectory":true,)"
           R"("isFile":false,"size":1,"modified":2}],"canGoUp":false,"truncated":true,"isRoot":true})"}),
      target<office::SaveSnapshotRequest>(
          "SaveSnapshotRequest",
          {R"({"target":{"content_type":"code","file_path":"f","title":"t","language":"cpp"},"content":"x"})"}),
      target<office::DocumentConversionRequest>("DocumentConversionRequest", {R"(["f","ppt-json","w"])"}),
      target<office::DetectVellOfficeRequest>("DetectVellOfficeRequest", {R"([null,true,1000])"}),
      target<std::vector<office::PreviewSnapshotInfoDto>>(
          "PreviewSnapshotInfoDto list",
          {R"([{"id":"s","label":"l","created_at":1,"size":2,"content_type":"pdf","file_name":"n","file_path":"p"}])"}),
      target<office::ExcelWorkbookData>(
          "ExcelWorkbookData",
          {R"({"sheets":[{"name":"s","data":[[1,"a",null]],"merges":[{"s":{"r":0,"c":0},"e":[1,1]}],)"
           R"("images":[{"row":1,"col":2,"src":"x","width":3,"alt":"a"}]}]})"}),
      target<shell::OpenFolderWithRequest>("OpenFolderWithRequest",
                                           {R"({"folder_path":"f","tool":"explorer"})"}),
      target<shell::SpeechToTextConfig>(
          "SpeechToTextConfig",
          {R"({"enabled":true,"provider":"deepgram","auto_send":false,"openai":{"api_key":"k","model":"m",)"
           R"("temperature":0.5},"deepgram":{"api_key":"dg-key-12345","model":"nova","punctuate":true}})"}),
      target<shell::SttStreamClientMessage>(
          "SttStreamClientMessage",
          {R"({"type":"start","format":"pcm16","sampleRate":16000,"channels":1,"languageHint":"en"})",
           R"({"type":"stop"})"}),
      target<shell::SttStreamServerMessage>(
          "SttStreamServerMessage",
          {R"({"type":"error","code":"STT_UNKNOWN","msg":"m"})", R"({"type":"partial","text":"t"})"}),
  };
}

// Keys and strings of the examples, so that random values hit the records'
// own keys and tags.
struct Vocabulary {
  std::vector<std::string> keys;
  std::vector<std::string> strings;
};

void collect(const Json& v, std::set<std::string>& keys, std::set<std::string>& strings) {
  if (v.is_object()) {
    for (const auto& [k, item] : v.items()) {
      keys.insert(k);
      collect(item, keys, strings);
    }
  } else if (v.is_array()) {
    for (const auto& item : v) collect(item, keys, strings);
  } else if (v.is_string()) {
    strings.insert(v.get<std::string>());
  }
}

class Fuzzer {
 public:
  Fuzzer(unsigned seed, Vocabulary vocabulary) : rng_(seed), vocabulary_(std::move(vocabulary)) {}

  std::size_t below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  Json random_value(int depth) {
    switch (below(depth > 0 ? 11 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 0;
      case 2: {
        static const std::int64_t edges[] = {0,
                                             -1,
                                             1,
                                             65535,
                                             65536,
                                             4294967295,
                                             4294967296,
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()};
        return edges[below(std::size(edges))];
      }
      case 3:
        return std::numeric_limits<std::uint64_t>::max();
      case 4:
        return below(2) == 0 ? 1.5 : -0.0;
      case 5:
      case 6:
        return pick(vocabulary_.strings, "x");
      case 7:
        return std::string(below(3), ' ');
      case 8: {
        Json a = Json::array();
        for (std::size_t i = below(5); i > 0; --i) a.push_back(random_value(depth - 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (std::size_t i = below(5); i > 0; --i) o[pick(vocabulary_.keys, "k")] = random_value(depth - 1);
        return o;
      }
    }
  }

  // `root` with one node, chosen at random, replaced by a random value,
  // emptied, or given a member or element more or less.
  Json mutate_value(Json root) {
    std::vector<Json*> nodes;
    gather(root, nodes);
    Json& node = *nodes[below(nodes.size())];
    switch (below(4)) {
      case 0:
        node = random_value(3);
        break;
      case 1:
        if (node.is_structured()) node.clear();
        break;
      case 2:
        if (node.is_object() && !node.empty()) {
          auto it = node.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(below(node.size())));
          node.erase(it);
        } else if (node.is_array() && !node.empty()) {
          node.erase(node.begin() + static_cast<std::ptrdiff_t>(below(node.size())));
        }
        break;
      default:
        if (node.is_object()) node[pick(vocabulary_.keys, "k")] = random_value(2);
        if (node.is_array()) node.push_back(random_value(2));
    }
    return root;
  }

  std::string mutate_text(std::string text) {
    static constexpr std::string_view kChars = "{}[]\",:0123456789-.eE truefalsn\\u";
    const std::size_t edits = 1 + below(3);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = below(text.size() + 1);
      switch (below(5)) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, kChars[below(kChars.size())]);
          break;
        case 2:
          if (at < text.size()) text[at] = kChars[below(kChars.size())];
          break;
        case 3:
          text.resize(at);
          break;
        default: {
          const std::size_t len = below(text.size() - std::min(at, text.size()) + 1);
          text.insert(at, text.substr(std::min(at, text.size()), len));
        }
      }
    }
    return text;
  }

 private:
  std::string pick(const std::vector<std::string>& from, const char* fallback) {
    return from.empty() ? fallback : from[below(from.size())];
  }

  static void gather(Json& v, std::vector<Json*>& out) {
    out.push_back(&v);
    if (v.is_structured()) {
      for (auto& item : v) gather(item, out);
    }
  }

  std::mt19937 rng_;
  Vocabulary vocabulary_;
};

// Counts the outcomes; anything but read or refused fails the test.
struct Tally {
  int read = 0;
  int refused = 0;
  void add(const std::string& outcome, const std::string& what, const std::string& input) {
    if (outcome == kRead) {
      ++read;
    } else if (outcome == kRefused) {
      ++refused;
    } else {
      ADD_FAILURE() << what << ": " << outcome << " for " << input;
    }
  }
};

TEST(ReadersOnOddInput, NeverFailHardAndWhatReadsWritesBack) {
  constexpr int kRounds = 600;
  for (const Target& t : targets()) {
    Tally tally;
    std::set<std::string> keys;
    std::set<std::string> strings;
    for (const auto& example : t.examples) {
      const auto parsed = common::json::parse(example);
      ASSERT_TRUE(parsed.has_value()) << t.name << ": " << example;
      collect(*parsed, keys, strings);
      // The examples themselves read and round-trip.
      ASSERT_EQ(t.text(example), kRead) << t.name << ": " << example;
    }
    Fuzzer fuzz(1234, Vocabulary{{keys.begin(), keys.end()}, {strings.begin(), strings.end()}});
    for (const auto& example : t.examples) {
      const Json parsed = *common::json::parse(example);
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = fuzz.mutate_text(example);
        tally.add(t.text(text), t.name, text);
        const auto value = common::json::parse(text);
        if (value.has_value()) tally.add(t.value(*value), t.name, text);

        const Json changed = fuzz.mutate_value(parsed);
        const std::string changed_text = common::json::to_text(changed);
        tally.add(t.value(changed), t.name, changed_text);
        tally.add(t.text(changed_text), t.name, changed_text);

        const Json random = fuzz.random_value(4);
        tally.add(t.value(random), t.name, common::json::to_text(random));
      }
    }
    // The inputs reach both sides of the readers.
    EXPECT_GT(tally.read, 0) << t.name;
    EXPECT_GT(tally.refused, 0) << t.name;
  }
}

TEST(ReadersOnOddInput, TeamBindingHelpers) {
  Fuzzer fuzz(99, Vocabulary{{"teamId", "team_mcp_stdio_config", "slot_id", "role", "team_id", "port",
                              "token", "binary_path"},
                             {"T1", " ", "", "lead"}});
  for (int i = 0; i < 2000; ++i) {
    const Json extra = fuzz.random_value(4);
    const auto binding = team::TeamSessionBinding::from_extra_value(extra);
    if (binding.has_value() && binding->has_value()) {
      Json written = Json::object();
      (*binding)->write_to_extra(written);
      const auto again = team::TeamSessionBinding::from_extra_value(written);
      ASSERT_TRUE(again.has_value() && again->has_value()) << common::json::to_text(extra);
      EXPECT_EQ(**again, **binding) << common::json::to_text(extra);
    }
    const std::string text = fuzz.mutate_text(common::json::to_text(extra));
    (void)team::TeamSessionBinding::team_id_marker_from_extra_str(text);
  }
}

}  // namespace
}  // namespace mirbex::api_types
