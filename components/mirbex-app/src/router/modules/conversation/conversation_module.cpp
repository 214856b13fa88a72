#include "router/modules/conversation/conversation_module.hpp"

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/cron_port.hpp"
#include "mirbex/conversation/routes.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

using conversation::ConversationRouterState;

// The container's conversation services wait for two things of the cron
// line, which is built after them: the scheduled-job port (all three share
// its promise) and, for the instances whose deletes remove scheduled jobs
// (conversation_services.hpp), the jobs' delete cascade (main and channel
// share that one).
std::expected<void, RouterBuildError> ask_conversation_promises(const ModuleContext& context) {
  const auto& main = context.services().conversation_service();
  if (auto asked = context.later("cron", main->cron_port()); !asked) return asked;
  return context.later("cron", main->late_delete_hooks());
}

// The service is held while its cut turns are continued.
boost::asio::awaitable<void> continue_cut_turns(
    std::shared_ptr<const conversation::ConversationService> service,
    std::vector<std::string> conversation_ids, std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) {
  co_await service->continue_cut_turns(std::move(conversation_ids), std::move(task_manager));
}

// The container's main conversation service and the worker task manager.
// What the last run left unfinished is settled first, before a later line
// (the chat plugins) can start a turn and before any request is served; the
// recovery never fails and logs its own lines. The desktop's turns it found
// cut are then continued on the turns' own tasks (stopped with them), once
// the server's first answer is out: a start after a kill waits for the disk
// once before serving (the recovery's commit), the continuation's claim of
// each turn commits beside the serving.
boost::asio::awaitable<std::expected<ConversationRouterState, RouterBuildError>> build_conversation_state(
    const ModuleContext& context) {
  const auto& services = context.services();
  std::vector<std::string> cut;
  cut = co_await services.conversation_service()->recover_stale_runtime_state_on_startup();
  if (!cut.empty()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    services.runtime_state()->turn_tasks(executor)->spawn(
        services.after_first_answer(
            continue_cut_turns(services.conversation_service(), std::move(cut), services.task_manager())),
        "continue-cut-turns");
  }
  co_return ConversationRouterState{services.conversation_service(), services.task_manager()};
}

// "/api/conversations" and below and "/api/messages/search"; the operations
// of one conversation (mode, model, slash commands, usage, workspace, side
// question) join this group with the conversation service.
void mount_conversation_routes(ModuleRoutes& routes, ConversationRouterState state) {
  conversation::conversation_routes(routes.protected_group(std::move(state)));
}

// The turns' part of the shutdown: no new turn can be claimed and every
// agent task is cleared (which ends the turns under way). After a failed
// signal handler both are left as they are.
boost::asio::awaitable<void> stop_conversation_turns(const ModuleContext& context, StopCause cause) {
  if (cause != StopCause::Graceful) co_return;
  const auto& services = context.services();
  const auto active = services.runtime_state()->mark_shutting_down();
  logger()->info("conversation runtime shutdown prepared reason=graceful_shutdown active_turn_count={}",
                 active);
  services.task_manager()->clear();
}

}  // namespace

std::unique_ptr<Module> conversation_module() {
  return make_module(build_conversation_state, mount_conversation_routes, ModuleStop{stop_conversation_turns},
                     ask_conversation_promises);
}

}  // namespace mirbex::app
