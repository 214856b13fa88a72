#include "mirbex/team/event_loop.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log.hpp"
#include "mirbex/team/session.hpp"

namespace mirbex::team {

namespace asio = boost::asio;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

std::string_view debug_name(AgentTurnStatus status) {
  switch (status) {
    case AgentTurnStatus::Completed:
      return "Completed";
    case AgentTurnStatus::Failed:
      return "Failed";
    case AgentTurnStatus::Skipped:
      return "Skipped";
  }
  return "Completed";
}

namespace {

// An optional id in its debug form: Some("id") or None.
std::string debug_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

asio::awaitable<void> pause(const AgentLoopContext& context, std::chrono::milliseconds duration) {
  if (context.clock) {
    // Ended early, as the timer's wait below is, when the loop is cancelled.
    try {
      co_await context.clock->sleep(duration);
    } catch (const boost::system::system_error&) {
    }
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Settles one finished turn. `quiet`: a repeated port failure of one streak,
// which sets the slot idle without a second idle notice or a lead wake.
asio::awaitable<void> finalize_turn(const AgentLoopContext& context, const ExecutedTurn& outcome,
                                    bool quiet) {
  if (!outcome.succeeded)
    (void)co_await context.scheduler->set_status(context.slot_id, TeammateStatus::Error);
  if (quiet) {
    (void)co_await context.scheduler->set_status(context.slot_id, TeammateStatus::Idle);
  } else {
    std::vector<SchedulerAction> no_actions;
    TeamResult<std::optional<std::string>> lead;
    lead = co_await context.scheduler->finalize_turn(context.slot_id, std::move(no_actions));
    if (!lead) {
      common::log_event(
          *event_loop_logger(), warn, "event loop: finalize_turn failed",
          {{"team_id", context.team_id}, {"slot_id", context.slot_id}, {"error", lead.error().to_string()}});
    } else if (const std::string target = lead->value_or(context.slot_id); target != context.slot_id) {
      TeamResult<TeammateRole> woken = TeammateRole::Lead;
      woken = co_await context.session->wake_agent_for_team_work(target, TeamWakeSource::IdleNotification);
      if (!woken) {
        common::log_event(*event_loop_logger(), warn,
                          "event loop: failed to wake leader after teammate finalize",
                          {{"team_id", context.team_id},
                           {"slot_id", context.slot_id},
                           {"wake_target", target},
                           {"error", woken.error().to_string()}});
      }
    }
  }
  if (outcome.team_run_id && outcome.turn_id) {
    const auto status = outcome.succeeded ? api_types::team::TeamRunStatus::Completed
                                          : api_types::team::TeamRunStatus::Failed;
    co_await context.session->run_manager()->record_child_completed(context.slot_id, *outcome.turn_id,
                                                                    status);
    co_await context.session->run_manager()->maybe_complete();
  }
}

void log_wake_input_failed(const AgentLoopContext& context, const TeamError& error) {
  common::log_event(
      *event_loop_logger(), warn, "event loop: compute_wake_input failed",
      {{"team_id", context.team_id}, {"slot_id", context.slot_id}, {"error", error.to_string()}});
}

// Mail that did not fit the turn's prompt is read by the slot's next turn:
// inside a run that turn needs a wake of its own, recorded before the turn
// is settled so that the run stays open for it.
asio::awaitable<void> wake_for_mail_left(const AgentLoopContext& context, std::size_t left) {
  TeamResult<TeammateRole> reserved = TeammateRole::Teammate;
  reserved =
      co_await context.session->reserve_wake_for_team_work(context.slot_id, TeamWakeSource::McpSendMessage);
  if (!reserved) {
    common::log_event(*event_loop_logger(), warn, "event loop: wake for mail left unread failed",
                      {{"team_id", context.team_id},
                       {"slot_id", context.slot_id},
                       {"unread_left", left},
                       {"error", reserved.error().to_string()}});
  }
}

asio::awaitable<void> run_event_loop(AgentLoopContext context, std::shared_ptr<common::async::Notify> wake,
                                     std::shared_ptr<std::atomic<bool>> stopping) {
  common::log_event(*event_loop_logger(), info, "agent event loop started",
                    {{"team_id", context.team_id}, {"slot_id", context.slot_id}});
  common::async::Backoff failures(kFailureBackoff);  // port failures in a row
  // A wake recorded before this loop was registered found no loop to
  // signal: the loop takes it now, as if signalled. (A waker records its
  // wake before it looks for the loop, and the loop looks here once it is
  // registered: one of the two sees the other.)
  std::size_t owed = 0;
  owed = co_await context.session->run_manager()->pending_wakes_for(context.slot_id);
  for (;;) {
    if (!stopping->load() && owed == 0) co_await wake->notified();
    owed = 0;
    if (stopping->load()) {
      common::log_event(*event_loop_logger(), info, "agent event loop shutting down",
                        {{"team_id", context.team_id}, {"slot_id", context.slot_id}});
      co_return;
    }
    for (;;) {
      if (stopping->load()) co_return;
      // Read before the mailbox is: a wake recorded after this read may be
      // for a message the look below misses.
      std::uint64_t wakes_seen = 0;
      wakes_seen = co_await context.session->run_manager()->wakes_recorded(context.slot_id);
      TeamResult<WakeInput> input;
      input = co_await context.session->compute_wake_input(context.slot_id);
      if (!input) {
        log_wake_input_failed(context, input.error());
        co_await pause(context, kComputeFailurePause);
        break;
      }
      std::optional<FreeTurns::Held> free_turn;
      if (input->has_messages && !input->team_run_id && context.session->free_turns()) {
        // A turn outside any run (mail a start found unread): taken only
        // while no user message is on its way to the team, whose run then
        // gives this slot its turn, this mail included.
        free_turn = co_await context.session->free_turns()->begin(context.slot_id);
        if (!free_turn) {
          common::log_event(*event_loop_logger(), debug,
                            "event loop: turn outside a team run left to a message on its way",
                            {{"team_id", context.team_id}, {"slot_id", context.slot_id}});
          break;
        }
        // No message can be written to the slot now: its mail as it is.
        wakes_seen = co_await context.session->run_manager()->wakes_recorded(context.slot_id);
        input = co_await context.session->compute_wake_input(context.slot_id);
        if (!input) {
          free_turn.reset();
          log_wake_input_failed(context, input.error());
          co_await pause(context, kComputeFailurePause);
          break;
        }
      }
      if (!input->has_messages) {
        free_turn.reset();
        co_await context.session->run_manager()->record_empty_wake_observed(context.slot_id, wakes_seen);
        break;
      }
      // The turn reads the mail it was given: a message written from here on
      // is left unread for a turn of its own, and its send need not wait for
      // this turn (a model's whole answer) to end.
      free_turn.reset();
      std::optional<ExecutedTurn> turn;
      turn = co_await execute_turn(context, *input, wakes_seen);
      if (!turn) break;
      const bool port_failed = !turn->turn_id;
      if (!port_failed && input->unread_left > 0 && input->team_run_id)
        co_await wake_for_mail_left(context, input->unread_left);
      co_await finalize_turn(context, *turn, port_failed && failures.failures() > 0);
      if (!port_failed) {
        failures.reset();
        continue;
      }
      co_await pause(context, failures.next());
    }
  }
}

// The start of a run's child turn, reported to the run; a late start is
// stopped again and recorded as cancelled.
asio::awaitable<void> settle_child_start(std::string user_id, std::string reservation_id,
                                         std::shared_ptr<TeamRunManager> runs,
                                         std::shared_ptr<AgentTurnCancellationPort> cancellation,
                                         ActiveChildTurn child) {
  std::optional<ActiveChildTurn> late;
  late = co_await runs->record_child_started(reservation_id, std::move(child));
  if (!late) co_return;
  if (cancellation) {
    std::expected<void, AgentTurnExecutionError> cancelled;
    cancelled = co_await cancellation->cancel_agent_turn(user_id, late->conversation_id, late->turn_id);
    if (!cancelled) {
      common::log_event(*event_loop_logger(), warn, "event loop: late-start child cancellation failed",
                        {{"team_run_id", late->team_run_id},
                         {"slot_id", late->slot_id},
                         {"conversation_id", late->conversation_id},
                         {"turn_id", late->turn_id},
                         {"error", cancelled.error().to_string()}});
    }
  }
  co_await runs->record_child_cancelled(*late);
  (void)co_await runs->try_complete_cancelled();
}

// The wake just claimed may have been recorded after the mailbox was read,
// for mail that read missed: that mail would then wait for a wake of its
// own that is gone. The mailbox is read again, so the turn holds every
// message whose wake was recorded before the claim; a wake recorded after
// the claim stays queued for the slot's next turn.
asio::awaitable<void> reread_after_claim(const AgentLoopContext& context, WakeInput& wake,
                                         std::uint64_t wakes_seen) {
  std::uint64_t wakes_now = 0;
  wakes_now = co_await context.session->run_manager()->wakes_recorded(context.slot_id);
  if (wakes_now == wakes_seen) co_return;
  TeamResult<WakeInput> again;
  again = co_await context.session->compute_wake_input(context.slot_id);
  if (!again) {
    log_wake_input_failed(context, again.error());
    co_return;
  }
  if (!again->has_messages) co_return;
  // The turn belongs to the run whose wake it claimed.
  again->team_run_id = std::move(wake.team_run_id);
  wake = std::move(*again);
}

}  // namespace

EventLoopRegistry::EventLoopRegistry(asio::any_io_executor executor, std::string team_id)
    : team_id_(std::move(team_id)), tasks_(std::move(executor), "team-loops-" + team_id_) {}

bool EventLoopRegistry::spawn(std::string slot_id, AgentLoopContext context) {
  return slots_.write(slot_id, [&](auto& map) {
    if (map.contains(slot_id)) {
      common::log_event(*event_loop_logger(), debug,
                        "agent event loop registration ignored because slot is already registered",
                        {{"team_id", context.team_id}, {"slot_id", slot_id}});
      return false;
    }
    auto wake = std::make_shared<common::async::Notify>();
    auto task = tasks_.spawn(run_event_loop(std::move(context), wake, stopping_), "team-loop-" + slot_id);
    map.emplace(slot_id, Entry{std::move(wake), std::move(task)});
    return true;
  });
}

bool EventLoopRegistry::has(std::string_view slot_id) const {
  return slots_.read(slot_id, [&](const auto& map) { return map.contains(std::string(slot_id)); });
}

bool EventLoopRegistry::notify(std::string_view slot_id) {
  auto wake = slots_.read(slot_id, [&](const auto& map) -> std::shared_ptr<common::async::Notify> {
    auto it = map.find(std::string(slot_id));
    return it == map.end() ? nullptr : it->second.wake;
  });
  if (!wake) return false;
  wake->notify_one();
  return true;
}

void EventLoopRegistry::remove(std::string_view slot_id) {
  auto entry = slots_.write(slot_id, [&](auto& map) -> std::optional<Entry> {
    auto it = map.find(std::string(slot_id));
    if (it == map.end()) return std::nullopt;
    Entry taken = std::move(it->second);
    map.erase(it);
    return taken;
  });
  if (entry) entry->task.cancel();
}

void EventLoopRegistry::shutdown() {
  stopping_->store(true);
  std::vector<Entry> entries;
  slots_.write_all([&](auto& map) {
    for (auto& [slot, entry] : map) entries.push_back(std::move(entry));
    map.clear();
  });
  for (auto& entry : entries) {
    entry.wake->notify_one();
    entry.task.cancel();
  }
}

asio::awaitable<std::vector<std::string>> EventLoopRegistry::join(std::chrono::steady_clock::duration limit) {
  co_return co_await tasks_.shutdown(limit);
}

asio::awaitable<std::vector<std::string>> EventLoopRegistry::stop(std::chrono::steady_clock::duration limit) {
  shutdown();
  co_return co_await join(limit);
}

asio::awaitable<std::optional<ExecutedTurn>> execute_turn(const AgentLoopContext& context, WakeInput& wake,
                                                          std::uint64_t wakes_seen) {
  const auto& session = *context.session;
  const auto& runs = session.run_manager();
  std::optional<StartingChildReservation> reservation;
  if (wake.team_run_id) {
    reservation = co_await runs->claim_wake_for_turn(context.slot_id, wake.conversation_id, wake.role);
    if (!reservation) {
      common::log_event(*event_loop_logger(), warn,
                        "event loop: team run wake skipped because reservation could not be claimed",
                        {{"team_id", context.team_id},
                         {"team_run_id", debug_text(wake.team_run_id)},
                         {"slot_id", context.slot_id},
                         {"conversation_id", wake.conversation_id}});
      TeamResult<void> idle;
      idle = co_await context.scheduler->set_status(context.slot_id, TeammateStatus::Idle);
      if (!idle) {
        common::log_event(*event_loop_logger(), warn,
                          "event loop: failed to roll back status after reservation claim failure",
                          {{"team_id", context.team_id},
                           {"slot_id", context.slot_id},
                           {"error", idle.error().to_string()}});
      }
      co_return std::nullopt;
    }
    co_await reread_after_claim(context, wake, wakes_seen);
  }
  if (wake.has_messages) co_await session.mirror_unread_to_conversation(wake.conversation_id, wake.messages);
  (void)co_await context.scheduler->set_status(context.slot_id, TeammateStatus::Working);

  AgentTurnRequest request;
  request.team_run_id = wake.team_run_id;
  request.team_id = context.team_id;
  request.slot_id = context.slot_id;
  request.conversation_id = wake.conversation_id;
  request.user_id = context.user_id;
  request.prompt = wake.prompt;
  request.role = wake.role;
  for (const auto& message : wake.messages) {
    if (message.files)
      request.files.insert(request.files.end(), message.files->begin(), message.files->end());
    request.source.mailbox_message_ids.push_back(message.id);
  }
  request.source.unread_count = wake.messages.size();

  auto child_started = std::make_shared<std::atomic<bool>>(false);
  if (reservation) {
    request.on_child_started = [user_id = context.user_id, reservation_id = reservation->reservation_id, runs,
                                cancellation = session.turn_cancellation(),
                                child_started](ActiveChildTurn child) {
      child_started->store(true);
      return settle_child_start(user_id, reservation_id, runs, cancellation, std::move(child));
    };
  }
  common::log_event(*event_loop_logger(), info, "event loop: agent turn port call started",
                    {{"team_id", context.team_id},
                     {"team_run_id", debug_text(wake.team_run_id)},
                     {"slot_id", context.slot_id},
                     {"conversation_id", wake.conversation_id}});
  std::expected<AgentTurnOutcome, AgentTurnExecutionError> result =
      std::unexpected(AgentTurnExecutionError::failed("turn not run"));
  result = co_await context.executor->run_agent_turn(std::move(request));
  if (!result) {
    const std::string error = result.error().to_string();
    common::log_event(*event_loop_logger(), warn, "event loop: agent turn port call failed",
                      {{"team_id", context.team_id},
                       {"team_run_id", debug_text(wake.team_run_id)},
                       {"slot_id", context.slot_id},
                       {"conversation_id", wake.conversation_id},
                       {"error", error},
                       {"outcome", "failed"}});
    if (wake.team_run_id && reservation) {
      if (child_started->load()) {
        (void)co_await runs->complete_failed();
      } else {
        co_await runs->record_child_start_failed(reservation->reservation_id, error);
      }
    }
    co_return ExecutedTurn{wake.team_run_id, std::nullopt, false};
  }
  const bool succeeded = result->status == AgentTurnStatus::Completed;
  common::log_event(*event_loop_logger(), info, "event loop: agent turn port call completed",
                    {{"team_id", context.team_id},
                     {"team_run_id", debug_text(wake.team_run_id)},
                     {"slot_id", context.slot_id},
                     {"conversation_id", result->conversation_id},
                     {"turn_id", result->turn_id},
                     {"outcome", debug_name(result->status)}});
  // The agent has now had its role prompt.
  if (wake.first_turn) (void)co_await context.scheduler->take_first_turn(context.slot_id);
  if (wake.has_messages) {
    std::vector<std::string> ids;
    ids.reserve(wake.messages.size());
    for (const auto& message : wake.messages) ids.push_back(message.id);
    TeamResult<void> marked;
    marked = co_await context.mailbox->mark_read_batch(std::move(ids));
    if (!marked) {
      common::log_event(*event_loop_logger(), warn, "event loop: mark_read_batch failed (non-fatal)",
                        {{"team_id", context.team_id},
                         {"slot_id", context.slot_id},
                         {"error", marked.error().to_string()}});
    }
  }
  co_return ExecutedTurn{wake.team_run_id, result->turn_id, succeeded};
}

}  // namespace mirbex::team
