// The job service's jobs: lookups, creation, update, removal and
// disabling, and the cascade when a job's conversation is deleted.

#include <fmt/core.h>

#include "log.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/field_bounds.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/confirmation.hpp"
#include "mirbex/cron/interpret.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/cron/skill_file.hpp"
#include "service_parts.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;
namespace acron = api_types::cron;

namespace {

constexpr std::string_view kRetiredAgentType =
    "This agent type is no longer supported for new conversations.";
constexpr std::string_view kMirbexNeedsBackend =
    "mirbex cron jobs require agent_config.backend (provider_id)";

// Refuses a known type other than Acp and Mirbex. A text that is no known type passes here.
// `update_job` asks this of the stored type as well, so a job of a retired type can no longer be
// edited.
std::expected<void, CronError> reject_deprecated_new_conversation_agent_type(std::string_view agent_type) {
  const auto type = common::record::from_string<common::AgentType>(agent_type);
  if (!type || *type == common::AgentType::Acp || *type == common::AgentType::Mirbex) return {};
  return std::unexpected(CronError(CronError::Kind::InvalidAgentConfig, std::string(kRetiredAgentType)));
}

// Concerns the type `mirbex` alone. A missing config and a backend of mere white space are both
// refused.
std::expected<void, CronError> validate_mirbex_agent_config(std::string_view agent_type,
                                                            const std::optional<CronAgentConfig>& config) {
  if (agent_type != "mirbex") return {};
  if (config && !common::is_blank(config->backend)) return {};
  return std::unexpected(CronError(CronError::Kind::InvalidAgentConfig, std::string(kMirbexNeedsBackend)));
}

// A request that names no mode gets Existing, the mode in which the job is bound to its
// conversation.
std::expected<ExecutionMode, CronError> parse_execution_mode(const std::optional<std::string>& text) {
  if (!text) return ExecutionMode::Existing;
  return parse_execution_mode_text(*text);
}

// Writes the schedule's columns together, so nothing of the former kind remains. An interval of
// 60000 gives the value `60000` and a null time zone; a cron schedule gives its expression and its
// own zone, if it has one. Without the null, a job changed from cron to an interval would keep the
// old zone.
void put_schedule_columns(db::UpdateCronJobParams& params, const CronSchedule& schedule) {
  params.schedule_kind = std::string(schedule_kind(schedule));
  if (const auto* at = std::get_if<ScheduleAt>(&schedule)) {
    params.schedule_value = std::to_string(at->at_ms);
    params.schedule_tz = common::record::TriState<std::string>::null();
  } else if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
    params.schedule_value = std::to_string(every->every_ms);
    params.schedule_tz = common::record::TriState<std::string>::null();
  } else {
    const auto& cron = std::get<ScheduleCron>(schedule);
    params.schedule_value = cron.expr;
    params.schedule_tz = tri_state_of(cron.tz);
  }
  // Written for each of the three kinds, so a new schedule does not keep the description of the
  // one before.
  params.schedule_description = tri_state_of(schedule_description(schedule));
}

// The values come from `job`, into which the request has already been merged; the request only
// tells which columns to write. Columns it does not name are left out of the update. The caller
// adds `next_run_at` itself.
db::UpdateCronJobParams build_update_params(const CronJob& job, const acron::UpdateCronJobRequest& request,
                                            bool write_enabled) {
  db::UpdateCronJobParams params;
  // Not read from the request, because `update_job` may switch a job on again without being asked
  // to in so many words.
  if (write_enabled) params.enabled = job.enabled;
  if (request.name) params.name = job.name;
  if (request.schedule) put_schedule_columns(params, job.schedule);
  if (request.message) params.payload_message = job.payload_message;
  if (request.execution_mode) params.execution_mode = std::string(to_string(job.execution_mode));
  if (request.agent_config && job.agent_config) params.agent_config = agent_config_to_json(*job.agent_config);
  if (request.notify_target && job.notify_target)
    params.notify_target = notify_target_to_json(*job.notify_target);
  if (request.conversation_title) params.conversation_title = tri_state_of(job.conversation_title);
  if (request.description) params.description = tri_state_of(job.description);
  if (request.max_retries) params.max_retries = job.max_retries;
  return params;
}

// The texts a create or an update stores, where given: the name (the limit
// of an agent's command, 120 characters), the description, the title of the
// conversations the job makes and the schedule's description (200
// characters, as on the agent's road), and the message each run sends (4000
// characters, as an agent's command has it too), named by the field the
// caller gave (`message` or `prompt`). InvalidRequest naming the field.
struct JobMessage {
  std::string_view field;
  // A reference into the caller's request, not a copy: the request must outlive this object, and
  // its text must not be moved away before the check is done.
  const std::optional<std::string>& value;
};

// The agent a job runs with, where given: its names as names, its program
// as a command, its mode as a mode, its options at most kMaxFreeKeys, each a
// name with a value of a description's length.
common::bounds::Verdict agent_fault(const std::optional<acron::CronAgentConfigDto>& agent) {
  namespace bounds = common::bounds;
  if (!agent) return std::nullopt;
  // Each step runs only while no fault is known, so the first one in this order is what the caller
  // hears of. An agent with both a bad backend and a bad mode is told of the backend.
  bounds::Verdict fault = bounds::bounded_name("agent_config.backend", agent->backend);
  if (!fault) fault = bounds::bounded_name("agent_config.name", agent->name);
  if (!fault) fault = bounds::bounded_given_name("agent_config.model_id", agent->model_id);
  if (!fault) fault = bounds::bounded_given_name("agent_config.custom_agent_id", agent->custom_agent_id);
  if (!fault) fault = bounds::bounded_given_name("agent_config.preset_agent_type", agent->preset_agent_type);
  if (!fault && agent->cli_path) fault = bounds::bounded_command("agent_config.cli_path", *agent->cli_path);
  if (!fault && agent->mode) fault = bounds::bounded_mode("agent_config.mode", *agent->mode);
  if (!fault && agent->config_options) {
    // The count comes first, so a map with too many options is refused before its keys and values
    // are gone through.
    fault = bounds::bounded_count("agent_config.config_options", agent->config_options->size(),
                                  bounds::kMaxFreeKeys, "options");
    if (!fault)
      fault = bounds::bounded_keyed_texts("agent_config.config_options", *agent->config_options,
                                          bounds::kMaxDescriptionChars, bounds::Unit::Characters);
  }
  return fault;
}

// Where a job's runs are told: the chat's plugin, id and label as names.
common::bounds::Verdict target_fault(const std::optional<acron::NotifyTargetDto>& target) {
  namespace bounds = common::bounds;
  if (!target) return std::nullopt;
  bounds::Verdict fault = bounds::bounded_name("notify_target.plugin_id", target->plugin_id);
  if (!fault) fault = bounds::bounded_name("notify_target.chat_id", target->chat_id);
  if (!fault) fault = bounds::bounded_given_name("notify_target.label", target->label);
  return fault;
}

// Shared by `add_job` and `update_job`. Parts that are not given are passed over, and the first
// fault ends the search: agent, target, name, message, description, title, schedule description.
// Nothing is changed or looked up, so it can run before the lock is taken.
std::expected<void, CronError> check_texts(const std::optional<std::string>& name,
                                           const std::optional<std::string>& description,
                                           const std::optional<std::string>& title,
                                           const acron::CronScheduleDto* schedule, JobMessage message,
                                           const std::optional<acron::CronAgentConfigDto>& agent,
                                           const std::optional<acron::NotifyTargetDto>& target) {
  namespace bounds = common::bounds;
  bounds::Verdict fault = agent_fault(agent);
  if (!fault) fault = target_fault(target);
  if (!fault && name) fault = bounds::bounded("name", *name, kMaxJobNameChars, bounds::Unit::Characters);
  if (!fault && message.value)
    fault = bounds::bounded(message.field, *message.value, kMaxMessageChars, bounds::Unit::Characters);
  if (!fault) fault = bounds::bounded_given_description("description", description);
  if (!fault) fault = bounds::bounded_given_name("conversation_title", title);
  // Null stands for an update that leaves the schedule alone.
  if (!fault && schedule != nullptr) {
    // The return type is spelled out as a reference so that the description is not copied; it
    // works because each kind of schedule has a `description` of this type.
    const auto& given = std::visit(
        [](const auto& s) -> const std::optional<std::string>& { return s.description; }, *schedule);
    if (given)
      fault = bounds::bounded("schedule.description", *given, kMaxScheduleDescriptionChars,
                              bounds::Unit::Characters);
  }
  if (fault)
    return std::unexpected(CronError::invalid_field(CronError::Kind::InvalidRequest, std::move(fault->field),
                                                    std::move(fault->text)));
  return {};
}

}  // namespace

// ---- lookups ----

asio::awaitable<std::expected<CronJob, CronError>> CronService::get_job(std::string id) {
  // Three failures are kept apart: the database's own error, no such row, and a row that does not
  // parse. For the last, the parse error goes to the log and the caller gets JobUnreadable with
  // the id.
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::job_not_found(std::move(id)));
  auto job = cron_job_from_row(std::move(**row));
  if (!job) {
    logger()->warn("cron job unreadable job_id={} error={}", id, job.error().to_string());
    co_return std::unexpected(CronError::job_unreadable(std::move(id)));
  }
  co_return job;
}

// Reads the column straight from the row without parsing the job, so it also works for a job that
// `get_job` calls unreadable. A failed read and a missing row both give nullopt.
asio::awaitable<std::optional<std::string>> CronService::stored_conversation_of(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(std::move(id));
  if (!row || !*row) co_return std::nullopt;
  co_return std::move((*row)->conversation_id);
}

asio::awaitable<std::expected<CronJob, CronError>> CronService::job_in_conversation(
    std::string conversation_id, std::string id) {
  std::expected<CronJob, CronError> job;
  job = co_await get_job(id);
  // A job of another conversation is reported like one that does not exist, so the caller does not
  // learn that the id is in use elsewhere.
  if (job && job->conversation_id != conversation_id)
    co_return std::unexpected(CronError::job_not_found(std::move(id)));
  // An unreadable job has no parsed conversation to compare, so the stored column is asked
  // instead. Only if it matches does the caller get the JobUnreadable error; otherwise, or if the
  // column cannot be read, the answer is again that there is no such job.
  if (!job && job.error().kind() == CronError::Kind::JobUnreadable) {
    std::optional<std::string> stored;
    stored = co_await stored_conversation_of(id);
    if (stored != conversation_id) co_return std::unexpected(CronError::job_not_found(std::move(id)));
  }
  co_return job;
}

asio::awaitable<std::expected<std::vector<CronJob>, CronError>> CronService::list_jobs(
    std::optional<std::string> conversation_id) {
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  // Without a conversation the rows of all jobs are listed, with no filter by owner here.
  if (conversation_id)
    rows = co_await cron_repo_->list_by_conversation(std::move(*conversation_id));
  else
    rows = co_await cron_repo_->list_all();
  if (!rows) co_return std::unexpected(CronError(std::move(rows.error())));
  std::vector<CronJob> jobs;
  jobs.reserve(rows->size());
  for (auto& row : *rows) {
    // One unreadable row is reported for itself; the others are listed.
    std::string id = row.id;
    // The row is moved from here on, which is why the id was copied for the log line.
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      logger()->warn("cron job unreadable; left out of the list job_id={} error={}", id,
                     job.error().to_string());
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  co_return jobs;
}

// ---- creation ----

asio::awaitable<std::expected<void, CronError>> CronService::validate_job_workspace(CronJob job) {
  // Takes the whole job, since the executor resolves the workspace from it. A path that cannot be
  // resolved returns the executor's error.
  std::expected<std::string, CronError> workspace;
  workspace = co_await executor_->resolve_job_workspace_raw(std::move(job));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto available = common::validate_workspace_path_availability(*workspace);
  // An empty path is let through: a job need not name a workspace. Other findings, such as a path
  // that is not available, refuse the job.
  if (!available && available.error().kind != common::WorkspacePathValidationError::Kind::Empty)
    co_return std::unexpected(CronError(CronError::Kind::WorkspacePathUnavailable, *workspace));
  co_return std::expected<void, CronError>();
}

asio::awaitable<void> CronService::bind_existing_conversation_if_needed(CronJob job) {
  // Nothing to bind in other modes or while the job has no conversation yet;
  // `reschedule_after_execution` binds the latter once a run has made one. A failure is only
  // logged, as the job itself is already stored.
  if (job.execution_mode != ExecutionMode::Existing || common::is_blank(job.conversation_id)) co_return;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(job.conversation_id, job.id);
  if (!bound)
    logger()->warn(
        "Failed to bind existing-conversation cron job to conversation conversation_id={} job_id={} error={}",
        job.conversation_id, job.id, bound.error().to_string());
}

// The count holds only as long as no other create of this owner gets in between, so the caller
// must keep the owner's create lock until its insert is done, as `add_job` does.
asio::awaitable<std::expected<void, CronError>> CronService::check_job_cap(Owner owner) {
  std::expected<std::uint64_t, db::DbError> count;
  count = co_await cron_repo_->count_for_user(std::move(owner));
  if (!count) co_return std::unexpected(CronError(std::move(count.error())));
  // With a limit of 50, an owner with 49 jobs may add one and an owner with 50 may not.
  if (*count >= max_jobs_per_user_)
    co_return std::unexpected(
        CronError(CronError::Kind::InvalidRequest,
                  fmt::format("a user may have at most {} cron jobs. Delete one before creating another.",
                              max_jobs_per_user_)));
  co_return std::expected<void, CronError>();
}

asio::awaitable<std::expected<CronJob, CronError>> CronService::add_job(acron::CreateCronJobRequest request) {
  // `message` wins over `prompt` when both are given. The field name goes along, so an error names
  // the one that was used. With neither, there is no text to check and the job gets an empty
  // message.
  const JobMessage message =
      request.message ? JobMessage{"message", request.message} : JobMessage{"prompt", request.prompt};
  // Stands before the steps that move parts out of the request, as `message` points into it.
  if (auto fits = check_texts(request.name, request.description, request.conversation_title,
                              &request.schedule, message, request.agent_config, request.notify_target);
      !fits)
    co_return std::unexpected(std::move(fits.error()));
  auto fault = common::bounds::bounded_name("agent_type", request.agent_type);
  if (!fault) fault = common::bounds::bounded_name("conversation_id", request.conversation_id);
  if (fault) {
    co_return std::unexpected(CronError::invalid_field(CronError::Kind::InvalidRequest,
                                                       std::move(fault->field), std::move(fault->text)));
  }
  // What is validated here is the coerced schedule, the same one that is stored and armed below.
  auto schedule = coerce_once_intent(schedule_from_dto(request.schedule));
  if (auto valid = validate_schedule(schedule); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto allowed = reject_deprecated_new_conversation_agent_type(request.agent_type); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (auto config = validate_mirbex_agent_config(request.agent_type, request.agent_config); !config)
    co_return std::unexpected(std::move(config.error()));
  auto mode = parse_execution_mode(request.execution_mode);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  auto created_by = parse_created_by(request.created_by);
  if (!created_by) co_return std::unexpected(std::move(created_by.error()));
  std::optional<NotifyTarget> notify_target;
  if (request.notify_target) {
    auto target = notify_target_from_dto(*request.notify_target);
    if (!target) co_return std::unexpected(std::move(target.error()));
    notify_target = std::move(*target);
  }
  // One reading of the clock serves the next run and both timestamps, so a new job has equal
  // `created_at` and `updated_at`.
  const std::int64_t now = common::now_ms();
  CronJob job;
  job.id = common::generate_prefixed_id("cron");
  job.name = std::move(request.name);
  job.enabled = true;
  // Must come before the next line, which moves the schedule into the job.
  job.next_run_at = compute_next_run(schedule, now);
  job.schedule = std::move(schedule);
  // The counterpart of the choice made for the check at the top: message first, then prompt, then
  // an empty text.
  job.payload_message = request.message ? std::move(*request.message) : request.prompt.value_or("");
  job.execution_mode = *mode;
  job.agent_config = std::move(request.agent_config);
  job.notify_target = std::move(notify_target);
  job.conversation_id = std::move(request.conversation_id);
  job.conversation_title = std::move(request.conversation_title);
  job.agent_type = std::move(request.agent_type);
  job.created_by = *created_by;
  job.description = std::move(request.description);
  job.created_at = now;
  job.updated_at = now;
  // Set the same for each new job; `update_job` takes another number from its request.
  job.max_retries = 3;
  std::expected<void, CronError> workspace;
  // Comes after the job is put together, because the workspace is resolved from the job, and
  // before anything is stored.
  workspace = co_await validate_job_workspace(job);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  // Done ahead of the lock, so a job that cannot be turned into a row does not hold up the owner's
  // other creates.
  auto row = cron_job_to_row(job);
  if (!row) co_return std::unexpected(std::move(row.error()));
  Owner owner;
  owner = co_await owner_of(job.conversation_id);
  {
    // One create of an owner at a time, so that two cannot both take the
    // last place.
    auto creating = co_await job_lock(fmt::format("create-for-user:{}", owner.value_or("")));
    std::expected<void, CronError> room;
    room = co_await check_job_cap(owner);
    if (!room) co_return std::unexpected(std::move(room.error()));
    std::expected<void, db::DbError> inserted;
    inserted = co_await cron_repo_->insert(std::move(*row));
    if (!inserted) co_return std::unexpected(CronError(std::move(inserted.error())));
  }
  // The create lock has ended with the block above; it covers the count and the insert and nothing
  // slower.
  co_await bind_existing_conversation_if_needed(job);
  // The timer is armed only after the insert: `tick` looks the job up by id and cancels the timer
  // when it finds no row.
  scheduler_->schedule_job(job);
  emitter_.emit_job_created(cron_job_to_response(job), std::move(owner));
  logger()->info("Cron job created job_id={} name={}", job.id, job.name);
  co_return job;
}

// ---- update ----

asio::awaitable<std::expected<CronJob, CronError>> CronService::update_job(
    std::string id, acron::UpdateCronJobRequest request) {
  // Needs only the request, so a faulty one is turned away before the lock is taken or the job is
  // read.
  if (auto fits =
          check_texts(request.name, request.description, request.conversation_title,
                      request.schedule ? &*request.schedule : nullptr, JobMessage{"message", request.message},
                      request.agent_config, request.notify_target);
      !fits)
    co_return std::unexpected(std::move(fits.error()));
  common::async::KeyedMutex<std::string>::Guard guard;
  // Held until the end, so reading the job, merging the request and writing it back are one step
  // towards a run's end, a disabling or a removal, which take the same lock.
  guard = co_await job_lock(id);
  std::expected<CronJob, CronError> loaded;
  loaded = co_await get_job(id);
  if (!loaded) co_return loaded;
  CronJob job = std::move(*loaded);
  if (auto allowed = reject_deprecated_new_conversation_agent_type(job.agent_type); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The request is merged into a copy. Until the update below nothing has been written, so an
  // early return leaves both the row and the timer as they were.
  if (request.name) job.name = *request.name;
  if (request.description) job.description = *request.description;
  if (request.enabled) job.enabled = *request.enabled;
  if (request.schedule) {
    // The present schedule goes along for its time zone, which the request may have left out.
    auto schedule = schedule_from_dto_with_existing_timezone(*request.schedule, job.schedule);
    if (auto valid = validate_schedule(schedule); !valid) co_return std::unexpected(std::move(valid.error()));
    job.schedule = std::move(schedule);
  }
  if (request.message) job.payload_message = *request.message;
  if (request.execution_mode) {
    auto mode = parse_execution_mode(request.execution_mode);
    if (!mode) co_return std::unexpected(std::move(mode.error()));
    job.execution_mode = *mode;
  }
  if (request.agent_config) {
    // Checked against the stored agent type, since this update does not change the type.
    if (auto config = validate_mirbex_agent_config(job.agent_type, request.agent_config); !config)
      co_return std::unexpected(std::move(config.error()));
    job.agent_config = *request.agent_config;
  }
  if (request.notify_target) {
    auto target = notify_target_from_dto(*request.notify_target);
    if (!target) co_return std::unexpected(std::move(target.error()));
    job.notify_target = std::move(*target);
  }
  if (request.conversation_title) job.conversation_title = *request.conversation_title;
  if (request.max_retries) job.max_retries = *request.max_retries;

  const bool schedule_given = request.schedule.has_value();
  const bool enabled_given = request.enabled.has_value();
  bool reenabled = false;
  // A new schedule without a word on `enabled` switches a disabled job on again. A one-off job
  // that was disabled after its run thus comes back to life when it is given a new time. With
  // `enabled` false in the same request it stays off.
  if (schedule_given && !enabled_given && !job.enabled) {
    job.enabled = true;
    reenabled = true;
    logger()->info("re-enabling a disabled job because its schedule was updated job_id={}", job.id);
  }
  const std::int64_t now = common::now_ms();
  // A count above 0 means a busy run is waiting for its retry, armed by `schedule_retry` at a time
  // that the row does not hold.
  const bool in_retry = job.retry_count > 0;
  bool recomputed = false;
  // Recomputed when the request touches the timing, or when the stored time has passed. With now
  // 1000 and a stored time of 900, a mere change of name computes a new one; while a retry is
  // pending the 900 is kept.
  if (schedule_given || enabled_given || (!in_retry && job.next_run_at && *job.next_run_at <= now)) {
    job.next_run_at = compute_next_run(job.schedule, now);
    recomputed = true;
  }
  // An edit that does not touch the timing must leave a pending retry alone, as arming the job
  // again would replace the retry's timer. Without a retry the timer is redone when there is no
  // next run or it still lies ahead.
  bool redo_timer = false;
  if (schedule_given || enabled_given)
    redo_timer = true;
  else if (!in_retry)
    redo_timer = !job.next_run_at || *job.next_run_at > now;
  job.updated_at = common::now_ms();
  std::expected<void, CronError> workspace;
  // Asked of the merged job, as a new agent config or mode may lead to another workspace; a
  // refusal here comes before the write.
  workspace = co_await validate_job_workspace(job);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  // The flag covers both ways in which `enabled` can have changed: by the request, or by the new
  // schedule.
  auto params = build_update_params(job, request, enabled_given || reenabled);
  // Left out of the write when it was not recomputed, so the stored value stays.
  if (recomputed) params.next_run_at = tri_state_of(job.next_run_at);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(job.id, std::move(params));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  co_await bind_existing_conversation_if_needed(job);
  // Follows the write, so a failed update does not leave a timer that differs from the row.
  if (redo_timer) scheduler_->schedule_job(job);
  Owner owner;
  owner = co_await owner_of(job.conversation_id);
  emitter_.emit_job_updated(cron_job_to_response(job), std::move(owner));
  logger()->info("Cron job updated job_id={}", job.id);
  co_return job;
}

// ---- removal and disabling ----

asio::awaitable<std::expected<void, CronError>> CronService::remove_job(std::string id) {
  common::async::KeyedMutex<std::string>::Guard guard;
  // Keeps a run's end from arming the job again while it is being removed; once the lock is free,
  // the rescheduling finds no row and stops.
  guard = co_await job_lock(id);
  std::string conversation_id;
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  // A failed read does not stop the removal. The conversation then stays empty, which skips the
  // unbinding below.
  if (!row)
    logger()->warn("Failed to read cron job before removal; conversation tag may linger job_id={} error={}",
                   id, row.error().to_string());
  else if (*row)
    conversation_id = (*row)->conversation_id;
  Owner owner;
  // Both the conversation and its owner are needed after the delete, for the unbinding and the
  // event, so they are fetched while the row is still there.
  owner = co_await owner_of(conversation_id);
  // The row goes first: when its delete fails the job stays whole and armed.
  std::expected<void, db::DbError> removed;
  removed = co_await cron_repo_->remove(id);
  if (!removed) co_return std::unexpected(CronError(std::move(removed.error())));
  scheduler_->cancel_job(id);
  std::expected<void, CronError> folder;
  // From here on the job counts as removed. Failures with the skill file or the conversation's tag
  // are logged, and the caller still gets success.
  folder = co_await delete_skill_file(data_dir_, id);
  if (!folder)
    logger()->warn("Failed to delete cron skill file during job removal job_id={} error={}", id,
                   folder.error().to_string());
  if (!common::is_blank(conversation_id)) {
    std::expected<void, CronError> untagged;
    untagged = co_await executor_->unbind_cron_job_from_conversation(conversation_id, id);
    if (!untagged)
      logger()->warn(
          "Failed to clear cron tag from conversation; it may stay hidden from the sidebar job_id={} "
          "conversation_id={} error={}",
          id, conversation_id, untagged.error().to_string());
  }
  emitter_.emit_job_removed(id, std::move(owner));
  logger()->info("Cron job removed job_id={}", id);
  co_return std::expected<void, CronError>();
}

// True means the job was found and is now disabled, including one that was disabled already. False
// means there is no such job; an error means the database failed.
asio::awaitable<std::expected<bool, CronError>> CronService::disable_job(std::string id) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  if (!*row) co_return false;
  // A job that does not parse can still be disabled: its next run is stored as null, and no event
  // goes out because there is no job to show.
  auto job = cron_job_from_row(std::move(**row));
  const std::int64_t now = common::now_ms();
  std::optional<std::int64_t> next;
  // Computed although the job is being switched off; the value is stored and goes into the event
  // as well.
  if (job) next = compute_next_run(job->schedule, now);
  db::UpdateCronJobParams params;
  params.enabled = false;
  params.next_run_at = tri_state_of(next);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) {
    // The row may have gone between the read and this write; that is answered like a job that was
    // missing from the start.
    if (stored.error().is_not_found()) co_return false;
    co_return std::unexpected(CronError(std::move(stored.error())));
  }
  // Follows the write: if that fails, the job stays enabled and its timer stays armed.
  scheduler_->cancel_job(id);
  if (job) {
    // Brings the copy in line with what was just stored, so the event shows the job as disabled.
    job->enabled = false;
    job->next_run_at = next;
    job->updated_at = now;
    Owner owner;
    owner = co_await owner_of(job->conversation_id);
    emitter_.emit_job_updated(cron_job_to_response(*job), std::move(owner));
  }
  logger()->info("Cron job disabled job_id={}", id);
  co_return true;
}

// ---- conversation cascade ----

asio::awaitable<void> CronService::on_conversation_deleted(std::string conversation_id) {
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  // The rows are listed before the delete because their ids are needed afterwards, for the timers
  // and the events.
  rows = co_await cron_repo_->list_by_conversation(conversation_id);
  if (!rows) {
    logger()->error("Failed to list cron jobs for cascade delete conversation_id={} error={}",
                    conversation_id, rows.error().to_string());
    co_return;
  }
  // A conversation without jobs ends here, without an owner lookup or a delete.
  if (rows->empty()) co_return;
  Owner owner;
  owner = co_await owner_of(conversation_id);
  std::expected<std::uint64_t, db::DbError> removed;
  removed = co_await cron_repo_->delete_by_conversation(conversation_id);
  if (!removed) {
    // Nothing was removed: the jobs stay whole and armed, and nobody is told
    // they went.
    logger()->error("Failed to cascade-delete cron jobs conversation_id={} error={}", conversation_id,
                    removed.error().to_string());
    co_return;
  }
  // Timers are cancelled and events sent only once the delete has succeeded. The owner is copied
  // for each event rather than moved, as the next turn of the loop needs it again.
  for (const auto& row : *rows) {
    scheduler_->cancel_job(row.id);
    emitter_.emit_job_removed(row.id, owner);
  }
  logger()->info("Cascade-deleted cron jobs for conversation conversation_id={} count={}", conversation_id,
                 rows->size());
}

}  // namespace mirbex::cron
