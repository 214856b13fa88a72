// A turn run for an agent team: the checks and the claim of a message send,
// then the user-turn pipeline awaited in place. No user row is stored; the
// content reaches the agent only as the turn's input.

#include "mirbex/conversation/turn/team_turn.hpp"

#include <boost/asio/awaitable.hpp>

#include "../log.hpp"
#include "mirbex/ai_agent/protocol/send_error.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/persistence/send_failure_tip.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/turn/orchestrator.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

boost::asio::awaitable<std::expected<ConversationAgentTurnOutcome, ConversationError>>
ConversationService::run_agent_turn(ConversationAgentTurnRequest request) const {
  if (common::is_blank(request.content))
    co_return std::unexpected(ConversationError::bad_request("Agent turn content must not be empty"));

  auto row = co_await owned_conversation(request.conversation_id, request.user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (auto refused = reject_deprecated_runtime_row(*row); !refused)
    co_return std::unexpected(std::move(refused.error()));
  if (auto held = co_await refuse_held_conversation(request.conversation_id); !held)
    co_return std::unexpected(std::move(held.error()));

  const std::string conversation_id = request.conversation_id;
  std::string turn_id = mint_turn_id();
  auto claim = runtime_state_->try_claim_turn(conversation_id, turn_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));

  // A turn a stop cut here is continued from what it kept, never run again
  // from its start: its mail is still unread, so this turn's input holds it
  // again, and the agent is told what it wrote and which tools already ran.
  // Read while the claim holds the conversation and before this turn is
  // recorded running, which ends the cut turn's record.
  std::expected<std::optional<db::CutTurn>, db::DbError> cut;
  cut = co_await conversation_repo_->get_cut_turn(conversation_id);
  if (!cut) co_return std::unexpected(ConversationError(std::move(cut.error())));
  bool continued = false;
  if (*cut) {
    if (auto continuation = cut_turn_continuation(request.content, (*cut)->kept)) {
      request.content = std::move(*continuation);
      continued = true;
    }
  }

  co_await record_running_turn(conversation_id, turn_id);
  if (continued)
    common::log_event(*logger(), spdlog::level::info, "Cut turn continued",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  runtime_state_->events().publish(conversation_id, event::Changed{});
  if (request.on_turn_started) co_await request.on_turn_started(conversation_id, turn_id);

  auto options = co_await build_task_options(*row);
  if (!options) {
    const auto& error = options.error();
    const auto send_error = ai_agent::protocol::AgentSendError::from_agent_error(error.to_agent_error());
    // Arguments are built before the awaits: GCC mishandles temporaries
    // made inside a co_await expression.
    std::optional<std::string> code{std::string(error.error_code())};
    std::optional<std::string> owner{row->user_id};
    co_await persist_and_broadcast_send_failure_tip(*this, conversation_id, turn_id, send_error,
                                                    std::move(code), std::move(owner));
    auto report = claim->release_report();
    std::optional<api_types::agent_error::AgentErrorOwnership> owned_by =
        api_types::agent_error::AgentErrorOwnership::UserAgent;
    co_await complete_released(conversation_id, turn_id, TurnOutcome::Error, owned_by, report);
    co_return ConversationAgentTurnOutcome{conversation_id, std::move(turn_id),
                                           runtime_summary_for(conversation_id), true};
  }

  co_await ensure_workspace_skill_links(conversation_id, *options);
  std::string workspace = options->workspace.requested_path;
  TurnStartInput input{
      std::move(*row),
      std::move(*options),
      std::move(request.user_id),
      api_types::conversation::SendMessageRequest{std::move(request.content), std::move(request.files),
                                                  std::move(request.inject_skills), false},
      std::move(workspace),
      turn_id,
      std::move(*claim)};
  ConversationTurnOrchestrator orchestrator(*this, task_manager_);
  const bool failed =
      co_await ConversationTurnOrchestrator::run_user_turn(std::move(orchestrator), std::move(input));
  co_return ConversationAgentTurnOutcome{conversation_id, std::move(turn_id),
                                         runtime_summary_for(conversation_id), failed};
}

}  // namespace mirbex::conversation
