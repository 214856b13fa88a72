#include "services/app_services.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "log.hpp"
#include "mirbex/ai_agent/acp_session_sync.hpp"
#include "mirbex/ai_agent/factory/factory.hpp"
#include "mirbex/ai_agent/idle_scanner.hpp"
#include "mirbex/ai_agent/manager/acp/config_catalog.hpp"
#include "mirbex/ai_agent/registry.hpp"
#include "mirbex/ai_agent/session_files.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/ai_agent/token_usage.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/auth/extract.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/auth/known_users.hpp"
#include "mirbex/auth/qr_token.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/cron/service.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_market.hpp"
#include "mirbex/db/repository/sqlite_mcp_server.hpp"
#include "mirbex/db/repository/sqlite_provider.hpp"
#include "mirbex/db/repository/sqlite_tunnel.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/extension/registry.hpp"
#include "mirbex/extension/skills/paths.hpp"
#include "mirbex/extension/skills/service.hpp"
#include "mirbex/extension/state.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/realtime/manager.hpp"
#include "mirbex/runtime/http_client.hpp"
#include "mirbex/team/guide/server.hpp"
#include "services/assistant_rule_dispatcher.hpp"
#include "services/channel_services.hpp"
#include "services/chat_wait_clock.hpp"
#include "services/conversation_services.hpp"
#include "services/guide_tools.hpp"
#include "services/idle_scanner_stop.hpp"

namespace asio = boost::asio;

namespace mirbex::app {

namespace {

constexpr std::chrono::milliseconds kStopLimit{5000};
// Remote control: the grace its supervisor gets, and the bound of its whole
// stop.
constexpr std::chrono::milliseconds kTunnelGrace{2000};
constexpr std::chrono::milliseconds kTunnelStopLimit{15000};

// Waits for the connections in use and closes every pooled one.
asio::awaitable<void> close_database(db::Database db) {
  auto close = [&db] { db.close(); };
  co_await common::async::run_blocking(close);
}

asio::awaitable<void> stop_tasks(std::shared_ptr<common::async::TaskGroup> tasks) {
  co_await tasks->shutdown(kStopLimit);
}

asio::awaitable<void> stop_guide(std::shared_ptr<team::guide::GuideMcpServer> guide) {
  co_await guide->stop();
}

asio::awaitable<void> stop_tunnel(std::shared_ptr<TunnelService> tunnel) {
  co_await tunnel->shutdown(kTunnelGrace);
}

// A state change made just before the stop reaches the states file.
asio::awaitable<void> stop_extension_states(extension::ExtensionStateStore states) {
  co_await states.shutdown();
}

asio::awaitable<void> stop_session_sync(std::shared_ptr<ai_agent::AcpSessionSyncService> sync) {
  co_await sync->shutdown(kStopLimit);
}

// The assistant service over the container's database, with the built-in
// assistants and the marketplace of this launch. An avatar path is copied
// from the server's own upload folder (and, in local mode, from wherever the
// desktop client says).
std::shared_ptr<assistant::AssistantService> build_assistant_service(const AppServices& services,
                                                                     asio::any_io_executor executor) {
  auto deps = assistant::AssistantServiceDeps::over_sqlite(
      services.db(), services.data_key(),
      std::make_shared<const assistant::BuiltinAssistantRegistry>(
          assistant::BuiltinAssistantRegistry::load()));
  assistant::AssistantServiceOptions options;
  options.executor = std::move(executor);
  options.avatar_sources.any_local_path = services.local();
  options.market = std::make_shared<assistant::MarketRuntime>(
      std::make_shared<db::SqliteMarketInstallRepository>(services.db()), services.market_config(),
      services.http_client());
  options.market->for_client(services.app_version());
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) options.avatar_sources.upload_dirs.push_back(temp / "mirbex");
  return std::make_shared<assistant::AssistantService>(services.db(), std::move(deps), services.work_dir(),
                                                       std::move(options));
}

// The skill manager of the ACP agents over the skill folders: it lists the
// available skills (user skills newest first, then built-in ones).
std::shared_ptr<ai_agent::AcpSkillManager> acp_skill_manager(
    std::shared_ptr<const extension::skills::SkillPaths> paths) {
  return std::make_shared<ai_agent::AcpSkillManager>(
      [paths]() -> asio::awaitable<std::vector<ai_agent::SkillIndex>> {
        std::vector<ai_agent::SkillIndex> listed;
        for (auto& item : co_await extension::skills::list_available_skills(*paths))
          listed.push_back({std::move(item.name), std::move(item.description)});
        co_return listed;
      });
}

// What the agent builds share: the repositories, the agent layer's
// services, the guide server and this launch's values. The bridge servers of
// teams and the guide run this server's own executable; the image-generation
// server reports its usage with the per-launch internal token.
ai_agent::AgentFactoryDeps agent_factory_deps(const AppServices& services, const AppConfig& config) {
  ai_agent::AgentFactoryDeps deps;
  deps.provider_repository =
      std::make_shared<db::SqliteProviderRepository>(services.db(), services.data_key());
  deps.agent_registry = services.agent_registry();
  deps.acp_session_sync = services.acp_session_sync();
  deps.data_dir = common::text::utf8_lossy(services.data_dir().string());
  deps.work_dir = common::text::utf8_lossy(services.work_dir().string());
  deps.events = services.event_bus();
  deps.guide_mcp_config = services.guide_mcp();
  // The bridge's tools are known here, so a conversation starts the bridge
  // only when it calls one.
  if (deps.guide_mcp_config)
    deps.guide_tools_list = std::make_shared<const Json>(tools_list_result(&guide_tool_table));
  deps.mcp_server_repository =
      std::make_shared<db::SqliteMcpServerRepository>(services.db(), services.data_key());
  deps.image_usage_token = services.internal_token();
  deps.data_key = services.data_key();
  deps.server_port = config.port;
  deps.self_executable = common::text::utf8_lossy(services.executable_path().string());
  deps.http_client = services.http_client();
  deps.skill_manager = acp_skill_manager(services.skill_paths());
  return deps;
}

struct ExecutablePaths {
  std::filesystem::path path = "mirbex-core";
  std::filesystem::path dir = ".";
};

ExecutablePaths executable_paths() {
  ExecutablePaths paths;
  std::error_code ec;
  const auto reported = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return paths;
  paths.path = reported;
  const auto canonical = std::filesystem::canonical(reported, ec);
  if (!ec && canonical.has_parent_path()) paths.dir = canonical.parent_path();
  return paths;
}

// The connections the chat platforms' client opens at once to one
// platform: a burst of replies to many chats shares them instead of
// securing one each on the event loop that also takes the chats' messages
// in (a long poll holds one).
constexpr long kChatHostConnections = 8;

// The built-in chat platforms' hosts (launch settings), their HTTP client
// and the private folder their downloaded media land in.
channel::PluginDeps channel_plugin_deps(const AppConfig& config, std::shared_ptr<http::HttpClient> http,
                                        const std::filesystem::path& data_dir) {
  channel::PluginDeps deps;
  deps.hosts = config.chat_hosts;
  deps.http = std::move(http);
  deps.new_http_client = [] { return std::make_shared<http::HttpClient>(); };
  deps.media_dir = data_dir / "channel-media";
  deps.clock = chat_wait_clock();
  return deps;
}

}  // namespace

AppServices::AppServices(db::Database db, asio::any_io_executor executor)
    : db_(std::move(db)), executor_(std::move(executor)) {}

asio::awaitable<std::expected<std::shared_ptr<AppServices>, std::string>> AppServices::from_config(
    const AppConfig& config, db::Database db, FirstAnswer first_answer) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<AppServices> services(new AppServices(std::move(db), executor));
  services->first_answer_ = std::move(first_answer);
  services->stops_.add("database", kStopLimit, [db = services->db_] { return close_database(db); });

  services->data_dir_ = config.data_dir;
  services->work_dir_ = config.work_dir;
  services->state_dirs_ = config.state_dirs;
  if (config.local && config.local_token) {
    services->local_guard_.emplace(*config.local_token, config.port, config.local_ui_origins);
  }
  services->internal_token_ = std::make_shared<const std::string>(common::generate_id());
  services->app_version_ = config.app_version;
  services->github_api_url_ = config.github_api_url;
  services->openai_api_url_ = config.openai_api_url;
  services->deepgram_api_url_ = config.deepgram_api_url;
  services->prepare_managed_runtimes_ = config.prepare_managed_runtimes;
  services->local_ = config.local;
  services->market_config_path_ = config.market_config_path;
  services->market_brand_ = config.market_brand;
  std::optional<std::string> market_path;
  if (config.market_config_path) market_path = config.market_config_path->string();
  services->market_config_ = assistant::MarketConfig::load_configured(
      std::move(market_path), config.market_brand, config.app_version);

  // Every user write of the server goes through this one repository; the
  // session check of each request finds its user in memory (known_users.hpp).
  auto user_repo =
      std::make_shared<auth::KnownUsers>(std::make_shared<db::SqliteUserRepository>(services->db_));
  services->user_repo_ = user_repo;

  // The keys of the start, what is to be written before serving on the disk
  // (start_keys.hpp).
  auto keys = co_await prepare_start_keys(config.jwt_secret, user_repo, services->db_, services->data_dir_);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  services->data_key_ = keys->data_key;
  OPENSSL_cleanse(keys->data_key.data(), keys->data_key.size());
  services->data_key_saved_ = keys->data_key_saved;
  services->jwt_secret_saved_ = keys->jwt_secret_saved;
  services->secret_write_ = std::move(keys->secret_write);
  // Revoked sessions outlast a restart in this file; one that cannot be read
  // (a link or a folder in its place) ends the start naming it, before the
  // guide server starts (no fatal step comes after it).
  auto jwt = auth::JwtService::with_revocation_file(
      std::move(keys->jwt_secret), services->data_dir_ / "revoked-sessions", services->jwt_secret_saved_);
  if (!jwt) co_return std::unexpected(std::move(jwt.error()));
  services->jwt_service_ = std::move(*jwt);

  services->event_bus_ =
      std::make_shared<realtime::BroadcastEventBus>(realtime::BroadcastEventBus::kDefaultCapacity);
  tunnel::ServiceOptions tunnel_options;
  if (config.tunnel_reset_limits) tunnel_options.reset_limits = *config.tunnel_reset_limits;
  services->tunnel_ =
      TunnelService::build(tunnel::TunnelConfig{config.app_version, config.relay_host,
                                                config.tunnel_admin_token, services->data_key_},
                           std::make_shared<db::SqliteTunnelRepository>(services->db_), services->event_bus_,
                           executor, std::move(tunnel_options));
  services->stops_.add("remote control", kTunnelStopLimit,
                       [tunnel = services->tunnel_] { return stop_tunnel(tunnel); });
  services->conversation_repo_ = std::make_shared<db::SqliteConversationRepository>(services->db_);
  auto exe = executable_paths();
  services->executable_path_ = config.relay_executable ? *config.relay_executable : std::move(exe.path);
  services->executable_dir_ = std::move(exe.dir);
  services->http_client_ = std::make_shared<http::HttpClient>();
  runtime::http_client::use_process_client(services->http_client_);
  services->skill_paths_ = std::make_shared<const extension::skills::SkillPaths>(
      extension::skills::resolve_skill_paths(services->executable_dir_, services->data_dir_));
  services->skills_market_url_ = config.skills_market_url;
  services->guide_services_ = std::make_shared<common::Late<team::guide::GuideServices>>();
  if (auto guide = team::guide::GuideMcpServer::start(services->guide_services_); guide) {
    services->guide_server_ = std::move(*guide);
    services->guide_mcp_ =
        api_types::team_mcp::GuideMcpConfig{services->guide_server_->port(), services->guide_server_->token(),
                                            common::text::utf8_lossy(services->executable_path_.string())};
    services_logger()->info("Guide MCP server started port={}", services->guide_server_->port());
    services->stops_.add("guide MCP server", kStopLimit,
                         [guide = services->guide_server_] { return stop_guide(guide); });
  } else {
    services_logger()->warn(
        "Guide MCP server failed to start; solo create-team disabled code=BOOTSTRAP_DEGRADED_GUIDE_MCP "
        "stage=guide_mcp.start error={}",
        guide.error());
  }
  // The agent layer, in its order: the agent catalogue (with its handshake
  // consumer; a catalogue that cannot be loaded ends the start), the ACP
  // session sync (pending changes written at shutdown), the worker task manager over the agent factory
  // with the built-in engine's session folder, and its idle scanner.
  // Handshake reports are stored with their config options merged into the
  // stored ones and the mode and model lists those options imply.
  services->agent_registry_ = ai_agent::AgentRegistry::create(
      executor, std::make_shared<db::SqliteAgentMetadataRepository>(services->db_, services->data_key_),
      ai_agent::manager::acp::handshake_enrichment());
  // Its availability (a lookup of each agent's programs on the search path)
  // is probed once the first answer is written.
  std::optional<asio::awaitable<void>> probe_after;
  if (services->first_answer_) probe_after.emplace(services->first_answer_());
  std::expected<void, ai_agent::AgentError> catalogue;
  catalogue = co_await services->agent_registry_->hydrate(std::move(probe_after));
  if (!catalogue)
    co_return std::unexpected(
        fmt::format("Failed to hydrate agent registry: {}", catalogue.error().to_string()));
  // Before the agents (stops run in reverse): their last reports are
  // applied before the consumer goes.
  services->stops_.add("agent registry", kStopLimit + std::chrono::seconds(1),
                       [registry = services->agent_registry()] { return registry->stop(kStopLimit); });
  services->acp_session_sync_ = ai_agent::AcpSessionSyncService::create(
      executor, std::make_shared<db::SqliteAcpSessionRepository>(services->db_));
  services->stops_.add("ACP session sync", kStopLimit + std::chrono::seconds(1),
                       [sync = services->acp_session_sync_] { return stop_session_sync(sync); });
  // The watches of the agents' processes (each ends once its tree is gone;
  // what still runs at the end is left to the end-of-run sweep).
  auto process_watches = std::make_shared<common::async::TaskGroup>(executor, "agent-process-watches");
  services->stops_.add("agent process watches", kStopLimit + std::chrono::seconds(1),
                       [process_watches] { return stop_tasks(process_watches); });
  // After the turns and before the database (stops run in reverse): the
  // usage rows of the last turns are written before the database closes.
  auto token_usage = std::make_shared<ai_agent::TokenUsageRecorder>(
      executor, std::make_shared<db::SqliteTokenUsageRepository>(services->db_));
  services->stops_.add("token usage", kStopLimit + std::chrono::seconds(1),
                       [token_usage] { return token_usage->stop(kStopLimit); });
  auto factory_deps = agent_factory_deps(*services, config);
  factory_deps.process_watches = process_watches;
  factory_deps.token_usage = token_usage;
  services->task_manager_ = ai_agent::WorkerTaskManagerImpl::create(
      executor, ai_agent::build_agent_factory(std::move(factory_deps)),
      ai_agent::mirbex_session_directory(services->data_dir_));
  // The background stops and session removals of deleted conversations'
  // agents: ended after the idle scanner, which asks the manager.
  services->stops_.add("agent task manager", kStopLimit + std::chrono::seconds(1),
                       [task_manager = services->task_manager_] { return task_manager->stop(kStopLimit); });
  auto idle_shutdown = std::make_shared<common::async::Event>();
  auto idle_scanner = ai_agent::start_idle_scanner(executor, services->task_manager_, idle_shutdown);
  services->stops_.add(
      "idle agent scanner", kStopLimit + std::chrono::seconds(1),
      [idle_shutdown, idle_scanner] { return stop_idle_scanner(idle_shutdown, idle_scanner, kStopLimit); });
  // Every turn's tasks: the conversation module's stop ends the turns (their
  // agents cleared) before the server drains; what still runs then is
  // cancelled here.
  auto turns = std::make_shared<common::async::TaskGroup>(executor, "conversation-turns");
  services->runtime_state_ = ConversationRuntimeStateService::create(turns);
  services->stops_.add("conversation turns", kStopLimit + std::chrono::seconds(1),
                       [turns] { return stop_tasks(turns); });

  services->cookie_config_ = std::make_shared<const auth::CookieConfig>(auth::CookieConfig::from_env());
  services->qr_tokens_ = std::make_shared<auth::QrTokenStore>();
  services->ws_manager_ = std::make_shared<realtime::WebSocketManager>();

  services->tasks_ = std::make_shared<common::async::TaskGroup>(executor, "services");
  // The group's own limit bounds the join; the step's limit leaves it room
  // to log the tasks that overran.
  services->stops_.add("background tasks", kStopLimit + std::chrono::seconds(1),
                       [tasks = services->tasks_] { return stop_tasks(tasks); });

  services->assistant_service_ = build_assistant_service(*services, executor);
  services->assistant_rules_ = std::make_shared<AssistantRuleFiles>(services->assistant_service_);
  services->build_conversation_services();
  services->build_cron_service();

  extension::ExtensionStateStore states(extension::resolve_state_file_path(services->data_dir_), executor);
  services->extension_registry_ =
      std::make_shared<extension::ExtensionRegistry>(states, services->event_bus_, services->app_version_);
  services->stops_.add("extension states", kStopLimit, [states] { return stop_extension_states(states); });

  services->channels_ = std::make_shared<ChannelServices>(
      executor, std::make_shared<db::SqliteChannelRepository>(services->db_), services->event_bus_,
      services->data_key_,
      channel_plugin_deps(config,
                          std::make_shared<http::HttpClient>(
                              http::HttpClient::Options{.max_host_connections = kChatHostConnections}),
                          services->data_dir_),
      config.channel_plugin_factory, config.weixin_login_flow);
  // After the plugins (stops run in reverse): what they handed over is kept
  // or answered not kept before the journal goes.
  services->stops_.add("chat intake", kStopLimit,
                       [intake = services->channels_->intake()] { return intake->stop(kStopLimit); });
  services->stops_.add("chat plugins", kStopLimit + std::chrono::seconds(5),
                       [manager = services->channels_->manager()] { return manager->stop_all(); });
  co_return services;
}

void AppServices::build_conversation_services() {
  ConversationServiceParts parts(db_, data_key_);
  parts.work_dir = common::text::utf8_lossy(work_dir_.string());
  parts.broadcaster = event_bus_;
  parts.skill_resolver = std::make_shared<conversation::ExtensionSkillResolver>(skill_paths_);
  parts.task_manager = task_manager_;
  parts.runtime_state = runtime_state_;
  parts.conversation_repo = conversation_repo_;
  parts.assistant_rules = assistant_rules_;
  conversation_service_ = std::make_shared<conversation::ConversationService>(main_conversation_deps(parts));
  channel_conversation_service_ =
      std::make_shared<conversation::ConversationService>(channel_conversation_deps(parts));
  cron_conversation_service_ =
      std::make_shared<conversation::ConversationService>(cron_conversation_deps(parts));
}

namespace {

asio::awaitable<void> wait_then(std::optional<asio::awaitable<void>> wait, asio::awaitable<void> work) {
  if (wait) co_await std::move(*wait);
  co_await std::move(work);
}

}  // namespace

asio::awaitable<void> AppServices::after_first_answer(asio::awaitable<void> work) const {
  std::optional<asio::awaitable<void>> wait;
  if (first_answer_) wait.emplace(first_answer_());
  return wait_then(std::move(wait), std::move(work));
}

void AppServices::write_start_keys() { begin_secret_write(secret_write_, jwt_secret_saved_, *tasks_); }

asio::awaitable<void> AppServices::stop() { co_await stops_.run(executor_); }

}  // namespace mirbex::app
