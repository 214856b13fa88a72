/*
 * Defines how agent stream events are written as JSON and how a permission request becomes a
 * confirmation. The record tables at the top bind each payload struct to its JSON keys.
 * AgentStreamEvent::to_json pairs a name from kTypeNames with a body from data_json, which picks
 * the active payload alternative by index and hands it to the payload_json overload for its type.
 * The enum, the name table and the payload variant therefore have to keep the same order.
 */
#include "mirbex/ai_agent/protocol/events.hpp"

#include <array>
#include <utility>

#include "mirbex/common/record_impl.hpp"

namespace mirbex::ai_agent::protocol::events {

MIRBEX_RECORD(ToolCallEventData, MIRBEX_FIELD(call_id), MIRBEX_FIELD(name), MIRBEX_FIELD(args),
              MIRBEX_FIELD(status), MIRBEX_FIELD(input).omit_when_none(),
              MIRBEX_FIELD(output).omit_when_none(), MIRBEX_FIELD(description).omit_when_none());
MIRBEX_RECORD(ToolGroupEntry, MIRBEX_FIELD(call_id), MIRBEX_FIELD(name), MIRBEX_FIELD(status),
              MIRBEX_FIELD(description).null_when_none());

MIRBEX_RECORD(AcpToolCallTextBlock, MIRBEX_FIELD(type), MIRBEX_FIELD(text));
MIRBEX_RECORD(AcpToolCallContent, MIRBEX_FIELD(content));
MIRBEX_RECORD(AcpToolCallDiff, MIRBEX_FIELD(path), MIRBEX_FIELD(old_text).omit_when_none(),
              MIRBEX_FIELD(new_text));
// The tags match the item types that content_of accepts in translate.cpp: "content" for a text
// block and "diff" for a file change.
MIRBEX_TAGGED_UNION(AcpToolCallContentItem, "type", {"content", "Content"}, {"diff", "Diff"});
MIRBEX_RECORD(AcpToolCallLocationItem, MIRBEX_FIELD(path));

// Keys given through field() are spelled out because the wire name differs from the member name,
// as with "rawInput" for raw_input.
MIRBEX_RECORD(AcpToolCallUpdateData, field("sessionUpdate", &Self::session_update),
              MIRBEX_FIELD(tool_call_id), MIRBEX_FIELD(status).omit_when_none(),
              MIRBEX_FIELD(title).omit_when_none(), MIRBEX_FIELD(kind).omit_when_none(),
              field("rawInput", &Self::raw_input).omit_when_none(),
              field("rawOutput", &Self::raw_output).omit_when_none(), MIRBEX_FIELD(content).omit_when_none(),
              MIRBEX_FIELD(locations).omit_when_none());
MIRBEX_RECORD(AcpToolCallEventData, MIRBEX_FIELD(session_id), MIRBEX_FIELD(update),
              field("_meta", &Self::meta).omit_when_none());

// Here raw_input and raw_output take the key the macro derives from the member name, unlike in
// AcpToolCallUpdateData. The kind_is_execute member is not listed, so it is not part of this
// record's JSON.
MIRBEX_RECORD(AcpPermissionToolCall, MIRBEX_FIELD(tool_call_id), MIRBEX_FIELD(status).omit_when_none(),
              MIRBEX_FIELD(title).omit_when_none(), MIRBEX_FIELD(kind).omit_when_none(),
              MIRBEX_FIELD(raw_input).omit_when_none(), MIRBEX_FIELD(raw_output).omit_when_none(),
              MIRBEX_FIELD(content).omit_when_none(), MIRBEX_FIELD(locations).omit_when_none(),
              field("_meta", &Self::meta).omit_when_none());
MIRBEX_RECORD(AcpPermissionOptionData, MIRBEX_FIELD(option_id), MIRBEX_FIELD(name), MIRBEX_FIELD(kind),
              field("_meta", &Self::meta).omit_when_none());
MIRBEX_RECORD(AcpPermissionRequestData, MIRBEX_FIELD(session_id), MIRBEX_FIELD(tool_call),
              MIRBEX_FIELD(options), field("_meta", &Self::meta).omit_when_none());

MIRBEX_RECORD(StartEventData, MIRBEX_FIELD(session_id).null_when_none());
MIRBEX_RECORD(TextEventData, MIRBEX_FIELD(content));
MIRBEX_RECORD(TipsEventData, MIRBEX_FIELD(content), MIRBEX_FIELD(type), MIRBEX_FIELD(code).omit_when_none(),
              MIRBEX_FIELD(params).omit_when_none());
MIRBEX_RECORD(AgentStatusEventData, MIRBEX_FIELD(backend), MIRBEX_FIELD(status),
              MIRBEX_FIELD(agent_name).null_when_none(), MIRBEX_FIELD(session_id).null_when_none());
MIRBEX_RECORD(ThinkingEventData, MIRBEX_FIELD(content), MIRBEX_FIELD(subject).null_when_none(),
              MIRBEX_FIELD(duration).null_when_none(), MIRBEX_FIELD(status).null_when_none());
MIRBEX_RECORD(PlanEventData, MIRBEX_FIELD(session_id).null_when_none(), MIRBEX_FIELD(entries));
MIRBEX_RECORD(SkillSuggestEventData, MIRBEX_FIELD(cron_job_id).null_when_none(), MIRBEX_FIELD(name),
              MIRBEX_FIELD(description), MIRBEX_FIELD(skill_content).null_when_none());
MIRBEX_RECORD(CronTriggerEventData, MIRBEX_FIELD(cron_job_id), MIRBEX_FIELD(cron_job_name),
              MIRBEX_FIELD(triggered_at));
MIRBEX_RECORD(AvailableCommandsEventData, MIRBEX_FIELD(commands));
MIRBEX_RECORD(FinishEventData, MIRBEX_FIELD(session_id).null_when_none());
MIRBEX_RECORD(SessionAssignedEventData, MIRBEX_FIELD(session_id));

namespace {

// Indexed by the numeric value of AgentStreamEventType, so a new type needs its name at the same
// position. A surplus name fails to compile, but a missing one leaves an empty string at the end.
constexpr std::array<std::string_view, kAgentStreamEventTypes> kTypeNames = {
    "start",
    "content",
    "tips",
    "tool_call",
    "acp_tool_call",
    "tool_group",
    "agent_status",
    "thinking",
    "plan",
    "permission",
    "acp_permission",
    "skill_suggest",
    "cron_trigger",
    "acp_model_info",
    "acp_mode_info",
    "acp_config_option",
    "acp_session_info",
    "acp_context_usage",
    "acp_prompt_hook_warning",
    "slash_commands_updated",
    "available_commands",
    "finish",
    "error",
    "system",
    "request_trace",
    "session_assigned",
};

Json payload_json(const Json& value) { return value; }
// Without this overload the template below would accept the vector and pass it whole to
// write_json.
Json payload_json(const std::vector<ToolGroupEntry>& entries) {
  Json out = Json::array();
  for (const auto& entry : entries) out.push_back(common::record::write_json(entry));
  return out;
}
// Writes whichever alternative is held; which one it was is not recorded in the output.
Json payload_json(const AcpPermissionEventData& data) {
  return std::visit([](const auto& record) { return common::record::write_json(record); }, data);
}
template <class R>
Json payload_json(const R& record) {
  return common::record::write_json(record);
}

template <std::size_t... I>
Json data_json(const AgentStreamPayload& payload, std::index_sequence<I...>) {
  Json out;
  ((payload.index() == I ? (out = payload_json(std::get<I>(payload)), true) : false) || ...);
  return out;
}

}  // namespace

std::string_view type_name(AgentStreamEventType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

Json AgentStreamEvent::to_json() const {
  Json out = Json::object();
  out["type"] = std::string(type_name(type()));
  out["data"] = data_json(payload, std::make_index_sequence<kAgentStreamEventTypes>{});
  return out;
}

// The tool call id serves as both id and call_id. The kind and meta of the options are not carried
// over.
common::Confirmation AcpPermissionRequestData::to_confirmation() const {
  common::Confirmation out;
  out.id = tool_call.tool_call_id;
  out.call_id = tool_call.tool_call_id;
  out.title = tool_call.title;
  // A string "description" inside the input wins; otherwise the whole input is shown as JSON text.
  // So {"command":"ls","description":"List files"} gives "List files", while {"command":"ls"}
  // gives its own JSON text.
  if (tool_call.raw_input.has_value()) {
    const Json& input = *tool_call.raw_input;
    const auto description = input.is_object() ? input.find("description") : input.end();
    if (input.is_object() && description != input.end() && description->is_string()) {
      out.description = description->get<std::string>();
    } else {
      out.description = common::json::to_text(input);
    }
  }
  // The kind was already folded by fold_kind, so an incoming "delete" ends as "edit" and an
  // unrecognised kind such as "fetch" ends as "exec". Without a kind, command_type keeps its
  // default.
  if (tool_call.kind.has_value()) {
    switch (*tool_call.kind) {
      case AcpToolCallKind::Read:
        out.command_type = "read";
        break;
      case AcpToolCallKind::Edit:
        out.command_type = "edit";
        break;
      case AcpToolCallKind::Execute:
        out.command_type = "exec";
        break;
    }
  }
  for (const auto& option : options) {
    out.options.push_back(common::ConfirmationOption{option.name, Json(option.option_id), std::nullopt});
  }
  return out;
}

}  // namespace mirbex::ai_agent::protocol::events
