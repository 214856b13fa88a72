#pragma once
// The conversation of each agent slot: created, or an existing conversation
// of the team's owner adopted, with the slot's team binding in its extra
// settings (full-auto permission mode of its backend, the team workspace);
// and later the slot's team MCP connection data written into it and its
// agent process restarted and warmed up.
//
//   TeamAgentProvisioner provisioner(providers, port);
//   auto made = co_await provisioner.create_or_adopt_conversation(
//       {.user_id = u, .team_id = t, .slot_id = s, .name = "Lead", .backend = "claude", .model = m});
//   co_await provisioner.attach_agent_process(u, agent, session->mcp_stdio_config(s), task_manager);
//
// The provisioner keeps nothing between calls and takes no lock; callers that
// must not interleave provisioning with other writes hold their own.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/api_types/team_mcp.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/team/error.hpp"
#include "mirbex/team/types.hpp"

namespace mirbex::db {
class IProviderRepository;
}
namespace mirbex::ai_agent {
class IWorkerTaskManager;
}

namespace mirbex::team {

struct TeamConversationCreateRequest {
  std::string user_id;                             // owner of the new conversation
  std::string name;                                // the slot's agent name
  std::optional<common::ProviderWithModel> model;  // the built-in engine's model choice only
  Json extra;                                      // the slot binding
  common::AgentType agent_type = common::AgentType::Acp;
};

struct TeamConversationAdoptRequest {
  std::string conversation_id;
  // The caller: a conversation of another user is refused like a missing one.
  std::string user_id;
  Json extra;  // the slot binding, merged into the stored extra settings
};

// A conversation whose team binding names a team ("teamId" a non-empty
// text), as the store lists it.
struct TeamBoundConversation {
  std::string conversation_id;
  std::string user_id;
  std::string team_id;
  std::optional<std::string> role;     // the binding's "role"
  std::optional<std::string> slot_id;  // the binding's "slot_id"
};

// A slot's conversation as provisioning left it.
struct SlotConversation {
  std::string conversation_id;
  // Created: the temporary workspace folder its creation made for it; none
  // when it works in a folder it was given (the team's, the user's). What
  // take_back_team_conversation removes with it.
  std::optional<std::string> made_workspace;
  bool adopted = false;  // an existing conversation of the owner's, taken over

  bool operator==(const SlotConversation&) const = default;
};

// How the team reaches the conversations of its slots; the application
// implements it over the conversation service. Every failure is a TeamError.
class TeamConversationProvisioningPort {
 public:
  virtual ~TeamConversationProvisioningPort() = default;
  // The new conversation, with the temporary workspace folder its creation
  // made.
  virtual boost::asio::awaitable<TeamResult<SlotConversation>> create_team_conversation(
      TeamConversationCreateRequest request) = 0;
  // Merges `extra` into the caller's conversation (its updated time renewed)
  // and tells clients that it changed.
  virtual boost::asio::awaitable<TeamResult<void>> adopt_team_conversation(
      TeamConversationAdoptRequest request) = 0;
  // Merges `patch` into the conversation's extra settings (its updated time
  // renewed).
  virtual boost::asio::awaitable<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                                        Json patch) = 0;
  // Clears the ACP session mode stored for the conversation, leaving the
  // rest of its stored ACP state; nothing to do for a conversation without
  // stored ACP state.
  virtual boost::asio::awaitable<TeamResult<void>> clear_acp_runtime_mode(std::string conversation_id) = 0;
  // Builds the conversation's agent task through `task_manager` before any
  // turn.
  virtual boost::asio::awaitable<TeamResult<void>> warmup_agent_process(
      std::string user_id, std::string conversation_id,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) = 0;
  // Deletes the conversation for good; its workspace folder is kept (it may
  // hold the user's files).
  virtual boost::asio::awaitable<TeamResult<void>> delete_team_conversation(std::string user_id,
                                                                            std::string conversation_id) = 0;
  // Gives back, whole, a conversation the team has just created and does
  // not hold (its place could not be stored, or a stop came first): deleted
  // as delete_team_conversation deletes it, and with it `made_workspace`,
  // the temporary workspace folder its creation made, as
  // create_team_conversation answered. Only that folder goes: one the
  // conversation was given (the team's, the user's) is never removed.
  virtual boost::asio::awaitable<TeamResult<void>> take_back_team_conversation(
      std::string user_id, std::string conversation_id, std::optional<std::string> made_workspace) = 0;
  // The conversations whose binding names `team_id`, or every team-bound
  // conversation when none, oldest first. Read through an index of only
  // such conversations, so its cost follows the teams' slots, not the store.
  virtual boost::asio::awaitable<TeamResult<std::vector<TeamBoundConversation>>>
  list_team_bound_conversations(std::optional<std::string> team_id) = 0;
  // Whether the conversation holds anything a user or an agent wrote (a
  // message of any kind); one look at that conversation's messages only.
  virtual boost::asio::awaitable<TeamResult<bool>> conversation_holds_messages(
      std::string conversation_id) = 0;
  // Whether the conversation's last turn was cut by a stop or a crash and no
  // turn has run there since (its next turn continues it); one look at that
  // conversation's turn state and its newest rows. None is, by default.
  virtual boost::asio::awaitable<TeamResult<bool>> turn_was_cut(std::string conversation_id) {
    (void)conversation_id;
    co_return false;
  }
};

// What create_or_adopt_conversation takes.
struct SlotConversationInput {
  std::string user_id;  // the team's owner
  std::string team_id;
  std::string slot_id;
  TeammateRole role = TeammateRole::Teammate;
  std::string name;
  std::string backend;
  std::string model;
  std::optional<std::string> workspace;
  std::optional<std::string> existing_conversation_id;  // adopted when given
};

// What provision_new_agent takes.
struct NewAgentProvisioning {
  std::string user_id;
  std::string team_id;
  std::string name;
  std::string backend;
  std::string model;
  std::optional<std::string> custom_agent_id;
  std::optional<std::string> workspace;
  TeammateRole role = TeammateRole::Teammate;
  std::string slot_id;  // the new slot's id; empty: a new one
};

// What provision_new_agent made: the slot, and the temporary workspace folder
// its conversation's creation made (as SlotConversation's).
struct ProvisionedAgent {
  TeamAgent agent;
  std::optional<std::string> made_workspace;
};

class TeamAgentProvisioner {
 public:
  TeamAgentProvisioner(std::shared_ptr<const db::IProviderRepository> providers,
                       std::shared_ptr<TeamConversationProvisioningPort> port);

  // The slot's conversation. The backend is checked first (nothing is
  // written for a refused one). An existing conversation is adopted with the
  // binding merged in; otherwise a conversation is created: for the built-in
  // engine with the provider that offers the model (else the backend name),
  // for ACP agents with "provider_id" and "current_model_id" in the binding.
  // A caller that cannot keep a created one gives it back through the
  // port's take_back_team_conversation, an adopted one through
  // release_from_team.
  boost::asio::awaitable<TeamResult<SlotConversation>> create_or_adopt_conversation(
      SlotConversationInput input) const;

  // A new slot (`slot_id`, or a fresh id) with a newly created conversation; status,
  // conversation type and CLI path absent. Storing it is the caller's step.
  boost::asio::awaitable<TeamResult<ProvisionedAgent>> provision_new_agent(NewAgentProvisioning input) const;

  // The first enabled provider (oldest first) whose model list holds `model`
  // exactly; none when the providers cannot be read.
  boost::asio::awaitable<std::optional<std::string>> resolve_provider_for_model(std::string model) const;

  // Refuses a new agent of the built-in engine that could never run: no
  // enabled provider offers `model`, and no provider has the backend's name
  // (the provider it would fall back to). InvalidRequest "{field}: no
  // enabled provider offers the model '{model}'", naming the request's
  // field `field` (its reply's details too). Other agents, and providers that cannot be read, pass.
  boost::asio::awaitable<TeamResult<void>> check_model_offered(std::string field, std::string backend,
                                                               std::string model) const;

  // Writes "team_mcp_stdio_config" and the backend's "session_mode" into the
  // slot's conversation: InvalidRequest "failed to persist
  // team_mcp_stdio_config for {slot}: {error}" on failure.
  boost::asio::awaitable<TeamResult<void>> write_team_mcp_runtime_config(
      TeamAgent agent, api_types::team_mcp::TeamMcpStdioConfig config) const;

  // Writes that configuration, stops the conversation's agent task so that
  // it reloads it, and warms a new one up: "failed to warm up rebuilt agent
  // {slot}: {error}" when the warm-up fails. A failed write stops and warms
  // up nothing.
  // Stores `mode` as the slot conversation's "session_mode"; unless the live
  // agent took it, also clears its stored ACP mode. InvalidRequest "failed to
  // persist session_mode for {slot}: {error}" or "failed to clear ACP runtime
  // mode for {slot}: {error}".
  boost::asio::awaitable<TeamResult<void>> update_session_mode_seed(TeamAgent agent, std::string mode,
                                                                    bool applied_live) const;

  // Takes the conversation out of its team: the binding's team keys
  // ("teamId", "slot_id", "role", "team_mcp_stdio_config") cleared, the
  // rest of its settings kept. For a conversation of the user's own that a
  // team adopted and never stored.
  boost::asio::awaitable<TeamResult<void>> release_from_team(std::string conversation_id) const;

  boost::asio::awaitable<TeamResult<void>> attach_agent_process(
      std::string user_id, TeamAgent agent, api_types::team_mcp::TeamMcpStdioConfig config,
      std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager) const;

 private:
  std::shared_ptr<const db::IProviderRepository> providers_;
  std::shared_ptr<TeamConversationProvisioningPort> port_;
};

}  // namespace mirbex::team
