#pragma once
// The agent stream: what every agent of a conversation publishes, one event
// at a time, and the JSON object {"type": ..., "data": ...} each event is
// written as for clients.
//
// Members of the records are written in declaration order. Where a member
// may be absent it is either written as null or left out; the field tables
// in events.cpp say which, per member. Records that pass members of the
// Agent Client Protocol through keep the protocol's camel-case names
// (`sessionUpdate`, `rawInput`, `_meta`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirbex/api_types/agent_error.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/types.hpp"

namespace mirbex::ai_agent::protocol::events {

using api_types::agent_error::AgentStreamErrorData;

// ---- tool calls of the built-in engine -------------------------------------

enum class ToolCallStatus : std::uint8_t { Running, Completed, Error };

struct ToolCallEventData {
  std::string call_id;
  std::string name;
  Json args;
  ToolCallStatus status = ToolCallStatus::Running;
  std::optional<Json> input;
  std::optional<std::string> output;
  std::optional<std::string> description;
  bool operator==(const ToolCallEventData&) const = default;
};
MIRBEX_RECORD_DECL(ToolCallEventData);

struct ToolGroupEntry {
  std::string call_id;
  std::string name;
  ToolCallStatus status = ToolCallStatus::Running;
  std::optional<std::string> description;  // null when absent
  bool operator==(const ToolGroupEntry&) const = default;
};
MIRBEX_RECORD_DECL(ToolGroupEntry);

// ---- tool calls and permission requests of ACP agents ----------------------

enum class AcpToolCallStatus : std::uint8_t { Pending, InProgress, Completed, Failed };
// The protocol's ten tool kinds folded onto three.
enum class AcpToolCallKind : std::uint8_t { Read, Edit, Execute };
enum class AcpToolCallSessionUpdateKind : std::uint8_t { ToolCall, ToolCallUpdate };
enum class AcpToolCallTextBlockType : std::uint8_t { Text };
enum class AcpPermissionOptionKind : std::uint8_t { AllowOnce, AllowAlways, RejectOnce, RejectAlways, Other };

struct AcpToolCallTextBlock {
  AcpToolCallTextBlockType type = AcpToolCallTextBlockType::Text;
  std::string text;
  bool operator==(const AcpToolCallTextBlock&) const = default;
};
MIRBEX_RECORD_DECL(AcpToolCallTextBlock);

struct AcpToolCallContent {
  AcpToolCallTextBlock content;
  bool operator==(const AcpToolCallContent&) const = default;
};
MIRBEX_RECORD_DECL(AcpToolCallContent);

struct AcpToolCallDiff {
  std::string path;
  std::optional<std::string> old_text;  // left out when absent
  std::string new_text;
  bool operator==(const AcpToolCallDiff&) const = default;
};
MIRBEX_RECORD_DECL(AcpToolCallDiff);

// Written as an object whose member "type" is "content" or "diff".
using AcpToolCallContentItem = std::variant<AcpToolCallContent, AcpToolCallDiff>;
MIRBEX_RECORD_DECL(AcpToolCallContentItem);

struct AcpToolCallLocationItem {
  std::string path;
  bool operator==(const AcpToolCallLocationItem&) const = default;
};
MIRBEX_RECORD_DECL(AcpToolCallLocationItem);

// Every optional member is left out when absent.
struct AcpToolCallUpdateData {
  AcpToolCallSessionUpdateKind session_update = AcpToolCallSessionUpdateKind::ToolCall;  // "sessionUpdate"
  std::string tool_call_id;
  std::optional<AcpToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<AcpToolCallKind> kind;
  std::optional<Json> raw_input;   // "rawInput"
  std::optional<Json> raw_output;  // "rawOutput"
  std::optional<std::vector<AcpToolCallContentItem>> content;
  std::optional<std::vector<AcpToolCallLocationItem>> locations;
  bool operator==(const AcpToolCallUpdateData&) const = default;
};
MIRBEX_RECORD_DECL(AcpToolCallUpdateData);

struct AcpToolCallEventData {
  std::string session_id;
  AcpToolCallUpdateData update;
  std::optional<Json> meta;  // "_meta", left out when absent
  bool operator==(const AcpToolCallEventData&) const = default;
};
MIRBEX_RECORD_DECL(AcpToolCallEventData);

// The tool call inside a permission request, with snake-case names.
struct AcpPermissionToolCall {
  std::string tool_call_id;
  std::optional<AcpToolCallStatus> status;
  std::optional<std::string> title;
  std::optional<AcpToolCallKind> kind;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  std::optional<std::vector<AcpToolCallContentItem>> content;
  std::optional<std::vector<AcpToolCallLocationItem>> locations;
  std::optional<Json> meta;  // "_meta"
  // Never written: whether the agent's own kind was exactly "execute" (and
  // not folded onto it).
  bool kind_is_execute = false;
  bool operator==(const AcpPermissionToolCall&) const = default;
};
MIRBEX_RECORD_DECL(AcpPermissionToolCall);

struct AcpPermissionOptionData {
  std::string option_id;
  std::string name;
  AcpPermissionOptionKind kind = AcpPermissionOptionKind::AllowOnce;
  std::optional<Json> meta;  // "_meta"
  bool operator==(const AcpPermissionOptionData&) const = default;
};
MIRBEX_RECORD_DECL(AcpPermissionOptionData);

struct AcpPermissionRequestData {
  std::string session_id;
  AcpPermissionToolCall tool_call;
  std::vector<AcpPermissionOptionData> options;
  std::optional<Json> meta;  // "_meta"

  // The generic confirmation pending permissions are listed and answered as.
  common::Confirmation to_confirmation() const;
  bool operator==(const AcpPermissionRequestData&) const = default;
};
MIRBEX_RECORD_DECL(AcpPermissionRequestData);

// Written as the bare record it holds, with no member telling which.
using AcpPermissionEventData = std::variant<AcpPermissionRequestData, common::Confirmation>;

// ---- the other payloads -----------------------------------------------------

enum class TipType : std::uint8_t { Error, Info, Success, Warning };

struct StartEventData {
  std::optional<std::string> session_id;
  bool operator==(const StartEventData&) const = default;
};
MIRBEX_RECORD_DECL(StartEventData);

struct TextEventData {
  std::string content;
  bool operator==(const TextEventData&) const = default;
};
MIRBEX_RECORD_DECL(TextEventData);

struct TipsEventData {
  std::string content;
  TipType type = TipType::Info;
  std::optional<std::string> code;  // left out when absent
  std::optional<Json> params;       // left out when absent
  bool operator==(const TipsEventData&) const = default;
};
MIRBEX_RECORD_DECL(TipsEventData);

struct AgentStatusEventData {
  std::string backend;
  std::string status;
  std::optional<std::string> agent_name;
  std::optional<std::string> session_id;
  bool operator==(const AgentStatusEventData&) const = default;
};
MIRBEX_RECORD_DECL(AgentStatusEventData);

struct ThinkingEventData {
  std::string content;
  std::optional<std::string> subject;
  std::optional<std::uint64_t> duration;
  std::optional<std::string> status;
  bool operator==(const ThinkingEventData&) const = default;
};
MIRBEX_RECORD_DECL(ThinkingEventData);

struct PlanEventData {
  std::optional<std::string> session_id;
  std::vector<Json> entries;
  bool operator==(const PlanEventData&) const = default;
};
MIRBEX_RECORD_DECL(PlanEventData);

struct SkillSuggestEventData {
  std::optional<std::string> cron_job_id;
  std::string name;
  std::string description;
  std::optional<std::string> skill_content;
  bool operator==(const SkillSuggestEventData&) const = default;
};
MIRBEX_RECORD_DECL(SkillSuggestEventData);

struct CronTriggerEventData {
  std::string cron_job_id;
  std::string cron_job_name;
  std::int64_t triggered_at = 0;
  bool operator==(const CronTriggerEventData&) const = default;
};
MIRBEX_RECORD_DECL(CronTriggerEventData);

struct AvailableCommandsEventData {
  std::vector<Json> commands;  // the protocol's available-command objects
  bool operator==(const AvailableCommandsEventData&) const = default;
};
MIRBEX_RECORD_DECL(AvailableCommandsEventData);

struct FinishEventData {
  std::optional<std::string> session_id;
  bool operator==(const FinishEventData&) const = default;
};
MIRBEX_RECORD_DECL(FinishEventData);

struct SessionAssignedEventData {
  std::string session_id;
  bool operator==(const SessionAssignedEventData&) const = default;
};
MIRBEX_RECORD_DECL(SessionAssignedEventData);

// ---- the event --------------------------------------------------------------

// The event's type is the index of its payload; consumers that index types
// by position rely on this order.
enum class AgentStreamEventType : std::uint8_t {
  Start,
  Content,
  Tips,
  ToolCall,
  AcpToolCall,
  ToolGroup,
  AgentStatus,
  Thinking,
  Plan,
  Permission,
  AcpPermission,
  SkillSuggest,
  CronTrigger,
  AcpModelInfo,
  AcpModeInfo,
  AcpConfigOption,
  AcpSessionInfo,
  AcpContextUsage,
  AcpPromptHookWarning,
  SlashCommandsUpdated,
  AvailableCommands,
  Finish,
  Error,
  System,
  RequestTrace,
  SessionAssigned,
};
inline constexpr std::size_t kAgentStreamEventTypes = 26;

using AgentStreamPayload =
    std::variant<StartEventData, TextEventData, TipsEventData, ToolCallEventData, AcpToolCallEventData,
                 std::vector<ToolGroupEntry>, AgentStatusEventData, ThinkingEventData, PlanEventData, Json,
                 AcpPermissionEventData, SkillSuggestEventData, CronTriggerEventData, Json, Json, Json, Json,
                 Json, Json, Json, AvailableCommandsEventData, FinishEventData, AgentStreamErrorData, Json,
                 Json, SessionAssignedEventData>;
static_assert(std::variant_size_v<AgentStreamPayload> == kAgentStreamEventTypes);

struct AgentStreamEvent {
  AgentStreamPayload payload;

  template <AgentStreamEventType T, class... A>
  static AgentStreamEvent make(A&&... args) {
    return AgentStreamEvent{
        AgentStreamPayload(std::in_place_index<static_cast<std::size_t>(T)>, std::forward<A>(args)...)};
  }

  AgentStreamEventType type() const { return static_cast<AgentStreamEventType>(payload.index()); }
  // The payload of type T; the event must be of that type.
  template <AgentStreamEventType T>
  const auto& data() const {
    return std::get<static_cast<std::size_t>(T)>(payload);
  }
  // {"type": <type name>, "data": <payload>}.
  Json to_json() const;

  bool operator==(const AgentStreamEvent&) const = default;
};

// The name written as "type".
std::string_view type_name(AgentStreamEventType type);

}  // namespace mirbex::ai_agent::protocol::events

namespace mirbex::common::record {

namespace ai_ev = ai_agent::protocol::events;

template <>
struct EnumInfo<ai_ev::ToolCallStatus> {
  static constexpr std::string_view name = "ToolCallStatus";
  static constexpr EnumName<ai_ev::ToolCallStatus> names[] = {
      {"running", ai_ev::ToolCallStatus::Running, false, "Running"},
      {"completed", ai_ev::ToolCallStatus::Completed, false, "Completed"},
      {"error", ai_ev::ToolCallStatus::Error, false, "Error"}};
};
template <>
struct EnumInfo<ai_ev::AcpToolCallStatus> {
  static constexpr std::string_view name = "AcpToolCallStatus";
  static constexpr EnumName<ai_ev::AcpToolCallStatus> names[] = {
      {"pending", ai_ev::AcpToolCallStatus::Pending},
      {"in_progress", ai_ev::AcpToolCallStatus::InProgress},
      {"completed", ai_ev::AcpToolCallStatus::Completed},
      {"failed", ai_ev::AcpToolCallStatus::Failed}};
};
template <>
struct EnumInfo<ai_ev::AcpToolCallKind> {
  static constexpr std::string_view name = "AcpToolCallKind";
  static constexpr EnumName<ai_ev::AcpToolCallKind> names[] = {{"read", ai_ev::AcpToolCallKind::Read},
                                                               {"edit", ai_ev::AcpToolCallKind::Edit},
                                                               {"execute", ai_ev::AcpToolCallKind::Execute}};
};
template <>
struct EnumInfo<ai_ev::AcpToolCallSessionUpdateKind> {
  static constexpr std::string_view name = "AcpToolCallSessionUpdateKind";
  static constexpr EnumName<ai_ev::AcpToolCallSessionUpdateKind> names[] = {
      {"tool_call", ai_ev::AcpToolCallSessionUpdateKind::ToolCall},
      {"tool_call_update", ai_ev::AcpToolCallSessionUpdateKind::ToolCallUpdate}};
};
template <>
struct EnumInfo<ai_ev::AcpToolCallTextBlockType> {
  static constexpr std::string_view name = "AcpToolCallTextBlockType";
  static constexpr EnumName<ai_ev::AcpToolCallTextBlockType> names[] = {
      {"text", ai_ev::AcpToolCallTextBlockType::Text}};
};
template <>
struct EnumInfo<ai_ev::AcpPermissionOptionKind> {
  static constexpr std::string_view name = "AcpPermissionOptionKind";
  static constexpr EnumName<ai_ev::AcpPermissionOptionKind> names[] = {
      {"allow_once", ai_ev::AcpPermissionOptionKind::AllowOnce},
      {"allow_always", ai_ev::AcpPermissionOptionKind::AllowAlways},
      {"reject_once", ai_ev::AcpPermissionOptionKind::RejectOnce},
      {"reject_always", ai_ev::AcpPermissionOptionKind::RejectAlways},
      {"other", ai_ev::AcpPermissionOptionKind::Other}};
};
template <>
struct EnumInfo<ai_ev::TipType> {
  static constexpr std::string_view name = "TipType";
  static constexpr EnumName<ai_ev::TipType> names[] = {{"error", ai_ev::TipType::Error},
                                                       {"info", ai_ev::TipType::Info},
                                                       {"success", ai_ev::TipType::Success},
                                                       {"warning", ai_ev::TipType::Warning}};
};

}  // namespace mirbex::common::record
