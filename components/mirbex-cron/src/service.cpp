#include "mirbex/cron/service.hpp"

#include <fmt/core.h>

#include <map>

#include "log.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/interpret.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/skill_file.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;
namespace acron = api_types::cron;

namespace {

constexpr std::string_view kRetiredAgentType =
    "This agent type is no longer supported for new conversations.";
constexpr std::string_view kMirbexNeedsBackend =
    "mirbex cron jobs require agent_config.backend (provider_id)";

std::expected<void, CronError> reject_deprecated_new_conversation_agent_type(std::string_view agent_type) {
  const auto type = common::record::from_string<common::AgentType>(agent_type);
  if (!type || *type == common::AgentType::Acp || *type == common::AgentType::Mirbex) return {};
  return std::unexpected(CronError(CronError::Kind::InvalidAgentConfig, std::string(kRetiredAgentType)));
}

std::expected<void, CronError> validate_mirbex_agent_config(std::string_view agent_type,
                                                            const std::optional<CronAgentConfig>& config) {
  if (agent_type != "mirbex") return {};
  if (config && !common::is_blank(config->backend)) return {};
  return std::unexpected(CronError(CronError::Kind::InvalidAgentConfig, std::string(kMirbexNeedsBackend)));
}

std::expected<ExecutionMode, CronError> parse_execution_mode(const std::optional<std::string>& text) {
  if (!text) return ExecutionMode::Existing;
  return parse_execution_mode_text(*text);
}

template <class T>
common::record::TriState<T> tri_state_of(const std::optional<T>& value) {
  if (value) return common::record::TriState<T>(*value);
  return common::record::TriState<T>::null();
}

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
  params.schedule_description = tri_state_of(schedule_description(schedule));
}

db::UpdateCronJobParams build_update_params(const CronJob& job, const acron::UpdateCronJobRequest& request,
                                            bool write_enabled) {
  db::UpdateCronJobParams params;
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

}  // namespace

CronService::CronService(CronServiceDeps deps)
    : cron_repo_(std::move(deps.cron_repo)),
      scheduler_(std::move(deps.scheduler)),
      executor_(std::move(deps.executor)),
      emitter_(std::move(deps.broadcaster)),
      data_dir_(std::move(deps.data_dir)),
      local_mode_(deps.local_mode),
      retry_delay_ms_(deps.busy_retry_delay.count()),
      card_events_(std::move(deps.conversation_events)),
      remote_conversations_(std::move(deps.remote_conversations)) {}

asio::awaitable<common::async::KeyedMutex<std::string>::Guard> CronService::job_lock(std::string id) {
  co_return co_await job_locks_.lock(std::move(id));
}

asio::awaitable<Owner> CronService::owner_of(std::string conversation_id) {
  if (local_mode_) co_return Owner();
  // Nobody's: a job without a live conversation is seen in local mode only.
  Owner nobody(std::string{});
  if (common::is_blank(conversation_id)) co_return nobody;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(std::move(conversation_id));
  if (!row || !*row) co_return nobody;
  co_return Owner((*row)->user_id);
}

asio::awaitable<bool> CronService::owns_conversation(std::string conversation_id, std::string user_id) {
  if (local_mode_) co_return true;
  if (common::is_blank(conversation_id)) co_return false;
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(std::move(conversation_id));
  co_return row&&* row && (*row)->user_id == user_id;
}

asio::awaitable<bool> CronService::visible_to(const CronJob& job, std::string user_id) {
  co_return co_await owns_conversation(job.conversation_id, std::move(user_id));
}

// ---- start-up ----

asio::awaitable<std::optional<bool>> CronService::orphan_verdict(CronJob job) {
  if (job.execution_mode != ExecutionMode::Existing) co_return std::optional<bool>();
  if (common::is_blank(job.conversation_id)) co_return std::optional<bool>(false);
  if (executor_->is_conversation_claimed(job.conversation_id)) co_return std::optional<bool>();
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(job.conversation_id);
  if (!row) {
    logger()->warn(
        "Failed to verify cron conversation during orphan cleanup job_id={} conversation_id={} error={}",
        job.id, job.conversation_id, row.error().to_string());
    co_return std::optional<bool>();
  }
  co_return std::optional<bool>(!row->has_value());
}

asio::awaitable<bool> CronService::is_orphan(CronJob job) {
  std::optional<bool> verdict;
  verdict = co_await orphan_verdict(std::move(job));
  co_return verdict.value_or(false);
}

asio::awaitable<void> CronService::init() {
  std::expected<std::uint64_t, db::DbError> reopened;
  reopened = co_await executor_->conversations()->reopen_unfinished_cron_approvals(common::now_ms());
  if (!reopened)
    logger()->error("Failed to reopen half-approved cron confirmation cards error={}",
                    reopened.error().to_string());
  else if (*reopened > 0)
    logger()->warn("Reopened cron confirmation cards left half-approved by a crash reopened={}", *reopened);

  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  rows = co_await cron_repo_->list_enabled();
  if (!rows) {
    logger()->error("Failed to load enabled cron jobs error={}", rows.error().to_string());
    co_return;
  }
  std::size_t scheduled = 0;
  std::size_t orphans = 0;
  // Conversations already looked up in this pass: whether each is gone.
  std::map<std::string, bool, std::less<>> gone;
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) {
      logger()->error("Failed to parse cron job row error={}", job.error().to_string());
      continue;
    }
    bool orphan = false;
    if (auto known = gone.find(job->conversation_id);
        known != gone.end() && job->execution_mode == ExecutionMode::Existing) {
      orphan = known->second;
    } else {
      std::optional<bool> verdict;
      verdict = co_await orphan_verdict(*job);
      orphan = verdict.value_or(false);
      if (verdict && job->execution_mode == ExecutionMode::Existing)
        gone.emplace(job->conversation_id, orphan);
    }
    if (orphan) {
      logger()->warn(
          "Deleting orphan cron job whose bound conversation no longer exists job_id={} job_name={} "
          "conversation_id={} execution_mode={}",
          job->id, job->name, job->conversation_id, to_string(job->execution_mode));
      std::expected<void, db::DbError> removed;
      removed = co_await cron_repo_->remove(job->id);
      if (!removed)
        logger()->error("Failed to delete orphan cron job job_id={} error={}", job->id,
                        removed.error().to_string());
      ++orphans;
      continue;
    }
    scheduler_->schedule_job(*job);
    ++scheduled;
  }
  logger()->info("Cron service initialized scheduled={} orphans={}", scheduled, orphans);
}

// ---- lookups ----

asio::awaitable<std::expected<CronJob, CronError>> CronService::get_job(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::job_not_found(std::move(id)));
  co_return cron_job_from_row(std::move(**row));
}

asio::awaitable<std::expected<CronJob, CronError>> CronService::job_in_conversation(
    std::string conversation_id, std::string id) {
  std::expected<CronJob, CronError> job;
  job = co_await get_job(id);
  if (job && job->conversation_id != conversation_id)
    co_return std::unexpected(CronError::job_not_found(std::move(id)));
  co_return job;
}

asio::awaitable<std::expected<std::vector<CronJob>, CronError>> CronService::list_jobs(
    std::optional<std::string> conversation_id) {
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  if (conversation_id)
    rows = co_await cron_repo_->list_by_conversation(std::move(*conversation_id));
  else
    rows = co_await cron_repo_->list_all();
  if (!rows) co_return std::unexpected(CronError(std::move(rows.error())));
  std::vector<CronJob> jobs;
  jobs.reserve(rows->size());
  for (auto& row : *rows) {
    auto job = cron_job_from_row(std::move(row));
    if (!job) co_return std::unexpected(std::move(job.error()));
    jobs.push_back(std::move(*job));
  }
  co_return jobs;
}

// ---- creation ----

asio::awaitable<std::expected<void, CronError>> CronService::validate_job_workspace(CronJob job) {
  std::expected<std::string, CronError> workspace;
  workspace = co_await executor_->resolve_job_workspace_raw(std::move(job));
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto available = common::validate_workspace_path_availability(*workspace);
  if (!available && available.error().kind != common::WorkspacePathValidationError::Kind::Empty)
    co_return std::unexpected(CronError(CronError::Kind::WorkspacePathUnavailable, *workspace));
  co_return std::expected<void, CronError>();
}

asio::awaitable<void> CronService::bind_existing_conversation_if_needed(CronJob job) {
  if (job.execution_mode != ExecutionMode::Existing || common::is_blank(job.conversation_id)) co_return;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(job.conversation_id, job.id);
  if (!bound)
    logger()->warn(
        "Failed to bind existing-conversation cron job to conversation conversation_id={} job_id={} error={}",
        job.conversation_id, job.id, bound.error().to_string());
}

asio::awaitable<std::expected<CronJob, CronError>> CronService::add_job(acron::CreateCronJobRequest request) {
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
  const std::int64_t now = common::now_ms();
  CronJob job;
  job.id = common::generate_prefixed_id("cron");
  job.name = std::move(request.name);
  job.enabled = true;
  job.next_run_at = compute_next_run(schedule, now);
  job.schedule = std::move(schedule);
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
  job.max_retries = 3;
  std::expected<void, CronError> workspace;
  workspace = co_await validate_job_workspace(job);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto row = cron_job_to_row(job);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::expected<void, db::DbError> inserted;
  inserted = co_await cron_repo_->insert(std::move(*row));
  if (!inserted) co_return std::unexpected(CronError(std::move(inserted.error())));
  co_await bind_existing_conversation_if_needed(job);
  scheduler_->schedule_job(job);
  Owner owner;
  owner = co_await owner_of(job.conversation_id);
  emitter_.emit_job_created(cron_job_to_response(job), std::move(owner));
  logger()->info("Cron job created job_id={} name={}", job.id, job.name);
  co_return job;
}

// ---- update ----

asio::awaitable<std::expected<CronJob, CronError>> CronService::update_job(
    std::string id, acron::UpdateCronJobRequest request) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(id);
  std::expected<CronJob, CronError> loaded;
  loaded = co_await get_job(id);
  if (!loaded) co_return loaded;
  CronJob job = std::move(*loaded);
  if (auto allowed = reject_deprecated_new_conversation_agent_type(job.agent_type); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (request.name) job.name = *request.name;
  if (request.description) job.description = *request.description;
  if (request.enabled) job.enabled = *request.enabled;
  if (request.schedule) {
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
  if (schedule_given && !enabled_given && !job.enabled) {
    job.enabled = true;
    reenabled = true;
    logger()->info("re-enabling a disabled job because its schedule was updated job_id={}", job.id);
  }
  const std::int64_t now = common::now_ms();
  const bool in_retry = job.retry_count > 0;
  bool recomputed = false;
  if (schedule_given || enabled_given || (!in_retry && job.next_run_at && *job.next_run_at <= now)) {
    job.next_run_at = compute_next_run(job.schedule, now);
    recomputed = true;
  }
  bool redo_timer = false;
  if (schedule_given || enabled_given)
    redo_timer = true;
  else if (!in_retry)
    redo_timer = !job.next_run_at || *job.next_run_at > now;
  job.updated_at = common::now_ms();
  std::expected<void, CronError> workspace;
  workspace = co_await validate_job_workspace(job);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto params = build_update_params(job, request, enabled_given || reenabled);
  if (recomputed) params.next_run_at = tri_state_of(job.next_run_at);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(job.id, std::move(params));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  co_await bind_existing_conversation_if_needed(job);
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
  guard = co_await job_lock(id);
  std::string conversation_id;
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row)
    logger()->warn("Failed to read cron job before removal; conversation tag may linger job_id={} error={}",
                   id, row.error().to_string());
  else if (*row)
    conversation_id = (*row)->conversation_id;
  Owner owner;
  owner = co_await owner_of(conversation_id);
  // The row goes first: when its delete fails the job stays whole and armed.
  std::expected<void, db::DbError> removed;
  removed = co_await cron_repo_->remove(id);
  if (!removed) co_return std::unexpected(CronError(std::move(removed.error())));
  scheduler_->cancel_job(id);
  std::expected<void, CronError> folder;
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

asio::awaitable<std::expected<bool, CronError>> CronService::disable_job(std::string id) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  if (!*row) co_return false;
  auto job = cron_job_from_row(std::move(**row));
  const std::int64_t now = common::now_ms();
  std::optional<std::int64_t> next;
  if (job) next = compute_next_run(job->schedule, now);
  db::UpdateCronJobParams params;
  params.enabled = false;
  params.next_run_at = tri_state_of(next);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) {
    if (stored.error().is_not_found()) co_return false;
    co_return std::unexpected(CronError(std::move(stored.error())));
  }
  scheduler_->cancel_job(id);
  if (job) {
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

// ---- saved skills ----

asio::awaitable<std::expected<db::CronJobRow, CronError>> CronService::stored_row(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) co_return std::unexpected(CronError(std::move(row.error())));
  if (!*row) co_return std::unexpected(CronError::job_not_found(std::move(id)));
  co_return std::move(**row);
}

asio::awaitable<std::expected<bool, CronError>> CronService::has_skill(std::string id) {
  std::expected<db::CronJobRow, CronError> row;
  row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::expected<bool, CronError> file;
  file = co_await skill_file_exists(data_dir_, id);
  if (!file) co_return file;
  if (*file) co_return true;
  co_return row->skill_content && !common::is_blank(*row->skill_content);
}

asio::awaitable<std::expected<void, CronError>> CronService::save_skill(std::string id, std::string content) {
  std::expected<db::CronJobRow, CronError> row;
  row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto valid = validate_skill_body_content(content); !valid)
    co_return std::unexpected(std::move(valid.error()));
  // A SKILL.md is read back up to kSkillFileLimit; a longer one could never run.
  if (content.size() > kSkillFileLimit / 2)
    co_return std::unexpected(CronError::invalid_skill_content("content is too large (at most 512 KiB)"));
  auto job = cron_job_from_row(std::move(*row));
  if (!job) co_return std::unexpected(std::move(job.error()));
  std::expected<void, CronError> written;
  written = co_await persist_skill_file(data_dir_, *job, content);
  if (!written) co_return written;
  db::UpdateCronJobParams params;
  params.skill_content = common::record::TriState<std::string>(content);
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> artifacts;
  artifacts = co_await executor_->conversations()->mark_skill_suggest_artifacts_saved(id, common::now_ms());
  if (!artifacts) co_return std::unexpected(CronError(std::move(artifacts.error())));
  for (const auto& artifact : *artifacts) {
    Owner owner;
    owner = co_await owner_of(artifact.conversation_id);
    if (auto sent = broadcast_artifact(*emitter_.broadcaster(), artifact, std::move(owner)); !sent)
      co_return std::unexpected(std::move(sent.error()));
  }
  logger()->info("Skill content saved job_id={}", id);
  co_return std::expected<void, CronError>();
}

asio::awaitable<std::expected<void, CronError>> CronService::delete_skill(std::string id) {
  std::expected<db::CronJobRow, CronError> row;
  row = co_await stored_row(id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::expected<void, CronError> removed;
  removed = co_await delete_skill_file(data_dir_, id);
  if (!removed) co_return removed;
  db::UpdateCronJobParams params;
  params.skill_content = common::record::TriState<std::string>::null();
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  logger()->info("Skill content deleted job_id={}", id);
  co_return std::expected<void, CronError>();
}

// ---- timed runs ----

asio::awaitable<void> CronService::tick(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Tick: failed to load job job_id={} error={}", id, row.error().to_string());
    co_return;
  }
  if (!*row) {
    logger()->warn("Tick: job not found, cancelling timer job_id={}", id);
    scheduler_->cancel_job(id);
    co_return;
  }
  auto job = cron_job_from_row(std::move(**row));
  if (!job) {
    logger()->error("Tick: failed to parse job job_id={} error={}", id, job.error().to_string());
    co_return;
  }
  if (!job->enabled) {
    logger()->info("Tick: job disabled, skipping job_id={}", id);
    co_return;
  }
  ExecutionResult result;
  result = co_await executor_->execute(*job);
  co_await handle_execution_result(std::move(*job), std::move(result));
}

asio::awaitable<void> CronService::schedule_retry(std::string id) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Failed to re-read job before a retry job_id={} error={}", id, row.error().to_string());
    co_return;
  }
  if (!*row) {
    logger()->info("Job removed during its run, no retry job_id={}", id);
    co_return;
  }
  if (!(*row)->enabled) {
    logger()->info("Job disabled during its run, no retry job_id={}", id);
    co_return;
  }
  CronJob retry;
  retry.id = id;
  retry.enabled = true;
  const std::int64_t at = common::now_ms() + retry_delay_ms_;
  retry.schedule = ScheduleAt{at, std::nullopt};
  retry.next_run_at = at;
  scheduler_->schedule_job(retry);
}

asio::awaitable<std::optional<db::CronJobRow>> CronService::row_for_outcome(std::string id) {
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(id);
  if (!row) {
    logger()->error("Failed to read job for run_count job_id={} error={}", id, row.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*row);
}

asio::awaitable<void> CronService::update_job_after_error(std::string id, std::string message) {
  std::optional<db::CronJobRow> row;
  row = co_await row_for_outcome(id);
  if (!row) co_return;
  db::UpdateCronJobParams params;
  params.last_run_at = common::record::TriState<std::int64_t>(common::now_ms());
  params.last_status = common::record::TriState<std::string>(std::string("error"));
  params.last_error = common::record::TriState<std::string>(std::move(message));
  params.run_count = row->run_count + 1;
  params.retry_count = 0;
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored)
    logger()->error("Failed to update job after error job_id={} error={}", id, stored.error().to_string());
}

asio::awaitable<void> CronService::update_job_after_success(std::string id, std::string conversation_id) {
  std::optional<db::CronJobRow> row;
  row = co_await row_for_outcome(id);
  if (!row) co_return;
  const bool bind = common::is_blank(row->conversation_id) && !common::is_blank(conversation_id);
  db::UpdateCronJobParams params;
  params.last_run_at = common::record::TriState<std::int64_t>(common::now_ms());
  params.last_status = common::record::TriState<std::string>(std::string("ok"));
  params.last_error = common::record::TriState<std::string>::null();
  params.run_count = row->run_count + 1;
  params.retry_count = 0;
  if (bind) params.conversation_id = conversation_id;
  std::expected<void, db::DbError> stored;
  stored = co_await cron_repo_->update(id, std::move(params));
  if (!stored) {
    logger()->error("Failed to update job after success job_id={} error={}", id, stored.error().to_string());
    co_return;
  }
  if (!bind) co_return;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(conversation_id, id);
  if (!bound)
    logger()->warn(
        "Failed to bind lazily-created conversation to cron job job_id={} conversation_id={} error={}", id,
        conversation_id, bound.error().to_string());
}

asio::awaitable<void> CronService::handle_execution_result(CronJob job, ExecutionResult result) {
  if (const auto* busy = result.get_if<ExecutionResult::Busy>()) {
    db::UpdateCronJobParams params;
    params.retry_count = busy->retry_count;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(job.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update retry count job_id={} error={}", job.id, stored.error().to_string());
    co_await schedule_retry(job.id);
    co_return;
  }
  std::string status;
  std::optional<std::string> error;
  std::string conversation_id = job.conversation_id;
  if (result.get_if<ExecutionResult::Skipped>() != nullptr) {
    db::UpdateCronJobParams params;
    params.last_status = common::record::TriState<std::string>(std::string("skipped"));
    params.retry_count = 0;
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(job.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update skipped status job_id={} error={}", job.id,
                      stored.error().to_string());
    status = "skipped";
  } else if (const auto* failed = result.get_if<ExecutionResult::Failed>()) {
    co_await update_job_after_error(job.id, failed->error);
    status = "error";
    error = failed->error;
  } else {
    const auto& success = std::get<ExecutionResult::Success>(result.value);
    co_await update_job_after_success(job.id, success.conversation_id);
    if (common::is_blank(conversation_id)) conversation_id = success.conversation_id;
    status = "ok";
  }
  co_await reschedule_after_execution(job);
  Owner owner;
  owner = co_await owner_of(conversation_id);
  emitter_.emit_job_executed(job.id, status, error, std::move(owner));
}

asio::awaitable<void> CronService::reschedule_after_execution(CronJob run_job) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await job_lock(run_job.id);
  std::expected<std::optional<db::CronJobRow>, db::DbError> row;
  row = co_await cron_repo_->get_by_id(run_job.id);
  CronJob current = run_job;
  if (!row) {
    logger()->error("Failed to re-read job before rescheduling job_id={} error={}", run_job.id,
                    row.error().to_string());
  } else if (!*row) {
    logger()->info("Job removed during its run, not rescheduling job_id={}", run_job.id);
    co_return;
  } else if (auto parsed = cron_job_from_row(std::move(**row)); !parsed) {
    logger()->error("Failed to parse job before rescheduling job_id={} error={}", run_job.id,
                    parsed.error().to_string());
  } else {
    current = std::move(*parsed);
  }
  if (!current.enabled) {
    logger()->info("Job disabled during its run, not rescheduling job_id={}", run_job.id);
    co_return;
  }
  if (!std::holds_alternative<ScheduleAt>(current.schedule)) {
    const auto next = compute_next_run(current.schedule, common::now_ms());
    db::UpdateCronJobParams params;
    params.next_run_at = tri_state_of(next);
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(current.id, std::move(params));
    if (!stored)
      logger()->error("Failed to update next_run_at job_id={} error={}", current.id,
                      stored.error().to_string());
    current.next_run_at = next;
    scheduler_->reschedule_job(current);
    co_return;
  }
  const auto* ran = std::get_if<ScheduleAt>(&run_job.schedule);
  const auto& now_at = std::get<ScheduleAt>(current.schedule);
  if (ran != nullptr && ran->at_ms == now_at.at_ms) {
    db::UpdateCronJobParams params;
    params.enabled = false;
    params.next_run_at = common::record::TriState<std::int64_t>::null();
    std::expected<void, db::DbError> stored;
    stored = co_await cron_repo_->update(current.id, std::move(params));
    if (!stored)
      logger()->error("Failed to disable at-type job job_id={} error={}", current.id,
                      stored.error().to_string());
    scheduler_->cancel_job(current.id);
    current.enabled = false;
    current.next_run_at.reset();
    Owner owner;
    owner = co_await owner_of(current.conversation_id);
    emitter_.emit_job_updated(cron_job_to_response(current), std::move(owner));
    logger()->info("At-type job executed, auto-disabled job_id={}", current.id);
    co_return;
  }
  logger()->info("One-off job set to another time during its run, keeping it job_id={}", current.id);
}

// ---- conversation cascade ----

asio::awaitable<void> CronService::on_conversation_deleted(std::string conversation_id) {
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  rows = co_await cron_repo_->list_by_conversation(conversation_id);
  if (!rows) {
    logger()->error("Failed to list cron jobs for cascade delete conversation_id={} error={}",
                    conversation_id, rows.error().to_string());
    co_return;
  }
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
  for (const auto& row : *rows) {
    scheduler_->cancel_job(row.id);
    emitter_.emit_job_removed(row.id, owner);
  }
  logger()->info("Cascade-deleted cron jobs for conversation conversation_id={} count={}", conversation_id,
                 rows->size());
}

}  // namespace mirbex::cron
