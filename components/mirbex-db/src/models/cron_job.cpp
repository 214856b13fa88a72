/*
 * Lists the columns of the row types for scheduled jobs and for their single runs; a run names its
 * job through job_id.
 */
#include "mirbex/db/models/cron_job.hpp"

#include "mirbex/db/row_table.hpp"

namespace mirbex::db {

// The last_* columns, next_run_at and the counters lie in the same row as the job's definition, so
// reading a job also reads the state of its runs.
MIRBEX_ROW(CronJobRow, MIRBEX_COLUMN(id), MIRBEX_COLUMN(name), MIRBEX_COLUMN(enabled),
           MIRBEX_COLUMN(schedule_kind), MIRBEX_COLUMN(schedule_value), MIRBEX_COLUMN(schedule_tz),
           MIRBEX_COLUMN(schedule_description), MIRBEX_COLUMN(payload_message), MIRBEX_COLUMN(execution_mode),
           MIRBEX_COLUMN(agent_config), MIRBEX_COLUMN(notify_target), MIRBEX_COLUMN(conversation_id),
           MIRBEX_COLUMN(conversation_title), MIRBEX_COLUMN(agent_type), MIRBEX_COLUMN(created_by),
           MIRBEX_COLUMN(skill_content), MIRBEX_COLUMN(description), MIRBEX_COLUMN(created_at),
           MIRBEX_COLUMN(updated_at), MIRBEX_COLUMN(next_run_at), MIRBEX_COLUMN(last_run_at),
           MIRBEX_COLUMN(last_status), MIRBEX_COLUMN(last_error), MIRBEX_COLUMN(run_count),
           MIRBEX_COLUMN(retry_count), MIRBEX_COLUMN(max_retries));

// Has no id column: message_id comes first, and conversation_id is kept beside job_id, apart from
// the job's own conversation_id.
MIRBEX_ROW(CronRunRow, MIRBEX_COLUMN(message_id), MIRBEX_COLUMN(job_id), MIRBEX_COLUMN(conversation_id),
           MIRBEX_COLUMN(due_at), MIRBEX_COLUMN(relay_source), MIRBEX_COLUMN(relay_chat),
           MIRBEX_COLUMN(applied_mode), MIRBEX_COLUMN(previous_mode), MIRBEX_COLUMN(booked),
           MIRBEX_COLUMN(ended), MIRBEX_COLUMN(started_at));

}  // namespace mirbex::db
