/*
 * Assembles the dependencies for three conversation service setups: main, channel and cron. Each
 * builder starts from base_deps and adds MCP servers and market installs; main and cron also get
 * the assistant parts, while main and channel get the delete hooks. A dependency needed by all
 * three belongs in base_deps.
 */
#include "services/conversation_services.hpp"

#include <utility>

#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"

namespace mirbex::app {

namespace {

// The required parts, with repository handles of the instance's own.
conversation::ConversationServiceDeps base_deps(const ConversationServiceParts& parts) {
  conversation::ConversationServiceDeps deps;
  deps.work_dir = parts.work_dir;
  deps.broadcaster = parts.broadcaster;
  deps.skill_resolver = parts.skill_resolver;
  deps.task_manager = parts.task_manager;
  deps.conversation_repo = parts.conversation_repo;
  // This repository and the session one below are created anew on each call, whereas the other
  // repositories are shared pointers copied from parts.
  deps.agent_metadata_repo = std::make_shared<db::SqliteAgentMetadataRepository>(parts.db, parts.data_key);
  deps.acp_session_repo = std::make_shared<db::SqliteAcpSessionRepository>(parts.db);
  deps.runtime_state = parts.runtime_state;
  deps.cron_service = parts.cron_port;
  return deps;
}

// Sets the three assistant repositories and the rule dispatcher as a group, so a setup has either
// all four or none.
void add_assistants(conversation::ConversationServiceDeps& deps, const ConversationServiceParts& parts) {
  deps.assistant_definition_repo = parts.assistant_definitions;
  deps.assistant_state_repo = parts.assistant_states;
  deps.assistant_preference_repo = parts.assistant_preferences;
  deps.assistant_dispatcher = parts.assistant_rules;
}

}  // namespace

// Members are initialised in declaration order, so db and data_key must be declared ahead of the
// repositories, which read the members and not the moved-from parameter.
ConversationServiceParts::ConversationServiceParts(db::Database database, common::DataKey key)
    : db(std::move(database)),
      data_key(key),
      mcp_servers(std::make_shared<db::SqliteMcpServerRepository>(db, data_key)),
      market_installs(std::make_shared<db::SqliteMarketInstallRepository>(db)),
      assistant_definitions(std::make_shared<db::SqliteAssistantDefinitionRepository>(db)),
      assistant_states(std::make_shared<db::SqliteAssistantOverlayRepository>(db)),
      assistant_preferences(std::make_shared<db::SqliteAssistantPreferenceRepository>(db)) {}

conversation::ConversationServiceDeps main_conversation_deps(const ConversationServiceParts& parts) {
  auto deps = base_deps(parts);
  deps.mcp_server_repo = parts.mcp_servers;
  add_assistants(deps, parts);
  deps.market_install_repo = parts.market_installs;
  // The task manager serves twice: as task_manager from base_deps and here as a delete hook.
  deps.delete_hooks = {parts.task_manager};
  deps.late_delete_hooks = parts.cron_jobs;
  return deps;
}

// Matches the main setup except that add_assistants is not called, so the assistant fields keep
// their defaults.
conversation::ConversationServiceDeps channel_conversation_deps(const ConversationServiceParts& parts) {
  auto deps = base_deps(parts);
  deps.mcp_server_repo = parts.mcp_servers;
  deps.market_install_repo = parts.market_installs;
  deps.delete_hooks = {parts.task_manager};
  deps.late_delete_hooks = parts.cron_jobs;
  return deps;
}

// Has the assistant parts but sets neither delete_hooks nor late_delete_hooks; cron_service still
// comes from base_deps.
conversation::ConversationServiceDeps cron_conversation_deps(const ConversationServiceParts& parts) {
  auto deps = base_deps(parts);
  deps.mcp_server_repo = parts.mcp_servers;
  add_assistants(deps, parts);
  deps.market_install_repo = parts.market_installs;
  return deps;
}

}  // namespace mirbex::app
