/*
 * Ties scheduled jobs to their field names, from the requests that create and change them to the
 * replies that describe them. A schedule is a union told apart by its kind key, and so is a job's
 * payload. CronJobResponse splits a job into what it runs (target), where it came from (metadata)
 * and how its runs went (state), while the create request takes the same matters as one flat list
 * of fields.
 */
#include "mirbex/api_types/cron.hpp"

#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/record_impl.hpp"

namespace mirbex::api_types::cron {

MIRBEX_RECORD(CronScheduleAt, MIRBEX_FIELD(at_ms), MIRBEX_FIELD(description).default_none().omit_when_none());

MIRBEX_RECORD(CronScheduleEvery, MIRBEX_FIELD(every_ms),
              MIRBEX_FIELD(description).default_none().omit_when_none());

// A missing tz stays none; no time zone is filled in here, so the scheduler has to settle which
// one applies.
MIRBEX_RECORD(CronScheduleCron, MIRBEX_FIELD(expr), MIRBEX_FIELD(tz).default_none().omit_when_none(),
              MIRBEX_FIELD(description).default_none().omit_when_none());

// The first text of each pair is the value of kind in the JSON, the second names the alternative.
// For example, kind "every" with every_ms 60000 reads as Every holding 60000. Renaming a first
// text breaks clients and any schedule already saved.
MIRBEX_TAGGED_UNION(CronScheduleDto, "kind", {"at", "At"}, {"every", "Every"}, {"cron", "Cron"});

MIRBEX_RECORD(NotifyTargetDto, MIRBEX_FIELD(plugin_id), MIRBEX_FIELD(chat_id),
              MIRBEX_FIELD(label).default_none().omit_when_none());

// The eight optional fields have a rule for each direction, because an agent_config comes in with
// a request and goes out again in a job's metadata. A field the client left out is then missing
// from the reply too, and not null.
MIRBEX_RECORD(CronAgentConfigDto, MIRBEX_FIELD(backend), MIRBEX_FIELD(name),
              MIRBEX_FIELD(cli_path).default_none().omit_when_none(),
              MIRBEX_FIELD(is_preset).default_none().omit_when_none(),
              MIRBEX_FIELD(custom_agent_id).default_none().omit_when_none(),
              MIRBEX_FIELD(preset_agent_type).default_none().omit_when_none(),
              MIRBEX_FIELD(mode).default_none().omit_when_none(),
              MIRBEX_FIELD(model_id).default_none().omit_when_none(),
              MIRBEX_FIELD(config_options).default_none().omit_when_none(),
              MIRBEX_FIELD(workspace).default_none().omit_when_none());

// prompt and message are both optional, so a body with neither or with both still reads. Which one
// counts is for the code that creates the job to decide.
MIRBEX_RECORD(CreateCronJobRequest, MIRBEX_FIELD(name), MIRBEX_FIELD(description).default_none(),
              MIRBEX_FIELD(schedule), MIRBEX_FIELD(prompt).default_none(),
              MIRBEX_FIELD(message).default_none(), MIRBEX_FIELD(conversation_id),
              MIRBEX_FIELD(conversation_title).default_none(), MIRBEX_FIELD(agent_type),
              MIRBEX_FIELD(created_by), MIRBEX_FIELD(execution_mode).default_none(),
              MIRBEX_FIELD(agent_config).default_none(), MIRBEX_FIELD(notify_target).default_none());

// A partial change: a body with only enabled reads with the other nine fields as none, and the
// update code can leave those as they are. conversation_id, agent_type and created_by are not
// among the fields, so this request has no way to change them.
MIRBEX_RECORD(UpdateCronJobRequest, MIRBEX_FIELD(name).default_none(),
              MIRBEX_FIELD(description).default_none(), MIRBEX_FIELD(enabled).default_none(),
              MIRBEX_FIELD(schedule).default_none(), MIRBEX_FIELD(message).default_none(),
              MIRBEX_FIELD(execution_mode).default_none(), MIRBEX_FIELD(agent_config).default_none(),
              MIRBEX_FIELD(notify_target).default_none(), MIRBEX_FIELD(conversation_title).default_none(),
              MIRBEX_FIELD(max_retries).default_none());

MIRBEX_RECORD(ListCronJobsQuery, MIRBEX_FIELD(conversation_id));

MIRBEX_RECORD(SaveCronSkillRequest, MIRBEX_FIELD(content).max_bytes(common::bounds::kMaxBodyText));

MIRBEX_RECORD(ResolveCronConfirmationRequest, MIRBEX_FIELD(conversation_id));

MIRBEX_RECORD(CronJobMessagePayload, MIRBEX_FIELD(text));

// The union has a single alternative, yet the kind key is still written, so another payload kind
// can be added later without changing how messages look.
MIRBEX_TAGGED_UNION(CronJobPayloadDto, "kind", {"message", "Message"});

MIRBEX_RECORD(CronJobTargetDto, MIRBEX_FIELD(payload), MIRBEX_FIELD(execution_mode).omit_when_none());

MIRBEX_RECORD(CronJobMetadataDto, MIRBEX_FIELD(conversation_id),
              MIRBEX_FIELD(conversation_title).omit_when_none(), MIRBEX_FIELD(agent_type),
              MIRBEX_FIELD(created_by), MIRBEX_FIELD(created_at), MIRBEX_FIELD(updated_at),
              MIRBEX_FIELD(agent_config).omit_when_none(), MIRBEX_FIELD(notify_target).omit_when_none());

// The three counters are written even at zero, while times and last results are left out when
// none. A job that has not run yet can thus show run_count 0 and no last_run_at_ms, rather than a
// time of zero.
MIRBEX_RECORD(CronJobStateDto, MIRBEX_FIELD(next_run_at_ms).omit_when_none(),
              MIRBEX_FIELD(last_run_at_ms).omit_when_none(), MIRBEX_FIELD(last_status).omit_when_none(),
              MIRBEX_FIELD(last_error).omit_when_none(), MIRBEX_FIELD(run_count), MIRBEX_FIELD(retry_count),
              MIRBEX_FIELD(max_retries));

MIRBEX_RECORD(CronJobResponse, MIRBEX_FIELD(id), MIRBEX_FIELD(name),
              MIRBEX_FIELD(description).omit_when_none(), MIRBEX_FIELD(enabled), MIRBEX_FIELD(schedule),
              MIRBEX_FIELD(target), MIRBEX_FIELD(metadata), MIRBEX_FIELD(state));

MIRBEX_RECORD(RunNowResponse, MIRBEX_FIELD(conversation_id));

MIRBEX_RECORD(HasSkillResponse, MIRBEX_FIELD(has_skill));

}  // namespace mirbex::api_types::cron
