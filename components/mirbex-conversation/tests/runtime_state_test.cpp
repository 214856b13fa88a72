// Turn claims, lifecycle marks and the runtime summary.

#include "mirbex/conversation/runtime_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirbex::conversation {
namespace {

using api_types::conversation::ConversationRuntimeStateKind;

// Starts 32 threads that claim the same conversation with different turn ids, then checks that one
// holds it and that each other got the busy text.
TEST(TurnClaims, ManyTasksRaceForOneConversationAndExactlyOneWins) {
  auto state = ConversationRuntimeStateService::create();
  constexpr int kTasks = 32;
  std::atomic<int> ready{0};
  // One slot per thread, sized up front, so the threads write without a lock. The winning claim
  // stays here until the test ends; dropped inside its thread, it would free the conversation and
  // let a second thread win.
  std::vector<std::optional<TurnClaim>> won(kTasks);
  std::vector<std::string> refusals(kTasks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kTasks; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Spins until all threads have started, so that the claims really overlap instead of running
      // one after another.
      while (ready.load() < kTasks) {
      }
      auto claim = state->try_claim_turn("c1", "turn_" + std::to_string(i));
      if (claim) {
        won[i].emplace(std::move(*claim));
      } else {
        refusals[i] = claim.error().to_string();
      }
    });
  }
  // The slots are read only after every thread has been joined.
  for (auto& t : threads) t.join();
  int winners = 0;
  for (int i = 0; i < kTasks; ++i) {
    if (won[i].has_value()) {
      ++winners;
      // Holds because the winner's claim is still alive in its slot.
      EXPECT_EQ(state->active_turn_id_for("c1"), "turn_" + std::to_string(i));
    } else {
      EXPECT_EQ(refusals[i], "Conversation is busy: conversation c1 is already running");
    }
  }
  EXPECT_EQ(winners, 1);
}

TEST(TurnClaims, DroppedClaimFreesTheConversation) {
  auto state = ConversationRuntimeStateService::create();
  {
    auto claim = state->try_claim_turn("c1", "t1");
    ASSERT_TRUE(claim.has_value());
    EXPECT_TRUE(state->is_claimed("c1"));
    // The same turn id is refused too; another conversation is free.
    EXPECT_EQ(state->try_claim_turn("c1", "t1").error(),
              ConversationError::busy("conversation c1 is already running"));
    // This claim is a temporary and is released at the end of the statement.
    EXPECT_TRUE(state->try_claim_turn("c2", "t2").has_value());
  }
  // Leaving the block destroyed the claim, which is what frees c1.
  EXPECT_FALSE(state->is_claimed("c1"));
  auto again = state->try_claim_turn("c1", "t3");
  ASSERT_TRUE(again.has_value());
  // A moved-from claim releases nothing; the moved-to one still holds.
  TurnClaim moved = std::move(*again);
  EXPECT_TRUE(state->is_claimed("c1"));
  EXPECT_EQ(moved.turn_id(), "t3");
}

// Sets up several reasons to refuse at once and checks which one is reported. c1 is both held and
// being deleted, and answers with the deletion; after shutdown every id answers with the shutdown,
// even c3, which was never touched.
TEST(TurnClaims, RefusalsInOrderShutdownThenDeletingThenHeld) {
  auto state = ConversationRuntimeStateService::create();
  auto held = state->try_claim_turn("c1", "t1");
  ASSERT_TRUE(held.has_value());
  // True for c1, which has a running turn, and false for c2, which has none; the mark is set in
  // both cases, as the refusals below show.
  EXPECT_TRUE(state->mark_deleting("c1"));
  EXPECT_FALSE(state->mark_deleting("c2"));
  EXPECT_EQ(state->try_claim_turn("c1", "t2").error(),
            ConversationError::busy("conversation c1 is being deleted"));
  EXPECT_EQ(state->try_claim_turn("c2", "t2").error(),
            ConversationError::busy("conversation c2 is being deleted"));
  state->clear_deleting("c2");
  // The result is the number of claims still held: only that of c1.
  EXPECT_EQ(state->mark_shutting_down(), 1U);
  for (const char* id : {"c1", "c2", "c3"}) {
    EXPECT_EQ(state->try_claim_turn(id, "t9").error(),
              ConversationError::busy("conversation runtime is shutting down"));
    EXPECT_EQ(state->lifecycle_for(id), ConversationLifecycle::ShuttingDown);
  }
  // Claims held at shutdown release normally and take sequence numbers.
  const ReleaseReport report = held->release_report();
  // The first release on this service, so it takes sequence number 1.
  EXPECT_EQ(report, (ReleaseReport{1, true, false}));
  // Releasing the claim also removed the deleting mark.
  EXPECT_FALSE(state->is_deleting("c1"));
}

// Follows the sequence through one claim: the direct call takes 1, the matching release 2, and the
// repeated release none, so the last call gets 3.
TEST(TurnClaims, ReleaseReportsAndSequence) {
  auto state = ConversationRuntimeStateService::create();
  EXPECT_EQ(state->next_end_seq(), 1U);
  auto claim = state->try_claim_turn("c1", "t1");
  ASSERT_TRUE(claim.has_value());
  // A foreign turn id releases nothing; the claim still holds.
  EXPECT_EQ(claim->release_report_for_turn("other"), ReleaseReport{});
  EXPECT_TRUE(state->is_claimed("c1"));
  EXPECT_TRUE(state->mark_cancelling_if_turn("c1", "t1"));
  // The mark needs both the conversation and its running turn to match; c2 has no claim at all.
  EXPECT_FALSE(state->mark_cancelling_if_turn("c1", "other"));
  EXPECT_FALSE(state->mark_cancelling_if_turn("c2", "t1"));
  // Clearing is tied to the turn as well, so a late call for another turn leaves the mark in
  // place.
  state->clear_cancelling_if_turn("c1", "other");
  EXPECT_TRUE(state->is_cancelling("c1"));
  EXPECT_EQ(claim->release_report_for_turn("t1"), (ReleaseReport{2, false, true}));
  // The release took the cancelling mark with it, so the next turn does not start out cancelled.
  EXPECT_FALSE(state->is_cancelling("c1"));
  // Twice: the zero report, no sequence taken.
  EXPECT_EQ(claim->release_report(), ReleaseReport{});
  EXPECT_EQ(state->next_end_seq(), 3U);
}

TEST(TurnClaims, ClaimOutlivingItsRuntimeStateReleasesToZero) {
  auto state = ConversationRuntimeStateService::create();
  auto claim = state->try_claim_turn("c1", "t1");
  ASSERT_TRUE(claim.has_value());
  // Drops the test's handle to the service while the claim is still held; releasing afterwards
  // must give the zero report and not reach into a destroyed service.
  state.reset();
  EXPECT_EQ(claim->release_report(), ReleaseReport{});
}

// The marks are added one by one and none is cleared, so each step shows the newer mark outranking
// those already set.
TEST(TurnClaims, LifecyclePrecedence) {
  auto state = ConversationRuntimeStateService::create();
  auto claim = state->try_claim_turn("c1", "t1");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(state->lifecycle_for("c1"), ConversationLifecycle::Active);
  state->mark_cancelling_if_turn("c1", "t1");
  EXPECT_EQ(state->lifecycle_for("c1"), ConversationLifecycle::Cancelling);
  state->mark_deleting("c1");
  EXPECT_EQ(state->lifecycle_for("c1"), ConversationLifecycle::Deleting);
  state->mark_shutting_down();
  EXPECT_EQ(state->lifecycle_for("c1"), ConversationLifecycle::ShuttingDown);
  EXPECT_TRUE(state->is_shutting_down());
}

// Each case combines a claim, a cancelling mark, a task status and a number of pending approvals,
// and names the one state that wins. Only the free case with a finished task may send.
TEST(TurnClaims, SummaryPrecedence) {
  using S = ConversationRuntimeStateKind;
  using common::ConversationStatus;
  struct Case {
    const char* name;
    bool claimed;
    bool cancelling;
    std::optional<ConversationStatus> task_status;
    std::uint64_t pending;
    S state;
    bool can_send;
  };
  const std::vector<Case> cases = {
      {"pending approvals win over cancelling", true, true, ConversationStatus::Running, 2,
       S::WaitingConfirmation, false},
      {"cancelling", true, true, ConversationStatus::Running, 0, S::Cancelling, false},
      {"task running", true, false, ConversationStatus::Running, 0, S::Running, false},
      {"free but task running", false, false, ConversationStatus::Running, 0, S::Running, false},
      {"claimed, task not running", true, false, ConversationStatus::Pending, 0, S::Starting, false},
      {"claimed, no task", true, false, std::nullopt, 0, S::Starting, false},
      {"free", false, false, ConversationStatus::Finished, 0, S::Idle, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ConversationRuntimeStateService::create();
    std::optional<TurnClaim> claim;
    // Kept outside the if so that the turn is still held when the summary is built.
    if (c.claimed) claim.emplace(std::move(*state->try_claim_turn("c1", "t1")));
    // Has to follow the claim, because the mark is refused without a running turn.
    if (c.cancelling) state->mark_cancelling_if_turn("c1", "t1");
    const auto summary = state->summary_from_parts("c1", c.task_status, c.task_status.has_value(), c.pending);
    EXPECT_EQ(summary.state, c.state);
    EXPECT_EQ(summary.can_send_message, c.can_send);
    // In these cases processing is the exact opposite of being able to send.
    EXPECT_EQ(summary.is_processing, !c.can_send);
    EXPECT_EQ(summary.pending_confirmations, c.pending);
    // The turn id comes from the claim, not from the task: "free but task running" reads as
    // Running but has no turn id.
    EXPECT_EQ(summary.turn_id, c.claimed ? std::optional<std::string>("t1") : std::nullopt);
  }
}

// An approval resolved before a turn must not count as an answer within it. The new claim sets the
// old resolution aside: the lookup that respects this finds nothing, while the plain peek still
// sees it.
TEST(TurnClaims, ClaimStartsANewApprovalGeneration) {
  auto state = ConversationRuntimeStateService::create();
  PendingTool tool;
  tool.conversation_id = "c1";
  tool.key = "k";
  tool.call_id = "k";
  state->approvals().register_replacing(tool, false);
  // Taking the registered tool records its resolution, which the first lookup below finds because
  // no claim has been made yet.
  state->approvals().take("c1", "k",
                          ToolResolution{DecidedBy::desktop(), 5, std::nullopt, false, ToolOutcome::Allowed});
  EXPECT_EQ(state->approvals().peek_unless_set_aside("c1", "k").kind, Taken::Kind::Resolved);
  auto claim = state->try_claim_turn("c1", "t1");
  ASSERT_TRUE(claim.has_value());
  EXPECT_EQ(state->approvals().peek_unless_set_aside("c1", "k").kind, Taken::Kind::Missing);
  EXPECT_EQ(state->approvals().peek("c1", "k").kind, Taken::Kind::Resolved);
}

}  // namespace
}  // namespace mirbex::conversation
