// A paired device's create: prepared in memory with its first turn claimed,
// committed in one transaction with the device's idempotency record,
// announced, then its first turn started.

#include "../log.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/create/creation.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;
using Prepared = std::expected<PreparedCreate, ConversationError>;

// AssistantRefused leaves the switch and shares the final return, which also covers a value
// outside the enumeration. There is no default label, so a compiler can warn when a new enumerator
// is not handled.
RemoteCreateOutcome outcome_of(db::RemoteCreateOutcome written) {
  switch (written) {
    case db::RemoteCreateOutcome::Created:
      return RemoteCreateOutcome::Written;
    case db::RemoteCreateOutcome::NotClaimed:
      return RemoteCreateOutcome::ClaimLost;
    case db::RemoteCreateOutcome::AssistantRefused:
      break;
  }
  return RemoteCreateOutcome::Revoked;
}

}  // namespace

// The names go into the log entry of a create that was not written. The views point to string
// literals and stay valid for the life of the program.
std::string_view remote_create_outcome_name(RemoteCreateOutcome outcome) {
  switch (outcome) {
    case RemoteCreateOutcome::Written:
      return "Written";
    case RemoteCreateOutcome::ClaimLost:
      return "ClaimLost";
    case RemoteCreateOutcome::Revoked:
      break;
  }
  return "Revoked";
}

// Runs the checks that can refuse the create first and claims the turn last, so no refusal on the
// way leaves a claimed turn behind. The result carries all that the summary, the commit and the
// start of the turn need.
asio::awaitable<Prepared> ConversationService::prepare_remote_create(RemoteCreateInput input) const {
  if (runtime_state_->is_shutting_down()) {
    co_return std::unexpected(ConversationError::busy("conversation runtime is shutting down"));
  }
  // A create without a first message is allowed and leaves the conversation idle; only a message
  // that is present but blank is refused.
  if (input.first_message && common::is_blank(*input.first_message)) {
    co_return std::unexpected(ConversationError::bad_request("Message content must not be empty"));
  }
  auto free_id = co_await create::free_conversation_id(*this, next_conversation_id(), common::AgentType::Mirbex);
  if (!free_id) co_return std::unexpected(std::move(free_id.error()));
  std::string id = std::move(*free_id);
  // Asked before the snapshot is resolved, so a revoked assistant gets its own error and not the
  // not-found answer further down.
  if (auto allowed = co_await create::refuse_revoked_assistant(*this, input.assistant_id); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }

  Json extra = Json::object();
  extra["workspace"] = input.workspace;
  // stored_mode reads this key back for a conversation of the built-in engine, and
  // remote_create_summary reports the same "default" without reading it. The two have to agree.
  extra["session_mode"] = "default";
  extra["created_by"] = "remote";
  extra["created_by_device"] = origin_device(input.device);

  // The device's model and the default permission win over the assistant's
  // defaults; its lists apply as they are.
  create::AssistantConversationOverrides overrides;
  // use_model wins when it is set: model "a" with use_model "b" runs "b", and without use_model it
  // runs "a".
  overrides.model = input.model.use_model.value_or(input.model.model);
  overrides.permission = "default";
  auto resolved = co_await create::resolve_assistant_snapshot(*this, input.assistant_id, std::nullopt,
                                                              std::move(overrides), extra);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::string engine(common::record::to_string(common::AgentType::Mirbex));
  // A conversation of a device always runs on the built-in engine: an
  // assistant of another backend reads as unknown.
  std::optional<create::AssistantSnapshot>& found = *resolved;
  // A missing assistant and one of another backend give the same error, so the device cannot tell
  // them apart.
  if (!found || found->agent_backend != engine) {
    co_return std::unexpected(ConversationError::not_found(std::move(input.assistant_id)));
  }
  create::AssistantSnapshot snapshot = std::move(*found);
  // Written before the skills and the MCP selection are settled, since both steps are handed extra
  // along with the snapshot.
  create::write_snapshot_keys(extra, snapshot);

  // A copy, because the snapshot itself is moved into the prepared create below.
  const std::optional<create::AssistantSnapshot> held_snapshot(snapshot);
  create::freeze_skills(extra, co_await create::initial_skills(*this, extra, held_snapshot));
  // An MCP selection that cannot be settled stops the create, while the skills step has no error
  // to return.
  if (auto frozen =
          co_await create::freeze_mcp_selection(*this, common::AgentType::Mirbex, extra, held_snapshot);
      !frozen) {
    co_return std::unexpected(std::move(frozen.error()));
  }

  // Read once, so that created_at and updated_at of a new row are equal.
  const std::int64_t created_at = now();
  db::ConversationRow row;
  row.id = id;
  row.user_id = std::move(input.user_id);
  row.name = "";
  row.type = engine;
  // extra becomes text here; a key added to it after this line would not reach the stored row.
  row.extra = common::json::to_text(extra);
  row.model = common::record::write_text(input.model);
  row.status = common::ConversationStatus::Pending;
  row.source = std::string(common::record::to_string(common::ConversationSource::Mirbex));
  row.pinned = false;
  row.created_at = created_at;
  row.updated_at = created_at;

  PreparedCreate prepared{std::move(row), std::nullopt, {}, std::move(snapshot)};
  if (input.first_message) {
    std::string turn_id = mint_turn_id();
    // The last step that can fail. The claim is made under the id the row will have, before that
    // row exists, and then travels inside prepared.send to the start of the turn.
    auto claim = runtime_state_->try_claim_turn(id, turn_id);
    if (!claim) co_return std::unexpected(std::move(claim.error()));
    SendOrigin origin = SendOrigin::remote(std::move(input.device));
    // Built while the message text and the origin are still whole; both are moved away just below.
    db::MessageRow user_row = user_message_row(id, *input.first_message, false, origin);
    prepared.send = PreparedSend{prepared.row, std::move(*claim), std::move(turn_id), std::move(user_row),
                                 std::move(origin)};
    // Kept apart from the user row, because start_created_turn needs the plain text for its
    // request.
    prepared.message_text = std::move(*input.first_message);
  }
  co_return prepared;
}

// Built from the prepared data alone, with no lookup. With a first message the view shows a
// running turn and refuses another send; without one it is idle and accepts a message.
RemoteConversation ConversationService::remote_create_summary(const PreparedCreate& prepared) const {
  RemoteConversation view;
  view.row = prepared.row;
  view.mode = RemoteMode::stored("default");
  // An empty name leaves the field unset, as remote_conversations does.
  if (!prepared.snapshot.name.empty()) view.assistant_name = prepared.snapshot.name;
  const bool first = prepared.send.has_value();
  if (first) view.runtime.turn_id = prepared.send->turn_id;
  view.runtime.pending_confirmations = 0;
  view.runtime.can_send_message = !first;
  view.runtime.has_task = false;
  view.runtime.is_processing = first;
  view.runtime.state = first ? api_types::conversation::ConversationRuntimeStateKind::Running
                             : api_types::conversation::ConversationRuntimeStateKind::Idle;
  return view;
}

asio::awaitable<std::expected<RemoteCreateOutcome, ConversationError>>
ConversationService::commit_remote_create_settling(const PreparedCreate& prepared,
                                                   db::TunnelIdemSettle settle) const {
  const std::string& id = prepared.row.id;
  db::RemoteCreateRows rows;
  rows.conversation = prepared.row;
  // The settlement goes in with the rows, so the device's record and the conversation are
  // committed together or not at all.
  rows.settle = std::move(settle);
  rows.snapshot = create::snapshot_input(id, prepared.snapshot);
  if (prepared.send) {
    // Copied, not moved: the announcement and the start of the turn still use the prepared send
    // after the commit.
    rows.first_message = prepared.send->user_row;
    rows.running_turn_id = prepared.send->turn_id;
  }
  auto written = co_await conversation_repo_->create_conversation_settling(std::move(rows));
  if (!written) {
    common::log_event(*logger(), spdlog::level::warn, "Failed to write a conversation for a paired device",
                      {{"conversation_id", id}, {"error", written.error().to_string()}});
    co_return std::unexpected(ConversationError(std::move(written.error())));
  }
  const RemoteCreateOutcome outcome = outcome_of(*written);
  // A lost claim or a revoked assistant is an outcome for the caller to act on, not an error.
  // Nothing was written, so nothing is announced.
  if (outcome != RemoteCreateOutcome::Written) {
    common::log_event(*logger(), spdlog::level::debug, "Conversation for a paired device was not written",
                      {{"conversation_id", id}, {"outcome", remote_create_outcome_name(outcome)}});
    co_return outcome;
  }
  common::log_event(*logger(), spdlog::level::debug, "Conversation created for a paired device",
                    {{"conversation_id", id}, {"with_first_message", prepared.send.has_value()}});
  // Only after the commit, so that nobody is told of a conversation that cannot be read yet.
  announce_remote_create(prepared);
  co_return outcome;
}

void ConversationService::announce_remote_create(const PreparedCreate& prepared) const {
  // The list change goes first, so clients hear of the conversation before its first message.
  broadcast_list_changed(prepared.row.id, "created", common::ConversationSource::Mirbex,
                         prepared.row.user_id);
  if (prepared.send) announce_user_message(*prepared.send);
}

// Takes the prepared create by value because the turn claim moves on to the started turn. Without
// a first message there is no turn to start.
asio::awaitable<void> ConversationService::start_created_turn(PreparedCreate prepared) const {
  if (!prepared.send) co_return;
  api_types::conversation::SendMessageRequest request;
  request.content = std::move(prepared.message_text);
  co_await start_turn_of(task_manager_, std::move(*prepared.send), std::move(request));
}

}  // namespace mirbex::conversation
