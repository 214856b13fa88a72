#pragma once
// What one incoming chat message is: a reply the bridge sends itself
// (pairing code, help pages, commands and buttons) or a message for the
// agent of the chat's session.
//
// - Every message is first checked against the authorised users; an unknown
//   user gets the pairing code: the pending, unexpired one issued before
//   (no new code), or a new one when there is none or the user pressed
//   "pairing.refresh".
// - "agent.show" offers only agent types a new conversation accepts, and
//   "agent.select" of a refused type changes nothing.
// - A switch takes effect with the chat's next message: a chat without a
//   conversation gets its session's type changed; a chat whose conversation
//   runs another agent moves to a fresh session of the chosen type (its old
//   conversation stays as it is); the same agent again changes nothing.
// - A new session keeps the chat's agent type (the one chosen last); the
//   platform's setting decides only for a chat without a session, or whose
//   type new conversations refuse.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirbex/channel/channel_settings.hpp"
#include "mirbex/channel/error.hpp"
#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/channel/types.hpp"

namespace mirbex::db {
class IChannelRepository;
}

namespace mirbex::channel::bridge {

struct DispatchVerdict {
  std::string session_id;
  std::optional<std::string> conversation_id;
  // The chat user's record the session belongs to.
  std::string user_id;
  bool operator==(const DispatchVerdict&) const = default;
};

// Respond (a reply for the chat) or Dispatch (the text goes to the agent).
using MessageOutcome = std::variant<ActionResponse, DispatchVerdict>;

bool is_new_session_command(std::string_view text);
ActionResponse build_help_response();
ActionResponse build_pairing_response(std::string_view code);
ActionResponse build_unknown_action_response(std::string_view action);

struct ActionExecutorDeps {
  std::shared_ptr<PairingService> pairing_service;
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<channel_settings::ChannelSettingsService> settings_service;
  // Where pending pairing codes are looked up.
  std::shared_ptr<const db::IChannelRepository> channel_repo;
  std::string default_agent_type = "acp";
  // Milliseconds since the epoch (none: the system clock).
  std::function<std::int64_t()> clock;
};

class ActionExecutor {
 public:
  explicit ActionExecutor(ActionExecutorDeps deps);

  boost::asio::awaitable<ChannelResult<MessageOutcome>> handle_incoming_message(
      UnifiedIncomingMessage message);
  boost::asio::awaitable<ChannelResult<ActionResponse>> handle_unauthorized(std::string platform_user_id,
                                                                            std::string platform,
                                                                            std::string display_name,
                                                                            bool fresh_code);
  boost::asio::awaitable<ChannelResult<ActionResponse>> route_action(UnifiedAction action,
                                                                     PluginType platform,
                                                                     std::string user_record_id);
  boost::asio::awaitable<ChannelResult<ActionResponse>> new_session_response(std::string user_record_id,
                                                                             std::string chat_id,
                                                                             PluginType platform);

 private:
  std::int64_t now_ms() const;
  boost::asio::awaitable<ChannelResult<ActionResponse>> handle_platform_action(UnifiedAction action,
                                                                               PluginType platform);
  boost::asio::awaitable<ChannelResult<ActionResponse>> handle_system_action(UnifiedAction action,
                                                                             PluginType platform,
                                                                             std::string user_record_id);
  ActionResponse handle_chat_action(const UnifiedAction& action);

  ActionExecutorDeps deps_;
};

}  // namespace mirbex::channel::bridge
