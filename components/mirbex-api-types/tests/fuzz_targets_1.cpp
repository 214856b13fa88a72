// Readers under odd input: part 1 of the targets.

#include "fuzz_targets.hpp"

namespace mirbex::api_types::fuzz {

// Builds the targets by naming a record type once per entry: target<T> then takes the addresses of
// both round trips for T, so T has to be readable and writable as text and as a Json value, even
// where the program might need only one direction. The label is plain text, not derived from T,
// and has to be kept in step by hand. A round trip answers "refused" for an example it cannot
// read, the same answer as for odd input, so examples must follow changes to their records to stay
// useful. The using directive sits in the body and so does not affect names outside it.
std::vector<Target> targets_part_1() {
  using namespace agent_build_extra;
  // A complete JSON object, braces included, so that it can be spliced in as the value of
  // `transport`. Whatever follows the splice has to close the enclosing levels: the
  // SessionMcpServer example adds one `}`, while AcpBuildExtra adds `}],` to end the server and
  // the list before it goes on to `user_id`. Being a std::string, it also makes the `+` with the
  // neighbouring literals valid, since two literals cannot be added.
  const std::string stdio = R"({"type":"stdio","command":"npx","args":["a"],"env":{"K":"v"}})";
  // Used twice, as the whole TeamMcpStdioConfig example and as the `team_mcp_stdio_config` value
  // in AcpBuildExtra, so an edit changes both. The variable shares its name with the qualifier in
  // `team_mcp::TeamMcpStdioConfig`; that still compiles because lookup of a name before `::`
  // ignores variables. Each use copies the text into a target's examples, so nothing refers to
  // this local after the return.
  const std::string team_mcp = R"({"team_id":"t","port":4100,"token":"k","slot_id":"s","binary_path":"/b"})";
  // The examples vary the spelling on purpose as well as the fields. `["hi"]` is a
  // SendMessageRequest given by position with the remaining fields left off, and `{"saved":null}`
  // is a variant written as an object. Tagged values appear in several shapes: a schedule may be
  // `["at",5]`, or an object whose `kind` comes after `every_ms`, so the reader cannot count on
  // meeting the tag first. AgentEnvEntry mixes both forms in one list, `["A","1"]` beside an
  // object. In an array a null holds the place of an unset field, so dropping one shifts the
  // values behind it.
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
  };
}

}  // namespace mirbex::api_types::fuzz
