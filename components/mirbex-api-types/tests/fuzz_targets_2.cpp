// Readers under odd input: part 2 of the targets.

#include "fuzz_targets.hpp"

namespace mirbex::api_types::fuzz {

// Gives replies the same treatment as requests, although a reply is normally only written: the
// round trip reads the example, writes it, reads that text and writes again, and the two written
// texts must be equal. The first written text need not equal the example, so spellings such as an
// array for a record are allowed to change once but not twice. With `["p","m"]` for
// ProviderHealthCheckRequest, it is the form produced by the first write that has to stay stable.
// The function keeps no state, so each call builds a fresh list with its own copies of the
// strings.
std::vector<Target> targets_part_2() {
  // Examples given by position depend on the order of the fields. The `bedrock_config` array
  // `["accessKey","r","a","s",null]` lines up with the BedrockConfig object above it: auth_method,
  // region, access_key_id, secret_access_key. A field inserted among these would shift the later
  // values, so the arrays need checking when a record changes. Other entries aim at edges:
  // `auth_token` is an explicit null in an update, `output_tokens` is negative, and `models` mixes
  // the plain string `"a"` with an object. Masked values such as `***cdef` are ordinary strings to
  // the readers. ImportAssistantsRequest mixes an object and an array within one list.
  return {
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
  };
}

}  // namespace mirbex::api_types::fuzz
