/*
 * Checks that the named turn is still the conversation's active one, then hands the service's stop
 * to the turns' task group and waits for it there. The task and the waiting coroutine share one
 * optional: it stays empty until the service has answered, then holds either its bool or its
 * error. Refusals made before the spawn leave the turn untouched.
 */
#include "adapters/tunnel/turn_stop.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "adapters/tunnel/errors.hpp"

namespace mirbex::app::tunnel_adapters {

namespace named_stop {
namespace {

using StopAnswer = std::optional<std::expected<bool, conversation::ConversationError>>;

// The conversation service's stop, its answer left in `answer`.
boost::asio::awaitable<void> run_stop(std::shared_ptr<const conversation::IRemoteConversationActions> service,
                                      std::string user_id, std::string conversation_id, std::string turn_id,
                                      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager,
                                      std::shared_ptr<StopAnswer> answer) {
  std::expected<bool, conversation::ConversationError> stopped;
  stopped = co_await service->stop_turn(std::move(user_id), std::move(conversation_id), std::move(turn_id),
                                        std::move(task_manager));
  *answer = std::move(stopped);
}

}  // namespace
}  // namespace named_stop

remote::PortTask<bool> stop_named_turn(TurnStop stop, std::string conversation_id, std::string turn_id,
                                       std::function<bool()> still_allowed) {
  const std::optional<std::string> active = stop.runtime->active_turn_id_for(conversation_id);
  if (!active || *active != turn_id) co_return false;
  // Asked only once the turn is known to be active, so a stale turn id is answered with false even
  // where permission would be refused. An empty function skips the question.
  if (still_allowed && !still_allowed()) co_return std::unexpected(remote::PortError::NotAllowed);
  // Owned by this frame and by the task: the task may still write its answer after this coroutine
  // is gone.
  auto answer = std::make_shared<named_stop::StopAnswer>();
  const boost::asio::any_io_executor caller = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<common::async::TaskGroup> turns = stop.runtime->turn_tasks(caller);
  // An Asio awaitable does not run until it is awaited or spawned, so this only moves the
  // arguments into run_stop's own frame. The moves come last because the checks above still read
  // both ids.
  boost::asio::awaitable<void> work =
      named_stop::run_stop(std::move(stop.service), std::move(stop.user_id), std::move(conversation_id),
                           std::move(turn_id), std::move(stop.task_manager), answer);
  const common::async::TaskHandle task =
      stop.executor ? turns->spawn(stop.executor, std::move(work), "device-stop-turn")
                    : turns->spawn(std::move(work), "device-stop-turn");
  co_await task.join();
  // Still empty after the join means that run_stop ended without reaching its assignment.
  if (!answer->has_value()) co_return std::unexpected(remote::PortError::Internal);
  if (!answer->value())
    co_return std::unexpected(errors::conversation_error("stop_turn", answer->value().error()));
  co_return *answer->value();
}

}  // namespace mirbex::app::tunnel_adapters
