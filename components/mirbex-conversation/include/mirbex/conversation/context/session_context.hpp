#pragma once
// From a stored conversation to the options the agent layer builds its
// agent from: the kind of agent (ACP or the built-in engine) with its
// settings and stored ACP session, the conversation, the workspace, the
// provider and model, the skills and the team binding.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/ai_agent/task_options.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/error.hpp"
#include "mirbex/db/models/conversation.hpp"
#include "mirbex/db/repository/agent.hpp"

namespace mirbex::conversation::context {

using ai_agent::BuildTaskOptions;

// The conversation's model choice from its `model` column, in any of the
// forms it has been stored in; the empty choice when nothing usable is
// there. Never fails.
common::ProviderWithModel provider_model_from_conversation_row(const db::ConversationRow& row);

// Builds the options of one conversation, afresh for each build. It writes
// nothing to the database; the only lasting effect is the temporary
// workspace folder it may make. The repository reads of ACP conversations
// are awaited one after another: the catalogue (only for a built-in agent
// named by backend alone), the ACP session row, its stored runtime state.
class SessionContextBuilder {
 public:
  SessionContextBuilder(std::filesystem::path work_dir,
                        std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
                        std::shared_ptr<const db::IAcpSessionRepository> acp_sessions);

  // The first failure ends the build; no partial result.
  boost::asio::awaitable<std::expected<BuildTaskOptions, ConversationError>> build_with_workspace_override(
      db::ConversationRow row, std::optional<std::string> workspace_override) const;

 private:
  boost::asio::awaitable<std::expected<ai_agent::AcpSessionBuildContext, ConversationError>>
  build_acp_context(db::ConversationRow row, Json extra,
                    std::optional<ai_agent::TeamSessionBinding> binding) const;

  std::filesystem::path work_dir_;
  std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata_;
  std::shared_ptr<const db::IAcpSessionRepository> acp_sessions_;
};

// The task options of a stored conversation, with no workspace override.
boost::asio::awaitable<std::expected<BuildTaskOptions, ConversationError>> build_task_options(
    std::filesystem::path work_dir, std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
    std::shared_ptr<const db::IAcpSessionRepository> acp_sessions, db::ConversationRow row);

// The same with `workspace_override` (the folder a scheduled job runs in)
// in place of the conversation's own workspace.
boost::asio::awaitable<std::expected<BuildTaskOptions, ConversationError>>
build_task_options_with_workspace_override(std::filesystem::path work_dir,
                                           std::shared_ptr<const db::IAgentMetadataRepository> agent_metadata,
                                           std::shared_ptr<const db::IAcpSessionRepository> acp_sessions,
                                           db::ConversationRow row,
                                           std::optional<std::string> workspace_override);

// A copy of the options' skill names, in order.
std::vector<std::string> context_skill_names(const BuildTaskOptions& options);

// The ACP backend of the options as a JSON string when it is a non-empty
// text; none otherwise and always for the built-in engine.
std::optional<Json> context_backend_value(const BuildTaskOptions& options);

}  // namespace mirbex::conversation::context
