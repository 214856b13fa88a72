// The scheduled-job commands of an agent's reply: create and update park a
// confirmation card in every conversation (a chat-channel card is decided at
// the desktop or on a paired device, never in the chat, where any member of
// a group could approve it); list answers with the jobs and the pending
// cards; delete takes effect at once (it grants nothing and touches only the
// conversation's own jobs) and leaves a record in the conversation.

#include <fmt/core.h>

#include "../../log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/cron/command_port.hpp"
#include "mirbex/cron/interpret.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/service.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;
namespace acron = api_types::cron;
using conversation::CronCommandResult;
using conversation::CronCreateParams;
using conversation::CronUpdateParams;

namespace {

// Handles the agent's scheduled-job commands, from the stream relay's CronCommandPort through
// CronService. Create and update commands are checked, turned into a payload here and parked by
// request_confirmation; create_job_from_agent and update_job_from_agent do the real work later,
// when approve_confirmation_by calls them. List and delete answer at once. The payload keeps the
// schedule as the agent wrote it, and approval parses that text again; the validated schedule
// serves only for the kind, next run and unattended flag, which must be worked out before mode is
// moved away.
ConfirmationPayload parked_payload(ConfirmationAction action, std::optional<std::string> job_id,
                                   std::string_view name, std::string_view schedule,
                                   std::string_view description, std::string_view message,
                                   std::optional<std::string> mode, const CronSchedule& validated) {
  auto facts = schedule_facts(validated, mode);
  ConfirmationPayload payload;
  payload.confirmation = action;
  payload.cron_job_id = std::move(job_id);
  payload.name = std::string(name);
  payload.schedule = std::string(schedule);
  payload.schedule_description = std::string(description);
  payload.message = std::string(message);
  payload.permission_mode = std::move(mode);
  payload.schedule_kind = std::move(facts.kind);
  payload.next_run_at = facts.next_run_at;
  payload.runs_unattended = facts.runs_unattended;
  return payload;
}

// The schedule of a deleted job as its record shows it.
std::pair<std::string, std::string_view> deleted_schedule_text(const CronSchedule& schedule) {
  // The second value is a view of a string literal, so it stays valid after the function returns.
  // An interval of 60000 gives "every 60000 ms" with "every". A time that cannot be formatted
  // locally is shown as its number of milliseconds.
  if (const auto* at = std::get_if<ScheduleAt>(&schedule)) {
    auto local = format_local_time(at->at_ms);
    return {fmt::format("once: {}", local ? *local : std::to_string(at->at_ms)), "once"};
  }
  if (const auto* every = std::get_if<ScheduleEvery>(&schedule))
    return {fmt::format("every {} ms", every->every_ms), "every"};
  const auto& cron = std::get<ScheduleCron>(schedule);
  // A blank cron expression is how a job without a timetable is held, so it is labelled "manual"
  // and its text stays blank.
  return {cron.expr, common::is_blank(cron.expr) ? "manual" : "cron"};
}

// The command's conversation, once its fields passed their checks (in
// every kind of conversation).
asio::awaitable<std::expected<db::ConversationRow, CronError>> checked_command(
    CronService& service, std::string conversation_id, std::string name, std::string schedule,
    std::string description, std::string message) {
  std::expected<db::ConversationRow, CronError> row;
  row = co_await service.agent_conversation(std::move(conversation_id));
  if (!row) co_return row;
  // The conversation is looked up first, so a command for an unknown conversation gets that error
  // even when its fields are bad as well.
  if (auto checked = check_fields(name, schedule, description, message); !checked)
    co_return std::unexpected(std::move(checked.error()));
  co_return row;
}

}  // namespace

// Turns the two ways a look-up can come back without a row, an error and an empty result, into one
// error path, so callers get either a row or a reason. No user is compared here; the conversation
// id comes with the command.
asio::awaitable<std::expected<db::ConversationRow, CronError>> CronService::agent_conversation(
    std::string conversation_id) {
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(conversation_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row)
    co_return std::unexpected(CronError(conversation::ConversationError::not_found(conversation_id)));
  co_return std::move(**row);
}

// Makes each check before it parks anything: conversation and fields, schedule, then the job cap.
// An error from any of them leaves no card behind. The text on success is addressed to the agent
// and says plainly that nothing is scheduled yet, since a command sent again would park a second
// card.
asio::awaitable<std::expected<std::string, CronError>> CronService::agent_create(std::string conversation_id,
                                                                                 CronCreateParams command) {
  std::expected<db::ConversationRow, CronError> row;
  row = co_await checked_command(*this, conversation_id, command.name, command.schedule,
                                 command.schedule_description, command.message);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto schedule = coerce_once_intent(
      schedule_from_dto(agent_schedule_dto(command.schedule, command.schedule_description)));
  if (auto valid = validate_schedule(schedule); !valid) co_return std::unexpected(std::move(valid.error()));
  // A card that could never be approved is not parked.
  std::expected<void, CronError> room;
  Owner owner;
  // In local mode the owner stays empty; otherwise the cap is checked for the user who owns the
  // conversation.
  if (!local_mode()) owner = row->user_id;
  room = co_await check_job_cap(std::move(owner));
  if (!room) co_return std::unexpected(std::move(room.error()));
  // The mode the conversation has now is fixed on the card. Approval applies this one, even if the
  // conversation's mode changes while the card waits.
  auto mode = build_agent_config_from_conversation(*row).second.mode;
  auto payload = parked_payload(ConfirmationAction::Create, std::nullopt, command.name, command.schedule,
                                command.schedule_description, command.message, std::move(mode), schedule);
  std::expected<std::string, CronError> parked;
  parked = co_await request_confirmation(conversation_id, std::move(payload));
  if (!parked) co_return std::unexpected(std::move(parked.error()));
  co_return fmt::format(
      "Cron job '{}' is NOT scheduled yet: it is waiting for the user to approve the confirmation card in "
      "this conversation. Ask the user to approve it there. Do not say it is scheduled and do not send this "
      "command again.",
      command.name);
}

// Follows the same steps as agent_create, but the job must first be found through the
// conversation, and no job cap is checked because no job is added. The job itself is left as it is
// until the card is approved.
asio::awaitable<std::expected<std::string, CronError>> CronService::agent_update(std::string conversation_id,
                                                                                 CronUpdateParams command) {
  std::expected<db::ConversationRow, CronError> row;
  row = co_await checked_command(*this, conversation_id, command.name, command.schedule,
                                 command.schedule_description, command.message);
  if (!row) co_return std::unexpected(std::move(row.error()));
  std::expected<CronJob, CronError> job;
  job = co_await job_in_conversation(conversation_id, command.job_id);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // The job's present schedule is passed along so that its time zone can carry over to the new
  // one. card_view_of builds the schedule of an update card in the same way, so the device shows
  // what was validated here.
  auto schedule = schedule_from_dto_with_existing_timezone(
      agent_schedule_dto(command.schedule, command.schedule_description), job->schedule);
  if (auto valid = validate_schedule(schedule); !valid) co_return std::unexpected(std::move(valid.error()));
  // Unlike a create, an update takes the mode from the job itself and not from the conversation. A
  // job without an agent config leaves it empty.
  std::optional<std::string> mode;
  if (job->agent_config) mode = job->agent_config->mode;
  auto payload = parked_payload(ConfirmationAction::Update, job->id, command.name, command.schedule,
                                command.schedule_description, command.message, std::move(mode), schedule);
  std::expected<std::string, CronError> parked;
  parked = co_await request_confirmation(conversation_id, std::move(payload));
  if (!parked) co_return std::unexpected(std::move(parked.error()));
  co_return fmt::format(
      "The change to cron job '{}' is NOT applied yet: it is waiting for the user to approve the "
      "confirmation card in this conversation. Ask the user to approve it there. Do not say it is updated "
      "and do not send this command again.",
      command.name);
}

// Runs once a card is approved and builds the request from the card's text. The outer optional of
// mode says whether a mode was given at all, the inner one may be empty: an outer value holding
// nothing clears the mode, while no outer value keeps the one the conversation has.
asio::awaitable<std::expected<CronJob, CronError>> CronService::create_job_from_agent(
    std::string conversation_id, CronCreateParams command, std::optional<std::optional<std::string>> mode) {
  acron::CreateCronJobRequest request;
  request.name = command.name;
  request.schedule = agent_schedule_dto(command.schedule, command.schedule_description);
  request.message = command.message;
  request.conversation_id = conversation_id;
  // These are the defaults. The agent type is replaced below when the conversation can be read; if
  // it cannot, the job is still created with "acp" and without an agent config.
  request.agent_type = "acp";
  request.created_by = "agent";
  request.execution_mode = "existing";
  std::expected<std::optional<db::ConversationRow>, CronError> row;
  row = co_await executor_->get_conversation_row(conversation_id);
  if (!row) {
    logger()->warn(
        "Failed to load conversation context for cron create; falling back to defaults conversation_id={} "
        "error={}",
        conversation_id, row.error().to_string());
  } else if (*row) {
    auto agent = build_agent_config_from_conversation(**row);
    if (mode) agent.second.mode = *mode;
    request.agent_type = std::move(agent.first);
    request.agent_config = std::move(agent.second);
    request.conversation_title = (*row)->name;
  }
  std::expected<CronJob, CronError> job;
  job = co_await add_job(std::move(request));
  if (!job) co_return job;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(conversation_id, job->id);
  // The job exists already, so a failed binding is only logged. Returned as an error, it would
  // make approve_confirmation_by reopen the card, and a second approval would create the job
  // twice.
  if (!bound)
    logger()->warn(
        "Cron job created but failed to bind conversation to job conversation_id={} job_id={} error={}",
        conversation_id, job->id, bound.error().to_string());
  co_return job;
}

// Looks the job up again, because it may have been changed or deleted while the card waited; if it
// is gone, the error goes back and the card is reopened.
asio::awaitable<std::expected<CronJob, CronError>> CronService::update_job_from_agent(
    std::string conversation_id, CronUpdateParams command, std::optional<std::optional<std::string>> mode) {
  std::expected<CronJob, CronError> current;
  current = co_await job_in_conversation(conversation_id, command.job_id);
  if (!current) co_return current;
  acron::UpdateCronJobRequest request;
  request.name = command.name;
  request.schedule = agent_schedule_dto(command.schedule, command.schedule_description);
  request.message = command.message;
  // The job runs in the mode its card showed, also when its mode changed
  // since the card was parked.
  if (mode && current->agent_config && current->agent_config->mode != *mode) {
    auto config = *current->agent_config;
    config.mode = *mode;
    request.agent_config = std::move(config);
  }
  std::expected<CronJob, CronError> job;
  job = co_await update_job(command.job_id, std::move(request));
  if (!job) co_return job;
  std::expected<void, CronError> bound;
  bound = co_await executor_->bind_cron_job_to_conversation(conversation_id, job->id);
  // As with a create, the change is already made, so a failed binding must not turn the approval
  // into a failure.
  if (!bound)
    logger()->warn(
        "Cron job updated but failed to bind conversation to job conversation_id={} job_id={} error={}",
        conversation_id, job->id, bound.error().to_string());
  co_return job;
}

// Answers with the jobs first and the waiting cards after them, kept apart so that the agent does
// not take a request for a job. Both reads must succeed; if either fails the command fails, since
// half a list could lead the agent to send a command again.
asio::awaitable<CronCommandResult> CronService::agent_list(std::string conversation_id) {
  std::expected<std::vector<CronJob>, CronError> jobs;
  std::optional<std::string> of_conversation(conversation_id);
  jobs = co_await list_jobs(std::move(of_conversation));
  if (!jobs) co_return command_result(std::unexpected(std::move(jobs.error())));
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> artifacts;
  artifacts = co_await executor_->conversations()->list_artifacts(conversation_id);
  if (!artifacts) co_return command_result(std::unexpected(CronError(std::move(artifacts.error()))));
  std::string text;
  if (jobs->empty()) {
    text = fmt::format("No cron jobs found for conversation '{}'.", conversation_id);
  } else {
    text = fmt::format("Found {} cron job(s) for conversation '{}':", jobs->size(), conversation_id);
    for (const auto& job : *jobs)
      text += fmt::format("\n- {} ({}) [{}]", job.name, job.id, job.enabled ? "enabled" : "disabled");
  }
  // The card lines are collected separately because their heading, which comes first, needs the
  // number of cards kept.
  std::string cards;
  std::size_t kept = 0;
  for (const auto& artifact : *artifacts) {
    if (artifact.kind != common::ConversationArtifactKind::CronTrigger ||
        artifact.status != common::ConversationArtifactStatus::Pending)
      continue;
    const auto payload = read_confirmation_payload(artifact.payload);
    if (!payload) continue;
    // The same test as in request_of and pending_confirmation, so the agent is not told of a
    // waiting card that a user could no longer approve.
    if (payload->confirmation == ConfirmationAction::Create && payload->cron_job_id) continue;
    const std::string label = payload->confirmation == ConfirmationAction::Update && payload->cron_job_id
                                  ? fmt::format("change to job {}", *payload->cron_job_id)
                                  : std::string("new job");
    cards +=
        fmt::format("\n- {}: '{}' [{}] schedule: {} -- NOT in effect: waiting for the user to approve it",
                    label, payload->name, payload->schedule_kind, payload->schedule);
    ++kept;
  }
  // Without a card to show the heading is left out too, and the answer ends with the jobs.
  if (kept > 0)
    text += fmt::format(
        "\nPending requests awaiting the user's approval ({}). These are NOT in effect and are not jobs yet; "
        "do "
        "not send them again:{}",
        kept, cards);
  co_return CronCommandResult{true, std::move(text)};
}

// Finds the job through the conversation, removes it, then leaves the record. The record comes
// last so that a failed removal does not leave a note of a deletion that did not happen. The
// result is a success even if the record could not be written, because the job is gone.
asio::awaitable<CronCommandResult> CronService::agent_delete(std::string conversation_id,
                                                             std::string job_id) {
  std::expected<CronJob, CronError> job;
  job = co_await job_in_conversation(conversation_id, job_id);
  if (!job) co_return command_result(std::unexpected(std::move(job.error())));
  std::expected<void, CronError> removed;
  removed = co_await remove_job(job->id);
  if (!removed) co_return command_result(std::unexpected(std::move(removed.error())));
  co_await record_agent_deletion(conversation_id, std::move(*job));
  // Uses the job_id parameter, because the job was moved into record_agent_deletion on the line
  // above.
  co_return CronCommandResult{true, fmt::format("Deleted cron job '{}'", job_id)};
}

// Writes a note into the conversation in the form of an artifact. It takes the whole job by value,
// since the job can no longer be read from the store at this point.
asio::awaitable<void> CronService::record_agent_deletion(std::string conversation_id, CronJob job) {
  const std::int64_t now = common::now_ms();
  auto shown = deleted_schedule_text(job.schedule);
  Json payload = Json::object();
  payload["cron_job_id"] = job.id;
  payload["deleted"] = true;
  payload["deleted_at"] = now;
  payload["job_name"] = job.name;
  payload["schedule"] = std::move(shown.first);
  // A schedule without a description gives an empty string, so the key is present in each record.
  payload["schedule_description"] = schedule_description(job.schedule).value_or("");
  payload["schedule_kind"] = std::string(shown.second);
  db::ConversationArtifactRow row;
  row.id = fmt::format("{}:cron_deleted:{}", conversation_id, common::generate_id());
  row.conversation_id = conversation_id;
  row.kind = common::ConversationArtifactKind::CronTrigger;
  // Stored as dismissed from the start. A pending row of this kind would count towards the card
  // limit in card_limit_refusal.
  row.status = common::ConversationArtifactStatus::Dismissed;
  row.payload = common::json::to_text(payload);
  row.created_at = now;
  row.updated_at = now;
  std::expected<db::ConversationArtifactRow, db::DbError> stored;
  stored = co_await executor_->conversations()->upsert_artifact(std::move(row));
  // Collects the failure of either step, storing or sending, for the single log entry at the end.
  // Nothing is returned, as the deletion itself already stands.
  std::optional<std::string> failure;
  if (!stored) {
    failure = stored.error().to_string();
  } else {
    Owner owner;
    owner = co_await owner_of(conversation_id);
    if (auto sent = broadcast_artifact(*emitter_.broadcaster(), *stored, std::move(owner)); !sent)
      failure = sent.error().to_string();
  }
  if (failure)
    logger()->error(
        "Cron job deleted but its record could not be written to the conversation conversation_id={} "
        "job_id={} error={}",
        conversation_id, job.id, *failure);
}

// ---- the port of the stream relay ----

CronCommandPort::CronCommandPort(std::shared_ptr<CronService> service) : service_(std::move(service)) {}

namespace {

// A create or update refused before it reaches the service: the
// conversation holds the most pending cards it may.
asio::awaitable<std::optional<CronCommandResult>> card_limit(CronService& service,
                                                            std::string conversation_id) {
  // Stays empty when the command may go on. A refusal is a failed result with its third member set
  // to true, which the results built in agent_list and agent_delete leave out.
  std::optional<CronCommandResult> refused;
  std::optional<std::string> text;
  text = co_await service.card_limit_refusal(std::move(conversation_id));
  if (text) refused = CronCommandResult{false, std::move(*text), true};
  co_return refused;
}

}  // namespace

// Checks the card limit before the command itself, so a full conversation is refused without its
// fields being looked at. The params are taken by reference and copied only when agent_create is
// called, after the first co_await, so the caller must keep them alive until this coroutine is
// done.
asio::awaitable<CronCommandResult> CronCommandPort::create_job(std::string conversation_id,
                                                               const CronCreateParams& params) {
  std::optional<CronCommandResult> refused;
  refused = co_await card_limit(*service_, conversation_id);
  if (refused) co_return std::move(*refused);
  std::expected<std::string, CronError> outcome;
  outcome = co_await service_->agent_create(std::move(conversation_id), params);
  co_return command_result(std::move(outcome));
}

// Held to the same limit as a create, because an update parks a card too. The caller must keep
// params alive here as well.
asio::awaitable<CronCommandResult> CronCommandPort::update_job(std::string conversation_id,
                                                               const CronUpdateParams& params) {
  std::optional<CronCommandResult> refused;
  refused = co_await card_limit(*service_, conversation_id);
  if (refused) co_return std::move(*refused);
  std::expected<std::string, CronError> outcome;
  outcome = co_await service_->agent_update(std::move(conversation_id), params);
  co_return command_result(std::move(outcome));
}

asio::awaitable<void> CronCommandPort::report_refused_cards(std::string conversation_id, std::size_t count) {
  co_await service_->tip_refused_cards(std::move(conversation_id), count);
}

// No card limit here or in delete_job: neither parks a card, and an agent whose conversation is
// full must still be able to see what is waiting.
asio::awaitable<CronCommandResult> CronCommandPort::list_jobs(std::string conversation_id) {
  co_return co_await service_->agent_list(std::move(conversation_id));
}

asio::awaitable<CronCommandResult> CronCommandPort::delete_job(std::string conversation_id,
                                                               std::string job_id) {
  co_return co_await service_->agent_delete(std::move(conversation_id), std::move(job_id));
}

}  // namespace mirbex::cron
