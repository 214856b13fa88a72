#include "mirbex/team/types.hpp"

#include <fmt/format.h>

#include "mirbex/common/json.hpp"
#include "mirbex/common/record_impl.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/team/wake.hpp"

namespace mirbex::team {

namespace record = common::record;

MIRBEX_RECORD(TeamAgent, MIRBEX_FIELD(slot_id).alias("slotId").default_value(),
              MIRBEX_FIELD(name).alias("agentName"), MIRBEX_FIELD(role),
              MIRBEX_FIELD(conversation_id).alias("conversationId"), MIRBEX_FIELD(backend).alias("agentType"),
              MIRBEX_FIELD(model).default_value(),
              MIRBEX_FIELD(custom_agent_id).alias("customAgentId").default_none().omit_when_none(),
              MIRBEX_FIELD(status).default_none().omit_when_none(),
              MIRBEX_FIELD(conversation_type).alias("conversationType").default_none().omit_when_none(),
              MIRBEX_FIELD(cli_path).alias("cliPath").default_none().omit_when_none());

std::string_view to_string(TeammateStatus status) { return record::to_string(status); }
std::string_view to_string(TeammateRole role) { return record::to_string(role); }
std::string_view to_string(TaskStatus status) { return record::to_string(status); }
std::string_view to_string(MailboxMessageType type) { return record::to_string(type); }
std::string_view to_string(TeamWakeSource source) { return record::to_string(source); }

std::string_view debug_name(TeammateStatus status) {
  switch (status) {
    case TeammateStatus::Idle:
      return "Idle";
    case TeammateStatus::Working:
      return "Working";
    case TeammateStatus::Thinking:
      return "Thinking";
    case TeammateStatus::ToolUse:
      return "ToolUse";
    case TeammateStatus::Completed:
      return "Completed";
    case TeammateStatus::Error:
      return "Error";
  }
  return {};
}

std::string_view debug_name(TeammateRole role) { return role == TeammateRole::Lead ? "Lead" : "Teammate"; }

std::string_view debug_name(api_types::team::TeamRunStatus status) {
  using S = api_types::team::TeamRunStatus;
  switch (status) {
    case S::Accepted:
      return "Accepted";
    case S::Running:
      return "Running";
    case S::Cancelling:
      return "Cancelling";
    case S::Completed:
      return "Completed";
    case S::Cancelled:
      return "Cancelled";
    case S::Failed:
      return "Failed";
  }
  return {};
}

api_types::team::TeamAgentResponse TeamAgent::to_response_with_icon(std::optional<std::string> icon) const {
  api_types::team::TeamAgentResponse out;
  out.slot_id = slot_id;
  out.name = name;
  out.role = std::string(to_string(role));
  out.conversation_id = conversation_id;
  out.backend = backend;
  out.icon = std::move(icon);
  out.model = model;
  out.custom_agent_id = custom_agent_id;
  if (status) out.status = std::string(to_string(*status));
  out.pending_confirmations = 0;
  return out;
}

std::expected<std::vector<TeamAgent>, record::ReadError> read_agents(std::string_view text) {
  return record::read_text<std::vector<TeamAgent>>(text);
}

std::string write_agents(const std::vector<TeamAgent>& agents) { return record::write_text(agents); }

TeamResult<Team> Team::from_row(const db::TeamRow& row) {
  auto agents = read_agents(row.agents);
  if (!agents)
    return std::unexpected(TeamError::json(fmt::format("team {}: {}", row.id, agents.error().message)));
  Team team;
  team.id = row.id;
  team.name = row.name;
  team.agents = std::move(*agents);
  team.lead_agent_id = row.lead_agent_id;
  if (!common::is_blank(row.workspace)) team.workspace = row.workspace;
  team.created_at = row.created_at;
  team.updated_at = row.updated_at;
  return team;
}

std::optional<TaskStatus> task_status_from_text(std::string_view text) {
  if (text == "pending") return TaskStatus::Pending;
  if (text == "in_progress") return TaskStatus::InProgress;
  if (text == "completed") return TaskStatus::Completed;
  if (text == "deleted") return TaskStatus::Deleted;
  return std::nullopt;
}

TeamResult<TeamTask> TeamTask::from_row(const db::TeamTaskRow& row) {
  TeamTask task;
  task.status = task_status_from_text(row.status).value_or(TaskStatus::Pending);
  auto list_of = [&row](std::string_view column, const std::string& text,
                        std::vector<std::string>& out) -> std::optional<TeamError> {
    auto list = record::read_text<std::vector<std::string>>(text);
    if (!list) return TeamError::json(fmt::format("task {} {}: {}", row.id, column, list.error().message));
    out = std::move(*list);
    return std::nullopt;
  };
  if (auto err = list_of("blocked_by", row.blocked_by, task.blocked_by))
    return std::unexpected(std::move(*err));
  if (auto err = list_of("blocks", row.blocks, task.blocks)) return std::unexpected(std::move(*err));
  if (row.metadata) {
    auto metadata = common::json::parse(*row.metadata);
    if (!metadata)
      return std::unexpected(TeamError::json(fmt::format("task {} metadata: {}", row.id, metadata.error())));
    task.metadata = std::move(*metadata);
  }
  task.id = row.id;
  task.team_id = row.team_id;
  task.subject = row.subject;
  task.description = row.description;
  task.owner = row.owner;
  task.created_at = row.created_at;
  task.updated_at = row.updated_at;
  return task;
}

bool TeamTask::operator==(const TeamTask& other) const {
  const bool same_metadata = metadata.has_value() == other.metadata.has_value() &&
                             (!metadata || common::json::same_value(*metadata, *other.metadata));
  return same_metadata && id == other.id && team_id == other.team_id && subject == other.subject &&
         description == other.description && status == other.status && owner == other.owner &&
         blocked_by == other.blocked_by && blocks == other.blocks && created_at == other.created_at &&
         updated_at == other.updated_at;
}

std::optional<MailboxMessage> MailboxMessage::from_row(const db::MailboxMessageRow& row) {
  auto type = record::from_string<MailboxMessageType>(row.type);
  if (!type) return std::nullopt;
  MailboxMessage message;
  message.msg_type = *type;
  if (row.files) {
    auto files = record::read_text<std::vector<std::string>>(*row.files);
    if (files && !files->empty()) message.files = std::move(*files);
  }
  message.id = row.id;
  message.team_id = row.team_id;
  message.to_agent_id = row.to_agent_id;
  message.from_agent_id = row.from_agent_id;
  message.content = row.content;
  message.summary = row.summary;
  message.read = row.read;
  message.created_at = row.created_at;
  return message;
}

}  // namespace mirbex::team
