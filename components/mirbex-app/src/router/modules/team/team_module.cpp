#include "router/modules/team/team_module.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <utility>

#include "adapters/guide_assistant_adapter.hpp"
#include "adapters/team_conversation_adapters.hpp"
#include "log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_team.hpp"
#include "mirbex/team/guide/server.hpp"
#include "mirbex/team/routes.hpp"
#include "mirbex/team/service.hpp"
#include "router/state.hpp"
#include "services/app_services.hpp"

namespace mirbex::app {

namespace {

constexpr std::chrono::seconds kTurnStopLimit{5};

// A start's sweep of the conversations that name a team which does not hold
// them (a slot whose store a killed process or an older version cut short),
// then the start of the teams a stop cut a turn of.
boost::asio::awaitable<void> settle_teams_at_start(std::shared_ptr<team::TeamSessionService> service) {
  team::TeamResult<std::size_t> swept;
  swept = co_await service->remove_stray_conversations();
  if (!swept)
    services_logger()->warn("startup: sweeping stray team conversations failed error={}",
                            swept.error().to_string());
  // Then the teams whose slot had its turn cut by the last stop: their
  // sessions start, and each such slot's next turn continues its cut one.
  team::TeamResult<std::size_t> started;
  started = co_await service->start_teams_with_cut_turns();
  if (!started)
    services_logger()->warn("startup: teams with cut turns not started error={}",
                            started.error().to_string());
}

class TeamModule final : public Module {
 public:
  boost::asio::awaitable<std::expected<void, RouterBuildError>> build(const ModuleContext& context) override {
    const auto& services = context.services();
    const auto& db = services.db();
    auto adapters =
        std::make_shared<TeamConversationAdapters>(services.conversation_repo(), services.event_bus());
    const auto executor = co_await boost::asio::this_coro::executor;
    runtime_state_ = services.runtime_state();
    turns_ = std::make_shared<TeamConversationTurns>(services.conversation_service(), services.task_manager(),
                                                     executor);
    team::TeamSessionService::Deps deps;
    deps.teams = std::make_shared<db::SqliteTeamRepository>(db);
    deps.agent_metadata = std::make_shared<db::SqliteAgentMetadataRepository>(db, services.data_key());
    deps.providers = std::make_shared<db::SqliteProviderRepository>(db, services.data_key());
    deps.provisioning = std::make_shared<TeamConversationProvisioning>(
        services.conversation_service(), services.conversation_repo(),
        std::make_shared<db::SqliteAcpSessionRepository>(db));
    deps.projection_store = adapters;
    deps.lookup = adapters;
    deps.events = services.event_bus();
    deps.turn_execution = turns_;
    deps.turn_cancellation = turns_;
    deps.worker_tasks = services.task_manager();
    deps.executor = executor;
    deps.backend_executable = *context.backend_binary();
    service_ = team::TeamSessionService::create(std::move(deps));
    // Before any request can start a team: the sweep takes each team's roster
    // lock, so a slot stored meanwhile is never taken for a stray.
    service_->tasks()->spawn(settle_teams_at_start(service_), "team-start-settle");
    // Kept for the life of the process; the guide server holds it weakly.
    guide_assistants_ =
        std::make_shared<GuideAssistantAdapter>(services.assistant_service(), services.skill_paths());
    // The guide tools answer "service_unavailable" until here (the guide
    // line's promise); the step is logged with or without a guide server.
    auto guide =
        std::make_shared<team::guide::GuideServices>(team::guide::GuideServices{service_, guide_assistants_});
    if (auto kept = context.fulfil(std::move(guide)); !kept)
      co_return std::unexpected(std::move(kept.error()));
    routes_logger()->info("startup: guide MCP service injected elapsed_ms={}",
                          elapsed_ms_since(context.build_start()));
    co_return std::expected<void, RouterBuildError>();
  }

  void mount(ModuleRoutes& routes) override {
    if (service_) team::team_routes(routes.protected_group(team::TeamRouterState{service_}));
  }

  boost::asio::awaitable<void> stop(StopCause cause) override {
    // The server's stop cuts the slot turns under way, as it cuts a desktop
    // turn: no new turn can be claimed from here on, and the ends below are
    // not recorded as a user's cancel, so the next start finds each turn cut
    // and its slot's next turn continues it.
    if (cause == StopCause::Graceful && runtime_state_) runtime_state_->mark_shutting_down();
    if (service_) co_await service_->stop();
    // Slot turns still running are cancelled as a user's cancel would, while
    // the conversation service below is still up.
    if (turns_) {
      const auto left = co_await turns_->shutdown(kTurnStopLimit);
      for (const auto& name : left)
        services_logger()->warn("shutdown: a team slot turn did not end in time task={}", name);
    }
  }

 private:
  std::shared_ptr<team::TeamSessionService> service_;
  std::shared_ptr<TeamConversationTurns> turns_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::shared_ptr<GuideAssistantAdapter> guide_assistants_;
};

}  // namespace

std::unique_ptr<Module> team_module() { return std::make_unique<TeamModule>(); }

}  // namespace mirbex::app
