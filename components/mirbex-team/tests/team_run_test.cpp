// The team-run state machine: each operation by run state, with the state,
// the counts and the events it leaves; the reports that do not fit the run;
// and many slots reporting at once.

#include "mirbex/team/team_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>

#include "team_test_support.hpp"

namespace mirbex::team {
namespace {

namespace asio = boost::asio;
using testing::RecordingEvents;
using testing::run_to_end;

// One team run under test with what the steps share. Each step takes the harness by reference,
// reads what earlier steps left in it and writes its own result back, so the steps only work in
// order: a claim fills the reservation that a start or a start failure then names.
struct RunHarness {
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  // The emitter is given the recorder and the owner id "u1", so events reach the tests in the
  // order they were sent, with that owner on them.
  std::shared_ptr<TeamRunManager> runs = std::make_shared<TeamRunManager>(
      "t1", std::make_shared<TeamEventEmitter>("t1", events, std::optional<std::string>("u1")));
  // Set by the claim step, and left empty when the claim finds no wake to take.
  std::optional<StartingChildReservation> reservation;
  // The turn last reported as started; the cancel reports copy it and change one field to stop
  // matching the run.
  ActiveChildTurn child;
  std::optional<std::string> error;  // the last operation's error text
};

using RunStep = std::function<asio::awaitable<void>(RunHarness&)>;

// Opens the run with "lead" as its target. No wake is recorded here, so the run has no work yet
// and a settle check would complete it.
asio::awaitable<void> run_accept(RunHarness& h) {
  (void)co_await h.runs->accept_user_message("m1", "lead", TeammateRole::Lead, false);
}
asio::awaitable<void> run_wake_s1(RunHarness& h) {
  (void)co_await h.runs->record_pending_wake("s1", TeammateRole::Teammate, TeamWakeSource::McpSendMessage);
}
// Needs an earlier wake for s1: without one the claim returns no reservation and all counts stay
// zero.
asio::awaitable<void> run_claim_s1(RunHarness& h) {
  h.reservation = co_await h.runs->claim_wake_for_turn("s1", "c1", TeammateRole::Teammate);
}
// Reports the claimed turn as started. The child must carry the id of the current run, as a start
// naming another run is dropped, so the id is looked up and not fixed.
asio::awaitable<void> run_start_s1(RunHarness& h) {
  auto run_id = co_await h.runs->active_run_id();
  if (!run_id) {
    // Falls back to the record itself when no active id is given but a run is still held; the late
    // start case uses this step on a run that is already cancelling.
    auto snap = co_await h.runs->snapshot();
    if (snap) run_id = snap->team_run_id;
  }
  h.child = ActiveChildTurn{run_id.value_or(""), "s1", TeammateRole::Teammate, "c1", "turn-1"};
  // A copy is handed over, so the reservation in the harness keeps its id for later steps.
  std::string reservation_id = h.reservation ? h.reservation->reservation_id : std::string();
  (void)co_await h.runs->record_child_started(std::move(reservation_id), h.child);
}
asio::awaitable<void> run_cancel(RunHarness& h) { (void)co_await h.runs->begin_cancel(std::nullopt, "stop"); }

// Prefixes of operations that put the manager in a named state.
std::vector<RunStep> state_steps(const std::string& state) {
  // The order within each list matters: a claim needs a recorded wake and a start needs the claim.
  // For "cancelling+starting" the cancel comes last, because a wake is refused once the run is
  // cancelling.
  if (state == "none") return {};
  if (state == "accepted") return {run_accept};
  if (state == "accepted+wake") return {run_accept, run_wake_s1};
  if (state == "starting") return {run_accept, run_wake_s1, run_claim_s1};
  if (state == "running") return {run_accept, run_wake_s1, run_claim_s1, run_start_s1};
  if (state == "cancelling") return {run_accept, run_cancel};
  if (state == "cancelling+child") return {run_accept, run_wake_s1, run_claim_s1, run_start_s1, run_cancel};
  if (state == "cancelling+starting") return {run_accept, run_wake_s1, run_claim_s1, run_cancel};
  // A non-fatal failure, since the fatal macros return void and cannot be used in a function with
  // a result. The misspelt state then acts like "none", but the test is already marked failed.
  ADD_FAILURE() << "unknown state " << state;
  return {};
}

// Stores the error text, or clears it on success, so the harness tells only of the last operation
// passed through here. Steps that drop their result with a void cast never reach it.
template <class T>
void keep_error(RunHarness& h, const TeamResult<T>& result) {
  h.error = result ? std::nullopt : std::optional<std::string>(result.error().to_string());
}

// One row of the table: the state to build, the one operation to apply and all that must be seen
// afterwards.
struct RunCase {
  std::string name;
  // A name known to state_steps; any other fails the test.
  std::string from;
  RunStep op;
  std::optional<TeamRunStatus> to;      // none: no run left
  std::array<std::size_t, 3> counts{};  // active, pending, starting
  // Compared as a whole, so order, repeats and extra events all count.
  std::vector<std::string> events;
  // Only the start of the text, so a row can leave out a part that varies. None means that the
  // harness must hold no error after the step.
  std::optional<std::string> error = std::nullopt;
};

// Runs every row on a fresh manager. Steps that set up the state are not checked here; their
// events are thrown away before the operation under test runs.
TEST(TeamRunStateMachine, OperationByRunState) {
  using S = TeamRunStatus;
  // These step lambdas capture nothing. A coroutine reaches its captures through the lambda
  // object, which may be gone when it resumes, while the harness comes in as a parameter and
  // outlives the run. The turn id must be the "turn-1" that run_start_s1 reported, or the
  // completion is ignored.
  const RunStep complete_ok = [](RunHarness& h) -> asio::awaitable<void> {
    co_await h.runs->record_child_completed("s1", "turn-1", S::Completed);
  };
  // The report itself is the same as above; only the turn's status differs, and that makes the run
  // end as failed, even when it was cancelling.
  const RunStep complete_failed_turn = [](RunHarness& h) -> asio::awaitable<void> {
    co_await h.runs->record_child_completed("s1", "turn-1", S::Failed);
  };
  // Dereferences the reservation, so it fits only states whose steps include a claim.
  const RunStep start_failed = [](RunHarness& h) -> asio::awaitable<void> {
    co_await h.runs->record_child_start_failed(h.reservation->reservation_id, "spawn failed");
  };
  // Ends a cancelling run when this was its last work, but leaves an open run running with zero
  // counts. In the first case the run's event comes before the child's, the reverse of a
  // completion.
  const RunStep cancelled = [](RunHarness& h) -> asio::awaitable<void> {
    co_await h.runs->record_child_cancelled(h.child);
  };
  // Drops all that the slot holds, be it a running or a starting child. With nothing else left the
  // run settles at once: completed if it was open, cancelled if it was cancelling.
  const RunStep purge_s1 = [](RunHarness& h) -> asio::awaitable<void> {
    (void)co_await h.runs->purge_slot("s1");
  };
  // The same call as run_accept with a new message id, but here the result is kept, as a second
  // message of this kind is refused while the run is active.
  const RunStep accept_lead = [](RunHarness& h) -> asio::awaitable<void> {
    keep_error(h, co_await h.runs->accept_user_message("m2", "lead", TeammateRole::Lead, false));
  };
  const RunStep begin_cancel = [](RunHarness& h) -> asio::awaitable<void> {
    keep_error(h, co_await h.runs->begin_cancel(std::nullopt, std::nullopt));
  };
  // Uses a slot that no state step touches, so the pending count of 1 in the first row can come
  // only from this wake.
  const RunStep wake_s2 = [](RunHarness& h) -> asio::awaitable<void> {
    keep_error(
        h, co_await h.runs->record_pending_wake("s2", TeammateRole::Teammate, TeamWakeSource::SpawnWelcome));
  };

  // Columns are name, starting state, operation, state after, counts, events and error. For
  // example "claim moves the wake" starts with one pending wake, counts 0, 1, 0; the claim turns
  // it into a starting child, counts 0, 0, 1, and sends one update. "first start" then goes from
  // 0, 0, 1 to 1, 0, 0.
  const std::vector<RunCase> cases = {
      {"wake queued", "accepted", wake_s2, S::Accepted, {0, 1, 0}, {"team.runUpdated"}},
      {"wake without a run",
       "none",
       wake_s2,
       std::nullopt,
       {},
       {},
       "Invalid request: no active team run for run-scoped wake"},
      {"wake while cancelling",
       "cancelling",
       wake_s2,
       S::Cancelling,
       {0, 0, 0},
       {},
       "Invalid request: no active team run for run-scoped wake"},
      {"claim moves the wake", "accepted+wake", run_claim_s1, S::Accepted, {0, 0, 1}, {"team.runUpdated"}},
      {"claim without a wake", "accepted", run_claim_s1, S::Accepted, {0, 0, 0}, {}},
      {"first start",
       "starting",
       run_start_s1,
       S::Running,
       {1, 0, 0},
       {"team.runStarted", "team.childTurnStarted"}},
      {"child completes the run",
       "running",
       complete_ok,
       std::nullopt,
       {},
       {"team.childTurnCompleted", "team.runCompleted"}},
      {"child fails the run",
       "running",
       complete_failed_turn,
       std::nullopt,
       {},
       {"team.childTurnCompleted", "team.runFailed"}},
      {"start failure fails the run", "starting", start_failed, std::nullopt, {}, {"team.runFailed"}},
      {"empty wake consumes the last wake",
       "accepted+wake",
       [](RunHarness& h) -> asio::awaitable<void> {
         // Read after the wake was recorded, so the look covers it. With that wake gone nothing is
         // left and the run completes without any turn.
         const auto seen = co_await h.runs->wakes_recorded("s1");
         co_await h.runs->record_empty_wake_observed("s1", seen);
       },
       std::nullopt,
       {},
       {"team.runCompleted"}},
      {"settle check of an idle run",
       "accepted",
       [](RunHarness& h) -> asio::awaitable<void> { co_await h.runs->maybe_complete(); },
       std::nullopt,
       {},
       {"team.runCompleted"}},
      {"settle check with work left",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> { co_await h.runs->maybe_complete(); },
       S::Running,
       {1, 0, 0},
       {"team.runUpdated"}},
      {"cancel begins", "running", begin_cancel, S::Cancelling, {1, 0, 0}, {"team.runUpdated"}},
      {"cancel without a run",
       "none",
       begin_cancel,
       std::nullopt,
       {},
       {},
       "Invalid request: no active team run to cancel"},
      {"second cancel",
       "cancelling",
       begin_cancel,
       S::Cancelling,
       {},
       {},
       "Invalid request: no active team run to cancel"},
      {"cancelled child settles the cancel",
       "cancelling+child",
       cancelled,
       std::nullopt,
       {},
       {"team.runCancelled", "team.childTurnCancelled"}},
      {"cancelled child of an open run",
       "running",
       cancelled,
       S::Running,
       {0, 0, 0},
       {"team.childTurnCancelled"}},
      {"completed child of a cancelling run",
       "cancelling+child",
       complete_ok,
       S::Cancelling,
       {0, 0, 0},
       {"team.childTurnCompleted"}},
      {"failed child of a cancelling run",
       "cancelling+child",
       complete_failed_turn,
       std::nullopt,
       {},
       {"team.childTurnCompleted", "team.runFailed"}},
      {"late start against cancel",
       "cancelling+starting",
       run_start_s1,
       S::Cancelling,
       {1, 0, 0},
       {"team.runUpdated", "team.childTurnStarted"}},
      {"start failure of a cancelled start",
       "cancelling+starting",
       start_failed,
       std::nullopt,
       {},
       {"team.runCancelled"}},
      {"force settle",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> { (void)co_await h.runs->force_settle("again"); },
       std::nullopt,
       {},
       {"team.runCancelled"}},
      {"try complete a cancel with nothing left",
       "cancelling",
       [](RunHarness& h) -> asio::awaitable<void> { (void)co_await h.runs->try_complete_cancelled(); },
       std::nullopt,
       {},
       {"team.runCancelled"}},
      {"try complete an open run",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> { (void)co_await h.runs->try_complete_cancelled(); },
       S::Running,
       {1, 0, 0},
       {}},
      {"purge the last work", "running", purge_s1, std::nullopt, {}, {"team.runCompleted"}},
      {"purge during a starting child", "starting", purge_s1, std::nullopt, {}, {"team.runCompleted"}},
      {"purge the last work of a cancel",
       "cancelling+child",
       purge_s1,
       std::nullopt,
       {},
       {"team.runCancelled"}},
      {"purge of a slot with nothing",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> { (void)co_await h.runs->purge_slot("s9"); },
       S::Running,
       {1, 0, 0},
       {}},
      {"message to the lead during a run",
       "running",
       accept_lead,
       S::Running,
       {1, 0, 0},
       {},
       "Invalid request: team run is already active"},
      {"intervention joins the run",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> {
         // With the last argument true the message joins the running run: no error, no event and
         // unchanged counts.
         keep_error(h, co_await h.runs->accept_user_message("m2", "s1", TeammateRole::Teammate, true));
       },
       S::Running,
       {1, 0, 0},
       {}},
      {"any message while cancelling",
       "cancelling",
       [](RunHarness& h) -> asio::awaitable<void> {
         // The same call that joins a running run is refused once the run is cancelling.
         keep_error(h, co_await h.runs->accept_user_message("m2", "s1", TeammateRole::Teammate, true));
       },
       S::Cancelling,
       {},
       {},
       "Invalid request: team run "},
      {"failed before the next message",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> { (void)co_await h.runs->complete_failed(); },
       std::nullopt,
       {},
       {"team.runFailed"}},
      {"cancelled child of another run",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> {
         // Slot and turn still match; only the run id differs. That alone must make the report
         // count for nothing, so the child stays active.
         auto other = h.child;
         other.team_run_id = "older-run";
         co_await h.runs->record_child_cancelled(other);
       },
       S::Running,
       {1, 0, 0},
       {}},
      {"cancel report of an older turn",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> {
         // The run and slot match but the turn does not: a late report of an earlier turn must not
         // remove the one now running.
         auto other = h.child;
         other.turn_id = "turn-0";
         co_await h.runs->record_child_cancelled(other);
       },
       S::Running,
       {1, 0, 0},
       {}},
      {"completion of another turn",
       "running",
       [](RunHarness& h) -> asio::awaitable<void> {
         // A completion carries no run id, so slot and turn are all that tie it to the child.
         co_await h.runs->record_child_completed("s1", "turn-0", S::Completed);
       },
       S::Running,
       {1, 0, 0},
       {}},
      {"start reported by another run",
       "starting",
       [](RunHarness& h) -> asio::awaitable<void> {
         // The reservation id is the real one while the run id is not. The reservation is used up,
         // so the starting count falls from 1 to 0, yet no child becomes active and no event is
         // sent.
         ActiveChildTurn other{"older-run", "s1", TeammateRole::Teammate, "c1", "t"};
         (void)co_await h.runs->record_child_started(h.reservation->reservation_id, std::move(other));
       },
       S::Accepted,
       {0, 0, 0},
       {}},
      {"start failure of a child cancelled while starting",
       "starting",
       [](RunHarness& h) -> asio::awaitable<void> {
         (void)co_await h.runs->begin_cancel_child("s1");
         // The child was marked for cancel first, so its failed start does not fail the run,
         // unlike the plain start failure above. The run stays accepted with nothing left in it,
         // and neither call sends an event.
         co_await h.runs->record_child_start_failed(h.reservation->reservation_id, "x");
       },
       S::Accepted,
       {0, 0, 0},
       {}},
  };

  for (const auto& c : cases) {
    // Puts the row's name into each failure message, since all rows share the same checks below.
    SCOPED_TRACE(c.name);
    RunHarness h;
    // Each step is run to its end before the next, as a later one reads what the earlier one
    // stored.
    for (const auto& step : state_steps(c.from)) run_to_end(step(h));
    // Drops the events of the setup, so that the comparison below sees only those of the
    // operation.
    h.events->take();
    h.error.reset();
    run_to_end(c.op(h));
    if (c.error) {
      // A fatal check returns from the whole test, so the rows after a failing one are not run.
      ASSERT_TRUE(h.error.has_value());
      EXPECT_TRUE(h.error->starts_with(*c.error)) << *h.error;
    } else {
      EXPECT_EQ(h.error, std::nullopt);
    }
    EXPECT_EQ(h.events->take_names(), c.events);
    auto record = run_to_end(h.runs->snapshot());
    // Both sides must agree that a run is left or not; the status check below relies on this to
    // read the expected value.
    ASSERT_EQ(record.has_value(), c.to.has_value());
    // A settled run leaves no record, so its row has no status or counts to compare.
    if (!record) continue;
    EXPECT_EQ(record->status, *c.to);
    // For an operation refused on a cancelling run only the status, error and events are compared.
    if (c.error && c.from == "cancelling") continue;
    EXPECT_EQ(record->active_children.size(), c.counts[0]);
    EXPECT_EQ(record->pending_wake_count(), c.counts[1]);
    EXPECT_EQ(record->starting_children.size(), c.counts[2]);
  }
}

// Follows the run id through the acks: a message that joins gets the id of the open run, and one
// sent after the run settled gets a new id.
TEST(TeamRunStateMachine, AcceptJoinsOrOpensAndAcksCarryTheRun) {
  RunHarness h;
  auto first = run_to_end(h.runs->accept_user_message("m1", "lead", TeammateRole::Lead, false));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, TeamRunStatus::Accepted);
  EXPECT_EQ(first->target_slot_id, "lead");
  EXPECT_EQ(first->target_role, "lead");
  auto events = h.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "team.runAccepted");
  EXPECT_EQ(events[0].owner_id, "u1");
  // The event and the ack must name the same run, so that a listener can match them.
  EXPECT_EQ(events[0].data["team_run_id"], first->team_run_id);

  auto joined = run_to_end(h.runs->accept_user_message("m2", "s1", TeammateRole::Teammate, true));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->team_run_id, first->team_run_id);
  EXPECT_EQ(joined->target_slot_id, "lead");  // the run keeps its own target
  EXPECT_EQ(joined->message_id, "m2");
  // Joining is silent: the accepted event is sent when a run opens, not for each message.
  EXPECT_TRUE(h.events->take().empty());

  // The accepted messages left no wake, so nothing holds the run and the check ends it.
  run_to_end(h.runs->maybe_complete());
  EXPECT_EQ(run_to_end(h.runs->active_run_id()), std::nullopt);
  // A message id is optional; the run opens without one.
  auto next = run_to_end(h.runs->accept_user_message(std::nullopt, "lead", TeammateRole::Lead, false));
  ASSERT_TRUE(next);
  EXPECT_NE(next->team_run_id, first->team_run_id);
}

// A message accepted into a run is written and its target woken after the
// accept: a loop that finds the mailbox empty in between (it was already
// awake) must not complete the run, or the message is never answered.
TEST(TeamRunStateMachine, ARunWaitsForTheDeliveriesItAccepted) {
  RunHarness h;
  // Unlike accept_user_message, this also counts a delivery in progress, which holds the run open
  // until end_delivery is called with its run id.
  auto ack = run_to_end(h.runs->accept_user_delivery("lead", TeammateRole::Lead, true));
  ASSERT_TRUE(ack);
  // The inner read runs first, so this is an up-to-date look that finds nothing. Without the open
  // delivery it would settle the run, as would the check after it.
  run_to_end(h.runs->record_empty_wake_observed("lead", run_to_end(h.runs->wakes_recorded("lead"))));
  run_to_end(h.runs->maybe_complete());
  EXPECT_EQ(run_to_end(h.runs->active_run_id()), ack->team_run_id);

  // A second message joins while the first is still being delivered.
  auto joined = run_to_end(h.runs->accept_user_delivery("lead", TeammateRole::Lead, true));
  ASSERT_TRUE(joined);
  ASSERT_TRUE(
      run_to_end(h.runs->record_pending_wake("lead", TeammateRole::Lead, TeamWakeSource::UserMessage)));
  // Two deliveries are open here, so the two calls with the run's own id bring the count from 2 to
  // 1 and then to 0, while the foreign id between them takes nothing off.
  run_to_end(h.runs->end_delivery(ack->team_run_id));
  run_to_end(h.runs->end_delivery("another-run"));  // not this run's: changes nothing
  run_to_end(h.runs->end_delivery(ack->team_run_id));
  // The recorded wake keeps it open until the slot has seen it.
  EXPECT_EQ(run_to_end(h.runs->active_run_id()), ack->team_run_id);
  (void)h.events->take();
  // The count is read after the wake was recorded, so this look consumes it. That was the last
  // thing holding the run, which now settles with no separate check.
  run_to_end(h.runs->record_empty_wake_observed("lead", run_to_end(h.runs->wakes_recorded("lead"))));
  EXPECT_EQ(run_to_end(h.runs->active_run_id()), std::nullopt);
  auto events = h.events->take();
  ASSERT_FALSE(events.empty());
  // Only the last event is fixed; others may come before it.
  EXPECT_EQ(events.back().name, "team.runCompleted");

  // A delivery whose wake failed ends too: the run completes then.
  auto lone = run_to_end(h.runs->accept_user_delivery("lead", TeammateRole::Lead, true));
  ASSERT_TRUE(lone);
  // Ending the last delivery settles the run by itself, since no wake was recorded for it.
  run_to_end(h.runs->end_delivery(lone->team_run_id));
  EXPECT_EQ(run_to_end(h.runs->active_run_id()), std::nullopt);
}

// A slot that looked at its mailbox before a message was written and its
// wake recorded finds it empty: that wake stays for the slot to claim (it is
// woken again and then finds the message); a look after the wake consumes it.
TEST(TeamRunStateMachine, AnEmptyMailboxSeenBeforeAWakeWasRecordedLeavesThatWake) {
  RunHarness h;
  run_to_end(run_accept(h));
  // Stands for the moment at which the slot looked: the number of wakes recorded for it so far.
  const auto before = run_to_end(h.runs->wakes_recorded("s1"));
  run_to_end(run_wake_s1(h));
  // Each recorded wake adds one to its own slot's number, and other slots are not affected.
  EXPECT_EQ(run_to_end(h.runs->wakes_recorded("s1")), before + 1);
  EXPECT_EQ(run_to_end(h.runs->wakes_recorded("s2")), 0U);
  // The look is older than the wake, as its number is one below the current one, so the wake must
  // survive it.
  run_to_end(h.runs->record_empty_wake_observed("s1", before));
  auto kept = run_to_end(h.runs->snapshot());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pending_wake_count_for_slot("s1"), 1U);
  // The wake is not just counted but can still be claimed, which is how the slot gets to the
  // message.
  EXPECT_TRUE(run_to_end(h.runs->claim_wake_for_turn("s1", "c1", TeammateRole::Teammate)));

  // Another slot's wake does not hold back this slot's look, and a look
  // after the slot's own wake consumes it (the run then completes).
  RunHarness g;
  run_to_end(run_accept(g));
  run_to_end(run_wake_s1(g));
  const auto after = run_to_end(g.runs->wakes_recorded("s1"));
  ASSERT_TRUE(
      run_to_end(g.runs->record_pending_wake("s2", TeammateRole::Teammate, TeamWakeSource::McpSendMessage)));
  // The number was taken before s2's wake. As numbers are kept per slot, that wake does not make
  // the look at s1 out of date.
  run_to_end(g.runs->record_empty_wake_observed("s1", after));
  auto left = run_to_end(g.runs->snapshot());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->pending_wake_count_for_slot("s1"), 0U);
  // The wake of s2 was all that kept the run open, so consuming it completes the run.
  run_to_end(g.runs->record_empty_wake_observed("s2", run_to_end(g.runs->wakes_recorded("s2"))));
  EXPECT_EQ(run_to_end(g.runs->active_run_id()), std::nullopt);
}

// Teammates that settle at once each wake the lead: its loop is signalled
// once for them all. The turn claims one wake and the look after it, which
// finds nothing more, answers every other: the run completes.
TEST(TeamRunStateMachine, AnEmptyLookAnswersEveryWakeOfTheSlotRecordedBeforeIt) {
  RunHarness g;
  run_to_end(run_accept(g));
  // Four wakes are recorded and the claim below takes one, which leaves three pending. The number
  // read after the claim covers all four, so the single empty look clears the three.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(run_to_end(
        g.runs->record_pending_wake("lead", TeammateRole::Lead, TeamWakeSource::IdleNotification)));
  ASSERT_TRUE(run_to_end(g.runs->claim_wake_for_turn("lead", "c0", TeammateRole::Lead)));
  const auto seen = run_to_end(g.runs->wakes_recorded("lead"));
  // A wake of another slot stays for that slot.
  ASSERT_TRUE(
      run_to_end(g.runs->record_pending_wake("s2", TeammateRole::Teammate, TeamWakeSource::McpSendMessage)));
  run_to_end(g.runs->record_empty_wake_observed("lead", seen));
  auto left = run_to_end(g.runs->snapshot());
  ASSERT_TRUE(left);
  EXPECT_EQ(left->pending_wake_count_for_slot("lead"), 0U);
  EXPECT_EQ(left->pending_wake_count_for_slot("s2"), 1U);
  run_to_end(g.runs->record_empty_wake_observed("s2", run_to_end(g.runs->wakes_recorded("s2"))));
  // The lead's claimed turn was not reported as started, so a starting child still holds the run
  // and there is a record to read.
  EXPECT_EQ(run_to_end(g.runs->snapshot())->pending_wake_count(), 0U);
}

// A child is cancelled while it is still starting and its start is reported only afterwards. The
// start is recorded and handed back for the caller to cancel, and the run's status does not move.
TEST(TeamRunStateMachine, LateStartGivesTheChildBackAndNeverStartsTheRun) {
  RunHarness h;
  for (const auto& step : state_steps("starting")) run_to_end(step(h));
  auto target = run_to_end(h.runs->begin_cancel_child("s1"));
  ASSERT_TRUE(target);
  ASSERT_TRUE(std::holds_alternative<ChildCancelStarting>(*target));
  // The cancel is noted on the reservation, as there is no turn to cancel yet; the late start is
  // recognised by this mark.
  EXPECT_TRUE(std::get<ChildCancelStarting>(*target).reservation.cancel_requested);
  h.events->take();

  const auto run_id = run_to_end(h.runs->active_run_id()).value();
  ActiveChildTurn child{run_id, "s1", TeammateRole::Teammate, "c1", "turn-1"};
  auto late = run_to_end(h.runs->record_child_started(h.reservation->reservation_id, child));
  // The returned child is the one to cancel. An ordinary start returns nothing, as the second
  // start below shows.
  EXPECT_EQ(late, child);
  auto record = run_to_end(h.runs->snapshot());
  EXPECT_EQ(record->status, TeamRunStatus::Accepted);
  // The start time is set although the status stays accepted. The next start finds it set, so it
  // sends an update instead of a second first-start event.
  EXPECT_TRUE(record->started_at.has_value());
  run_to_end(h.runs->record_child_cancelled(child));
  EXPECT_EQ(h.events->take_names(), (std::vector<std::string>{"team.runUpdated", "team.childTurnStarted",
                                                              "team.childTurnCancelled"}));

  // A later ordinary start moves it to running without "team.runStarted".
  run_to_end(run_wake_s1(h));
  // Replaces the reservation in the harness, so the start below names the new one and not the
  // cancelled one.
  run_to_end(run_claim_s1(h));
  h.events->take();
  child.turn_id = "turn-2";
  EXPECT_EQ(run_to_end(h.runs->record_child_started(h.reservation->reservation_id, child)), std::nullopt);
  EXPECT_EQ(h.events->take_names(), (std::vector<std::string>{"team.runUpdated", "team.childTurnStarted"}));
  EXPECT_EQ(run_to_end(h.runs->snapshot())->status, TeamRunStatus::Running);
}

// Shows which slots can be cancelled: for a single child, one with an active or starting turn; for
// the whole run, also the run's own target.
TEST(TeamRunStateMachine, CancelTargetsAndChildCancelTargets) {
  RunHarness h;
  for (const auto& step : state_steps("running")) run_to_end(step(h));
  run_to_end(h.runs->record_pending_wake("s2", TeammateRole::Teammate, TeamWakeSource::McpSendMessage));
  run_to_end(h.runs->record_pending_wake("s3", TeammateRole::Teammate, TeamWakeSource::McpSendMessage));

  // A child that already runs comes back as the active variant with its turn id, where the
  // starting child of the test above came back with its reservation.
  auto active = run_to_end(h.runs->begin_cancel_child("s1"));
  ASSERT_TRUE(active && std::holds_alternative<ChildCancelActive>(*active));
  EXPECT_EQ(std::get<ChildCancelActive>(*active).child.turn_id, "turn-1");
  // s2 has only a queued wake, so there is no turn to cancel and the call fails without touching
  // the run.
  auto nothing = run_to_end(h.runs->begin_cancel_child("s2"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "Invalid request: agent s2 has no active or starting child turn");

  // Queued wakes do not make a slot a target.
  auto only_wakes = run_to_end(h.runs->begin_cancel("s2", std::nullopt));
  ASSERT_FALSE(only_wakes);
  EXPECT_EQ(only_wakes.error().to_string(), "Agent not found: s2");
  h.events->take();
  // The run's own target may be named without a child turn.
  ASSERT_TRUE(run_to_end(h.runs->begin_cancel("lead", "user stop")));
  auto events = h.events->take();
  ASSERT_EQ(events.size(), 1u);
  // The wakes of s2 and s3 were pending; beginning the cancel drops both, so the count goes from 2
  // to 0 within the same update.
  EXPECT_EQ(events[0].data["pending_wake_count"], 0);
  EXPECT_EQ(events[0].data["status"], "cancelling");
  EXPECT_EQ(run_to_end(h.runs->snapshot())->cancel_reason, "user stop");

  // The turn of s1 is still active here, as no report of its end was made. Forcing does not wait
  // for one: the ack shows the run cancelled with all three counts at zero.
  auto forced = run_to_end(h.runs->force_settle(std::nullopt));
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->status, TeamRunStatus::Cancelled);
  EXPECT_EQ(forced->active_child_count + forced->pending_wake_count + forced->starting_child_count, 0u);
}

// Thirty slots start and report on a pool of threads at once: the run
// settles exactly once, after the last report.
TEST(TeamRunStateMachine, ManySlotsReportingAtOnceSettleTheRunOnce) {
  RunHarness h;
  run_to_end(run_accept(h));
  constexpr int kSlots = 30;
  // All wakes are recorded before the pool gets any work. A slot that finishes early therefore
  // still leaves the others' wakes pending, and the run cannot settle halfway through.
  for (int i = 0; i < kSlots; ++i) {
    run_to_end(h.runs->record_pending_wake("s" + std::to_string(i), TeammateRole::Teammate,
                                           TeamWakeSource::McpSendMessage));
  }
  const auto run_id = run_to_end(h.runs->active_run_id()).value();
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kSlots; ++i) {
    // The lambda dies at the end of each loop turn while its coroutine may still be running, so
    // nothing is captured: the manager and the strings are parameters by value and live in the
    // coroutine's own frame.
    auto slot_turn = [](std::shared_ptr<TeamRunManager> runs, std::string slot,
                        std::string run) -> asio::awaitable<void> {
      auto reservation = co_await runs->claim_wake_for_turn(slot, "c-" + slot, TeammateRole::Teammate);
      // A missing reservation ends the slot quietly, but the count of completed turns below would
      // then fall short of thirty.
      if (!reservation) co_return;
      ActiveChildTurn child{run, slot, TeammateRole::Teammate, "c-" + slot, "turn-" + slot};
      (void)co_await runs->record_child_started(reservation->reservation_id, child);
      co_await runs->record_child_completed(slot, child.turn_id, TeamRunStatus::Completed);
      // The last completion has already settled the run, so these extra checks race with the
      // reports and must not lead to a second end event.
      co_await runs->maybe_complete();
    };
    done.push_back(
        asio::co_spawn(pool, slot_turn(h.runs, "s" + std::to_string(i), run_id), asio::use_future));
  }
  // Waits for each slot and rethrows what its coroutine threw, so an exception on a pool thread
  // fails the test.
  for (auto& f : done) f.get();
  pool.join();
  const auto names = h.events->take_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "team.runCompleted"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "team.runStarted"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "team.childTurnCompleted"), kSlots);
  // No report may follow the end of the run, whichever thread sent it.
  EXPECT_EQ(names.back(), "team.runCompleted");
  EXPECT_FALSE(run_to_end(h.runs->snapshot()).has_value());
}

}  // namespace
}  // namespace mirbex::team
