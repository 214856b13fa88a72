// Turn completion: the end of a turn recorded once, with its outcome, and
// announced.

#include "mirbex/conversation/persistence/runtime_completion.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "log.hpp"
#include "mirbex/common/async/together.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;

std::string_view turn_outcome_text(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Ok:
      return "ok";
    case TurnOutcome::Error:
      return "error";
    case TurnOutcome::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the three enumerators. With no default case, a compiler can
  // warn when a new outcome is left out of the switch.
  return "ok";
}

// Writes the end of the turn if needed, then announces it to the clients and to the in-process
// events. With recorded set and the owner known, the repository is not touched at all; with
// recorded set but no owner, the lookup and the write below still run. A refusal by the gate, a
// failed owner lookup or a missing conversation ends the call with no announcement.
boost::asio::awaitable<void> RuntimeCompletionPublisher::publish(
    std::string conversation_id, std::string turn_id, std::int64_t end_seq, TurnOutcome outcome,
    std::optional<api_types::agent_error::AgentErrorOwnership> error_owner,
    std::optional<api_types::conversation::ConversationRuntimeSummary> summary,
    std::optional<std::string> owner_id, bool recorded) const {
  const RuntimePersistenceCoordinator gate(state_);
  if (!gate.allows(conversation_id, RuntimeWriteKind::ConversationFinished)) {
    common::log_event(*completion_logger(), spdlog::level::debug,
                      "turn completion skipped by runtime persistence policy",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return;
  }
  const std::string outcome_word(turn_outcome_text(outcome));
  if (!recorded || !owner_id) {
    // The row is read for its owner, unless the caller named it, while the
    // end is written.
    const std::int64_t ended_at = common::now_ms();
    // Holds the outcome of the first attempt, whichever branch makes it; both must fill it, since
    // the retry loop reads it unchecked.
    std::optional<std::expected<void, db::DbError>> first_write;
    if (!owner_id) {
      std::optional<std::expected<std::optional<db::ConversationRow>, db::DbError>> read;
      auto reading = repository_->get(conversation_id);
      db::TurnOrder first_order{state_->boot_id(), end_seq};
      auto writing =
          repository_->finish_turn(conversation_id, turn_id, outcome_word, ended_at, std::move(first_order));
      // Waits for both operations, so read and first_write are set from here on.
      co_await common::async::together(std::move(reading), read, std::move(writing), first_write);
      auto& row = *read;
      // Without the row there is no owner to address the message to, so the call stops here
      // whatever the write returned.
      if (!row) {
        common::log_event(
            *completion_logger(), spdlog::level::err,
            "turn completion skipped because conversation row lookup failed",
            {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"error", row.error().to_string()}});
        co_return;
      }
      if (!row->has_value()) {
        common::log_event(*completion_logger(), spdlog::level::debug,
                          "turn completion skipped because conversation row is missing",
                          {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
        co_return;
      }
      owner_id = (*row)->user_id;
    } else {
      db::TurnOrder first_order{state_->boot_id(), end_seq};
      std::expected<void, db::DbError> written;
      written = co_await repository_->finish_turn(conversation_id, turn_id, outcome_word, ended_at,
                                                  std::move(first_order));
      first_write.emplace(std::move(written));
    }

    // A failed write (a lock held too long, a full disk) is tried again before
    // the end is announced; only then is it logged as lost.
    std::chrono::milliseconds pause{50};
    std::expected<void, db::DbError> done = std::move(*first_write);
    // Attempt 1 is the write already made above, so the loop only judges it; from attempt 2 on it
    // writes again. The same ended_at is used throughout, so a late success still records when the
    // turn ended and not when the retry ran.
    for (int attempt = 1;; ++attempt) {
      if (attempt > 1) {
        // Built anew for each attempt, because the previous one was moved into its call.
        db::TurnOrder order{state_->boot_id(), end_seq};
        done = co_await repository_->finish_turn(conversation_id, turn_id, outcome_word, ended_at,
                                                 std::move(order));
      }
      if (done) break;
      // A missing row cannot be cured by waiting, so this neither retries nor announces.
      if (done.error().is_not_found()) {
        common::log_event(*completion_logger(), spdlog::level::debug,
                          "turn completion skipped because conversation row is missing",
                          {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
        co_return;
      }
      // Leaves the loop but not the method: after the last failed attempt the end is still
      // announced, so listeners learn that the turn is over even though the row was not updated.
      if (attempt >= kWriteAttempts) {
        common::log_event(*completion_logger(), spdlog::level::err, "Failed to update conversation status",
                          {{"conversation_id", conversation_id},
                           {"turn_id", turn_id},
                           {"attempts", attempt},
                           {"error", done.error().to_string()}});
        break;
      }
      common::log_event(*completion_logger(), spdlog::level::warn, "Retrying turn completion write",
                        {{"conversation_id", conversation_id},
                         {"turn_id", turn_id},
                         {"attempt", attempt},
                         {"error", done.error().to_string()}});
      asio::steady_timer timer(co_await asio::this_coro::executor, pause);
      co_await timer.async_wait(asio::use_awaitable);
      // Each wait is four times the one before: 50 ms, then 200 ms, then 800 ms, for as many
      // attempts as are allowed. The timer suspends the coroutine and does not block its thread.
      pause *= 4;
    }
  }

  Json payload = Json::object();
  payload["conversation_id"] = conversation_id;
  payload["session_id"] = conversation_id;
  payload["turn_id"] = turn_id;
  payload["status"] = "finished";
  payload["outcome"] = outcome_word;
  // True for every outcome, so a failed or cancelled turn also lets the user send again.
  payload["canSendMessage"] = true;
  payload["runtime"] = summary ? common::record::write_json(*summary) : Json(nullptr);
  auto message = api_types::WebSocketMessage::make("turn.completed", std::move(payload));
  // The owner is known on every path that gets here: it was passed in, or taken from the row.
  message.owner_id = std::move(owner_id);
  broadcaster_->broadcast(std::move(message));

  // TurnEnded goes out before Changed. The owner of an error is carried only by this event, not by
  // the client message above.
  state_->events().publish(conversation_id, event::TurnEnded{turn_id, outcome, error_owner});
  state_->events().publish(conversation_id, event::Changed{});
  common::log_event(*completion_logger(), spdlog::level::debug, "Turn completed",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"status", "finished"}});
}

}  // namespace mirbex::conversation
