// The session port's writes: a phone's send (claim and commit) and the stop
// of a named turn.

#include "adapters/tunnel/session_send.hpp"

#include <boost/asio/this_coro.hpp>

#include "mirbex/common/log.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/remote.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/db/repository/tunnel.hpp"
#include "mirbex/tunnel/rpc/idem_sqlite.hpp"
#include "adapters/tunnel/adapters.hpp"
#include "adapters/tunnel/errors.hpp"
#include "adapters/tunnel/log.hpp"
#include "adapters/tunnel/turn_stop.hpp"

namespace mirbex::app::tunnel_adapters {

namespace {

using remote::Done;
using remote::PortError;
using remote::PortResult;

// The same two ids reach the phone in the SendReceipt and are stored as the answer to a repeat, so
// both name the same message and turn.
Json receipt_of(const std::string& message_id, const std::string& turn_id) {
  Json out = Json::object();
  out["message_id"] = message_id;
  out["turn_id"] = turn_id;
  return out;
}

// The commit step handed to the call: it owns the record it settles.
boost::asio::awaitable<PortResult<Done>> run_commit(std::shared_ptr<const TunnelAdapters> adapters,
                                                    ClaimedSend claimed, RequestRecord record) {
  // commit_send takes the record by reference. As a parameter of this coroutine it lives in the
  // frame until the await is over.
  PortResult<Done> out;
  out = co_await commit_send(std::move(adapters), std::move(claimed), record);
  co_return out;
}

}  // namespace

db::TunnelIdemSettle RequestRecord::row(const Json& answer) const {
  return mirbex::tunnel::rpc::SqliteIdempotency::settle_row(commit_, answer);
}

boost::asio::awaitable<std::expected<bool, db::DbError>> RequestRecord::is_record() const {
  const Json nothing = Json::object();
  // Only the device, key and claim id are used from this row, so an empty answer is enough to
  // build it.
  db::TunnelIdemSettle keys = row(nothing);
  std::expected<bool, db::DbError> done;
  done = co_await repo_->idem_is_record(std::move(keys.device_id), std::move(keys.idem_key), keys.claim_id);
  co_return done;
}

ClaimedSend::ClaimedSend(conversation::PreparedSend prepared, std::string message_id, std::string turn_id,
                         std::shared_ptr<const conversation::IRemoteConversationActions> service,
                         std::optional<boost::asio::any_io_executor> executor)
    : prepared_(std::move(prepared)),
      message_id_(std::move(message_id)),
      turn_id_(std::move(turn_id)),
      service_(std::move(service)),
      executor_(std::move(executor)) {}

// Covers a claim that was never committed: if the commit step is dropped unrun, its frame is
// destroyed and the prepared send is discarded here. A destructor cannot await, so the executor
// was stored at construction. Testing service_ as well matters because a moved-from std::optional
// stays engaged, while a moved-from std::shared_ptr is null.
ClaimedSend::~ClaimedSend() {
  if (prepared_ && service_) service_->discard_prepared(std::move(*prepared_), executor_);
}

Json ClaimedSend::receipt_json() const { return receipt_of(message_id_, turn_id_); }

boost::asio::awaitable<PortResult<Done>> commit_send(std::shared_ptr<const TunnelAdapters> adapters,
                                                     ClaimedSend claimed, const SettleTarget& target) {
  const TunnelAdapterParts& parts = adapters->parts();
  const auto& service = parts.conversation_actions;
  // Once taken, the prepared send is this function's to settle: each path below either discards it
  // or hands it to start_prepared_turn. A path added without one of these would leave the claim
  // behind.
  std::optional<conversation::PreparedSend> prepared = claimed.take();
  if (!prepared) co_return std::unexpected(PortError::Internal);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // The answer a repeat of the request replays, fixed before anything is stored.
  db::TunnelIdemSettle settle = target.row(claimed.receipt_json());
  // Copied now because settle is moved into the store call and the warning below still needs the
  // id.
  const std::int64_t claim = settle.claim_id;
  std::expected<conversation::SettleOutcome, conversation::ConversationError> stored;
  // Passed without a move, since the prepared send is still needed afterwards whatever the
  // outcome.
  stored = co_await service->persist_send_settling(*prepared, std::move(settle));
  if (stored) {
    switch (*stored) {
      case conversation::SettleOutcome::Persisted:
        break;
      case conversation::SettleOutcome::Stopped:
        // A stop of the turn was pending: the claim goes and the turn is
        // recorded as cancelled.
        service->discard_prepared(std::move(*prepared), executor);
        co_return std::unexpected(PortError::BusyRetry);
      // Unlike Stopped, which asks the phone to try again, a lost claim answers Internal.
      case conversation::SettleOutcome::ClaimLost:
        service->discard_prepared(std::move(*prepared), executor);
        co_return std::unexpected(PortError::Internal);
    }
  } else {
    // A failure reported by the store may still have committed.
    errors::conversation_error("persist_send_settling", stored.error());
    std::expected<bool, db::DbError> done;
    // The request's own record decides. If it is there, the send goes on as a success; if it is
    // absent or cannot be read, the send is discarded and Internal returned, with the warning only
    // for the unreadable case.
    done = co_await target.is_record();
    if (!done || !*done) {
      if (!done)
        common::log_event(*adapters_logger(), spdlog::level::warn,
                          "a send whose commit was reported to fail could not be told to have gone through; "
                          "answering internal",
                          {{"claim", claim}});
      service->discard_prepared(std::move(*prepared), executor);
      co_return std::unexpected(PortError::Internal);
    }
    // Done here only for a commit confirmed after a reported failure; the Persisted case goes
    // straight on. Both calls read the prepared send, so they must precede the move into
    // start_prepared_turn.
    parts.runtime->events().publish(prepared->user_row.conversation_id, conversation::event::Changed{});
    service->announce_user_message(*prepared);
  }
  // Reached only when the store reported Persisted or the record was found; every failure has
  // returned before it.
  target.mark_settled();
  co_await service->start_prepared_turn(parts.task_manager, std::move(*prepared));
  co_return Done{};
}

// First half of a send: checks the session, claims a turn through prepare_send and returns the ids
// with a commit step that has not run yet. The message is stored and the turn started only when
// the caller awaits that step.
remote::PortTask<remote::SendReceipt> TunnelAdapters::claim_send(std::string session_id, std::string text,
                                                                 mirbex::tunnel::rpc::Commit commit) {
  remote::PortResult<visibility::ShownConversation> found;
  found = co_await shown(session_id);
  if (!found) co_return std::unexpected(found.error());
  if (found->scheduled || found->view.held) co_return std::unexpected(PortError::NotAllowed);
  const auto& runtime = found->view.runtime;
  // An early refusal that spares the prepare. A turn may still begin before prepare_send claims
  // one; that shows up as Busy below and gives the same BusyRetry.
  if (runtime.turn_id || runtime.is_processing || parts_.runtime->is_deleting(session_id) ||
      parts_.runtime->is_shutting_down())
    co_return std::unexpected(PortError::BusyRetry);
  // At most the first eight characters; a shorter text is used whole. It must be read before
  // commit is moved into the record.
  std::string device = commit.key().device.text().substr(0, 8);
  // (PreparedSend has no empty state: the result is initialised from the
  // await, as the conversation service's own sends do.)
  auto prepared =
      co_await parts_.conversation_actions->prepare_send(parts_.user_id, session_id, std::move(text), false,
                                                         conversation::SendOrigin::remote(std::move(device)));
  if (!prepared) {
    const auto& error = prepared.error();
    if (error.kind() == conversation::ConversationError::Kind::Busy)
      co_return std::unexpected(PortError::BusyRetry);
    const PortError mapped = errors::conversation_error("prepare_send", error);
    // A blank message is the phone's mistake, not the desktop's.
    if (error.kind() == conversation::ConversationError::Kind::BadRequest)
      co_return std::unexpected(PortError::BadRequest);
    co_return std::unexpected(mapped);
  }
  // Copied out before the prepared send is moved into ClaimedSend, which gets its own copies, so
  // these can later be moved into the receipt.
  std::string message_id = prepared->user_row.id;
  std::string turn_id = prepared->turn_id;
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // From here on the claim is tied to an object: leaving without a commit discards it through the
  // destructor.
  ClaimedSend claimed(std::move(*prepared), message_id, turn_id, parts_.conversation_actions, executor);
  RequestRecord record(std::move(commit), parts_.tunnel_repo);
  // Calling run_commit only creates the coroutine, as a Boost.Asio awaitable does not start until
  // awaited. It owns the claim and the record, and shared_from_this keeps the adapters alive until
  // it has finished.
  remote::SendReceipt receipt{std::move(message_id), std::move(turn_id),
                              run_commit(shared_from_this(), std::move(claimed), std::move(record))};
  co_return receipt;
}

remote::PortTask<remote::StopResult> TunnelAdapters::stop(std::string session_id, std::string turn_id,
                                                          std::function<bool()> still_allowed) {
  remote::PortResult<visibility::ShownConversation> found;
  found = co_await shown(session_id);
  if (!found) co_return std::unexpected(found.error());
  remote::PortResult<bool> stopping;
  TurnStop turn_stop{parts_.conversation_actions, parts_.runtime, parts_.task_manager, parts_.user_id, {}};
  // session_id is passed without a move because get() needs it afterwards.
  stopping = co_await stop_named_turn(std::move(turn_stop), session_id, std::move(turn_id),
                                      std::move(still_allowed));
  if (!stopping) co_return std::unexpected(stopping.error());
  remote::PortResult<remote::Session> fresh;
  // Read again after the stop, so the status is not the one from before it. If this read fails,
  // the caller gets an error although the stop call itself succeeded.
  fresh = co_await get(std::move(session_id));
  if (!fresh) co_return std::unexpected(fresh.error());
  co_return remote::StopResult{*stopping, fresh->status};
}

}  // namespace mirbex::app::tunnel_adapters
