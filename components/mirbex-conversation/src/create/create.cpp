// ConversationService::create: the one road by which a conversation comes
// into being, its steps in a fixed order. Nothing reaches the database
// before the conversation row; from the workspace on, a failure, a refusal
// or a cut (the caller cancelled: a team's stop, a stopped job or chat, the
// server's stop) takes back what this call stored (its own temporary
// workspace with the skill links in it, and the rows once there are any),
// so a creation leaves a whole conversation or nothing: never one without
// its snapshot or its ACP session row for the next list, nor a folder for
// nobody. A caller that has the whole conversation and cannot keep it (a
// team whose list could not take it) gives it back through
// take_back_created, with the folder create_with_record said it made.

#include <memory>

#include "../log.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/record_enum.hpp"
#include "mirbex/conversation/context/skill_links.hpp"
#include "mirbex/conversation/context/skill_resolver.hpp"
#include "mirbex/conversation/context/workspace.hpp"
#include "mirbex/conversation/convert.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/agent.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using api_types::conversation::ConversationResponse;
using api_types::conversation::CreateConversationRequest;
using create::AssistantSnapshot;
using create::CreationWorkspace;
using Created = std::expected<ConversationResponse, ConversationError>;

// How often a freshly drawn id may turn out to be taken before creation
// gives up.
constexpr int kIdDraws = 16;

const std::string* text_member(const Json& extra, const char* key) {
  if (!extra.is_object()) return nullptr;
  const auto it = extra.find(key);
  return it != extra.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string text_or_empty(const Json& extra, const char* key) {
  const std::string* text = text_member(extra, key);
  return text != nullptr ? *text : std::string();
}

// The debug form of a source: its variant name ("Mirbex", "Telegram", ...),
// which is its wire text with a capital first letter.
std::string source_variant_name(common::ConversationSource source) {
  std::string name(common::record::to_string(source));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

void log_conversation_created(const ConversationResponse& response, const Json& extra) {
  const std::string preset = text_or_empty(extra, "preset_assistant_id");
  const std::string custom_agent = text_or_empty(extra, "custom_agent_id");
  const std::string agent_id = text_or_empty(extra, "agent_id");
  const std::string agent_name = text_or_empty(extra, "agent_name");
  const std::string_view type = common::record::to_string(response.type);
  if (preset.empty() && custom_agent.empty() && agent_id.empty() && agent_name.empty()) {
    common::log_event(*logger(), spdlog::level::info, "Conversation created (no assistant)",
                      {{"conversation_id", response.id}, {"agent_type", type}});
    return;
  }
  const std::string backend = text_or_empty(extra, "backend");
  const std::string model = text_or_empty(extra, "current_model_id");
  const std::string mode = text_or_empty(extra, "session_mode");
  common::log_event(*logger(), spdlog::level::info, "Conversation created from assistant",
                    {{"conversation_id", response.id},
                     {"agent_type", type},
                     {"preset_assistant_id", preset},
                     {"custom_agent_id", custom_agent},
                     {"agent_id", agent_id},
                     {"agent_name", agent_name},
                     {"backend", backend},
                     {"current_model_id", model},
                     {"session_mode", mode}});
}

// What one creation has stored so far, shared by the creation and what
// takes it back: each mark is set as soon as its thing exists, before the
// creation waits again.
struct Stored {
  std::string conversation_id;
  CreationWorkspace workspace;
  bool conversation_row = false;
  bool acp_session_row = false;
  // What a failed removal of the conversation row logs.
  std::string delete_failed_message = "Failed to remove a conversation whose creation failed";
};

// Removes what the creation stored: the ACP session row (which no foreign
// key ties to the conversation), the conversation row with its snapshot row
// by cascade, then the temporary workspace the creation made (also when no
// row was stored yet). Nothing when it stored nothing. Each failure is
// logged and never replaces the error being returned. Run whole, also after
// a cut (common::async::or_taken_back).
asio::awaitable<void> take_back(const ConversationService& service, std::shared_ptr<const Stored> stored) {
  if (stored->acp_session_row) {
    auto removed = co_await service.acp_session_repo()->remove(stored->conversation_id);
    if (!removed) {
      common::log_event(
          *logger(), spdlog::level::warn,
          "Failed to remove the ACP session row of a conversation that was not created",
          {{"conversation_id", stored->conversation_id}, {"error", removed.error().to_string()}});
    }
  }
  if (stored->conversation_row) {
    auto removed = co_await service.conversation_repo()->remove(stored->conversation_id);
    if (!removed) {
      common::log_event(
          *logger(), spdlog::level::warn, stored->delete_failed_message,
          {{"conversation_id", stored->conversation_id}, {"error", removed.error().to_string()}});
    }
  }
  create::remove_refused_workspace(stored->workspace);
}

asio::awaitable<std::expected<void, ConversationError>> create_acp_session_row(
    const ConversationService& service, std::string conversation_id, const Json& extra, bool& stored) {
  using Done = std::expected<void, ConversationError>;
  common::log_event(*logger(), spdlog::level::debug, "Creating acp_session row",
                    {{"conversation_id", conversation_id}});
  const std::string* agent_id = text_member(extra, "agent_id");
  const std::string* backend = text_member(extra, "backend");
  const std::string* source = text_member(extra, "agent_source");

  db::CreateAcpSessionParams params;
  params.conversation_id = conversation_id;
  params.agent_backend = backend != nullptr ? *backend : std::string();
  params.agent_source = source != nullptr ? *source : std::string("builtin");
  if (agent_id != nullptr && !agent_id->empty()) {
    params.agent_id = *agent_id;
  } else if (!params.agent_backend.empty() && params.agent_source == "builtin") {
    auto found = co_await service.agent_metadata_repo()->find_builtin_by_backend(params.agent_backend);
    if (!found)
      co_return std::unexpected(ConversationError::store_failed("agent_metadata lookup: ", found.error()));
    if (const std::optional<db::AgentMetadataRow>& row = *found; row) params.agent_id = row->id;
  }

  auto created = co_await service.acp_session_repo()->create(std::move(params));
  if (!created) {
    // A failed read-back still leaves the inserted row behind: it is taken
    // back (removing a row that is not there does nothing), unless the row
    // there is another's (a conflict). Marked before anything else waits.
    stored = created.error().kind() != db::DbError::Kind::Conflict;
    co_return std::unexpected(
        ConversationError::store_failed("Failed to create acp_session row: ", created.error()));
  }
  stored = true;

  if (const std::string* model = text_member(extra, "current_model_id");
      model != nullptr && !model->empty()) {
    db::SaveRuntimeStateParams seed;
    seed.current_model_id = common::record::TriState<std::string>(*model);
    auto saved = co_await service.acp_session_repo()->save_runtime_state(conversation_id, std::move(seed));
    if (!saved) {
      co_return std::unexpected(
          ConversationError::store_failed("Failed to seed acp_session runtime state: ", saved.error()));
    }
  }
  co_return Done{};
}

// The creation's steps; what they store is marked in `stored`, which
// ConversationService::create takes back when they fail or are cut.
asio::awaitable<Created> make_conversation(const ConversationService& service, std::string user_id,
                                           CreateConversationRequest request,
                                           std::shared_ptr<Stored> stored) {
  // 1. Entry values.
  std::string drawn_id = service.next_conversation_id();
  const std::int64_t created_at = service.now();
  const common::ConversationSource source = request.source.value_or(common::ConversationSource::Mirbex);
  const common::AgentType agent_type = request.type;

  // 2, 3. Entry rules.
  if (agent_type != common::AgentType::Acp && agent_type != common::AgentType::Mirbex) {
    common::log_event(
        *logger(), spdlog::level::info, "Rejected deprecated agent type for new conversation",
        {{"agent_type", common::record::to_string(agent_type)}, {"source", source_variant_name(source)}});
    co_return std::unexpected(
        ConversationError::bad_request("This agent type is no longer supported for new conversations."));
  }
  if (agent_type == common::AgentType::Acp && request.model) {
    co_return std::unexpected(ConversationError::bad_request(
        "top-level `model` is only accepted for mirbex conversations; pass model via `extra` for " +
        std::string(common::record::to_string(agent_type))));
  }
  // Every later step writes keys into the extra: anything but an object or
  // null is refused before a folder is made.
  if (!request.extra.is_object() && !request.extra.is_null()) {
    co_return std::unexpected(ConversationError::bad_request("extra must be a JSON object"));
  }
  // Every road that makes a conversation (the routes, a clone, a scheduled
  // job's run, a team's agent, a chat) comes here: the bounds hold on all.
  if (auto fits = create::check_conversation_name(request.name); !fits)
    co_return std::unexpected(std::move(fits.error()));
  if (auto fits = create::check_extra_modes(request.extra); !fits)
    co_return std::unexpected(std::move(fits.error()));

  // 4. The working extra.
  Json extra = std::move(request.extra);
  if (extra.is_object()) {
    extra.erase("created_by");
    extra.erase("created_by_device");
    if (agent_type == common::AgentType::Mirbex && extra.erase("model") > 0) {
      logger()->warn("mirbex create: stripped legacy `extra.model`; top-level `model` is canonical");
    }
  }

  // An id already taken is drawn again: the new conversation must neither
  // overwrite nor share the folder of another.
  auto free_id = co_await create::free_conversation_id(service, std::move(drawn_id), agent_type);
  if (!free_id) co_return std::unexpected(std::move(free_id.error()));
  stored->conversation_id = std::move(*free_id);
  const std::string& id = stored->conversation_id;

  // 5. Workspace.
  auto workspace = create::prepare_creation_workspace(extra, agent_type, id, service.work_dir());
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  stored->workspace = std::move(*workspace);

  // 6, 7. The assistant and its first check.
  std::optional<std::string> assistant_id;
  if (request.assistant) {
    assistant_id = request.assistant->id;
  } else if (const std::string* preset = text_member(extra, "preset_assistant_id")) {
    assistant_id = *preset;
  }
  std::optional<AssistantSnapshot> snapshot;
  if (assistant_id) {
    if (auto allowed = co_await create::refuse_revoked_assistant(service, *assistant_id); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    // 8. The snapshot and its keys in the extra.
    std::optional<std::string> locale;
    if (request.assistant) locale = request.assistant->locale;
    create::AssistantConversationOverrides overrides = create::overrides_from_request(request.assistant);
    auto resolved = co_await create::resolve_assistant_snapshot(service, *assistant_id, std::move(locale),
                                                                std::move(overrides), extra);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    snapshot = std::move(*resolved);
    if (snapshot) create::write_snapshot_keys(extra, *snapshot);
  }

  // 9-11. Initial skills, linked into a workspace this creation owns.
  std::vector<std::string> skills = co_await create::initial_skills(service, extra, snapshot);
  const auto& resolver = service.skill_resolver();
  if (stored->workspace.temporary && !skills.empty() && resolver) {
    std::optional<Json> backend;
    if (const std::string* text = text_member(extra, "backend")) backend = Json(*text);
    auto dirs =
        co_await context::native_skills_dirs(service.agent_metadata_repo(), agent_type, std::move(backend));
    if (dirs) {
      auto resolved = co_await resolver->resolve_skills(skills);
      if (!resolved.empty()) {
        const std::size_t links = co_await resolver->link_workspace_skills(
            *stored->workspace.temporary, std::move(*dirs), std::move(resolved));
        common::log_event(*logger(), spdlog::level::debug, "wired skill symlinks into workspace",
                          {{"conversation_id", id},
                           {"workspace", stored->workspace.temporary->native()},
                           {"links", links}});
      }
    }
  }
  create::freeze_skills(extra, std::move(skills));

  // 12. MCP selection.
  if (auto frozen = co_await create::freeze_mcp_selection(service, agent_type, extra, snapshot); !frozen) {
    co_return std::unexpected(std::move(frozen.error()));
  }

  // 13. The conversation row.
  db::ConversationRow row;
  row.id = id;
  row.user_id = std::move(user_id);
  row.name = request.name.value_or(std::string());
  row.type = std::string(common::record::to_string(agent_type));
  row.extra = common::json::to_text(extra);
  if (request.model) row.model = common::record::write_text(*request.model);
  row.status = common::ConversationStatus::Pending;
  row.source = std::string(common::record::to_string(source));
  row.channel_chat_id = std::move(request.channel_chat_id);
  row.pinned = false;
  row.created_at = created_at;
  row.updated_at = created_at;
  if (auto inserted = co_await service.conversation_repo()->create(row); !inserted) {
    co_return std::unexpected(ConversationError(std::move(inserted.error())));
  }
  stored->conversation_row = true;

  if (snapshot) {
    // 14. The snapshot row.
    auto upserted = co_await service.conversation_repo()->upsert_assistant_snapshot(
        create::snapshot_input(id, *snapshot));
    if (!upserted) co_return std::unexpected(ConversationError(std::move(upserted.error())));
    if (!upserted->has_value()) {
      co_return std::unexpected(ConversationError::internal("assistant snapshot upsert returned no row"));
    }
    // 15. The assistant again: a revocation that landed meanwhile.
    if (auto allowed = co_await create::refuse_revoked_assistant(service, snapshot->assistant_id); !allowed) {
      stored->delete_failed_message =
          "Failed to remove a conversation whose assistant was revoked while it was created";
      co_return std::unexpected(std::move(allowed.error()));
    }
  }

  // 16. The ACP session row.
  if (agent_type == common::AgentType::Acp) {
    if (auto made = co_await create_acp_session_row(service, id, extra, stored->acp_session_row); !made) {
      co_return std::unexpected(std::move(made.error()));
    }
  }

  // 17. The assistant's remembered choices.
  if (snapshot) {
    if (auto saved = co_await create::persist_assistant_preferences_from_snapshot(service, *snapshot);
        !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }

  // 18. The answer, the announcement and the log line.
  std::string owner = row.user_id;
  auto response = row_to_response(std::move(row), service.work_dir());
  if (!response) co_return std::unexpected(std::move(response.error()));
  service.broadcast_list_changed(response->id, "created", response->source, std::move(owner));
  log_conversation_created(*response, extra);
  co_return std::move(*response);
}

// Whether `folder` is the temporary workspace the conversation's creation
// would have made for it (below the work folder, named for its type, backend
// and id) and the one its row names.
bool is_own_temporary_workspace(const db::ConversationRow& row, const std::filesystem::path& folder,
                                const std::string& work_dir) {
  const auto type = common::record::from_string<common::AgentType>(row.type);
  auto extra = common::json::parse(row.extra);
  if (!type || !extra || !extra->is_object()) return false;
  const std::string* named = text_member(*extra, "workspace");
  const auto own = context::temp_workspace_path(work_dir, *type, *extra, row.id);
  return named != nullptr && folder == own && context::same_path_components(*named, own.native());
}

}  // namespace

asio::awaitable<std::expected<CreatedConversation, ConversationError>>
ConversationService::create_with_record(std::string user_id, CreateConversationRequest request) const {
  // A creation that fails, is refused or is cut takes back what it stored,
  // whole also after a cancel has landed: it leaves a whole conversation or
  // nothing.
  auto stored = std::make_shared<Stored>();
  auto making = make_conversation(*this, std::move(user_id), std::move(request), stored);
  auto undoing = take_back(*this, stored);
  const auto failed = [](const Created& created) { return !created.has_value(); };
  Created created = std::unexpected(ConversationError::internal("creation not run"));
  created = co_await common::async::or_taken_back(std::move(making), std::move(undoing), failed);
  if (!created) co_return std::unexpected(std::move(created.error()));
  CreatedConversation out{std::move(*created), std::nullopt};
  if (stored->workspace.temporary && stored->workspace.made) out.made_workspace = stored->workspace.temporary;
  co_return out;
}

asio::awaitable<Created> ConversationService::create(std::string user_id,
                                                     CreateConversationRequest request) const {
  auto created = co_await create_with_record(std::move(user_id), std::move(request));
  if (!created) co_return std::unexpected(std::move(created.error()));
  co_return std::move(created->conversation);
}

asio::awaitable<std::expected<void, ConversationError>> ConversationService::take_back_created(
    std::string user_id, std::string conversation_id,
    std::optional<std::filesystem::path> made_workspace) const {
  CreationWorkspace workspace;
  if (made_workspace) {
    auto row = co_await owned_conversation(conversation_id, user_id);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (is_own_temporary_workspace(*row, *made_workspace, work_dir())) {
      workspace.temporary = std::move(made_workspace);
      workspace.made = true;
    } else {
      common::log_event(*logger(), spdlog::level::warn,
                        "A folder that is not the conversation's own temporary workspace is kept",
                        {{"conversation_id", conversation_id}, {"folder", made_workspace->native()}});
    }
  }
  auto deleted = co_await delete_conversation(std::move(user_id), std::move(conversation_id));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // The folder as a failed creation takes its own back.
  create::remove_refused_workspace(workspace);
  co_return std::expected<void, ConversationError>{};
}

asio::awaitable<Created> ConversationService::clone_create(std::string user_id,
                                                           CreateConversationRequest request) const {
  if (create::inherit_repo_mcp_selection(request.extra)) {
    if (auto kept = co_await create::drop_deleted_inherited_mcp_servers(*this, request.extra); !kept) {
      co_return std::unexpected(std::move(kept.error()));
    }
  }
  co_return co_await create(std::move(user_id), std::move(request));
}

namespace create {

asio::awaitable<std::expected<std::string, ConversationError>> free_conversation_id(
    const ConversationService& service, std::string first, common::AgentType agent_type) {
  std::string id = std::move(first);
  for (int draw = 0; draw < kIdDraws; ++draw) {
    if (draw > 0) id = service.next_conversation_id();
    auto row = co_await service.conversation_repo()->get(id);
    if (!row) co_return std::unexpected(ConversationError(std::move(row.error())));
    if (row->has_value()) continue;
    if (agent_type == common::AgentType::Acp) {
      auto session = co_await service.acp_session_repo()->get(id);
      if (!session) co_return std::unexpected(ConversationError(std::move(session.error())));
      if (session->has_value()) continue;
    }
    co_return id;
  }
  co_return std::unexpected(ConversationError::internal("Failed to draw a free conversation id"));
}

}  // namespace create

}  // namespace mirbex::conversation
