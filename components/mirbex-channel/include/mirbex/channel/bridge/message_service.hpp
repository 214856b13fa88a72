#pragma once
// The bridge's one door into the conversations: the conversation of a chat
// session (created for the platform when the session has none), the
// subscription to its agent's events taken before the message is sent, and
// the send itself. Also how the reply relay reads one agent event and the
// final reply with its buttons.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirbex/ai_agent/agent_runtime.hpp"
#include "mirbex/channel/channel_settings.hpp"
#include "mirbex/channel/error.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/enums.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/events.hpp"
#include "mirbex/db/models/channel.hpp"

namespace mirbex::ai_agent {
class IWorkerTaskManager;
}
namespace mirbex::conversation {
class IConversationSending;
class ConversationError;
}  // namespace mirbex::conversation

namespace mirbex::channel::bridge {

// One relay's reading of an agent event.
struct StreamAction {
  enum class Kind : std::uint8_t { TextDelta, Finish, Error, Thinking, ToolCall };
  Kind kind = Kind::Finish;
  std::string text;    // TextDelta, Error (the message), Thinking, ToolCall (the tool's name)
  std::string status;  // ToolCall: "Running", "Completed" or "Error"
  bool operator==(const StreamAction&) const = default;
};

// A turn the bridge started: where its events come from.
struct AgentTurn {
  std::string conversation_id;
  std::optional<std::string> turn_id;
  // The id of the stored user message the turn answers (empty: not known):
  // the key of the turn's own stored reply.
  std::string message_id;
  // The agent's events, subscribed before the send.
  ai_agent::EventReceiver events;
  // The conversation's items of the bus (subscribe_to), subscribed before
  // the send: the relay also ends with the turn's end there (a cancel, an
  // agent gone).
  std::optional<conversation::ConversationEvents::Receiver> turn_events;
  // `turn_events` was subscribed only after the send was accepted (a
  // scheduled job's relay): a turn no longer claimed has ended already.
  // Otherwise a claim let go is no end yet: the end is written, and then
  // announced, after the release.
  bool late_watch = false;
  // The conversation's workspace (files of send blocks must lie in it).
  std::string workspace;
};

// A send the conversation refused, as the chat lanes see it: its text, and
// whether the store failure behind it may pass (the message waits then).
ChannelError channel_send_failed(const conversation::ConversationError& error);

// What the chat lanes need of the message service. A send refused because
// another turn holds the conversation fails with an error for which
// `is_conversation_held()` holds.
class IChannelMessageService {
 public:
  virtual ~IChannelMessageService() = default;
  // `stored_key` (not empty): the id the stored user message takes, by
  // which a start after a crash finds it.
  virtual boost::asio::awaitable<ChannelResult<AgentTurn>> send_to_agent(db::AssistantSessionRow session,
                                                                         std::string text,
                                                                         PluginType platform,
                                                                         std::string stored_key) = 0;
  // send_to_agent for a message the session's conversation stores already
  // (`message_id`), whose turn ended without an answer: its turn is
  // continued from what it kept (on `text` when it kept nothing), never run
  // again from its start, and nothing is stored anew.
  virtual boost::asio::awaitable<ChannelResult<AgentTurn>> resend_to_agent(db::AssistantSessionRow session,
                                                                           std::string message_id,
                                                                           std::string text,
                                                                           PluginType platform) = 0;
  // Completes once the conversation is held by no turn (with `turn_id`: no
  // longer by that turn); at once when nothing holds it.
  virtual boost::asio::awaitable<void> wait_turn_released(std::string conversation_id,
                                                          std::optional<std::string> turn_id) = 0;
};

inline constexpr std::string_view kRefusedAgentTypeText =
    "This agent type is no longer supported for new conversations.";
inline constexpr std::string_view kChannelSystemUserId = "system_default_user";
// Why an engine chat cannot start when no provider offers a model.
inline constexpr std::string_view kNoProviderText =
    "No model provider is set up yet. Add one on the desktop, then send your message again.";

// The model a new engine conversation on the desktop would get; none when
// no provider offers one.
using DefaultModelSource = std::function<boost::asio::awaitable<std::optional<common::ProviderWithModel>>()>;

// "acp" → Acp; "mirbex"/"tolvrs" → Mirbex; "gemini", "remote", "nanobot",
// "openclaw-gateway" refused; anything else Acp (with a warning).
ChannelResult<common::AgentType> parse_agent_type(std::string_view agent_type);
// {"session_mode": "yolo"} with "backend" when one is given.
Json build_channel_extra(const std::optional<std::string>& backend);
std::string channel_conversation_name(PluginType platform, std::string_view agent_type,
                                      const std::optional<std::string>& backend,
                                      const std::optional<std::string>& chat_id);
std::optional<StreamAction> process_stream_event(const ai_agent::AgentStreamEvent& event);
// The final reply: the text with one row of "🔄 Regenerate", "▶️ Continue"
// and "➕ New Session".
UnifiedOutgoingMessage build_final_message(std::string text);

struct ChannelMessageServiceDeps {
  std::string user_id{kChannelSystemUserId};
  std::shared_ptr<conversation::IConversationSending> conversation_service;
  std::shared_ptr<ai_agent::IWorkerTaskManager> task_manager;
  std::shared_ptr<channel_settings::ChannelSettingsService> channel_settings;
  // For an engine chat whose platform has no model chosen (none: the empty
  // choice, which the engine refuses).
  DefaultModelSource default_model;
  // Binds a conversation made for a session to it, in the same step as its
  // creation (none: the caller binds it).
  std::shared_ptr<SessionManager> sessions;
};

class ChannelMessageService final : public IChannelMessageService {
 public:
  explicit ChannelMessageService(ChannelMessageServiceDeps deps);

  boost::asio::awaitable<ChannelResult<AgentTurn>> send_to_agent(db::AssistantSessionRow session,
                                                                 std::string text, PluginType platform,
                                                                 std::string stored_key) override;
  boost::asio::awaitable<ChannelResult<AgentTurn>> resend_to_agent(db::AssistantSessionRow session,
                                                                   std::string message_id, std::string text,
                                                                   PluginType platform) override;
  boost::asio::awaitable<void> wait_turn_released(std::string conversation_id,
                                                  std::optional<std::string> turn_id) override;
  boost::asio::awaitable<ChannelResult<std::string>> create_conversation_for_session(
      db::AssistantSessionRow session, PluginType platform);
  // create_conversation_for_session, then the conversation bound to the
  // session when the service has the sessions.
  boost::asio::awaitable<ChannelResult<std::string>> create_bound_conversation(
      db::AssistantSessionRow session, PluginType platform);

 private:
  // send_to_agent (with `key`), or with `stored` resend_to_agent.
  boost::asio::awaitable<ChannelResult<AgentTurn>> start_turn(db::AssistantSessionRow session,
                                                              std::string text, PluginType platform,
                                                              std::optional<std::string> stored,
                                                              std::string key);

  ChannelMessageServiceDeps deps_;
};

}  // namespace mirbex::channel::bridge
