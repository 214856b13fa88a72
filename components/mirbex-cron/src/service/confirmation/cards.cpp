// Confirmation cards: parking, the compare-and-set of their status, the
// notices of a decision, approval, rejection and the look-up both start
// with. No lock is taken: of two decisions on one card exactly one moves it
// out of "pending", because that move is one conditional write.

#include <fmt/core.h>

#include <algorithm>

#include "../../log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/cron/service.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;
using conversation::DecidedBy;
using conversation::ToolOutcome;
using ArtifactResponse = api_types::conversation::ConversationArtifactResponse;

namespace {

// Carries a confirmation card from parking to its decision, with these status names as the steps
// of transition_card. request_confirmation stores a card as pending. Approval moves it from
// pending to saved to claim it, makes or changes the job, then writes saved over saved to add the
// job id and the decider; if that fails, reopen_card moves saved back to pending. Rejection goes
// from pending to dismissed in one write. Both decisions start with pending_confirmation and tell
// listeners through announce_card_resolved after the final status is stored.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kSaved = "saved";
constexpr std::string_view kDismissed = "dismissed";

// One error stands for several cases: another kind of artifact, an unreadable payload, a card
// already decided and a decision lost to a concurrent one. The caller cannot tell them apart.
CronError not_pending(std::string artifact_id) {
  return {CronError::Kind::ConfirmationNotPending, std::move(artifact_id)};
}

std::string_view action_name(ConfirmationAction action) { return common::record::display_name(action); }

// The scheduled job a conversation's extra names ("cron_job_id", else
// "cronJobId", when a string).
std::optional<std::string> job_named_by(const std::string& extra) {
  // Text that is not JSON, or JSON that is not an object, counts as naming no job; it is not an
  // error.
  const auto parsed = common::json::parse(extra);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // A key whose value is not a string, or is an empty one, is passed over and the next key is
  // tried. {"cron_job_id": 7, "cronJobId": "j1"} therefore gives "j1".
  for (const char* key : {"cron_job_id", "cronJobId"}) {
    if (const auto it = parsed->find(key);
        it != parsed->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Returns null once the object behind the weak reference is gone, so callers must test the result.
// Holding the returned pointer keeps the object alive across a co_await.
std::shared_ptr<const conversation::IRemoteConversationQueries> CronService::remote_conversations() const {
  return remote_conversations_.lock();
}

// Does nothing when no event source is set; callers need not test for one.
void CronService::publish_card_event(const std::string& conversation_id,
                                     conversation::ConversationEvent event) const {
  if (card_events_) card_events_->events().publish(conversation_id, std::move(event));
}

// Returns the text of a refusal, or nothing when another card may be parked. Two counts are held
// against kMaxPendingCards: the cards of this conversation, then those of all conversations of the
// scheduled job it belongs to. The second count matters because a job may have several
// conversations, each below the limit by itself.
asio::awaitable<std::optional<std::string>> CronService::card_limit_refusal(std::string conversation_id) {
  std::optional<std::string> refusal;
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> artifacts;
  artifacts = co_await executor_->conversations()->list_artifacts(conversation_id);
  // A failed count parks the card: the store's own failure then shows.
  if (!artifacts) co_return refusal;
  // Only kind and status are tested, so the deletion records of record_agent_deletion, which are
  // of the same kind but dismissed, take up no place. The payload is not read, so a pending card
  // with an unreadable one still counts.
  const auto pending = std::count_if(artifacts->begin(), artifacts->end(), [](const auto& row) {
    return row.kind == common::ConversationArtifactKind::CronTrigger &&
           row.status == common::ConversationArtifactStatus::Pending;
  });
  // The count is taken before the new card is stored, hence the >=: with one place left the
  // command passes, and with exactly kMaxPendingCards waiting it is refused.
  if (static_cast<std::size_t>(pending) >= kMaxPendingCards) {
    logger()->warn(
        "Agent cron command refused: too many pending confirmation cards conversation_id={} pending={}",
        conversation_id, pending);
    refusal = fmt::format(
        "Not parked: this conversation already has {} scheduled-job cards waiting for the user's decision, "
        "the "
        "most it holds. Ask the user to approve or dismiss them before sending more commands.",
        pending);
    co_return refusal;
  }
  // The conversations of the scheduled job this one belongs to, together.
  std::expected<std::optional<db::ConversationRow>, db::DbError> row;
  row = co_await executor_->conversations()->get(conversation_id);
  // From here on a failed read, an absent row or a conversation without a job also means no
  // refusal; the limit per conversation has been checked by then.
  if (!row || !*row) co_return refusal;
  const auto job = job_named_by((*row)->extra);
  if (!job) co_return refusal;
  std::expected<std::uint64_t, db::DbError> of_job;
  of_job = co_await executor_->conversations()->count_pending_cron_cards_of_job(*job);
  if (!of_job || *of_job < kMaxPendingCards) co_return refusal;
  logger()->warn(
      "Agent cron command refused: too many pending confirmation cards of the job conversation_id={} "
      "cron_job_id={} pending={}",
      conversation_id, *job, *of_job);
  refusal = fmt::format(
      "Not parked: the conversations of this scheduled job already have {} scheduled-job cards waiting for "
      "the "
      "user's decision, the most they hold. Ask the user to approve or dismiss them before sending more "
      "commands.",
      *of_job);
  co_return refusal;
}

// Tells the user, not the agent, how many commands were turned away. A count of 1 reads "1
// scheduled-job command of the agent was not parked", and 3 reads "3 scheduled-job commands of the
// agent were not parked".
asio::awaitable<void> CronService::tip_refused_cards(std::string conversation_id, std::size_t count) {
  const std::string text = fmt::format(
      "{} scheduled-job command{} of the agent {} not parked: a turn parks at most {} confirmation cards, "
      "and a "
      "conversation, or a scheduled job's conversations together, hold at most {} waiting ones. Approve or "
      "dismiss the waiting cards, then ask again.",
      count, count == 1 ? "" : "s", count == 1 ? "was" : "were", conversation::kMaxCronCardsPerTurn,
      kMaxPendingCards);
  std::expected<void, CronError> stored;
  stored = co_await executor_->insert_tips_message(conversation_id, text, "warning");
  // The tip is sent to clients only once it is stored, so they are not shown a message that would
  // be gone when the conversation is read again.
  if (!stored) {
    logger()->warn("Failed to store the refused-cards tip conversation_id={} error={}", conversation_id,
                   stored.error().to_string());
    co_return;
  }
  Owner owner;
  owner = co_await owner_of(conversation_id);
  emitter_.emit_conversation_tips(conversation_id, text, "warning", std::move(owner));
}

// Stores the card first, then publishes the events, then broadcasts the row. A failed write
// returns before anything is announced, so no listener hears of a card that does not exist. Once
// the write succeeds the call returns the card's id, whatever happens to the broadcast.
asio::awaitable<std::expected<std::string, CronError>> CronService::request_confirmation(
    std::string conversation_id, ConfirmationPayload payload) {
  const std::int64_t now = common::now_ms();
  db::ConversationArtifactRow row;
  // The generated part lets one conversation hold several cards at a time; the middle part sets
  // them apart from the "cron_deleted" records.
  row.id = fmt::format("{}:cron_confirm:{}", conversation_id, common::generate_id());
  row.conversation_id = conversation_id;
  // Set for an update, which names an existing job, and empty for a create, whose job does not
  // exist until approval.
  row.cron_job_id = payload.cron_job_id;
  row.kind = common::ConversationArtifactKind::CronTrigger;
  row.status = common::ConversationArtifactStatus::Pending;
  row.payload = write_confirmation_payload(payload);
  row.created_at = now;
  row.updated_at = now;
  std::expected<db::ConversationArtifactRow, db::DbError> stored;
  stored = co_await executor_->conversations()->upsert_artifact(std::move(row));
  if (!stored) co_return std::unexpected(CronError(std::move(stored.error())));
  publish_card_event(conversation_id, conversation::event::ApprovalPending{stored->id});
  publish_card_event(conversation_id, conversation::event::Changed{});
  Owner owner;
  owner = co_await owner_of(conversation_id);
  // The card is stored and announced: the agent is told it is parked even
  // when the clients could not be sent it (a resent command would park a
  // second card); they read it with the conversation.
  if (auto sent = broadcast_artifact(*emitter_.broadcaster(), *stored, std::move(owner)); !sent)
    logger()->error(
        "Cron confirmation card stored but not sent to clients conversation_id={} artifact_id={} error={}",
        conversation_id, stored->id, sent.error().to_string());
  logger()->info(
      "Agent cron command parked for user confirmation conversation_id={} artifact_id={} action={}",
      conversation_id, stored->id, action_name(payload.confirmation));
  co_return stored->id;
}

// Has three outcomes the caller must tell apart. An error means the write failed. An empty
// optional means no card was changed, for instance because it was no longer in from_status. A row
// is the card after the change. Testing only the outer value would take a lost race for a success.
asio::awaitable<std::expected<std::optional<db::ConversationArtifactRow>, CronError>>
CronService::transition_card(std::string conversation_id, std::string artifact_id, std::string from_status,
                             std::string to_status, std::optional<CardReplacement> replacement) {
  db::ArtifactStatusTransition transition;
  transition.from_status = std::move(from_status);
  transition.to_status = std::move(to_status);
  // Without a replacement only the two statuses are filled in, as when a card is claimed or
  // reopened. With one, the new payload goes into the same conditional write as the status, so a
  // decision and its decider are stored together.
  if (replacement) {
    transition.payload = std::move(replacement->payload);
    transition.cron_job_id = std::move(replacement->cron_job_id);
  }
  std::expected<std::optional<db::ConversationArtifactRow>, db::DbError> changed;
  changed = co_await executor_->conversations()->transition_artifact_status(
      std::move(conversation_id), std::move(artifact_id), std::move(transition), common::now_ms());
  if (!changed) co_return std::unexpected(CronError(std::move(changed.error())));
  co_return std::move(*changed);
}

// Undoes the claim made by approve_confirmation_by so the user can decide again. It returns
// nothing, because its caller is already reporting the failure that led here; a card that could
// not be reopened is only logged.
asio::awaitable<void> CronService::reopen_card(std::string conversation_id, std::string artifact_id) {
  std::expected<std::optional<db::ConversationArtifactRow>, CronError> reopened;
  const std::string saved(kSaved);
  const std::string pending(kPending);
  reopened = co_await transition_card(conversation_id, artifact_id, saved, pending);
  if (reopened && *reopened) {
    // Changed is enough here: ApprovalRemoved is published only after an approval has fully
    // succeeded, so for listeners the request was never withdrawn.
    publish_card_event(conversation_id, conversation::event::Changed{});
    co_return;
  }
  logger()->error(
      "Failed to reopen a cron confirmation card after approval failed conversation_id={} artifact_id={} "
      "outcome={}",
      conversation_id, artifact_id, reopened ? std::string("nothing changed") : reopened.error().to_string());
}

// Shared by approval and rejection. Call it only after the final status is stored, since listeners
// drop the request on ApprovalRemoved.
void CronService::announce_card_resolved(const std::string& conversation_id, const std::string& artifact_id,
                                         ToolOutcome outcome, const DecidedBy& decider) const {
  publish_card_event(conversation_id,
                     conversation::event::ApprovalRemoved{artifact_id, decider, false, outcome});
  publish_card_event(conversation_id, conversation::event::Changed{});
}

// Checks in order that the conversation exists and belongs to the user, that the card is in it,
// and that the card can still be decided. It changes nothing, so a card found pending here may be
// decided by someone else a moment later; the conditional write in transition_card settles that.
asio::awaitable<std::expected<PendingCard, CronError>> CronService::pending_confirmation(
    std::string user_id, std::string conversation_id, std::string artifact_id) {
  std::expected<std::optional<db::ConversationRow>, CronError> conversation;
  conversation = co_await executor_->get_conversation_row(conversation_id);
  if (!conversation) co_return std::unexpected(std::move(conversation.error()));
  // Another user's conversation answers exactly as a missing one.
  if (!*conversation || (!local_mode_ && (*conversation)->user_id != user_id))
    co_return std::unexpected(CronError(conversation::ConversationError::not_found(conversation_id)));
  std::expected<std::optional<db::ConversationArtifactRow>, db::DbError> card;
  card = co_await executor_->conversations()->get_artifact(conversation_id, artifact_id);
  if (!card) co_return std::unexpected(CronError(std::move(card.error())));
  if (!*card)
    co_return std::unexpected(CronError(conversation::ConversationError::artifact_not_found(artifact_id)));
  if ((*card)->kind != common::ConversationArtifactKind::CronTrigger ||
      (*card)->status != common::ConversationArtifactStatus::Pending)
    co_return std::unexpected(not_pending(std::move(artifact_id)));
  auto payload = read_confirmation_payload((*card)->payload);
  if (!payload) co_return std::unexpected(not_pending(std::move(artifact_id)));
  // Approval writes the id of the new job into the payload, so a create card that has one was
  // already carried out. Accepting it again would make a second job.
  if (payload->confirmation == ConfirmationAction::Create && payload->cron_job_id)
    co_return std::unexpected(not_pending(std::move(artifact_id)));
  co_return PendingCard{std::move(**card), std::move(*payload)};
}

// Claims the card, makes or changes the job, then stores the result on the card. The claim has to
// come first: of two approvals at the same time only one gets past it, so only one job is made.
// Each failure between the claim and the final write must go through reopen_card, or the card
// would stay saved without a recorded decision.
asio::awaitable<std::expected<ArtifactResponse, CronError>> CronService::approve_confirmation_by(
    DecidedBy decider, std::string user_id, std::string conversation_id, std::string artifact_id,
    std::optional<std::string> approving_device) {
  decider = as_shown(std::move(decider));
  std::expected<PendingCard, CronError> card;
  card = co_await pending_confirmation(std::move(user_id), conversation_id, artifact_id);
  if (!card) co_return std::unexpected(std::move(card.error()));
  ConfirmationPayload payload = std::move(card->payload);
  // Tested before the claim, so an expired card stays pending and needs no reopening. It can still
  // be rejected, as reject_confirmation_by has no such test.
  if (auto expired = expired_once_time(payload.schedule, common::now_ms()))
    co_return std::unexpected(CronError::confirmation_expired(*expired));

  std::expected<std::optional<db::ConversationArtifactRow>, CronError> claimed;
  const std::string pending(kPending);
  const std::string claimed_status(kSaved);
  claimed = co_await transition_card(conversation_id, artifact_id, pending, claimed_status);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // An empty result means the card left pending after the look-up above: another decision won.
  if (!*claimed) co_return std::unexpected(not_pending(std::move(artifact_id)));

  // The job runs in the permission mode the card showed.
  const std::optional<std::optional<std::string>> mode(payload.permission_mode);
  // Every argument below is named first: GCC 12 destroys a temporary of a
  // co_await expression twice.
  std::expected<CronJob, CronError> job = std::unexpected(not_pending(artifact_id));
  if (payload.confirmation == ConfirmationAction::Create) {
    const conversation::CronCreateParams command{payload.name, payload.schedule, payload.schedule_description,
                                                 payload.message};
    job = co_await create_job_from_agent(conversation_id, command, mode);
  } else if (payload.cron_job_id) {
    const conversation::CronUpdateParams command{*payload.cron_job_id, payload.name, payload.schedule,
                                                 payload.schedule_description, payload.message};
    job = co_await update_job_from_agent(conversation_id, command, mode);
  }
  if (!job) {
    co_await reopen_card(conversation_id, artifact_id);
    co_return std::unexpected(std::move(job.error()));
  }

  std::expected<void, db::DbError> recorded;
  // The job exists by now, so a failure here is logged and the approval goes on. A job whose
  // approver was not recorded may then be absent from list_approved_by, which
  // disable_jobs_approved_by relies on.
  recorded = co_await cron_repo_->set_approved_by(job->id, std::move(approving_device));
  if (!recorded)
    logger()->error(
        "Could not record on whose approval a cron job was made conversation_id={} artifact_id={} job_id={} "
        "error={}",
        conversation_id, artifact_id, job->id, recorded.error().to_string());

  // For a create card this is the first time the job id is known, and it is the mark that
  // request_of, agent_list and pending_confirmation look for.
  payload.cron_job_id = job->id;
  payload.decided_by = DecidedByTag::of(decider);
  std::optional<CardReplacement> decided = CardReplacement{write_confirmation_payload(payload), job->id};
  std::expected<std::optional<db::ConversationArtifactRow>, CronError> saved;
  // From saved to saved: the status stays, but the write still requires that the card is in the
  // claimed state, and it brings the payload with job id and decider.
  saved = co_await transition_card(conversation_id, artifact_id, claimed_status, claimed_status,
                                   std::move(decided));
  if (!saved || !*saved) {
    // A new job is removed before the card is reopened. In the other order the card could be
    // approved again while the first job still exists, leaving two jobs.
    if (payload.confirmation == ConfirmationAction::Create) {
      std::expected<void, CronError> rolled_back;
      rolled_back = co_await remove_job(job->id);
      if (!rolled_back)
        logger()->error(
            "Failed to roll back cron job after its confirmation card could not be saved conversation_id={} "
            "artifact_id={} job_id={} error={}",
            conversation_id, artifact_id, job->id, rolled_back.error().to_string());
    }
    co_await reopen_card(conversation_id, artifact_id);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::unexpected(not_pending(std::move(artifact_id)));
  }

  announce_card_resolved(conversation_id, artifact_id, ToolOutcome::Allowed, decider);
  Owner owner;
  owner = co_await owner_of(conversation_id);
  // The decision is stored and announced by now; an error returned from here concerns the sending
  // alone and does not undo the approval.
  if (auto sent = broadcast_artifact(*emitter_.broadcaster(), **saved, std::move(owner)); !sent)
    co_return std::unexpected(std::move(sent.error()));
  logger()->info("Cron confirmation approved conversation_id={} artifact_id={} job_id={} action={}",
                 conversation_id, artifact_id, job->id, action_name(payload.confirmation));
  co_return artifact_response_from_row(**saved);
}

// Needs no claim and no rollback: no job is touched, so one conditional write takes the card from
// pending to dismissed together with its decider. If an approval claimed the card first, that
// write changes nothing and the caller gets the not-pending error.
asio::awaitable<std::expected<ArtifactResponse, CronError>> CronService::reject_confirmation_by(
    DecidedBy decider, std::string user_id, std::string conversation_id, std::string artifact_id) {
  decider = as_shown(std::move(decider));
  std::expected<PendingCard, CronError> card;
  card = co_await pending_confirmation(std::move(user_id), conversation_id, artifact_id);
  if (!card) co_return std::unexpected(std::move(card.error()));
  ConfirmationPayload payload = std::move(card->payload);
  payload.decided_by = DecidedByTag::of(decider);
  std::optional<CardReplacement> decided = CardReplacement{write_confirmation_payload(payload), std::nullopt};
  std::expected<std::optional<db::ConversationArtifactRow>, CronError> dismissed;
  const std::string pending(kPending);
  const std::string dismissed_status(kDismissed);
  dismissed =
      co_await transition_card(conversation_id, artifact_id, pending, dismissed_status, std::move(decided));
  if (!dismissed) co_return std::unexpected(std::move(dismissed.error()));
  if (!*dismissed) co_return std::unexpected(not_pending(std::move(artifact_id)));
  announce_card_resolved(conversation_id, artifact_id, ToolOutcome::Denied, decider);
  Owner owner;
  owner = co_await owner_of(conversation_id);
  if (auto sent = broadcast_artifact(*emitter_.broadcaster(), **dismissed, std::move(owner)); !sent)
    co_return std::unexpected(std::move(sent.error()));
  logger()->info("Cron confirmation rejected conversation_id={} artifact_id={} action={}", conversation_id,
                 artifact_id, action_name(payload.confirmation));
  co_return artifact_response_from_row(**dismissed);
}

asio::awaitable<std::expected<std::vector<db::CronJobRow>, CronError>> CronService::jobs_approved_by(
    std::string device_id) {
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  rows = co_await cron_repo_->list_approved_by(std::move(device_id));
  if (!rows) co_return std::unexpected(CronError(std::move(rows.error())));
  co_return std::move(*rows);
}

// Works through the whole list even when single jobs fail, and returns how many were switched off.
// With three jobs of which one fails, one answers false and one answers true, the result is 1.
asio::awaitable<std::size_t> CronService::disable_jobs_approved_by(std::string device_id) {
  std::expected<std::vector<db::CronJobRow>, db::DbError> rows;
  rows = co_await cron_repo_->list_approved_by(device_id);
  if (!rows) {
    logger()->warn("a job a device approved could not be disabled error={}", rows.error().to_string());
    // A failed listing also gives 0, the same as a device with no jobs; only the log tells them
    // apart.
    co_return 0;
  }
  std::size_t disabled = 0;
  for (const auto& row : *rows) {
    std::expected<bool, CronError> off;
    off = co_await disable_job(row.id);
    if (!off)
      logger()->warn("a job a device approved could not be disabled job_id={} error={}", row.id,
                     off.error().to_string());
    else if (*off)
      ++disabled;
  }
  co_return disabled;
}

}  // namespace mirbex::cron
