/*
 * Converts a scheduled job between its in-memory form, the flat text columns of a database row and
 * the shapes the API sends and takes. Schedule kind, execution mode, creator and status leave as
 * fixed words, and the parsers here take back exactly those words and refuse others with a
 * CronError. Reading a row is the strict direction: cron_job_from_row stops at the first column it
 * cannot read and returns that error instead of a half-filled job. Writing a row or a response
 * checks nothing. The functions share no state and work on their arguments alone.
 */
#include "mirbex/cron/types.hpp"

#include <fmt/core.h>

#include <charconv>

#include "mirbex/common/record.hpp"

namespace mirbex::cron {

namespace acron = api_types::cron;

// Goes by position in the variant, not by type: 0 is "at", 1 is "every", the rest "cron".
// Reordering the alternatives of CronSchedule would still compile, yet cron_job_to_row would then
// store a kind word that disagrees with the value beside it, since it picks the value by type.
std::string_view schedule_kind(const CronSchedule& schedule) {
  switch (schedule.index()) {
    case 0:
      return "at";
    case 1:
      return "every";
    default:
      return "cron";
  }
}

// The reference points into `schedule`, so it holds only while that object lives and keeps the
// same alternative; do not call this on a temporary and keep the result. The lambda spells out its
// return type because a deduced one would be a copy, and the reference returned would dangle.
const std::optional<std::string>& schedule_description(const CronSchedule& schedule) {
  return std::visit([](const auto& s) -> const std::optional<std::string>& { return s.description; },
                    schedule);
}

// These words are stored in rows, so each must stay one that parse_execution_mode_text reads, or
// saved jobs stop loading.
std::string_view to_string(ExecutionMode mode) {
  return mode == ExecutionMode::Existing ? "existing" : "new_conversation";
}
std::string_view to_string(CreatedBy created_by) { return created_by == CreatedBy::User ? "user" : "agent"; }
std::string_view to_string(JobStatus status) {
  switch (status) {
    case JobStatus::Ok:
      return "ok";
    case JobStatus::Error:
      return "error";
    case JobStatus::Skipped:
      return "skipped";
    case JobStatus::Missed:
      return "missed";
  }
  // Reached only by a value outside the enumerators above, such as one cast from a number; without
  // it the function would end with no return value.
  return "error";
}

// Matches exactly, case included: "Existing" is refused. The refused text travels in the error.
std::expected<ExecutionMode, CronError> parse_execution_mode_text(std::string_view text) {
  if (text == "existing") return ExecutionMode::Existing;
  if (text == "new_conversation") return ExecutionMode::NewConversation;
  return std::unexpected(CronError(CronError::Kind::InvalidExecutionMode, std::string(text)));
}

std::expected<CreatedBy, CronError> parse_created_by(std::string_view text) {
  if (text == "user") return CreatedBy::User;
  if (text == "agent") return CreatedBy::Agent;
  return std::unexpected(CronError(CronError::Kind::InvalidCreatedBy, std::string(text)));
}

std::expected<JobStatus, CronError> parse_job_status(std::string_view text) {
  if (text == "ok") return JobStatus::Ok;
  if (text == "error") return JobStatus::Error;
  if (text == "skipped") return JobStatus::Skipped;
  if (text == "missed") return JobStatus::Missed;
  return std::unexpected(CronError(CronError::Kind::InvalidJobStatus, std::string(text)));
}

// Reads the whole text as one decimal integer. One leading sign and leading zeros pass ("+007" is
// 7); blanks, a second sign or trailing text are refused.
std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // Runs over the full text before any arithmetic, so a long number with a stray letter is
  // reported as an invalid digit and not as too large.
  for (char c : digits)
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
  // Accumulate towards the sign so that the most negative value parses.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. Division truncates towards
      // zero: at value -922337203685477580 a digit 8 gives the bound -922337203685477580 and
      // passes, reaching INT64_MIN, while a digit 9 gives -922337203685477579 and is refused.
      if (value < (INT64_MIN + d) / 10)
        return std::unexpected(std::string("number too small to fit in target type"));
      value = value * 10 - d;
    } else {
      // The mirror of the test above: at 922337203685477580 a digit 7 still fits and makes
      // INT64_MAX, a digit 8 does not.
      if (value > (INT64_MAX - d) / 10)
        return std::unexpected(std::string("number too large to fit in target type"));
      value = value * 10 + d;
    }
  }
  return value;
}

std::string agent_config_to_json(const CronAgentConfig& config) {
  return common::record::write_text<CronAgentConfig>(config);
}
std::string notify_target_to_json(const NotifyTarget& target) {
  return common::record::write_text<NotifyTarget>(target);
}

std::expected<CronAgentConfig, CronError> agent_config_from_json(std::string_view text) {
  auto read = common::record::read_text<CronAgentConfig>(text);
  if (!read) return std::unexpected(CronError::json(read.error().message));
  return std::move(*read);
}

std::expected<NotifyTarget, CronError> notify_target_from_json(std::string_view text) {
  auto read = common::record::read_text<NotifyTarget>(text);
  if (!read) return std::unexpected(CronError::json(read.error().message));
  return std::move(*read);
}

// The time zone column is filled for a cron schedule alone. The two interval kinds store their
// milliseconds as decimal text, which cron_job_from_row reads back with parse_i64: an interval of
// one hour becomes "3600000".
std::expected<db::CronJobRow, CronError> cron_job_to_row(const CronJob& job) {
  db::CronJobRow row;
  row.id = job.id;
  row.name = job.name;
  row.enabled = job.enabled;
  row.schedule_kind = std::string(schedule_kind(job.schedule));
  if (const auto* at = std::get_if<ScheduleAt>(&job.schedule)) {
    row.schedule_value = std::to_string(at->at_ms);
  } else if (const auto* every = std::get_if<ScheduleEvery>(&job.schedule)) {
    row.schedule_value = std::to_string(every->every_ms);
  } else {
    const auto& cron = std::get<ScheduleCron>(job.schedule);
    row.schedule_value = cron.expr;
    row.schedule_tz = cron.tz;
  }
  row.schedule_description = schedule_description(job.schedule);
  row.payload_message = job.payload_message;
  row.execution_mode = std::string(to_string(job.execution_mode));
  // An absent value leaves the column unset rather than writing an empty object; cron_job_from_row
  // skips unset columns, so absence survives the round trip.
  if (job.agent_config) row.agent_config = agent_config_to_json(*job.agent_config);
  if (job.notify_target) row.notify_target = notify_target_to_json(*job.notify_target);
  row.conversation_id = job.conversation_id;
  row.conversation_title = job.conversation_title;
  row.agent_type = job.agent_type;
  row.created_by = std::string(to_string(job.created_by));
  row.skill_content = job.skill_content;
  row.description = job.description;
  row.created_at = job.created_at;
  row.updated_at = job.updated_at;
  row.next_run_at = job.next_run_at;
  row.last_run_at = job.last_run_at;
  if (job.last_status) row.last_status = std::string(to_string(*job.last_status));
  row.last_error = job.last_error;
  row.run_count = job.run_count;
  row.retry_count = job.retry_count;
  row.max_retries = job.max_retries;
  return row;
}

// Takes the row by value so that its strings can be moved into the job. Columns are checked in a
// fixed order, schedule first, then mode, creator, agent config, notify target and last status; a
// row with several bad ones reports the first.
std::expected<CronJob, CronError> cron_job_from_row(db::CronJobRow row) {
  CronJob job;
  // The expression is not parsed here, so a row with an unusable one still loads as a job.
  if (row.schedule_kind == "cron") {
    job.schedule = ScheduleCron{std::move(row.schedule_value), std::move(row.schedule_tz),
                                std::move(row.schedule_description)};
  } else if (row.schedule_kind == "at" || row.schedule_kind == "every") {
    const bool at = row.schedule_kind == "at";
    auto value = parse_i64(row.schedule_value);
    // The message quotes the stored text and names the field by kind: "every" with "1h" gives
    // "invalid every_ms '1h': invalid digit found in string".
    if (!value)
      return std::unexpected(CronError::invalid_schedule(
          fmt::format("invalid {} '{}': {}", at ? "at_ms" : "every_ms", row.schedule_value, value.error())));
    if (at)
      job.schedule = ScheduleAt{*value, std::move(row.schedule_description)};
    else
      job.schedule = ScheduleEvery{*value, std::move(row.schedule_description)};
  } else {
    return std::unexpected(CronError::invalid_schedule("unknown schedule kind: " + row.schedule_kind));
  }
  auto mode = parse_execution_mode_text(row.execution_mode);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto created_by = parse_created_by(row.created_by);
  if (!created_by) return std::unexpected(std::move(created_by.error()));
  if (row.agent_config) {
    auto config = agent_config_from_json(*row.agent_config);
    if (!config) return std::unexpected(std::move(config.error()));
    job.agent_config = std::move(*config);
  }
  if (row.notify_target) {
    auto target = notify_target_from_json(*row.notify_target);
    if (!target) return std::unexpected(std::move(target.error()));
    job.notify_target = std::move(*target);
  }
  if (row.last_status) {
    auto status = parse_job_status(*row.last_status);
    if (!status) return std::unexpected(std::move(status.error()));
    job.last_status = *status;
  }
  // From here on nothing can fail.
  job.id = std::move(row.id);
  job.name = std::move(row.name);
  job.enabled = row.enabled;
  job.payload_message = std::move(row.payload_message);
  job.execution_mode = *mode;
  job.conversation_id = std::move(row.conversation_id);
  job.conversation_title = std::move(row.conversation_title);
  job.agent_type = std::move(row.agent_type);
  job.created_by = *created_by;
  job.skill_content = std::move(row.skill_content);
  job.description = std::move(row.description);
  job.created_at = row.created_at;
  job.updated_at = row.updated_at;
  job.next_run_at = row.next_run_at;
  job.last_run_at = row.last_run_at;
  job.last_error = std::move(row.last_error);
  job.run_count = row.run_count;
  job.retry_count = row.retry_count;
  job.max_retries = row.max_retries;
  return job;
}

// Copies the values as they come; a zero or negative interval passes through unchecked, so callers
// cannot take the result as a valid schedule.
CronSchedule schedule_from_dto(const acron::CronScheduleDto& dto) {
  if (const auto* at = std::get_if<acron::CronScheduleAt>(&dto))
    return ScheduleAt{at->at_ms, at->description};
  if (const auto* every = std::get_if<acron::CronScheduleEvery>(&dto))
    return ScheduleEvery{every->every_ms, every->description};
  const auto& cron = std::get<acron::CronScheduleCron>(dto);
  return ScheduleCron{cron.expr, cron.tz, cron.description};
}

acron::CronScheduleDto schedule_to_dto(const CronSchedule& schedule) {
  if (const auto* at = std::get_if<ScheduleAt>(&schedule))
    return acron::CronScheduleAt{at->at_ms, at->description};
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule))
    return acron::CronScheduleEvery{every->every_ms, every->description};
  const auto& cron = std::get<ScheduleCron>(schedule);
  return acron::CronScheduleCron{cron.expr, cron.tz, cron.description};
}

// Uses the same words for mode, creator and status as the stored row, but hands over agent config
// and notify target as structures, not as JSON text.
acron::CronJobResponse cron_job_to_response(const CronJob& job) {
  acron::CronJobResponse out;
  out.id = job.id;
  out.name = job.name;
  out.description = job.description;
  out.enabled = job.enabled;
  out.schedule = schedule_to_dto(job.schedule);
  out.target.payload = acron::CronJobMessagePayload{job.payload_message};
  out.target.execution_mode = std::string(to_string(job.execution_mode));
  out.metadata.conversation_id = job.conversation_id;
  out.metadata.conversation_title = job.conversation_title;
  out.metadata.agent_type = job.agent_type;
  out.metadata.created_by = std::string(to_string(job.created_by));
  out.metadata.created_at = job.created_at;
  out.metadata.updated_at = job.updated_at;
  out.metadata.agent_config = job.agent_config;
  out.metadata.notify_target = job.notify_target;
  out.state.next_run_at_ms = job.next_run_at;
  out.state.last_run_at_ms = job.last_run_at;
  if (job.last_status) out.state.last_status = std::string(to_string(*job.last_status));
  out.state.last_error = job.last_error;
  out.state.run_count = job.run_count;
  out.state.retry_count = job.retry_count;
  out.state.max_retries = job.max_retries;
  return out;
}

}  // namespace mirbex::cron
