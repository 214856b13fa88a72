// Cancelling a turn: the mark, the agent's stop, the withdrawn approvals and
// the drain watch that kills an ACP agent which does not stop in time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "../log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/common/async/backoff.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/conversation/service.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;

// How long a cancelled ACP turn may take to end before its agent is killed.
constexpr std::chrono::milliseconds kDrainLimit{15'000};

// Waits the drain limit, then kills the conversation's agent when the
// cancelled turn still holds the conversation and is still marked. The kill
// is a user cancel that timed out: the agent's stream ends without an error,
// and the turn, released with its mark set, is completed as cancelled.
asio::awaitable<void> drain_watch(std::string conversation_id, std::string turn_id,
                                  std::shared_ptr<ConversationRuntimeStateService> state,
                                  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                  std::shared_ptr<common::async::Clock> clock) {
  try {
    co_await clock->sleep(kDrainLimit);
  } catch (const boost::system::system_error&) {
    co_return;  // cancelled: the turn tasks are shutting down
  }
  if (state->active_turn_id_for(conversation_id) != turn_id) co_return;
  if (!state->is_cancelling(conversation_id)) co_return;
  common::log_event(*logger(), spdlog::level::warn, "ACP cancel did not drain before timeout; killing task",
                    {{"conversation_id", conversation_id},
                     {"turn_id", turn_id},
                     {"timeout_ms", static_cast<std::int64_t>(kDrainLimit.count())}});
  co_await task_manager->kill_and_wait(std::move(conversation_id),
                                       ai_agent::AgentKillReason::UserCancelTimeout);
}

}  // namespace

asio::awaitable<std::expected<bool, ConversationError>> ConversationService::stop_turn(
    std::string user_id, std::string conversation_id, std::string turn_id,
    std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  auto row = co_await owned_conversation(conversation_id, std::move(user_id));
  if (!row) co_return std::unexpected(std::move(row.error()));

  const auto active = runtime_state_->active_turn_id_for(conversation_id);
  if (active != turn_id) {
    if (active.has_value()) {
      common::log_event(*logger(), spdlog::level::debug, "cancel ignored because turn id mismatched",
                        {{"conversation_id", conversation_id},
                         {"requested_turn_id", turn_id},
                         {"active_turn_id", *active}});
    } else {
      common::log_event(*logger(), spdlog::level::debug, "cancel ignored because turn id mismatched",
                        {{"conversation_id", conversation_id}, {"requested_turn_id", turn_id}});
    }
    co_return false;
  }

  auto agent = task_manager->get_task(conversation_id);
  if (!agent.has_value()) {
    const bool marked = runtime_state_->mark_cancelling_if_turn(conversation_id, turn_id);
    common::log_event(*logger(), spdlog::level::info, "No active agent to cancel; returning runtime summary",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return marked;
  }
  if (!runtime_state_->mark_cancelling_if_turn(conversation_id, turn_id)) {
    common::log_event(*logger(), spdlog::level::debug, "cancel ignored because the turn has just ended",
                      {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
    co_return false;
  }

  std::expected<void, ai_agent::AgentError> cancelled;
  cancelled = co_await agent->cancel();
  if (!cancelled) {
    runtime_state_->clear_cancelling_if_turn(conversation_id, turn_id);
    common::log_event(*logger(), spdlog::level::warn, "Failed to cancel agent",
                      {{"conversation_id", conversation_id},
                       {"turn_id", turn_id},
                       {"error", cancelled.error().debug_text()}});
    co_return std::unexpected(ConversationError(std::move(cancelled.error())));
  }

  withdraw_pending_tools(conversation_id);
  if (agent->agent_type() == common::AgentType::Acp) {
    auto executor = co_await asio::this_coro::executor;
    runtime_state_->turn_tasks(executor)->spawn(
        drain_watch(conversation_id, turn_id, runtime_state_, std::move(task_manager), cancel_drain_clock_),
        "cancel-drain-watch");
  }
  common::log_event(*logger(), spdlog::level::info, "Stream cancel acknowledged",
                    {{"conversation_id", conversation_id}, {"turn_id", turn_id}});
  co_return true;
}

asio::awaitable<std::expected<api_types::conversation::ConversationRuntimeSummary, ConversationError>>
ConversationService::cancel(std::string user_id, std::string conversation_id, std::string turn_id,
                            std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const {
  auto stopped =
      co_await stop_turn(std::move(user_id), conversation_id, std::move(turn_id), std::move(task_manager));
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  co_return runtime_summary_for(conversation_id);
}

}  // namespace mirbex::conversation
