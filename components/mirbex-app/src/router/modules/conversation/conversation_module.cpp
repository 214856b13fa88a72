#include "router/modules/conversation/conversation_module.hpp"

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/routes.hpp"
#include "mirbex/conversation/service.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

using conversation::ConversationRouterState;

// The container's main conversation service and the worker task manager.
ConversationRouterState build_conversation_state(const ModuleContext& context) {
  const auto& services = context.services();
  return {services.conversation_service(), services.task_manager()};
}

// "/api/conversations" and below and "/api/messages/search"; the operations
// of one conversation (mode, model, slash commands, usage, workspace, side
// question) join this group with the conversation service.
void mount_conversation_routes(ModuleRoutes& routes, ConversationRouterState state) {
  conversation::conversation_routes(routes.protected_group(std::move(state)));
}

}  // namespace

std::unique_ptr<Module> conversation_module() {
  return make_module(build_conversation_state, mount_conversation_routes);
}

}  // namespace mirbex::app
