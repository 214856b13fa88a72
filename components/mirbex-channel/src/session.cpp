#include "mirbex/channel/session.hpp"

#include <spdlog/spdlog.h>

#include <set>
#include <utility>

#include "log.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel {
namespace {

using common::log_event;

// The lock key of one user's chat (a NUL cannot stand in either id).
std::string session_chat_key(const std::string& user_id, const std::string& chat_id) {
  std::string key = user_id;
  key.push_back('\0');
  key += chat_id;
  return key;
}

}  // namespace

SessionManager::SessionManager(std::shared_ptr<const db::IChannelRepository> repo) : repo_(std::move(repo)) {}

boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> SessionManager::create_locked(
    const std::string& user_id, const std::string& chat_id, const std::string& agent_type,
    const std::optional<std::string>& workspace) {
  const std::int64_t now = common::now_ms();
  db::AssistantSessionRow candidate{
      common::generate_id(), user_id, agent_type, std::nullopt, workspace, chat_id, now, now};
  std::expected<db::AssistantSessionRow, db::DbError> row;
  row = co_await repo_->get_or_create_session(user_id, chat_id, std::move(candidate));
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  co_return std::move(*row);
}

std::uint64_t SessionManager::creations_of(const std::string& key) const {
  std::lock_guard hold(creations_mutex_);
  const auto it = creations_.find(key);
  return it == creations_.end() ? 0 : it->second;
}

void SessionManager::note_creation(const std::string& key) {
  std::lock_guard hold(creations_mutex_);
  ++creations_[key];
}

boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> SessionManager::get_or_create_session(
    std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace) {
  // A chat's session, once there, is found without the chat's lock: the
  // messages of one sender's burst share commits instead of queueing one by
  // one behind it. A message that finds the session a reset is about to
  // replace goes to it; its lane finds the chat's new session.
  const std::string key = session_chat_key(user_id, chat_id);
  for (;;) {
    const std::uint64_t seen = creations_of(key);
    std::expected<std::optional<db::AssistantSessionRow>, db::DbError> found;
    found = co_await repo_->touch_session_of_chat(user_id, chat_id);
    if (!found) co_return std::unexpected(ChannelError(std::move(found.error())));
    if (*found) co_return std::move(**found);
    common::async::KeyedMutex<std::string>::Guard guard;
    guard = co_await chat_locks_.lock(key);
    // Made by another message while this one waited for the lock (the many
    // first messages of a chat that a start takes up at once): found as
    // above, beside the others, not by one commit each under the lock.
    if (creations_of(key) != seen) continue;
    ChannelResult<db::AssistantSessionRow> row;
    row = co_await create_locked(user_id, chat_id, agent_type, workspace);
    if (row) {
      note_creation(key);
      log_event(*session_logger(), spdlog::level::debug, "session resolved",
                {{"session_id", row->id}, {"user_id", user_id}, {"chat_id", chat_id}});
    }
    co_return row;
  }
}

boost::asio::awaitable<ChannelResult<db::ChatOfUser>> SessionManager::find_chat_of_platform_user(
    std::string platform_user_id, std::string platform_type, std::string chat_id) {
  std::expected<db::ChatOfUser, db::DbError> found;
  found = co_await repo_->touch_chat_of_platform_user(std::move(platform_user_id), std::move(platform_type),
                                                      std::move(chat_id));
  if (!found) co_return std::unexpected(ChannelError(std::move(found.error())));
  co_return std::move(*found);
}

boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> SessionManager::reset_session(
    std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace) {
  common::async::KeyedMutex<std::string>::Guard guard;
  guard = co_await chat_locks_.lock(session_chat_key(user_id, chat_id));
  std::expected<void, db::DbError> deleted;
  deleted = co_await repo_->delete_session_by_user_chat(user_id, chat_id);
  if (!deleted) co_return std::unexpected(ChannelError(std::move(deleted.error())));
  ChannelResult<db::AssistantSessionRow> row;
  row = co_await create_locked(user_id, chat_id, agent_type, workspace);
  if (row) {
    note_creation(session_chat_key(user_id, chat_id));
    log_event(*session_logger(), spdlog::level::info, "session reset",
              {{"session_id", row->id}, {"user_id", user_id}, {"chat_id", chat_id}});
  }
  co_return row;
}

boost::asio::awaitable<ChannelResult<void>> SessionManager::update_agent_type(std::string session_id,
                                                                              std::string agent_type) {
  std::expected<void, db::DbError> done;
  done = co_await repo_->update_session_agent_type(session_id, agent_type);
  if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  log_event(*session_logger(), spdlog::level::debug, "session agent_type updated",
            {{"session_id", session_id}, {"agent_type", agent_type}});
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<void>> SessionManager::bind_conversation(std::string session_id,
                                                                              std::string conversation_id) {
  std::expected<void, db::DbError> done;
  done = co_await repo_->update_session_conversation(session_id, conversation_id);
  if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  log_event(*session_logger(), spdlog::level::debug, "session bound to conversation",
            {{"session_id", session_id}, {"conversation_id", conversation_id}});
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<std::optional<db::AssistantSessionRow>>>
SessionManager::get_session_by_id(std::string session_id) {
  std::expected<std::optional<db::AssistantSessionRow>, db::DbError> row;
  row = co_await repo_->get_session(std::move(session_id));
  if (!row) co_return std::unexpected(ChannelError(std::move(row.error())));
  co_return std::move(*row);
}

boost::asio::awaitable<ChannelResult<std::vector<db::AssistantSessionRow>>>
SessionManager::get_active_sessions() {
  std::expected<std::vector<db::AssistantSessionRow>, db::DbError> rows;
  rows = co_await repo_->get_all_sessions();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  co_return std::move(*rows);
}

boost::asio::awaitable<ChannelResult<void>> SessionManager::cleanup_user_sessions(std::string user_id) {
  std::expected<void, db::DbError> done;
  done = co_await repo_->delete_sessions_by_user(user_id);
  if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  log_event(*session_logger(), spdlog::level::info, "cleaned up user sessions", {{"user_id", user_id}});
  co_return ChannelResult<void>{};
}

boost::asio::awaitable<ChannelResult<std::uint64_t>> SessionManager::clear_all_sessions() {
  std::expected<std::vector<db::AssistantSessionRow>, db::DbError> rows;
  rows = co_await repo_->get_all_sessions();
  if (!rows) co_return std::unexpected(ChannelError(std::move(rows.error())));
  std::set<std::string> cleared;
  for (const auto& row : *rows) {
    if (!cleared.insert(row.user_id).second) continue;
    std::expected<void, db::DbError> done;
    done = co_await repo_->delete_sessions_by_user(row.user_id);
    if (!done) co_return std::unexpected(ChannelError(std::move(done.error())));
  }
  const std::uint64_t count = rows->size();
  log_event(*session_logger(), spdlog::level::info, "cleared all channel sessions", {{"count", count}});
  co_return count;
}

boost::asio::awaitable<ChannelResult<void>> revoke_user(SessionManager& sessions,
                                                        const db::IChannelRepository& repo,
                                                        std::string user_id) {
  ChannelResult<void> cleaned;
  cleaned = co_await sessions.cleanup_user_sessions(user_id);
  if (!cleaned) co_return cleaned;
  std::expected<void, db::DbError> deleted;
  deleted = co_await repo.delete_user(user_id);
  // Revoking a user nobody knows leaves the same state as revoking one.
  if (!deleted && !deleted.error().is_not_found())
    co_return std::unexpected(ChannelError(std::move(deleted.error())));
  co_return ChannelResult<void>{};
}

}  // namespace mirbex::channel
