#pragma once
// A scheduled job as the service works on it: the record, its schedule and
// its text enumerations, and the pure conversions to and from its stored row
// and to its API view.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/api_types/cron.hpp"
#include "mirbex/cron/error.hpp"
#include "mirbex/db/models/cron_job.hpp"

namespace mirbex::cron {

// The agent a job runs with and the chat its results go to: the API records
// themselves (their JSON forms are the stored ones).
using CronAgentConfig = api_types::cron::CronAgentConfigDto;
using NotifyTarget = api_types::cron::NotifyTargetDto;

struct ScheduleAt {
  std::int64_t at_ms = 0;
  std::optional<std::string> description;
  bool operator==(const ScheduleAt&) const = default;
};
struct ScheduleEvery {
  std::int64_t every_ms = 0;
  std::optional<std::string> description;
  bool operator==(const ScheduleEvery&) const = default;
};
// A blank expression is a manual job: valid, never due.
struct ScheduleCron {
  std::string expr;
  std::optional<std::string> tz;
  std::optional<std::string> description;
  bool operator==(const ScheduleCron&) const = default;
};
using CronSchedule = std::variant<ScheduleAt, ScheduleEvery, ScheduleCron>;

// "at", "every" or "cron".
std::string_view schedule_kind(const CronSchedule& schedule);
const std::optional<std::string>& schedule_description(const CronSchedule& schedule);

enum class ExecutionMode : std::uint8_t { Existing, NewConversation };
enum class CreatedBy : std::uint8_t { User, Agent };
enum class JobStatus : std::uint8_t { Ok, Error, Skipped, Missed };

std::string_view to_string(ExecutionMode mode);
std::string_view to_string(CreatedBy created_by);
std::string_view to_string(JobStatus status);
// Exact, case-sensitive; the failure carries the text as given.
std::expected<ExecutionMode, CronError> parse_execution_mode_text(std::string_view text);
std::expected<CreatedBy, CronError> parse_created_by(std::string_view text);
std::expected<JobStatus, CronError> parse_job_status(std::string_view text);

struct CronJob {
  std::string id;
  std::string name;
  bool enabled = false;
  CronSchedule schedule;
  std::string payload_message;
  ExecutionMode execution_mode = ExecutionMode::Existing;
  std::optional<CronAgentConfig> agent_config;
  std::optional<NotifyTarget> notify_target;
  std::string conversation_id;
  std::optional<std::string> conversation_title;
  std::string agent_type;
  CreatedBy created_by = CreatedBy::User;
  std::optional<std::string> skill_content;
  std::optional<std::string> description;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> next_run_at;
  std::optional<std::int64_t> last_run_at;
  std::optional<JobStatus> last_status;
  std::optional<std::string> last_error;
  std::int64_t run_count = 0;
  std::int64_t retry_count = 0;
  std::int64_t max_retries = 0;

  bool operator==(const CronJob&) const = default;
};

// The integer parse of a stored at or every value: an optional sign and
// digits only. Its failure is the parser's description ("cannot parse
// integer from empty string", "invalid digit found in string", "number too
// large to fit in target type", "number too small to fit in target type").
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

std::expected<db::CronJobRow, CronError> cron_job_to_row(const CronJob& job);
std::expected<CronJob, CronError> cron_job_from_row(db::CronJobRow row);
CronSchedule schedule_from_dto(const api_types::cron::CronScheduleDto& dto);
api_types::cron::CronScheduleDto schedule_to_dto(const CronSchedule& schedule);
api_types::cron::CronJobResponse cron_job_to_response(const CronJob& job);

// The compact JSON of the two embedded records, and their readers (a
// missing required key or a key given twice fails; unknown keys are
// ignored).
std::string agent_config_to_json(const CronAgentConfig& config);
std::string notify_target_to_json(const NotifyTarget& target);
std::expected<CronAgentConfig, CronError> agent_config_from_json(std::string_view text);
std::expected<NotifyTarget, CronError> notify_target_from_json(std::string_view text);

}  // namespace mirbex::cron
