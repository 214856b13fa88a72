// The pending cards of a user as a paired device shows them. Read-only:
// nothing is written, locked, published or logged, and nothing that goes
// wrong for one card fails the listing.

#include "mirbex/cron/card_view.hpp"

#include <limits>

#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/cron/interpret.hpp"
#include "mirbex/cron/schedule.hpp"
#include "mirbex/cron/service.hpp"

namespace mirbex::cron {

namespace asio = boost::asio;

namespace card_view {

// Turns the cards a user has yet to decide into views for display. pending_cards reads the rows
// and the clock once, request_of drops rows that cannot be decided, and card_view_of rebuilds the
// schedule from the card's text and fills one view, with first_runs listing the coming runs.
// request_of drops an unreadable payload, and a create request that already names a job, because
// approve_confirmation_by writes that id once the job is made. pending_confirmation applies the
// same two tests, so both agree on which payloads are open to a decision.
std::optional<ConfirmationPayload> request_of(const db::ConversationArtifactRow& card) {
  auto payload = read_confirmation_payload(card.payload);
  if (!payload) return std::nullopt;
  if (payload->confirmation == ConfirmationAction::Create && payload->cron_job_id) return std::nullopt;
  return payload;
}

// Builds the list by stepping from the last run found, starting with the given first one. With
// every_ms 60000, first 100000 and count 3 it returns 100000, 160000, 220000. A count of 0 gives
// an empty list; otherwise the first run is in it even when no later one can be worked out.
std::vector<std::int64_t> first_runs(const CronSchedule& schedule, std::int64_t first, std::size_t count) {
  std::vector<std::int64_t> runs;
  if (count == 0) return runs;
  runs.reserve(count);
  runs.push_back(first);
  while (runs.size() < count) {
    const std::int64_t last = runs.back();
    std::optional<std::int64_t> next;
    if (const auto* at = std::get_if<ScheduleAt>(&schedule)) {
      next = at->at_ms;
    } else if (const auto* every = std::get_if<ScheduleEvery>(&schedule)) {
      // The subtraction tests for overflow before the addition is made. An interval of zero or
      // less, or a sum past the largest 64-bit value, leaves next empty and ends the list.
      if (every->every_ms > 0 && last <= std::numeric_limits<std::int64_t>::max() - every->every_ms)
        next = last + every->every_ms;
    } else {
      const auto& cron = std::get<ScheduleCron>(schedule);
      next = compute_cron_next_run(cron.expr, cron.tz, last);
    }
    // Runs must strictly rise. This also ends a one-time schedule after one entry: its next time
    // is the same at_ms again, which is not later than the last.
    if (!next || *next <= last) break;
    runs.push_back(*next);
  }
  return runs;
}

}  // namespace card_view

// The card is taken by reference into a coroutine, so it must outlive the co_await; pending_cards
// keeps the rows in its own frame while it waits.
asio::awaitable<card_view::CronCardView> CronService::card_view_of(std::string user_id,
                                                                   const db::ConversationArtifactRow& card,
                                                                   ConfirmationPayload payload,
                                                                   std::int64_t now) {
  card_view::CronCardView view;
  view.artifact_id = card.id;
  view.conversation_id = card.conversation_id;
  view.created_at = card.created_at;
  view.action = payload.confirmation;
  const auto dto = agent_schedule_dto(payload.schedule, payload.schedule_description);
  std::optional<CronSchedule> schedule;
  if (payload.confirmation == ConfirmationAction::Create) {
    schedule = coerce_once_intent_quietly(schedule_from_dto(dto));
  } else {
    view.job_id = payload.cron_job_id;
    // An update starts with an empty current name and no schedule. If the job cannot be found both
    // stay so, and the view is marked schedule_invalid instead of the listing failing.
    view.current_name = std::string();
    if (payload.cron_job_id) {
      std::expected<CronJob, CronError> job;
      job = co_await job_in_conversation(card.conversation_id, *payload.cron_job_id);
      if (job) {
        view.current_name = job->name;
        schedule = schedule_from_dto_with_existing_timezone(dto, job->schedule);
      }
    }
  }
  // A schedule that fails validation is treated like one that could not be built, so the code
  // below has a single test for both.
  if (schedule && !validate_schedule(*schedule)) schedule.reset();
  view.schedule_invalid = !schedule;
  // The mode the approval applies: the card's own.
  view.permission_mode = payload.permission_mode;
  // With a usable schedule the facts are worked out afresh for now; otherwise the values stored
  // when the card was parked are shown.
  if (schedule) {
    auto facts = schedule_facts(*schedule, view.permission_mode, now);
    view.schedule_kind = std::move(facts.kind);
    view.next_run_at = facts.next_run_at;
    view.runs_unattended = facts.runs_unattended;
  } else {
    view.schedule_kind = payload.schedule_kind;
    view.runs_unattended = payload.runs_unattended;
  }
  if (schedule && view.schedule_kind != "manual" && !view.permission_mode) {
    // Without a mode of its own the job runs as the conversation does: it
    // asks first only when the conversation itself asks first.
    std::expected<std::optional<conversation::RemoteConversation>, conversation::ConversationError> remote =
        std::nullopt;
    auto queries = remote_conversations();
    if (queries) remote = co_await queries->remote_get(user_id, card.conversation_id);
    // Whatever leaves the conversation's mode in doubt (no query object, a failed or empty
    // look-up, an unknown mode) counts as running unattended, so the view does not promise a
    // question that may not come.
    if (!queries || !remote || !*remote || (*remote)->runs_unasked ||
        (*remote)->mode.kind == conversation::RemoteMode::Kind::Unknown) {
      view.runs_unattended = true;
    } else {
      const auto config = build_agent_config_from_conversation((*remote)->row).second;
      const bool asks_first = (*remote)->mode.mode == "default" &&
                              config.mode != std::optional<std::string>("default") &&
                              config.backend != "codex";
      view.runs_unattended = !asks_first;
    }
  }
  if (schedule && view.next_run_at)
    view.first_runs = card_view::first_runs(*schedule, *view.next_run_at, card_view::kFirstRunCount);
  // Must come before the moves below, which empty payload.schedule.
  view.expired = expired_once_time(payload.schedule, now).has_value();
  view.name = std::move(payload.name);
  view.schedule = std::move(payload.schedule);
  view.schedule_description = std::move(payload.schedule_description);
  view.message = std::move(payload.message);
  co_return view;
}

asio::awaitable<std::expected<std::vector<card_view::CronCardView>, CronError>> CronService::pending_cards(
    std::string user_id) {
  std::expected<std::vector<db::ConversationArtifactRow>, db::DbError> cards;
  std::optional<std::string> every_conversation;
  cards =
      co_await executor_->conversations()->list_pending_cron_cards(user_id, std::move(every_conversation));
  if (!cards) co_return std::unexpected(CronError(std::move(cards.error())));
  // One reading of the clock serves the whole list, so each card's expiry and next run are judged
  // at the same moment.
  const std::int64_t now = common::now_ms();
  std::vector<card_view::CronCardView> views;
  views.reserve(cards->size());
  for (const auto& card : *cards) {
    auto payload = card_view::request_of(card);
    if (!payload) continue;
    card_view::CronCardView view;
    view = co_await card_view_of(user_id, card, std::move(*payload), now);
    views.push_back(std::move(view));
  }
  co_return views;
}

}  // namespace mirbex::cron
