#pragma once
// TunnelAdapters: the one object of the application through which paired
// phones reach the desktop's conversations. It serves the session, create
// and file ports of the remote device interface and the lists the catalog
// offers, over the conversation, scheduled-job, assistant and provider
// services, for one user: the primary web user, else "system_default_user".
//
// Built once at start-up, shared by every port call:
//
//   TunnelAdapterParts parts;
//   parts.conversations = services.conversation_service();      // both remote doors
//   parts.conversation_actions = services.conversation_service();
//   parts.conversation_rows = services.conversation_repo();
//   parts.runtime = services.runtime_state();
//   parts.task_manager = services.task_manager();
//   parts.tunnel_repo = tunnel_repository;
//   parts.cron = services.cron_service();
//   parts.user_id = co_await primary_user_id(*services.user_repo());
//   parts.work_dir = services.work_dir();
//   parts.home_dir = home_folder();
//   ... the catalog's services, the model key, the allow-list ...
//   auto adapters = TunnelAdapters::make(std::move(parts));
//
// Every port operation answers a PortError on failure, never a partial
// result; "not found" also stands for what exists but phones may not see.
// Nothing here keeps per-call state but the told set (visibility.hpp).

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/tunnel/remote/ports.hpp"
#include "adapters/tunnel/visibility.hpp"

namespace mirbex::conversation {
class IRemoteConversationQueries;
class IRemoteConversationActions;
class ConversationRuntimeStateService;
}  // namespace mirbex::conversation
namespace mirbex::ai_agent {
class IWorkerTaskManager;
}
namespace mirbex::db {
class IConversationRepository;
class ITunnelRepository;
class IUserRepository;
class IAssistantDefinitionRepository;
class IAssistantPreferenceRepository;
class IMarketInstallRepository;
}  // namespace mirbex::db
namespace mirbex::cron {
class CronService;
}
namespace mirbex::assistant {
class AssistantService;
}
namespace mirbex::system {
class ProviderService;
struct ModelChoice;
}  // namespace mirbex::system
namespace mirbex::tunnel {
class WorkspaceAllowList;
}

namespace mirbex::app::tunnel_adapters {

namespace catalog {
class ModelKey;
}

namespace remote = mirbex::tunnel::remote;

// The user the adapters act for when there is no primary web user.
inline constexpr const char* kFallbackUser = "system_default_user";

// The primary web user's id; kFallbackUser when there is none or the lookup
// fails.
boost::asio::awaitable<std::string> primary_user_id(const db::IUserRepository& users);

// What the adapters stand on. Every handle is shared; nothing changes after
// start-up but the told set.
struct TunnelAdapterParts {
  // The conversation service's two remote doors (the main instance).
  std::shared_ptr<const conversation::IRemoteConversationQueries> conversations;
  std::shared_ptr<const conversation::IRemoteConversationActions> conversation_actions;
  // Its repository and the process-wide runtime state it runs on.
  std::shared_ptr<const db::IConversationRepository> conversation_rows;
  std::shared_ptr<conversation::ConversationRuntimeStateService> runtime;
  // Finds the agent task of a conversation when a turn is stopped.
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  // A send and a creation settle their idempotency record here.
  std::shared_ptr<const db::ITunnelRepository> tunnel_repo;
  std::shared_ptr<cron::CronService> cron;
  std::string user_id = kFallbackUser;
  // The work folder: temporary workspaces lie in its folder "conversations".
  std::filesystem::path work_dir;
  // Approvals show working folders relative to it.
  std::optional<std::filesystem::path> home_dir;
  std::shared_ptr<visibility::ToldSet> told = std::make_shared<visibility::ToldSet>();
  // The catalog: assistants offered and the models of the providers.
  std::shared_ptr<assistant::AssistantService> assistants;
  std::shared_ptr<const db::IAssistantDefinitionRepository> assistant_definitions;
  std::shared_ptr<const db::IAssistantPreferenceRepository> assistant_preferences;
  std::shared_ptr<const db::IMarketInstallRepository> market_installs;
  std::shared_ptr<const system::ProviderService> providers;
  std::shared_ptr<const catalog::ModelKey> model_key;
  // The allow-list as the tunnel held it when the adapters were built; none
  // when it had not been handed over (no files, no creates then).
  std::shared_ptr<const mirbex::tunnel::WorkspaceAllowList> workspaces;
};

// One assistant as offered to phones.
struct Offered {
  std::optional<std::int64_t> last_used_at;
  std::string key;        // the assistant's own id
  std::string remote_id;  // the id phones see
  std::string name;       // in the phone's language where known
  std::optional<std::string> description;
  std::int32_t sort_order = 0;
};

// One model as offered to phones.
struct Listed {
  std::string id;  // opaque
  std::string provider_id;
  std::string provider_name;
  std::string model_name;
};

struct ListedModels {
  std::vector<Listed> models;
  std::optional<std::string> default_id;
};

// A send between its claim and its commit: it owns the prepared send (and
// with it the conversation's turn claim). Dropped with the prepared send
// still in it, the send is given up and the claim released.
class ClaimedSend;

class TunnelAdapters final : public remote::SessionPort,
                             public remote::CatalogPort,
                             public remote::CreatePort,
                             public remote::FilePort,
                             public std::enable_shared_from_this<TunnelAdapters> {
 public:
  static std::shared_ptr<TunnelAdapters> make(TunnelAdapterParts parts);

  const TunnelAdapterParts& parts() const { return parts_; }

  // ---- visibility (every port that names a conversation) ----
  remote::PortTask<visibility::ShownConversation> shown(std::string conversation_id) const;
  void note_told(std::string_view conversation_id) const { parts_.told->note(conversation_id); }

  // ---- SessionPort ----
  remote::PortTask<remote::SessionPage> list(std::optional<std::string> cursor, std::uint32_t limit) override;
  remote::PortTask<remote::Session> get(std::string session_id) override;
  remote::PortTask<remote::MessagePage> messages(std::string session_id, std::optional<std::string> cursor,
                                                 std::uint32_t limit) override;
  remote::PortTask<remote::Message> message(std::string session_id, std::string message_id) override;
  remote::PortTask<remote::SendReceipt> claim_send(std::string session_id, std::string text,
                                                   mirbex::tunnel::rpc::Commit commit) override;
  remote::PortTask<remote::StopResult> stop(std::string session_id, std::string turn_id,
                                            std::function<bool()> still_allowed) override;
  remote::PortTask<std::optional<std::string>> visible(std::string session_id) override;

  // ---- CatalogPort ----
  // The offered assistants as phones see them: their remote ids, names and
  // descriptions, in offer order.
  remote::PortTask<std::vector<remote::catalog::Assistant>> assistants(
      std::optional<std::string> lang) override;
  // The listed models with the assistant's preselected one, if any.
  remote::PortTask<remote::ModelCatalog> models(std::optional<std::string> assistant_id) override;

  // ---- CreatePort ----
  remote::PortTask<remote::CreateClaim> claim_create(remote::CreateRequest request,
                                                     mirbex::tunnel::rpc::Commit commit) override;

  // ---- FilePort ----
  remote::PortTask<std::string> root_of(std::string session_id) override;

  // ---- the catalog's lists ----
  // Enabled built-in engine assistants that are neither retired nor withdrawn
  // by the marketplace, in offer order; none while a fresh engine would run
  // tools without asking.
  remote::PortTask<std::vector<Offered>> offered_assistants(std::optional<std::string> lang) const;
  // The models of the enabled providers, narrowed or preselected by the
  // assistant's model policy when one is named.
  remote::PortTask<ListedModels> listed_models(std::optional<std::string> assistant_id) const;

 private:
  explicit TunnelAdapters(TunnelAdapterParts parts) : parts_(std::move(parts)) {}

  // The whole unasked flag of a session view.
  bool unasked_of(const conversation::RemoteConversation& view) const;
  remote::PortTask<std::uint64_t> pending_cards_of(std::string conversation_id) const;

  TunnelAdapterParts parts_;
};

// The models under their opaque ids, each pair once; ids given to two pairs
// list neither.
std::vector<Listed> identified(const catalog::ModelKey& key, const std::vector<system::ModelChoice>& choices);

}  // namespace mirbex::app::tunnel_adapters
