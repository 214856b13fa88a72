/*
 * Turns an incoming chat message into either a ready reply or a verdict that names the session an
 * agent turn should use. handle_incoming_message is the entry: it settles who the sender is first,
 * and only a paired sender's button presses, new-session commands and plain text get further.
 * Presses go through route_action to the handler of their category, which compares dotted names
 * such as "session.new". The reply builders at the top put the same names on their buttons, so
 * builders and handlers must change together. Sessions, pairing codes and settings are kept behind
 * the services in deps_, and a failure there travels back as an unexpected value, not as reply
 * text.
 */
#include "mirbex/channel/bridge/action.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <utility>

#include "bridge/log.hpp"
#include "mirbex/channel/bridge/message_service.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/db/repository/channel.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;

// The base of the text replies: fields other than the text keep their defaults until a caller adds
// buttons or a toast.
ActionResponse action_text_reply(std::string text) {
  ActionResponse response;
  response.text = std::move(text);
  return response;
}

// The action must be a name that one of the handlers below compares with, or the press is answered
// as an unknown action. Buttons that need parameters, like those of agent.select, are built
// directly instead.
ActionButton action_button(std::string label, std::string action) {
  return ActionButton{std::move(label), std::move(action), std::nullopt};
}

// Eight characters that tell sessions apart: the end of the id. (Its
// start is a time stamp, the same for every session made within a minute.)
std::string action_short_id(std::string_view id) {
  // Dashes are dropped before counting, so they never use up one of the eight places: an id ending
  // in "-112233445566" gives "33445566", and the short id "ab-cd" gives "abcd". Lengths are
  // counted in UTF-8 characters, not bytes, so the cut cannot split a character.
  std::string compact;
  for (const char c : id)
    if (c != '-') compact += c;
  const std::size_t chars = common::text::utf8_length(compact);
  if (chars <= 8) return compact;
  return std::string(common::text::utf8_last_chars(compact, 8));
}

// The replies with buttons.
ActionResponse action_waiting_reply() {
  ActionResponse response =
      action_text_reply("Still waiting for approval. Ask the admin to check Settings → Channel.");
  // The inner braces are one row, so both buttons stand side by side. "pairing.refresh" asks for a
  // new code, while "pairing.check" only looks the user up again.
  response.buttons = ButtonRows{
      {action_button("Refresh", "pairing.refresh"), action_button("Check Again", "pairing.check")}};
  return response;
}

// Only the agent types a new conversation accepts are offered: the
// built-in engine and the ACP agents.
ActionResponse action_agents_reply() {
  ActionResponse response = action_text_reply("Available agents:");
  // The agentType parameter is what agent.select reads back. A value put here must be one
  // parse_agent_type accepts, or pressing the button brings the refusal text.
  response.buttons = ButtonRows{
      {ActionButton{"Mirbex", "agent.select", std::map<std::string, std::string>{{"agentType", "mirbex"}}},
       ActionButton{"ACP", "agent.select", std::map<std::string, std::string>{{"agentType", "acp"}}}}};
  return response;
}

ActionResponse action_new_session_reply(const std::string& agent_type, const std::string& session_id) {
  // Only the shortened id is shown; it is for people to compare and is not a key that a session
  // can be looked up by.
  ActionResponse response = action_text_reply(
      fmt::format("New session created.\nAgent: {}\nSession: {}", agent_type, action_short_id(session_id)));
  response.buttons = ButtonRows{{action_button("Help", "help.show")}};
  return response;
}

ActionResponse action_status_reply(const db::AssistantSessionRow& session) {
  // The agent shown is the session's own type, which can differ from the platform's setting after
  // a switch.
  ActionResponse response = action_text_reply(
      fmt::format("Session: {}\nAgent: {}\nCreated: {}\nLast active: {}", action_short_id(session.id),
                  session.agent_type, session.created_at, session.last_activity));
  response.buttons = ButtonRows{{action_button("New Session", "session.new")}};
  return response;
}

// Whether a conversation made for the session type `current` runs the
// agent `chosen` names (types new conversations refuse match nothing).
bool same_conversation_type(const std::string& current, const std::string& chosen) {
  // Identical names need no parsing. Different spellings match only when both parse to the same
  // type, so a name that does not parse never equals a different one.
  if (current == chosen) return true;
  auto a = parse_agent_type(current);
  auto b = parse_agent_type(chosen);
  return a && b && *a == *b;
}

}  // namespace

bool is_new_session_command(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kCommands = {
      "/new",   "/reset",   "/newsession", "新会话",   "新對話",
      "新对话", "重置会话", "重置會話",    "重新开始", "重新開始"};
  // Surrounding white space is ignored, but the rest must equal a command exactly, case included:
  // " /new " starts a session, while "/new hello" and "/New" are ordinary messages for the agent.
  const std::string_view trimmed = common::trim_white_space(text);
  for (const auto command : kCommands) {
    if (trimmed == command) return true;
  }
  return false;
}

ActionResponse build_help_response() {
  ActionResponse response =
      action_text_reply("How can I help?\nChoose an option below or just send me a message.");
  // Three rows of two, two and one buttons. The names cross categories of subject (session, help,
  // agent), yet handle_system_action answers all five.
  response.buttons = ButtonRows{
      {action_button("New Session", "session.new"), action_button("Session Status", "session.status")},
      {action_button("Features", "help.features"), action_button("Tips", "help.tips")},
      {action_button("Switch Agent", "agent.show")}};
  return response;
}

ActionResponse build_pairing_response(std::string_view code) {
  // The lifetime in the text is fixed wording, not computed from the code's expiry, so a change to
  // how long codes live has to be repeated here.
  ActionResponse response = action_text_reply(fmt::format(
      "Welcome! To use this bot, you need authorization.\n\nYour pairing code: *{}*\n\nShare this code with "
      "the "
      "admin, who can approve it in Settings → Channel → Pairing Requests.\nThe code expires in 10 minutes.",
      code));
  response.buttons =
      ButtonRows{{action_button("Refresh Code", "pairing.refresh"),
                  action_button("Check Status", "pairing.check"), action_button("Help", "pairing.help")}};
  return response;
}

ActionResponse build_unknown_action_response(std::string_view action) {
  return action_text_reply(fmt::format("Unknown action: {}", action));
}

ActionExecutor::ActionExecutor(ActionExecutorDeps deps) : deps_(std::move(deps)) {}

// The clock in deps_ is optional; without one the system time is used. Both must count
// milliseconds, since the result is compared with a pairing code's expires_at.
std::int64_t ActionExecutor::now_ms() const { return deps_.clock ? deps_.clock() : common::now_ms(); }

// The order of the checks matters: sender, then authorisation, then press, then command, then
// dispatch. Nothing before the authorisation check may act for the user, and a message that
// carries a press is handled as that press even if its text is "/new". An error from a service
// ends the call at once, so no later step runs on a half-known state.
boost::asio::awaitable<ChannelResult<MessageOutcome>> ActionExecutor::handle_incoming_message(
    UnifiedIncomingMessage message) {
  const std::string platform(to_string(message.platform));
  if (common::is_blank(message.user.id)) {
    // No sender to pair or to authorise: a code for the empty id, once
    // approved, would let every such message in as one user.
    log_event(*action_logger(), spdlog::level::warn, "chat message without a sender refused",
              {{"platform", platform}, {"chat_id", message.chat_id}});
    // The refusal is a normal outcome, not an error, so the caller does not see it as a failure of
    // a service.
    co_return MessageOutcome{ActionResponse::acknowledgement()};
  }
  // A plain message (no press, no command) finds its sender's record and
  // their chat's session in one store call; the platform's agent setting,
  // which only a new session takes, is read only for a chat without one.
  const bool plain = !message.action && !is_new_session_command(message.content.text);
  // Filled only on the plain path. Empty further down means the chat has no session yet, and one
  // is then made.
  std::optional<db::AssistantSessionRow> found;
  ChannelResult<std::optional<std::string>> authorized;
  if (plain) {
    ChannelResult<db::ChatOfUser> chat;
    chat = co_await deps_.session_manager->find_chat_of_platform_user(message.user.id, platform,
                                                                      message.chat_id);
    if (!chat) co_return std::unexpected(std::move(chat.error()));
    // A user the store does not know becomes nullopt, the same form is_user_authorized gives, so
    // both paths share the checks below. The session is taken over in any case but is used only
    // once the user is known.
    authorized = chat->user ? std::optional<std::string>(std::move(chat->user->id)) : std::nullopt;
    found = std::move(chat->session);
  } else {
    authorized = co_await deps_.pairing_service->is_user_authorized(message.user.id, platform);
  }
  // Two levels are tested here. The outer one says whether the lookup worked, the inner one
  // whether it found a user. Treating a failed lookup as "no user" would send a paired user a
  // pairing code during a store outage.
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  if (!*authorized) {
    // Only the refresh button asks for a new code. Any other press or text from an unpaired user
    // is answered with the pending code if there is one.
    const bool fresh = message.action && message.action->action == "pairing.refresh";
    ChannelResult<ActionResponse> reply;
    reply = co_await handle_unauthorized(message.user.id, platform, message.user.display_name, fresh);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return MessageOutcome{std::move(*reply)};
  }
  // This is the id of the user's record, which the session calls take; message.user.id is the
  // platform's own id, which the pairing calls take. The two must not be swapped.
  const std::string user_record_id = **authorized;
  if (message.action) {
    ChannelResult<ActionResponse> reply;
    reply = co_await route_action(std::move(*message.action), message.platform, user_record_id);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return MessageOutcome{std::move(*reply)};
  }
  if (is_new_session_command(message.content.text)) {
    ChannelResult<ActionResponse> reply;
    reply = co_await new_session_response(user_record_id, message.chat_id, message.platform);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return MessageOutcome{std::move(*reply)};
  }
  ChannelResult<db::AssistantSessionRow> session;
  // A session that was found keeps its own agent type. The platform's setting decides the type
  // only for a session made now, so changing the setting does not move existing chats.
  if (found) {
    session = std::move(*found);
  } else {
    ChannelResult<channel_settings::ResolvedAgentConfig> config;
    config = co_await deps_.settings_service->get_agent_config(message.platform);
    if (!config) co_return std::unexpected(std::move(config.error()));
    session = co_await deps_.session_manager->get_or_create_session(user_record_id, message.chat_id,
                                                                    config->agent_type, std::nullopt);
  }
  if (!session) co_return std::unexpected(std::move(session.error()));
  // The text is logged by its size in bytes only, so the user's words stay out of this line.
  log_event(*action_logger(), spdlog::level::info, "message dispatched to agent",
            {{"session_id", session->id},
             {"user_id", message.user.id},
             {"chat_id", message.chat_id},
             {"text_len", message.content.text.size()}});
  // The conversation id may be absent, as in a session that has had no turn yet.
  co_return MessageOutcome{DispatchVerdict{session->id, session->conversation_id, session->user_id}};
}

// Answers with a code the user can pass to the admin. Repeating the pending code keeps a user who
// sends several messages from getting a different code each time, which would leave the admin with
// one the user no longer sees. Without a repository there is nothing to look up, and a code is
// requested directly.
boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::handle_unauthorized(
    std::string platform_user_id, std::string platform, std::string display_name, bool fresh_code) {
  // The user's pending code, while it lives, is answered again.
  if (!fresh_code && deps_.channel_repo) {
    std::expected<std::vector<db::PairingCodeRow>, db::DbError> pending;
    pending = co_await deps_.channel_repo->get_pending_pairings();
    if (!pending) co_return std::unexpected(ChannelError(std::move(pending.error())));
    const std::int64_t now = now_ms();
    for (const auto& row : *pending) {
      // User id and platform must both match, because the same id may occur on two platforms. The
      // expiry is strict: with expires_at 5000, the code is repeated at 4999 but no longer at
      // 5000.
      if (row.platform_user_id == platform_user_id && row.platform_type == platform &&
          row.status == "pending" && row.expires_at > now) {
        co_return build_pairing_response(row.code);
      }
    }
  }
  ChannelResult<std::string> code;
  code = co_await deps_.pairing_service->request_pairing(platform_user_id, platform, std::move(display_name));
  if (!code) co_return std::unexpected(std::move(code.error()));
  log_event(*action_logger(), spdlog::level::debug, "pairing code generated for unauthorized user",
            {{"platform_user_id", platform_user_id}, {"code", *code}});
  co_return build_pairing_response(*code);
}

// Replaces the chat's session with a new one and keeps its agent. With the platform set to "acp"
// and the chat switched to "mirbex", the new session is "mirbex" again.
boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::new_session_response(
    std::string user_record_id, std::string chat_id, PluginType platform) {
  ChannelResult<channel_settings::ResolvedAgentConfig> config;
  config = co_await deps_.settings_service->get_agent_config(platform);
  if (!config) co_return std::unexpected(std::move(config.error()));
  // The chat keeps its agent: the type of its current session (the one the
  // user switched to), the platform's setting only for a chat without one or
  // whose type new conversations refuse.
  ChannelResult<db::AssistantSessionRow> current;
  // For a chat without a session this creates one of the platform's type, so the comparison below
  // finds equal types and the setting stands.
  current = co_await deps_.session_manager->get_or_create_session(user_record_id, chat_id, config->agent_type,
                                                                  std::nullopt);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The setting is moved out only here, after the call above has used it; config->agent_type must
  // not be read from now on.
  std::string agent_type = std::move(config->agent_type);
  if (current->agent_type != agent_type && parse_agent_type(current->agent_type)) {
    agent_type = current->agent_type;
  }
  ChannelResult<db::AssistantSessionRow> session;
  // The current type has to be read before this call, because afterwards the chat's session is the
  // new one.
  session = co_await deps_.session_manager->reset_session(user_record_id, chat_id, agent_type, std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return action_new_session_reply(agent_type, session->id);
}

// Picks the handler by category alone; the name is checked inside the handler. A system name sent
// under the Chat category therefore counts as unknown.
boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::route_action(
    UnifiedAction action, PluginType platform, std::string user_record_id) {
  switch (action.category) {
    case ActionCategory::Platform:
      co_return co_await handle_platform_action(std::move(action), platform);
    case ActionCategory::System:
      co_return co_await handle_system_action(std::move(action), platform, std::move(user_record_id));
    case ActionCategory::Chat:
      co_return handle_chat_action(action);
  }
  // Reached only for a category value outside the three enumerators. None of the cases falls
  // through to it, so the action has not been moved from.
  co_return build_unknown_action_response(action.action);
}

// Works with the platform's user id from the press, since pairing is keyed by that id and the
// platform, not by the user's record.
boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::handle_platform_action(
    UnifiedAction action, PluginType platform) {
  const std::string platform_name(to_string(platform));
  // Refers into this coroutine's own parameter, so it stays valid across the co_awaits as long as
  // action is not moved from. The same holds in handle_system_action.
  const std::string& name = action.action;
  if (name == "pairing.show" || name == "pairing.refresh") {
    ChannelResult<std::string> code;
    // Unlike the answer to an unpaired user's message, this does not look for a pending code
    // first. No display name is passed on.
    code =
        co_await deps_.pairing_service->request_pairing(action.context.user_id, platform_name, std::nullopt);
    if (!code) co_return std::unexpected(std::move(code.error()));
    co_return build_pairing_response(*code);
  }
  if (name == "pairing.help") {
    co_return action_text_reply(
        "To use this bot, you need authorization:\n1. Send any message to get a 6-digit pairing code\n2. "
        "Share this "
        "code with the admin\n3. Admin approves in Settings → Channel\n4. You're ready to chat!");
  }
  if (name == "pairing.check") {
    ChannelResult<std::optional<std::string>> authorized;
    authorized = co_await deps_.pairing_service->is_user_authorized(action.context.user_id, platform_name);
    if (!authorized) co_return std::unexpected(std::move(authorized.error()));
    if (*authorized) co_return action_text_reply("You are authorized! Send a message to start chatting.");
    co_return action_waiting_reply();
  }
  log_event(*action_logger(), spdlog::level::warn, "unknown platform action", {{"action", name}});
  co_return build_unknown_action_response(name);
}

// Handles help, settings, agent and session presses. The help and settings texts need no service;
// the agent and session names act on the chat given in the press's context and on the user's
// record id.
boost::asio::awaitable<ChannelResult<ActionResponse>> ActionExecutor::handle_system_action(
    UnifiedAction action, PluginType platform, std::string user_record_id) {
  const std::string& name = action.action;
  if (name == "help.show") co_return build_help_response();
  if (name == "help.tips") {
    co_return action_text_reply(
        "Tips:\n• Start a new session to clear context\n• Use /help to see available commands\n• In group "
        "chats, "
        "@mention the bot");
  }
  if (name == "help.features") {
    co_return action_text_reply(
        "Features:\n• AI chat with multiple backends\n• Tool execution with auto-approval\n• Session "
        "isolation per "
        "chat\n• Agent switching");
  }
  if (name == "help.pairing") {
    co_return action_text_reply(
        "Pairing:\nSend any message → get a 6-digit code → admin approves → you're in!");
  }
  if (name == "settings.show") {
    co_return action_text_reply(
        "Settings are managed in the desktop app.\nGo to Settings → Channel to configure plugins and manage "
        "users.");
  }
  if (name == "agent.show") {
    // Only the agent types a new conversation accepts.
    co_return action_agents_reply();
  }
  if (name == "agent.select") {
    // The default applies only when the press has no agentType parameter. One that is present but
    // empty is taken as it is and goes through the check below.
    std::string agent_type = deps_.default_agent_type;
    if (action.params) {
      if (auto it = action.params->find("agentType"); it != action.params->end()) agent_type = it->second;
    }
    // Checked before any session is touched, so a refused type leaves the chat as it was.
    if (auto accepted = parse_agent_type(agent_type); !accepted) {
      co_return action_text_reply(std::string(kRefusedAgentTypeText));
    }
    ChannelResult<db::AssistantSessionRow> session;
    // A chat without a session gets one of the chosen type here. An existing session comes back
    // with the type it had, which is why the cases below are needed.
    session = co_await deps_.session_manager->get_or_create_session(user_record_id, action.context.chat_id,
                                                                    agent_type, std::nullopt);
    if (!session) co_return std::unexpected(std::move(session.error()));
    // Three cases follow. Without a conversation the session's type is changed in place; with a
    // conversation of another type the chat gets a new session; with one of the same type nothing
    // changes and the user keeps the context. All three end in the same confirmation.
    if (!session->conversation_id) {
      // No conversation yet: the chat's first message creates one of this type.
      ChannelResult<void> updated;
      updated = co_await deps_.session_manager->update_agent_type(session->id, agent_type);
      if (!updated) co_return std::unexpected(std::move(updated.error()));
    } else if (!same_conversation_type(session->agent_type, agent_type)) {
      // A session keeps sending to its conversation, whose agent is fixed:
      // the chat moves to a fresh session of the chosen type, and its next
      // message starts a conversation there. The old conversation stays.
      ChannelResult<db::AssistantSessionRow> fresh;
      fresh = co_await deps_.session_manager->reset_session(user_record_id, action.context.chat_id,
                                                            agent_type, std::nullopt);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    }
    ActionResponse response = action_text_reply(fmt::format("Agent switched to: {}", agent_type));
    response.toast = fmt::format("Switched to {}", agent_type);
    co_return response;
  }
  if (name == "session.new") {
    co_return co_await new_session_response(std::move(user_record_id), action.context.chat_id, platform);
  }
  if (name == "session.status") {
    ChannelResult<channel_settings::ResolvedAgentConfig> config;
    config = co_await deps_.settings_service->get_agent_config(platform);
    if (!config) co_return std::unexpected(std::move(config.error()));
    ChannelResult<db::AssistantSessionRow> session;
    // Asking for the status of a chat without a session creates one, and the platform's setting is
    // read first to give it a type.
    session = co_await deps_.session_manager->get_or_create_session(user_record_id, action.context.chat_id,
                                                                    config->agent_type, std::nullopt);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return action_status_reply(*session);
  }
  log_event(*action_logger(), spdlog::level::warn, "unknown system action", {{"action", name}});
  co_return build_unknown_action_response(name);
}

// Awaits nothing and calls no service, so it is a plain function whose result route_action wraps.
// The replies to known names carry a toast and no text.
ActionResponse ActionExecutor::handle_chat_action(const UnifiedAction& action) {
  const std::string& name = action.action;
  if (name == "chat.send" || name == "chat.continue" || name == "chat.regenerate") {
    ActionResponse response;
    response.toast = "Processing...";
    return response;
  }
  if (name == "action.copy") {
    ActionResponse response = ActionResponse::acknowledgement();
    response.toast = "Copied to clipboard";
    return response;
  }
  if (name == "system.confirm") {
    std::string call_id;
    std::string value;
    if (action.params) {
      if (auto it = action.params->find("callId"); it != action.params->end()) call_id = it->second;
      if (auto it = action.params->find("value"); it != action.params->end()) value = it->second;
    }
    log_event(*action_logger(), spdlog::level::debug, "tool confirmation received",
              {{"call_id", call_id}, {"value", value}});
    ActionResponse response = ActionResponse::acknowledgement();
    response.toast = "Confirmed";
    return response;
  }
  log_event(*action_logger(), spdlog::level::warn, "unknown chat action", {{"action", name}});
  return build_unknown_action_response(name);
}

}  // namespace mirbex::channel::bridge
