#pragma once
// Chat sessions: one per authorised user and chat, tying the chat to an
// agent type and, once bound, to a conversation. Two first messages of one
// chat at once still make one session: the look-up and insert of a user's
// chat run one at a time in this process.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mirbex/channel/error.hpp"
#include "mirbex/common/async/keyed_mutex.hpp"
#include "mirbex/db/models/channel.hpp"

namespace mirbex::db {
class IChannelRepository;
}

namespace mirbex::channel {

class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<const db::IChannelRepository> repo);

  boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> get_or_create_session(
      std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace);
  // The platform user's authorised record and, for one, their chat's session
  // touched (as get_or_create_session finds it): one store call for a
  // message of a chat under way. Neither made when missing.
  boost::asio::awaitable<ChannelResult<db::ChatOfUser>> find_chat_of_platform_user(
      std::string platform_user_id, std::string platform_type, std::string chat_id);
  // Replaces the chat's session by a fresh one.
  boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> reset_session(
      std::string user_id, std::string chat_id, std::string agent_type, std::optional<std::string> workspace);
  boost::asio::awaitable<ChannelResult<void>> update_agent_type(std::string session_id,
                                                                std::string agent_type);
  boost::asio::awaitable<ChannelResult<void>> bind_conversation(std::string session_id,
                                                                std::string conversation_id);
  boost::asio::awaitable<ChannelResult<std::optional<db::AssistantSessionRow>>> get_session_by_id(
      std::string session_id);
  boost::asio::awaitable<ChannelResult<std::vector<db::AssistantSessionRow>>> get_active_sessions();
  boost::asio::awaitable<ChannelResult<void>> cleanup_user_sessions(std::string user_id);
  // Deletes every session; the number of sessions found.
  boost::asio::awaitable<ChannelResult<std::uint64_t>> clear_all_sessions();

 private:
  boost::asio::awaitable<ChannelResult<db::AssistantSessionRow>> create_locked(
      const std::string& user_id, const std::string& chat_id, const std::string& agent_type,
      const std::optional<std::string>& workspace);

  std::shared_ptr<const db::IChannelRepository> repo_;
  // The sessions this manager made for a chat, by its lock key: a message
  // that found none waits for the chat's lock, and finds out by it whether
  // another message made one meanwhile.
  std::uint64_t creations_of(const std::string& key) const;
  void note_creation(const std::string& key);

  common::async::KeyedMutex<std::string> chat_locks_;
  mutable std::mutex creations_mutex_;
  std::map<std::string, std::uint64_t, std::less<>> creations_;  // guarded by creations_mutex_
};

// Revokes a chat user: its sessions, then its row. An unknown user is no
// error.
boost::asio::awaitable<ChannelResult<void>> revoke_user(SessionManager& sessions,
                                                        const db::IChannelRepository& repo,
                                                        std::string user_id);

}  // namespace mirbex::channel
