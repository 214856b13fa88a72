// A phone's create: the claim checks what the phone chose against what it
// was offered and prepares the conversation in memory; the commit writes the
// conversation with the request's idempotency record in one transaction,
// then starts the first message's turn on a task of its own.

#include <boost/asio/this_coro.hpp>

#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/tunnel/workspaces.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/engine_config.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/log.hpp"
#include "adapters/tunnel/mapping.hpp"
#include "adapters/tunnel/session_send.hpp"

namespace mirbex::app::tunnel_adapters {

namespace {

using remote::Done;
using remote::PortError;
using remote::PortResult;

boost::asio::awaitable<void> start_first_turn(
    std::shared_ptr<const conversation::IRemoteConversationActions> service,
    conversation::PreparedCreate prepared) {
  co_await service->start_created_turn(std::move(prepared));
}

// The commit step of a claimed create; it owns what it commits.
boost::asio::awaitable<PortResult<Done>> commit_create(std::shared_ptr<const TunnelAdapters> adapters,
                                                       conversation::PreparedCreate prepared,
                                                       remote::CreateAnswer answer, RequestRecord record) {
  const TunnelAdapterParts& parts = adapters->parts();
  const auto& service = parts.conversation_actions;
  db::TunnelIdemSettle settle = record.row(answer.to_json());
  const std::int64_t claim = settle.claim_id;
  std::expected<conversation::RemoteCreateOutcome, conversation::ConversationError> written;
  written = co_await service->commit_remote_create_settling(prepared, std::move(settle));
  if (written) {
    if (*written == conversation::RemoteCreateOutcome::ClaimLost)
      co_return std::unexpected(PortError::Internal);
    if (*written == conversation::RemoteCreateOutcome::Revoked)
      co_return std::unexpected(PortError::NotFound);
  } else {
    errors::conversation_error("commit_remote_create_settling", written.error());
    std::expected<bool, db::DbError> done;
    done = co_await record.is_record();
    if (!done) {
      common::log_event(
          *adapters_logger(), spdlog::level::warn,
          "a creation whose commit was reported to fail could not be told to have gone through; "
          "answering internal",
          {{"claim", claim}});
      co_return std::unexpected(PortError::Internal);
    }
    if (!*done) co_return std::unexpected(PortError::Internal);
    service->announce_remote_create(prepared);
  }
  record.mark_settled();
  adapters->note_told(prepared.row.id);
  if (prepared.send) {
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    parts.runtime->turn_tasks(executor)->spawn(start_first_turn(service, std::move(prepared)),
                                               "device-first-turn");
  }
  co_return Done{};
}

}  // namespace

remote::PortTask<remote::CreateClaim> TunnelAdapters::claim_create(remote::CreateRequest request,
                                                                   mirbex::tunnel::rpc::Commit commit) {
  // The assistant, as offered.
  remote::PortResult<std::vector<Offered>> offered;
  offered = co_await offered_assistants(std::nullopt);
  if (!offered) co_return std::unexpected(offered.error());
  const auto chosen = std::ranges::find(*offered, request.assistant_id, &Offered::remote_id);
  if (chosen == offered->end()) co_return std::unexpected(PortError::NotFound);
  const std::string key = chosen->key;

  // The workspace, among the valid entries of the allow-list.
  if (!parts_.workspaces) co_return std::unexpected(PortError::NotFound);
  std::expected<std::vector<mirbex::tunnel::WorkspaceItem>, mirbex::tunnel::TunnelError> valid;
  valid = co_await parts_.workspaces->valid();
  if (!valid) co_return std::unexpected(errors::catalog_error("workspace list"));
  const auto place = std::ranges::find(*valid, request.workspace_id, &mirbex::tunnel::WorkspaceItem::id);
  if (place == valid->end()) co_return std::unexpected(PortError::NotFound);
  const std::string workspace = place->real_path;

  // The model, as listed for the assistant.
  remote::PortResult<ListedModels> listed;
  listed = co_await listed_models(request.assistant_id);
  if (!listed) co_return std::unexpected(listed.error());
  const auto model = std::ranges::find(listed->models, request.model_id, &Listed::id);
  if (model == listed->models.end()) co_return std::unexpected(PortError::NotFound);

  if (engine_config::runs_unasked_from_start("default")) co_return std::unexpected(PortError::NotFound);

  conversation::RemoteCreateInput input;
  input.user_id = parts_.user_id;
  input.assistant_id = key;
  input.model.provider_id = model->provider_id;
  input.model.model = model->model_name;
  input.workspace = workspace;
  input.device = request.device.text().substr(0, 8);
  input.first_message = std::move(request.text);
  std::expected<conversation::PreparedCreate, conversation::ConversationError> prepared;
  prepared = co_await parts_.conversation_actions->prepare_remote_create(std::move(input));
  if (!prepared) {
    using Kind = conversation::ConversationError::Kind;
    const Kind kind = prepared.error().kind();
    if (kind == Kind::Busy) co_return std::unexpected(PortError::Busy);
    if (kind == Kind::Unprocessable || kind == Kind::AssistantRevoked)
      co_return std::unexpected(PortError::NotFound);
    co_return std::unexpected(errors::conversation_error("prepare_remote_create", prepared.error()));
  }

  const conversation::RemoteConversation view = parts_.conversation_actions->remote_create_summary(*prepared);
  const bool unasked = view.row.type == "mirbex" && view.mode.mode == "default" &&
                       engine_config::runs_unasked_from_start("default");
  remote::CreateAnswer answer;
  answer.session = mapping::session_of(view, false, 0, parts_.work_dir, unasked);
  if (prepared->send) {
    answer.message_id = prepared->send->user_row.id;
    answer.turn_id = prepared->send->turn_id;
  }
  std::string session_id = prepared->row.id;
  RequestRecord record(std::move(commit), parts_.tunnel_repo);
  remote::CreateAnswer held = answer;
  remote::CreateClaim claim{
      std::move(session_id), std::move(answer),
      commit_create(shared_from_this(), std::move(*prepared), std::move(held), std::move(record))};
  co_return claim;
}

}  // namespace mirbex::app::tunnel_adapters
