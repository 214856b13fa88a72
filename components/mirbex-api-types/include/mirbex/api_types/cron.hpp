#pragma once
// The bodies, query and replies of the scheduled-job routes and the job
// record of the scheduled-job events. The readers check types and presence
// only; the job service judges the values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "mirbex/common/record.hpp"

namespace mirbex::api_types::cron {

// A schedule that runs once at `at_ms`.
struct CronScheduleAt {
  std::int64_t at_ms = 0;
  std::optional<std::string> description;

  bool operator==(const CronScheduleAt&) const = default;
};
MIRBEX_RECORD_DECL(CronScheduleAt);

// A schedule that runs every `every_ms` milliseconds.
struct CronScheduleEvery {
  std::int64_t every_ms = 0;
  std::optional<std::string> description;

  bool operator==(const CronScheduleEvery&) const = default;
};
MIRBEX_RECORD_DECL(CronScheduleEvery);

// A schedule given by a cron expression, optionally in a time zone.
struct CronScheduleCron {
  std::string expr;
  std::optional<std::string> tz;
  std::optional<std::string> description;

  bool operator==(const CronScheduleCron&) const = default;
};
MIRBEX_RECORD_DECL(CronScheduleCron);

// Tagged by "kind": "at", "every", "cron".
using CronScheduleDto = std::variant<CronScheduleAt, CronScheduleEvery, CronScheduleCron>;
MIRBEX_RECORD_DECL(CronScheduleDto);

// The chat to which a job's results are relayed.
struct NotifyTargetDto {
  std::string plugin_id;
  std::string chat_id;
  std::optional<std::string> label;

  bool operator==(const NotifyTargetDto&) const = default;
};
MIRBEX_RECORD_DECL(NotifyTargetDto);

// The agent a job runs with.
struct CronAgentConfigDto {
  std::string backend;
  std::string name;
  std::optional<std::string> cli_path;
  std::optional<bool> is_preset;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> preset_agent_type;
  std::optional<std::string> mode;
  std::optional<std::string> model_id;
  std::optional<std::map<std::string, std::string>> config_options;
  std::optional<std::string> workspace;

  bool operator==(const CronAgentConfigDto&) const = default;
};
MIRBEX_RECORD_DECL(CronAgentConfigDto);

// Body of POST /api/cron/jobs.
struct CreateCronJobRequest {
  std::string name;
  std::optional<std::string> description;
  CronScheduleDto schedule;
  std::optional<std::string> prompt;
  std::optional<std::string> message;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  std::string created_by;
  std::optional<std::string> execution_mode;
  std::optional<CronAgentConfigDto> agent_config;
  std::optional<NotifyTargetDto> notify_target;

  bool operator==(const CreateCronJobRequest&) const = default;
};
MIRBEX_RECORD_DECL(CreateCronJobRequest);

// Body of PUT /api/cron/jobs/{id}; none leaves that part unchanged.
struct UpdateCronJobRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::optional<CronScheduleDto> schedule;
  std::optional<std::string> message;
  std::optional<std::string> execution_mode;
  std::optional<CronAgentConfigDto> agent_config;
  std::optional<NotifyTargetDto> notify_target;
  std::optional<std::string> conversation_title;
  std::optional<std::int64_t> max_retries;

  bool operator==(const UpdateCronJobRequest&) const = default;
};
MIRBEX_RECORD_DECL(UpdateCronJobRequest);

// Query of GET /api/cron/jobs.
struct ListCronJobsQuery {
  std::optional<std::string> conversation_id;

  bool operator==(const ListCronJobsQuery&) const = default;
};
MIRBEX_RECORD_DECL(ListCronJobsQuery);

// Body of POST /api/cron/jobs/{id}/skill.
struct SaveCronSkillRequest {
  std::string content;

  bool operator==(const SaveCronSkillRequest&) const = default;
};
MIRBEX_RECORD_DECL(SaveCronSkillRequest);

// Body of the approve and reject routes of a job confirmation card.
struct ResolveCronConfirmationRequest {
  std::string conversation_id;

  bool operator==(const ResolveCronConfirmationRequest&) const = default;
};
MIRBEX_RECORD_DECL(ResolveCronConfirmationRequest);

// The text a run sends.
struct CronJobMessagePayload {
  std::string text;

  bool operator==(const CronJobMessagePayload&) const = default;
};
MIRBEX_RECORD_DECL(CronJobMessagePayload);

// Tagged by "kind"; "message" is the only kind. Written only.
using CronJobPayloadDto = std::variant<CronJobMessagePayload>;
MIRBEX_RECORD_DECL(CronJobPayloadDto);

struct CronJobTargetDto {
  CronJobPayloadDto payload;
  std::optional<std::string> execution_mode;  // left out when absent

  bool operator==(const CronJobTargetDto&) const = default;
};
MIRBEX_RECORD_DECL(CronJobTargetDto);

struct CronJobMetadataDto {
  std::string conversation_id;
  std::optional<std::string> conversation_title;  // left out when absent
  std::string agent_type;
  std::string created_by;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<CronAgentConfigDto> agent_config;  // left out when absent
  std::optional<NotifyTargetDto> notify_target;    // left out when absent

  bool operator==(const CronJobMetadataDto&) const = default;
};
MIRBEX_RECORD_DECL(CronJobMetadataDto);

// Run bookkeeping; the four optional members are left out when absent.
struct CronJobStateDto {
  std::optional<std::int64_t> next_run_at_ms;
  std::optional<std::int64_t> last_run_at_ms;
  std::optional<std::string> last_status;  // "ok", "error", "skipped" or "missed"
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;

  bool operator==(const CronJobStateDto&) const = default;
};
MIRBEX_RECORD_DECL(CronJobStateDto);

// One scheduled job. Written only.
struct CronJobResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;  // left out when absent
  bool enabled = false;
  CronScheduleDto schedule;
  CronJobTargetDto target;
  CronJobMetadataDto metadata;
  CronJobStateDto state;

  bool operator==(const CronJobResponse&) const = default;
};
MIRBEX_RECORD_DECL(CronJobResponse);

struct RunNowResponse {
  std::string conversation_id;

  bool operator==(const RunNowResponse&) const = default;
};
MIRBEX_RECORD_DECL(RunNowResponse);

struct HasSkillResponse {
  bool has_skill = false;

  bool operator==(const HasSkillResponse&) const = default;
};
MIRBEX_RECORD_DECL(HasSkillResponse);

}  // namespace mirbex::api_types::cron
