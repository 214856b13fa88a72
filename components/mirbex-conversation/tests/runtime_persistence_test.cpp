// Which runtime writes pass in each lifecycle, and turn continuation.

#include "mirbex/conversation/runtime_persistence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirbex::conversation {
namespace {

using W = RuntimeWriteKind;
using L = ConversationLifecycle;

// Runs every write kind against each lifecycle on a fresh service. The kinds listed as allowed
// must pass and the rest must be refused, so a case also fails when a lifecycle lets through a
// kind it does not list.
TEST(RuntimePersistencePolicy, AllowedKindsPerLifecycle) {
  struct Case {
    const char* name;
    // The claim is handed out through the second parameter because it has to outlive the call: a
    // claim dropped inside prepare would release the turn and end the cancelling state.
    void (*prepare)(ConversationRuntimeStateService&, std::optional<TurnClaim>&);
    std::vector<W> allowed;
    L lifecycle;
  };
  std::vector<W> every;
  // Counts on the kinds being numbered from 0 without gaps, with StartupRecovery last; a kind
  // added after it would not be tried.
  for (int k = 0; k <= static_cast<int>(W::StartupRecovery); ++k) every.push_back(static_cast<W>(k));
  const std::vector<Case> cases = {
      {"active", [](ConversationRuntimeStateService&, std::optional<TurnClaim>&) {}, every, L::Active},
      {"cancelling",
       [](ConversationRuntimeStateService& s, std::optional<TurnClaim>& c) {
         // The claim comes first, since the cancelling mark only takes hold for the turn that is
         // running.
         c.emplace(std::move(*s.try_claim_turn("c1", "t1")));
         s.mark_cancelling_if_turn("c1", "t1");
       },
       {W::AssistantTextCreate, W::AssistantTextFlush, W::AssistantTextFinalize, W::AssistantThinkingFinalize,
        W::ToolCallPersist, W::AcpToolCallPersist, W::ToolGroupPersist, W::TerminalFinalize,
        W::ConversationFinished},
       L::Cancelling},
      {"deleting",
       [](ConversationRuntimeStateService& s, std::optional<TurnClaim>&) { s.mark_deleting("c1"); },
       {W::UserMessage},
       L::Deleting},
      {"shutting down",
       [](ConversationRuntimeStateService& s, std::optional<TurnClaim>&) { s.mark_shutting_down(); },
       {W::UserMessage},
       L::ShuttingDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = ConversationRuntimeStateService::create();
    std::optional<TurnClaim> claim;
    c.prepare(*state, claim);
    const RuntimePersistenceCoordinator coordinator(state);
    for (const W kind : every) {
      const bool expected = std::find(c.allowed.begin(), c.allowed.end(), kind) != c.allowed.end();
      const PersistenceDecision d = coordinator.decide("c1", kind);
      EXPECT_EQ(d.allowed, expected) << write_kind_name(kind);
      // A passed write reads 4 in any lifecycle, a refused one the number of the lifecycle that
      // refused it.
      EXPECT_EQ(d.value(), expected ? 4 : static_cast<std::uint8_t>(c.lifecycle)) << write_kind_name(kind);
    }
  }
}

TEST(TurnContinuation, DecisionsInOrder) {
  using Stop = ContinuationDecision::Stop;
  const TurnContinuationPolicy policy;
  const RelayOutcome two{{"A", "B"}, false};
  // Three continuations done and two results: the results are joined by a line break and the count
  // becomes 4. The stop value carries no meaning while go_on is true.
  EXPECT_EQ(policy.decide("c1", 3, two, L::Active),
            (ContinuationDecision{true, "A\nB", 4, Stop::NoCommandResults}));
  // With 4 done the limit is reached, so 3 is the highest count that still goes on.
  EXPECT_EQ(policy.decide("c1", 4, two, L::Active).stop, Stop::LimitReached);
  EXPECT_FALSE(policy.decide("c1", 4, two, L::Active).go_on);
  EXPECT_EQ(policy.decide("c1", 0, two, L::Cancelling).stop, Stop::NotActive);
  // A result is present here, yet the error flag alone stops the turn.
  EXPECT_EQ(policy.decide("c1", 0, RelayOutcome{{"A"}, true}, L::Active).stop, Stop::TerminalError);
  EXPECT_EQ(policy.decide("c1", 0, RelayOutcome{}, L::Active).stop, Stop::NoCommandResults);
}

}  // namespace
}  // namespace mirbex::conversation
