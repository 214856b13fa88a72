#pragma once
// The plain records of a team: the team with its agent slots, a task of the
// task board, a mailbox message, and the enumerations the scheduler, the
// run manager and the team tools speak in. They travel by value and hold no
// handles.
//
// Every enumeration has one written text (snake case), used alike in stored
// JSON, payloads, events and log fields; reading also accepts a few older
// texts ("leader", "pending", "active", "failed"), writing never produces
// them. Roles and statuses appear in log fields by their debug names
// ("Lead", "Working").

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/team.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/db/models/team.hpp"
#include "mirbex/team/error.hpp"

namespace mirbex::team {

enum class TeammateStatus : std::uint8_t { Idle, Working, Thinking, ToolUse, Completed, Error };
enum class TeammateRole : std::uint8_t { Lead, Teammate };
enum class TaskStatus : std::uint8_t { Pending, InProgress, Completed, Deleted };
enum class MailboxMessageType : std::uint8_t { Message, IdleNotification, ShutdownRequest };

// The written text of each value ("idle", "lead", "in_progress", ...).
std::string_view to_string(TeammateStatus status);
std::string_view to_string(TeammateRole role);
std::string_view to_string(TaskStatus status);
std::string_view to_string(MailboxMessageType type);
// Debug names for log fields: "Idle", "ToolUse", "Lead", "Teammate".
std::string_view debug_name(TeammateStatus status);
std::string_view debug_name(TeammateRole role);
std::string_view debug_name(api_types::team::TeamRunStatus status);

// One agent slot; the `agents` column of a teams row is a JSON array of these.
// Written compact with its keys in declaration order, the last four only
// when present; read also from the camel-case keys (slotId, agentName,
// agentType, conversationId, customAgentId, conversationType, cliPath).
struct TeamAgent {
  std::string slot_id;
  std::string name;
  TeammateRole role = TeammateRole::Teammate;
  std::string conversation_id;
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<TeammateStatus> status;
  std::optional<std::string> conversation_type;
  std::optional<std::string> cli_path;

  // The slot as clients see it: role and status as their texts, the given
  // icon, `pending_confirmations` 0.
  api_types::team::TeamAgentResponse to_response_with_icon(std::optional<std::string> icon) const;

  bool operator==(const TeamAgent&) const = default;
};
MIRBEX_RECORD_DECL(TeamAgent);

// The agents JSON of a teams row, and back.
std::expected<std::vector<TeamAgent>, common::record::ReadError> read_agents(std::string_view text);
std::string write_agents(const std::vector<TeamAgent>& agents);

struct Team {
  std::string id;
  std::string name;
  std::vector<TeamAgent> agents;
  std::optional<std::string> lead_agent_id;
  // Absent when the stored text is empty or white space; otherwise as stored.
  std::optional<std::string> workspace;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // A row whose agents JSON cannot be read gives TeamError::Json whose text
  // names the team: "team {id}: {reader's message}".
  static TeamResult<Team> from_row(const db::TeamRow& row);

  bool operator==(const Team&) const = default;
};

struct TeamTask {
  std::string id;
  std::string team_id;
  std::string subject;
  std::optional<std::string> description;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> owner;
  std::vector<std::string> blocked_by;
  std::vector<std::string> blocks;
  std::optional<Json> metadata;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The status by exact comparison (an unknown text reads as pending). A
  // blocked_by, blocks or metadata text that cannot be read gives
  // TeamError::Json whose text names the task: "task {id}: {message}".
  static TeamResult<TeamTask> from_row(const db::TeamTaskRow& row);

  bool operator==(const TeamTask& other) const;
};

struct MailboxMessage {
  std::string id;
  std::string team_id;
  std::string to_agent_id;
  std::string from_agent_id;  // a slot id, or "user" for the human user
  MailboxMessageType msg_type = MailboxMessageType::Message;
  std::string content;
  std::optional<std::string> summary;
  // Absent when the stored files are missing, not a JSON array of strings,
  // or an empty array.
  std::optional<std::vector<std::string>> files;
  bool read = false;
  std::int64_t created_at = 0;

  // Absent when the type text is none of the three.
  static std::optional<MailboxMessage> from_row(const db::MailboxMessageRow& row);

  bool operator==(const MailboxMessage&) const = default;
};

// Exact, case-sensitive: "pending", "in_progress", "completed", "deleted".
std::optional<TaskStatus> task_status_from_text(std::string_view text);

}  // namespace mirbex::team

namespace mirbex::common::record {

template <>
struct EnumInfo<team::TeammateStatus> {
  using E = team::TeammateStatus;
  static constexpr std::string_view name = "TeammateStatus";
  static constexpr EnumName<E> names[] = {
      {"idle", E::Idle},           {"pending", E::Idle, true}, {"active", E::Working, true},
      {"working", E::Working},     {"thinking", E::Thinking},  {"tool_use", E::ToolUse},
      {"completed", E::Completed}, {"error", E::Error},        {"failed", E::Error, true}};
};

template <>
struct EnumInfo<team::TeammateRole> {
  using E = team::TeammateRole;
  static constexpr std::string_view name = "TeammateRole";
  static constexpr EnumName<E> names[] = {
      {"lead", E::Lead}, {"leader", E::Lead, true}, {"teammate", E::Teammate}};
};

template <>
struct EnumInfo<team::TaskStatus> {
  using E = team::TaskStatus;
  static constexpr std::string_view name = "TaskStatus";
  static constexpr EnumName<E> names[] = {{"pending", E::Pending},
                                          {"in_progress", E::InProgress},
                                          {"completed", E::Completed},
                                          {"deleted", E::Deleted}};
};

template <>
struct EnumInfo<team::MailboxMessageType> {
  using E = team::MailboxMessageType;
  static constexpr std::string_view name = "MailboxMessageType";
  static constexpr EnumName<E> names[] = {{"message", E::Message},
                                          {"idle_notification", E::IdleNotification},
                                          {"shutdown_request", E::ShutdownRequest}};
};

}  // namespace mirbex::common::record
