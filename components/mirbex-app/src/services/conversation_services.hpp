#pragma once
// The container's conversation service instances, each an explicit
// configuration over one set of shared parts:
//
//   instance  for                                   optional collaborators
//   main      the routes and the application's       MCP servers, assistant definitions, states
//             adapters (teams, remote control)      and preferences, the assistant rule files,
//                                                    market installs; the worker task manager
//                                                    and the scheduled jobs as its delete hooks
//   channel   the chat-channel bridge               MCP servers, market installs; the worker
//                                                    task manager and the scheduled jobs as its
//                                                    delete hooks
//   cron      the scheduled jobs                    MCP servers, assistant definitions, states
//                                                    and preferences, the assistant rule files,
//                                                    market installs
//
// All three stand on the one runtime state, so a turn claimed through one
// blocks the conversation for the others; each has agent-metadata and ACP
// session repository handles of its own over the one database. The
// scheduled jobs are built after them: all three wait for the one promise of
// their command port, main and channel for the one of their delete cascade
// (the conversation line asks for both from the cron line, which keeps
// them).

#include <memory>
#include <string>

#include "mirbex/common/crypto.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/database.hpp"

namespace mirbex::db {
class IConversationRepository;
class IMcpServerRepository;
class IMarketInstallRepository;
class IAssistantDefinitionRepository;
class IAssistantOverlayRepository;
class IAssistantPreferenceRepository;
}  // namespace mirbex::db
namespace mirbex::realtime {
class EventBroadcaster;
}
namespace mirbex::ai_agent {
class WorkerTaskManagerImpl;
}
namespace mirbex::extension {
class AssistantRuleDispatcher;
}

namespace mirbex::app {

// What the instances are built over.
struct ConversationServiceParts {
  // With the SQLite repositories of the optional collaborators over `db`,
  // shared by the instances (MCP server secrets opened with `data_key`).
  ConversationServiceParts(db::Database database, common::DataKey key);

  db::Database db;
  common::DataKey data_key{};
  std::string work_dir;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster;
  std::shared_ptr<conversation::SkillResolver> skill_resolver;
  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> task_manager;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime_state;
  std::shared_ptr<const db::IConversationRepository> conversation_repo;
  std::shared_ptr<const db::IMcpServerRepository> mcp_servers;
  std::shared_ptr<const db::IMarketInstallRepository> market_installs;
  std::shared_ptr<const db::IAssistantDefinitionRepository> assistant_definitions;
  std::shared_ptr<const db::IAssistantOverlayRepository> assistant_states;
  std::shared_ptr<const db::IAssistantPreferenceRepository> assistant_preferences;
  std::shared_ptr<extension::AssistantRuleDispatcher> assistant_rules;
  // The scheduled jobs' command port, for every instance.
  std::shared_ptr<common::Late<conversation::ICronService>> cron_port =
      std::make_shared<common::Late<conversation::ICronService>>();
  // The scheduled jobs' delete cascade, for the instances whose deletes
  // remove the conversation's jobs.
  std::shared_ptr<common::Late<conversation::LateDeleteHooks>> cron_jobs =
      std::make_shared<common::Late<conversation::LateDeleteHooks>>();
};

conversation::ConversationServiceDeps main_conversation_deps(const ConversationServiceParts& parts);
conversation::ConversationServiceDeps channel_conversation_deps(const ConversationServiceParts& parts);
conversation::ConversationServiceDeps cron_conversation_deps(const ConversationServiceParts& parts);

}  // namespace mirbex::app
