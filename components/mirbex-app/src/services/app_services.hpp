#pragma once
// The service container of the server: a shared handle to every process-wide
// service and a copy of the launch settings later steps need, built once per
// start right after the database is open, in a fixed order:
//
//   1. folders, local guard, internal token, application version
//   2. user repository; the JWT secret (the launch's JWT_SECRET, else the system user's,
//      else generated and stored on the system user)
//   3. the data key (the "data-key" file; written once when missing)
//   4. sealing of secrets older versions left as plaintext (degraded on failure)
//   5. the session-token service (it takes the JWT secret, which the
//      container keeps nowhere else; revocations in
//      "<data_dir>/revoked-sessions", which must be readable: the last step
//      that can end the start)
//   6. event bus (capacity 256), remote control (not started), conversation
//      repository, executable path, the process's one outgoing HTTP client
//      (handed to the agent factory and to the modules that call out), the guide MCP server (degraded when it
//      cannot start), the agent catalogue (loaded once: a failure ends the
//      start), the ACP session sync, the worker task manager (with
//      the built-in engine's session folder) and its idle scanner, runtime
//      state (with the task group of every turn)
//   7. the other session services: the cookie settings, the QR login tokens
//      and the registry of WebSocket clients
//   8. background task group
//   8b. the scheduled-job service (its timers and ticks in that group)
//   9. the assistant service (its built-in registry loaded), whose storage
//      the assistant module bootstraps before any route serves (and whose
//      writes in flight and marketplace refresh it stops), the extensions'
//      way to its rule and skill files, and the three conversation services
//      over the runtime state (services/conversation_services.hpp)
//  10. the extension registry over the extension states file, empty until
//      the extension module loads it (its pending states are written at stop)
//  11. the chat channels (services/channel_services.hpp): the plugin manager
//      with its two queues; its stop step stops every running plugin
//
// and stopped in the reverse order by stop(), after the modules have
// stopped (router/module.hpp) and the server has drained. A service that
// needs stopping registers its stop step right after it has started
// (ServiceStops), so a start that fails halfway stops exactly what was
// started. A new service takes its place in this list.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/app_config.hpp"
#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/assistant/market.hpp"
#include "mirbex/common/async/durable_write.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/late.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/user.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "services/local_guard.hpp"
#include "services/service_stops.hpp"
#include "services/start_keys.hpp"
#include "services/tunnel.hpp"

namespace mirbex::auth {
class JwtService;
struct CookieConfig;
class QrTokenStore;
}  // namespace mirbex::auth

namespace mirbex::realtime {
class WebSocketManager;
}

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::assistant {
class AssistantService;
}

namespace mirbex::extension {
class AssistantRuleDispatcher;
class ExtensionRegistry;
namespace skills {
struct SkillPaths;
}
}  // namespace mirbex::extension

namespace mirbex::ai_agent {
class WorkerTaskManagerImpl;
class AcpSessionSyncService;
class AgentRegistry;
}  // namespace mirbex::ai_agent

namespace mirbex::conversation {
class ConversationService;
class IConversationSending;
}  // namespace mirbex::conversation

namespace mirbex::cron {
class CronService;
}

namespace mirbex::team {
class TeamSessionService;
namespace guide {
class GuideMcpServer;
class GuideAssistantPort;
struct GuideServices;
}  // namespace guide
}  // namespace mirbex::team

namespace mirbex::app {

class ChannelServices;
using conversation::ConversationRuntimeStateService;

class AppServices {
 public:
  // The wait for the server's first answer (at most a bound): what a start
  // does that a first answer does not need runs after it.
  using FirstAnswer = std::function<boost::asio::awaitable<void>()>;

  // Builds the container on the calling coroutine's executor. The error is
  // the text of the failed step. `first_answer`: the serving server's wait
  // (none: the work waits for nothing).
  static boost::asio::awaitable<std::expected<std::shared_ptr<AppServices>, std::string>> from_config(
      const AppConfig& config, db::Database db, FirstAnswer first_answer = {});

  // `work`, once the server's first answer is out (the wait is begun when
  // this is called).
  boost::asio::awaitable<void> after_first_answer(boost::asio::awaitable<void> work) const;

  // Stops every service, last started first, each within its own limit (the
  // database last). Once.
  boost::asio::awaitable<void> stop();

  const db::Database& db() const { return db_; }
  const std::shared_ptr<const db::IUserRepository>& user_repo() const { return user_repo_; }
  const std::shared_ptr<const db::IConversationRepository>& conversation_repo() const {
    return conversation_repo_;
  }
  const std::shared_ptr<realtime::BroadcastEventBus>& event_bus() const { return event_bus_; }
  const std::shared_ptr<ConversationRuntimeStateService>& runtime_state() const { return runtime_state_; }
  const std::shared_ptr<ai_agent::WorkerTaskManagerImpl>& task_manager() const { return task_manager_; }
  // The conversation services, all on the one runtime state, each
  // configured as services/conversation_services.hpp says: the main one
  // (the routes; the application's adapters hold it as the interface of
  // their family, ITeamConversations or the remote ones), the chat-channel
  // bridge's and the scheduled jobs'.
  const std::shared_ptr<conversation::ConversationService>& conversation_service() const {
    return conversation_service_;
  }
  const std::shared_ptr<conversation::ConversationService>& channel_conversation_service() const {
    return channel_conversation_service_;
  }
  const std::shared_ptr<conversation::ConversationService>& cron_conversation_service() const {
    return cron_conversation_service_;
  }
  const std::shared_ptr<ai_agent::AcpSessionSyncService>& acp_session_sync() const {
    return acp_session_sync_;
  }
  // The agent catalogue, loaded once at start.
  const std::shared_ptr<ai_agent::AgentRegistry>& agent_registry() const { return agent_registry_; }
  const std::shared_ptr<TunnelService>& tunnel() const { return tunnel_; }
  const std::shared_ptr<assistant::AssistantService>& assistant_service() const { return assistant_service_; }
  // An assistant's rule and skill texts, for the extensions.
  const std::shared_ptr<extension::AssistantRuleDispatcher>& assistant_rules() const {
    return assistant_rules_;
  }
  // The installed extensions: built empty here, loaded by the extension
  // module; its states reach the file before the process ends.
  const std::shared_ptr<extension::ExtensionRegistry>& extension_registry() const {
    return extension_registry_;
  }
  // The group of the services' background loops (the modules' loops are in
  // their own groups, router/module.hpp).
  common::async::TaskGroup& tasks() const { return *tasks_; }
  // The chat channels: the one plugin manager (shared by the channel module
  // and the router assembly), the channel repository, the plugin factory and
  // the parked queue receivers.
  const std::shared_ptr<ChannelServices>& channels() const { return channels_; }

  // The scheduled jobs: one service over the jobs table, whose timers and
  // ticks run in the services' group; the cron module awaits its start-up
  // pass before serving, and conversation deletes cascade into it.
  const std::shared_ptr<cron::CronService>& cron_service() const { return cron_service_; }

  // Signs, verifies and revokes session tokens under the JWT secret.
  const std::shared_ptr<auth::JwtService>& jwt_service() const { return jwt_service_; }
  const std::shared_ptr<const auth::CookieConfig>& cookie_config() const { return cookie_config_; }
  const std::shared_ptr<auth::QrTokenStore>& qr_tokens() const { return qr_tokens_; }
  // The connected WebSocket clients.
  const std::shared_ptr<realtime::WebSocketManager>& ws_manager() const { return ws_manager_; }

  // The process's one outgoing HTTP client (libcurl's connection caches and
  // TLS sessions shared): the agent factory, the agent, system, MCP and
  // skills modules and the marketplace call out through it, and no other
  // is made (scripts/tidy.sh refuses one made elsewhere).
  const std::shared_ptr<http::HttpClient>& http_client() const { return http_client_; }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The skill folders of this launch (the executable's and the data folder's).
  const std::shared_ptr<const extension::skills::SkillPaths>& skill_paths() const { return skill_paths_; }
  // The web address of the skills market repository.
  const std::string& skills_market_url() const { return skills_market_url_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // The other folders of the server's own state (AppConfig::state_dirs).
  const std::vector<std::filesystem::path>& state_dirs() const { return state_dirs_; }
  const std::string& app_version() const { return app_version_; }
  const std::string& github_api_url() const { return github_api_url_; }
  const std::string& openai_api_url() const { return openai_api_url_; }
  const std::string& deepgram_api_url() const { return deepgram_api_url_; }
  bool prepare_managed_runtimes() const { return prepare_managed_runtimes_; }
  bool local() const { return local_; }
  const std::optional<LocalGuard>& local_guard() const { return local_guard_; }
  // The per-launch token agents present as "x-mirbex-internal-token".
  const std::shared_ptr<const std::string>& internal_token() const { return internal_token_; }
  const common::DataKey& data_key() const { return data_key_; }
  // The writes of a data key and a session secret this start made: the
  // key's ends before the services are built (it is settled by then), the
  // secret's runs beside the serving and every use of it waits for it (done
  // at once when it was read, or needed no write).
  const std::shared_ptr<common::async::DurableWrite>& data_key_saved() const { return data_key_saved_; }
  const std::shared_ptr<common::async::DurableWrite>& jwt_secret_saved() const { return jwt_secret_saved_; }
  // Begins those writes (once; the server calls it as it begins to serve,
  // so that their syncs never hold up the start's own reads of the store).
  void write_start_keys();
  // The connection settings of the guide MCP server, when it runs (its
  // token is the server's secret: agents get their own conversation's).
  const std::optional<api_types::team_mcp::GuideMcpConfig>& guide_mcp() const { return guide_mcp_; }
  // The guide MCP server, when it runs, and the promise of the services its
  // tools call (made with or without it), which the team line keeps.
  const std::shared_ptr<team::guide::GuideMcpServer>& guide_server() const { return guide_server_; }
  const std::shared_ptr<common::Late<team::guide::GuideServices>>& guide_services() const {
    return guide_services_;
  }
  // The running executable (as the system reports it, else "mirbex-core")
  // and its canonical folder (else ".").
  const std::filesystem::path& executable_path() const { return executable_path_; }
  const std::filesystem::path& executable_dir() const { return executable_dir_; }
  const std::optional<std::filesystem::path>& market_config_path() const { return market_config_path_; }
  const std::optional<std::string>& market_brand() const { return market_brand_; }
  // The marketplace configuration of this launch, or the code it was refused with.
  const assistant::MarketConfigOutcome& market_config() const { return market_config_; }

 private:
  AppServices(db::Database db, boost::asio::any_io_executor executor);
  // The three conversation services, after the assistant rule files.
  void build_conversation_services();
  // The scheduled-job service, after the conversation services: its runs go
  // through the scheduled jobs' instance, and conversation deletes of the
  // main and channel instances cascade into it.
  void build_cron_service();

  db::Database db_;
  boost::asio::any_io_executor executor_;
  FirstAnswer first_answer_;
  std::shared_ptr<const db::IUserRepository> user_repo_;
  std::shared_ptr<const db::IConversationRepository> conversation_repo_;
  std::shared_ptr<realtime::BroadcastEventBus> event_bus_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> task_manager_;
  std::shared_ptr<conversation::ConversationService> conversation_service_;
  std::shared_ptr<conversation::ConversationService> channel_conversation_service_;
  std::shared_ptr<conversation::ConversationService> cron_conversation_service_;
  std::shared_ptr<ai_agent::AcpSessionSyncService> acp_session_sync_;
  std::shared_ptr<ai_agent::AgentRegistry> agent_registry_;
  std::shared_ptr<TunnelService> tunnel_;
  std::shared_ptr<http::HttpClient> http_client_;
  std::shared_ptr<common::async::TaskGroup> tasks_;
  std::shared_ptr<assistant::AssistantService> assistant_service_;
  std::shared_ptr<extension::AssistantRuleDispatcher> assistant_rules_;
  std::shared_ptr<extension::ExtensionRegistry> extension_registry_;
  std::shared_ptr<ChannelServices> channels_;
  std::shared_ptr<auth::JwtService> jwt_service_;
  std::shared_ptr<const auth::CookieConfig> cookie_config_;
  std::shared_ptr<auth::QrTokenStore> qr_tokens_;
  std::shared_ptr<realtime::WebSocketManager> ws_manager_;
  std::shared_ptr<cron::CronService> cron_service_;
  std::filesystem::path data_dir_;
  std::shared_ptr<const extension::skills::SkillPaths> skill_paths_;
  std::string skills_market_url_;
  std::filesystem::path work_dir_;
  std::vector<std::filesystem::path> state_dirs_;
  std::string app_version_;
  std::string github_api_url_;
  std::string openai_api_url_;
  std::string deepgram_api_url_;
  bool prepare_managed_runtimes_ = false;
  bool local_ = false;
  std::optional<LocalGuard> local_guard_;
  std::shared_ptr<const std::string> internal_token_;
  common::DataKey data_key_{};
  std::shared_ptr<common::async::DurableWrite> data_key_saved_ = common::async::DurableWrite::done_already();
  std::shared_ptr<common::async::DurableWrite> jwt_secret_saved_ =
      common::async::DurableWrite::done_already();
  std::optional<SecretWrite> secret_write_;
  std::optional<api_types::team_mcp::GuideMcpConfig> guide_mcp_;
  std::shared_ptr<team::guide::GuideMcpServer> guide_server_;
  std::shared_ptr<common::Late<team::guide::GuideServices>> guide_services_;
  std::filesystem::path executable_path_;
  std::filesystem::path executable_dir_;
  std::optional<std::filesystem::path> market_config_path_;
  std::optional<std::string> market_brand_;
  assistant::MarketConfigOutcome market_config_ = std::unexpected(std::string("not_configured"));
  ServiceStops stops_;
};

}  // namespace mirbex::app
