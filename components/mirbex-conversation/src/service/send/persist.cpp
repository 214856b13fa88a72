// Storing a prepared send, and the ways out of one that is not stored.

#include "checks.hpp"
#include "log.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/runtime_persistence.hpp"
#include "mirbex/conversation/send.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/db/repository/tunnel_idem.hpp"

namespace mirbex::conversation {

namespace {

namespace asio = boost::asio;

// How many ids a user row is given before a store that keeps finding its id
// taken counts as failed. Ids are 32 random bits, so a second collision in a
// row means something other than chance.
constexpr int kUserRowIdTries = 3;

constexpr int kSqlitePrimaryKeyViolation = 1555;
constexpr int kSqliteUniqueViolation = 2067;

bool id_taken(const db::DbError& error) {
  const int code = error.sqlite_extended_code();
  return code == kSqlitePrimaryKeyViolation || code == kSqliteUniqueViolation;
}

// The row's fresh id after a store found its id taken; msg_id follows it.
void draw_new_id(db::MessageRow& row) {
  row.id = ConversationService::mint_msg_id();
  row.msg_id = row.id;
}

void log_insert_failed(const db::MessageRow& row, const db::DbError& error) {
  common::log_event(*send_logger(), spdlog::level::warn, "Failed to insert user message",
                    {{"msg_id", row.id}, {"error", error.to_string()}});
}

// Runs `store` (a call that writes the row and answers a repository result)
// until it does not find the row's id taken, drawing a new id each time, at
// most kUserRowIdTries times; the last result. `first`, when given, is the
// result of a first try made elsewhere.
template <class T, class Store>
asio::awaitable<std::expected<T, db::DbError>> store_user_row(
    db::MessageRow& row, Store store, std::optional<std::expected<T, db::DbError>> first = std::nullopt) {
  for (int attempt = 1;; ++attempt) {
    std::expected<T, db::DbError> stored;
    if (attempt == 1 && first) {
      stored = std::move(*first);
    } else {
      stored = co_await store(row);
    }
    if (stored || !id_taken(stored.error()) || attempt == kUserRowIdTries) {
      if (!stored) log_insert_failed(row, stored.error());
      co_return stored;
    }
    common::log_event(*send_logger(), spdlog::level::warn, "User message id already taken; drawing a new one",
                      {{"conversation_id", row.conversation_id}, {"msg_id", row.id}});
    draw_new_id(row);
  }
}

// insert_message_running as a store of store_user_row that answers true.
asio::awaitable<std::expected<bool, db::DbError>> insert_running(
    std::shared_ptr<const db::IConversationRepository> repo, db::MessageRow row, std::string turn_id) {
  auto inserted = co_await repo->insert_message_running(std::move(row), std::move(turn_id));
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  co_return true;
}

}  // namespace

asio::awaitable<std::expected<CheckedSend, ConversationError>> ConversationService::store_checked_send(
    std::string user_id, std::string conversation_id, std::string content, bool hidden) const {
  if (common::is_blank(content)) {
    co_return std::unexpected(ConversationError::bad_request("Message content must not be empty"));
  }
  // What the check finds stays here; the repository sees only its answer.
  struct Found {
    std::optional<db::ConversationRow> row;
    std::optional<TurnClaim> claim;
    std::string turn_id;
    std::optional<ConversationError> refusal;
  } found;
  const bool with_hold = market_install_repo() != nullptr;
  // Runs on the database executor in the store's job, before its write: the
  // checks of prepare_send in its order, then the claim, then the
  // persistence policy (a stop pending: the claim is kept, nothing stored).
  auto check = [this, &found, &conversation_id, &user_id,
                with_hold](db::ConversationWithHold& read) -> std::optional<std::string> {
    auto owned = owned_row(std::move(read.row), conversation_id, user_id);
    std::expected<void, ConversationError> held;
    if (with_hold) held = refuse_hold(conversation_id, read.hold);
    if (owned) {
      if (auto refused = refuse_unsendable(*owned, conversation_id, held); !refused)
        owned = std::unexpected(std::move(refused.error()));
    }
    if (!owned) {
      found.refusal = std::move(owned.error());
      return std::nullopt;
    }
    found.turn_id = mint_turn_id();
    // Logged by the caller once the send is answered: a log line costs the
    // commit's job more than the claim itself.
    auto claim = runtime_state_->try_claim_turn(conversation_id, found.turn_id, false);
    if (!claim) {
      found.refusal = std::move(claim.error());
      return std::nullopt;
    }
    found.claim.emplace(std::move(*claim));
    found.row = std::move(*owned);
    const RuntimePersistenceCoordinator gate(runtime_state_);
    if (!gate.allows(conversation_id, RuntimeWriteKind::UserMessage)) return std::nullopt;
    return found.turn_id;
  };
  db::MessageRow user_row = user_message_row(conversation_id, content, hidden, SendOrigin::desktop());
  std::expected<bool, db::DbError> stored;
  stored = co_await conversation_repo_->insert_message_running_checked(user_row, with_hold, check);
  if (!stored && found.claim) {
    // The checks passed and the insert failed: a taken id is drawn again
    // under the claim; the later tries need no second check.
    auto insert = [repo = conversation_repo_, turn_id = found.turn_id](const db::MessageRow& r) {
      return insert_running(repo, r, turn_id);
    };
    stored = co_await store_user_row<bool>(user_row, insert, std::move(stored));
  }
  // A failed read (no claim), or a failed store (the claim is released as
  // `found` goes).
  if (!stored) co_return std::unexpected(ConversationError(std::move(stored.error())));
  if (found.refusal) co_return std::unexpected(std::move(*found.refusal));
  PreparedSend prepared{std::move(*found.row), std::move(*found.claim), std::move(found.turn_id),
                        std::move(user_row), SendOrigin::desktop()};
  co_return CheckedSend{std::move(prepared), *stored};
}

asio::awaitable<std::expected<bool, ConversationError>> ConversationService::persist_send(
    PreparedSend& prepared) const {
  std::expected<bool, ConversationError> stored;
  stored = co_await store_send(prepared);
  if (stored && *stored) announce_stored(prepared);
  co_return stored;
}

asio::awaitable<std::expected<bool, ConversationError>> ConversationService::store_send(
    PreparedSend& prepared) const {
  db::MessageRow& row = prepared.user_row;
  const RuntimePersistenceCoordinator gate(runtime_state_);
  if (!gate.allows(row.conversation_id, RuntimeWriteKind::UserMessage)) co_return false;
  // The row and the running turn are committed together: one write to the
  // disk before the send is answered instead of two.
  auto insert = [repo = conversation_repo_, turn_id = prepared.turn_id](const db::MessageRow& r) {
    return repo->insert_message_running(r, turn_id);
  };
  auto inserted = co_await store_user_row<void>(row, insert);
  if (!inserted) co_return std::unexpected(ConversationError(std::move(inserted.error())));
  co_return true;
}

void ConversationService::announce_stored(const PreparedSend& prepared) const {
  const db::MessageRow& row = prepared.user_row;
  common::log_event(*send_logger(), spdlog::level::info, "User message persisted", {{"msg_id", row.id}});
  runtime_state_->events().publish(row.conversation_id, event::Changed{});
  announce_user_message(prepared);
}

asio::awaitable<std::expected<SettleOutcome, ConversationError>> ConversationService::persist_send_settling(
    PreparedSend& prepared, db::TunnelIdemSettle settle) const {
  db::MessageRow& row = prepared.user_row;
  const RuntimePersistenceCoordinator gate(runtime_state_);
  if (!gate.allows(row.conversation_id, RuntimeWriteKind::UserMessage)) co_return SettleOutcome::Stopped;
  // A failed transaction leaves nothing, the idempotency record included,
  // so a row with a fresh id can settle the same record.
  auto insert = [repo = conversation_repo_, turn_id = prepared.turn_id, settle](const db::MessageRow& r) {
    return repo->insert_message_settling(r, turn_id, settle);
  };
  auto stored = co_await store_user_row<bool>(row, insert);
  if (!stored) co_return std::unexpected(ConversationError(std::move(stored.error())));
  if (!*stored) co_return SettleOutcome::ClaimLost;
  common::log_event(*send_logger(), spdlog::level::info, "User message persisted with its idempotency record",
                    {{"msg_id", row.id}});
  runtime_state_->events().publish(row.conversation_id, event::Changed{});
  announce_user_message(prepared);
  co_return SettleOutcome::Persisted;
}

void ConversationService::discard_prepared(PreparedSend prepared,
                                           std::optional<asio::any_io_executor> executor) const {
  const ReleaseReport report = prepared.claim.release_report();
  std::string conversation_id = prepared.user_row.conversation_id;
  if (report.cancelling && executor) {
    runtime_state_->turn_tasks(*executor)->spawn(
        end_stopped(*this, std::move(conversation_id), prepared.turn_id, report), "send-end-stopped");
    return;
  }
  runtime_state_->events().publish(conversation_id, event::Changed{});
}

asio::awaitable<void> ConversationService::end_stopped(ConversationService service,
                                                       std::string conversation_id, std::string turn_id,
                                                       ReleaseReport report) {
  co_await service.complete_released(std::move(conversation_id), std::move(turn_id), TurnOutcome::Cancelled,
                                     std::nullopt, report);
}

asio::awaitable<void> ConversationService::end_stopped_prepared(PreparedSend prepared) const {
  const ReleaseReport report = prepared.claim.release_report();
  co_await end_stopped(*this, prepared.user_row.conversation_id, prepared.turn_id, report);
}

}  // namespace mirbex::conversation
