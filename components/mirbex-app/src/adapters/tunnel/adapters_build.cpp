/*
 * Collects the container's services and repositories into one TunnelAdapterParts and hands it to
 * TunnelAdapters::make. Most handles come from the main conversation service, so both remote
 * doors, the rows and the task manager belong to the same instance. The told set is not touched
 * here and keeps the empty one the struct starts with.
 */
#include "adapters/tunnel/adapters_build.hpp"

#include "mirbex/common/user_dirs.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/system/provider.hpp"
#include "adapters/tunnel/catalog.hpp"
#include "services/app_services.hpp"

namespace mirbex::app::tunnel_adapters {

boost::asio::awaitable<std::shared_ptr<TunnelAdapters>> build_tunnel_adapters(
    const AppServices& services, std::shared_ptr<const db::ITunnelRepository> tunnel_repo,
    std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> workspaces) {
  const auto& main = services.conversation_service();
  TunnelAdapterParts parts;
  parts.conversations = main;
  parts.conversation_actions = main;
  parts.conversation_rows = main->conversation_repo();
  parts.runtime = services.runtime_state();
  parts.task_manager = main->task_manager();
  parts.tunnel_repo = std::move(tunnel_repo);
  parts.cron = services.cron_service();
  // The coroutine can suspend here and reads the container again afterwards, so `services` must
  // outlive the whole build.
  parts.user_id = co_await primary_user_id(*services.user_repo());
  parts.work_dir = services.work_dir();
  parts.home_dir = common::user_dirs::home();
  parts.assistants = services.assistant_service();
  parts.assistant_definitions = main->assistant_definition_repo();
  parts.assistant_preferences = main->assistant_preference_repo();
  parts.market_installs = main->market_install_repo();
  // The provider service is made here, not taken from the container; repository and service get
  // the same data key.
  auto provider_rows = std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key());
  parts.providers = std::make_shared<system::ProviderService>(std::move(provider_rows), services.data_key());
  parts.model_key = catalog::ModelKey::from_data_key(services.data_key());
  parts.workspaces = std::move(workspaces);
  co_return TunnelAdapters::make(std::move(parts));
}

}  // namespace mirbex::app::tunnel_adapters
