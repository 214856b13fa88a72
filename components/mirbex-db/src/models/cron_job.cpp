#include "mirbex/db/models/cron_job.hpp"

#include "models/field_reader.hpp"

namespace mirbex::db {

std::expected<CronJobRow, DbError> CronJobRow::from_row(const Row& row) {
  CronJobRow r;
  models::FieldReader read(row);
  read("id", r.id);
  read("name", r.name);
  read("enabled", r.enabled);
  read("schedule_kind", r.schedule_kind);
  read("schedule_value", r.schedule_value);
  read("schedule_tz", r.schedule_tz);
  read("schedule_description", r.schedule_description);
  read("payload_message", r.payload_message);
  read("execution_mode", r.execution_mode);
  read("agent_config", r.agent_config);
  read("notify_target", r.notify_target);
  read("conversation_id", r.conversation_id);
  read("conversation_title", r.conversation_title);
  read("agent_type", r.agent_type);
  read("created_by", r.created_by);
  read("skill_content", r.skill_content);
  read("description", r.description);
  read("created_at", r.created_at);
  read("updated_at", r.updated_at);
  read("next_run_at", r.next_run_at);
  read("last_run_at", r.last_run_at);
  read("last_status", r.last_status);
  read("last_error", r.last_error);
  read("run_count", r.run_count);
  read("retry_count", r.retry_count);
  read("max_retries", r.max_retries);
  return std::move(read).finish(std::move(r));
}

}  // namespace mirbex::db
