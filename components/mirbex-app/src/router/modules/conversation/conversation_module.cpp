#include "router/modules/conversation/conversation_module.hpp"

namespace mirbex::app {

namespace {

// Shared handles to the conversation service and the worker task manager,
// once the conversation service exists.
struct ConversationRouterState {};

ConversationRouterState build_conversation_state(const ModuleContext&) { return {}; }

// "/api/conversations" and below, "/api/messages/search" and the operations
// of one conversation (mode, model, slash commands, usage, workspace, side
// question) join this group with the conversation service.
void conversation_routes(http::StateGroup<ConversationRouterState>) {}

void mount_conversation_routes(ModuleRoutes& routes, ConversationRouterState state) {
  conversation_routes(routes.protected_group(state));
}

}  // namespace

std::unique_ptr<Module> conversation_module() {
  return make_module(build_conversation_state, mount_conversation_routes);
}

}  // namespace mirbex::app
