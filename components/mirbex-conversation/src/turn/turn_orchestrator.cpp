// The user turn task. Until the agent side of a turn is wired in, a started
// turn ends at once as failed, with its claim released and its end recorded.

#include "mirbex/conversation/turn/orchestrator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace mirbex::conversation {

boost::asio::awaitable<void> ConversationTurnOrchestrator::spawn_user_turn(
    ConversationTurnOrchestrator orchestrator, TurnStartInput input) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor,
      [](ConversationTurnOrchestrator o, TurnStartInput in) -> boost::asio::awaitable<void> {
        co_await run_user_turn(std::move(o), std::move(in));
      }(std::move(orchestrator), std::move(input)),
      boost::asio::detached);
}

boost::asio::awaitable<bool> ConversationTurnOrchestrator::run_user_turn(ConversationTurnOrchestrator orchestrator,
                                                                         TurnStartInput input) {
  auto report = input.claim.release_report_for_turn(input.turn_id);
  co_await orchestrator.service_.complete_released(input.row.id, input.turn_id, TurnOutcome::Error,
                                                   std::nullopt, report);
  co_return true;
}

}  // namespace mirbex::conversation
