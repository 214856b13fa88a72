/*
 * Turns a chat message into an agent turn, creating and binding a conversation first when the
 * session has none. Both ways of sending, new and stored text, run through start_turn, which warms
 * the conversation up, subscribes to its events and then sends. The caller gets the subscriptions
 * and ids in an AgentTurn, can map stream events to actions with process_stream_event, and can
 * wait for the turn's release. Conversation errors come back as channel errors that keep their
 * store-fault mark.
 */
#include "mirbex/channel/bridge/message_service.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "bridge/log.hpp"
#include "mirbex/ai_agent/task_manager.hpp"
#include "mirbex/api_types/conversation.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/async/to_the_end.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/types.hpp"
#include "mirbex/conversation/interfaces.hpp"
#include "mirbex/conversation/runtime_state.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;
namespace ev = ai_agent::protocol::events;

// A platform without a row in the table gets the neutral label "channel".
std::string_view channel_platform_label(PluginType platform) {
  const Platform* row = find_platform(platform);
  return row != nullptr ? row->log_label : std::string_view("channel");
}

// The skill a platform's conversations start with.
void add_platform_skill(Json& extra, std::string_view skill) {
  extra["enabled_skills"] = Json::array({std::string(skill)});
}

}  // namespace

// The store-fault mark is carried over separately because the text alone would not let a caller
// tell a store failure from another refusal.
ChannelError channel_send_failed(const conversation::ConversationError& error) {
  return ChannelError::send_failed(error.to_string()).with_store_fault(error.store_fault());
}

// Three outcomes: a known name gives its type, a listed but refused name gives a configuration
// error, and any other name, the empty one included, is logged and treated as Acp.
ChannelResult<common::AgentType> parse_agent_type(std::string_view agent_type) {
  if (agent_type == "acp") return common::AgentType::Acp;
  if (agent_type == "mirbex" || agent_type == "tolvrs") return common::AgentType::Mirbex;
  if (agent_type == "gemini" || agent_type == "remote" || agent_type == "nanobot" ||
      agent_type == "openclaw-gateway") {
    return std::unexpected(ChannelError::invalid_config(std::string(kRefusedAgentTypeText)));
  }
  log_event(*message_service_logger(), spdlog::level::warn, "unknown agent type, defaulting to Acp",
            {{"agent_type", agent_type}});
  return common::AgentType::Acp;
}

// Without a backend the key is left out altogether rather than written as null.
Json build_channel_extra(const std::optional<std::string>& backend) {
  Json extra = Json::object();
  extra["session_mode"] = "yolo";
  if (backend) extra["backend"] = *backend;
  return extra;
}

// With the label "x", type "acp", backend "b" and chat id "1234567890" the name is
// "x-acp-b-12345678". The backend shows for "acp" only, and empty or absent parts take their dash
// with them. Names can repeat, as two chat ids may share their first eight bytes.
std::string channel_conversation_name(PluginType platform, std::string_view agent_type,
                                      const std::optional<std::string>& backend,
                                      const std::optional<std::string>& chat_id) {
  std::string name(channel_platform_label(platform));
  if (!agent_type.empty()) {
    name += "-";
    name += agent_type;
    if (agent_type == "acp" && backend) {
      name += "-";
      name += *backend;
    }
  }
  if (chat_id) {
    // Eight bytes, cut back to a character boundary.
    name += "-";
    name.append(common::text::utf8_prefix(*chat_id, 8));
  }
  return name;
}

// Maps one agent event to what the chat has to show. The second field carries the text, error
// message or tool name; the third is filled for tool calls only, with the status as a word.
std::optional<StreamAction> process_stream_event(const ai_agent::AgentStreamEvent& event) {
  using T = ev::AgentStreamEventType;
  switch (event.type()) {
    case T::Content:
      return StreamAction{StreamAction::Kind::TextDelta, event.data<T::Content>().content, {}};
    case T::Finish:
      return StreamAction{StreamAction::Kind::Finish, {}, {}};
    case T::Error:
      return StreamAction{StreamAction::Kind::Error, event.data<T::Error>().message, {}};
    case T::Thinking:
      return StreamAction{StreamAction::Kind::Thinking, event.data<T::Thinking>().content, {}};
    case T::ToolCall: {
      const auto& call = event.data<T::ToolCall>();
      std::string status;
      switch (call.status) {
        case ev::ToolCallStatus::Running:
          status = "Running";
          break;
        case ev::ToolCallStatus::Completed:
          status = "Completed";
          break;
        case ev::ToolCallStatus::Error:
          status = "Error";
          break;
      }
      return StreamAction{StreamAction::Kind::ToolCall, call.name, std::move(status)};
    }
    // Every other event type has no action, and the caller gets an empty optional.
    default:
      return std::nullopt;
  }
}

UnifiedOutgoingMessage build_final_message(std::string text) {
  UnifiedOutgoingMessage message;
  message.text = std::move(text);
  message.message_type = OutgoingMessageType::Interactive;
  message.buttons = ButtonRows{{ActionButton{"🔄 Regenerate", "chat.regenerate", std::nullopt},
                                ActionButton{"▶️ Continue", "chat.continue", std::nullopt},
                                ActionButton{"➕ New Session", "session.new", std::nullopt}}};
  return message;
}

ChannelMessageService::ChannelMessageService(ChannelMessageServiceDeps deps) : deps_(std::move(deps)) {}

// Settles type, agent settings and model before anything is created, so a failure in any of these
// leaves no conversation behind. The parameters are taken by value because the coroutine outlives
// the call expression that starts it.
boost::asio::awaitable<ChannelResult<std::string>> ChannelMessageService::create_conversation_for_session(
    db::AssistantSessionRow session, PluginType platform) {
  auto type = parse_agent_type(session.agent_type);
  if (!type) co_return std::unexpected(std::move(type.error()));
  ChannelResult<channel_settings::ResolvedAgentConfig> agent;
  agent = co_await deps_.channel_settings->get_agent_config(platform);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  ChannelResult<std::optional<channel_settings::ResolvedModelConfig>> model;
  model = co_await deps_.channel_settings->get_model_config(platform);
  if (!model) co_return std::unexpected(std::move(model.error()));
  const auto choice = channel_settings::resolved_model_to_provider(*model);
  common::ProviderWithModel provider{choice.provider_id, choice.model, choice.use_model};
  // Only the Mirbex type needs a provider at this point; the other types go on with an empty one.
  if (*type == common::AgentType::Mirbex && provider.provider_id.empty()) {
    // No model chosen for the platform: the one a new engine conversation
    // on the desktop would get.
    std::optional<common::ProviderWithModel> fallback;
    if (deps_.default_model) fallback = co_await deps_.default_model();
    // Reached when there is no default_model function as well as when it finds no model.
    if (!fallback) co_return std::unexpected(ChannelError::send_failed(std::string(kNoProviderText)));
    log_event(
        *message_service_logger(), spdlog::level::debug, "channel conversation takes the default model",
        {{"session_id", session.id}, {"provider_id", fallback->provider_id}, {"model", fallback->model}});
    provider = std::move(*fallback);
  }

  Json extra = build_channel_extra(agent->backend);
  const Platform* row = find_platform(platform);
  if (row != nullptr && !row->conversation_skill.empty()) add_platform_skill(extra, row->conversation_skill);

  api_types::conversation::CreateConversationRequest request;
  request.type = *type;
  request.name = channel_conversation_name(platform, session.agent_type, agent->backend, session.chat_id);
  request.source = row != nullptr ? row->source : common::ConversationSource::Mirbex;
  // The model travels in one of two places: Mirbex conversations have it in the request's own
  // field, all others as JSON under "model" in the extra data. This must come before extra is
  // moved into the request.
  if (*type == common::AgentType::Mirbex) {
    request.model = provider;
  } else {
    extra["model"] = common::record::write_json(provider);
  }
  request.extra = std::move(extra);
  request.channel_chat_id = session.chat_id;
  std::expected<api_types::conversation::ConversationResponse, conversation::ConversationError> created;
  // The conversation belongs to the service's configured user, not to the chat's sender.
  created = co_await deps_.conversation_service->create(deps_.user_id, std::move(request));
  if (!created) co_return std::unexpected(channel_send_failed(created.error()));
  log_event(*message_service_logger(), spdlog::level::debug, "conversation created for channel session",
            {{"conversation_id", created->id}, {"session_id", session.id}});
  co_return created->id;
}

// A binding that fails does not fail the call: the conversation exists by then, and its id is
// still returned. Without a session store the id comes back unbound.
boost::asio::awaitable<ChannelResult<std::string>> ChannelMessageService::create_bound_conversation(
    db::AssistantSessionRow session, PluginType platform) {
  ChannelResult<std::string> created;
  // The session is copied, not moved, because its id is needed again for the binding and the log.
  created = co_await create_conversation_for_session(session, platform);
  if (!created || !deps_.sessions) co_return created;
  ChannelResult<void> bound;
  bound = co_await deps_.sessions->bind_conversation(session.id, *created);
  if (!bound) {
    // The caller binds it again once the turn has started (and again
    // until the store takes it).
    log_event(
        *message_service_logger(), spdlog::level::warn, "failed to bind conversation to session",
        {{"session_id", session.id}, {"conversation_id", *created}, {"error", bound.error().display()}});
  }
  co_return created;
}

// Not a coroutine itself: it moves its arguments into start_turn's and hands back that awaitable,
// so nothing runs until the caller awaits it. The absent stored id marks a new message.
boost::asio::awaitable<ChannelResult<AgentTurn>> ChannelMessageService::send_to_agent(
    db::AssistantSessionRow session, std::string text, PluginType platform, std::string stored_key) {
  return start_turn(std::move(session), std::move(text), platform, std::nullopt, std::move(stored_key));
}

// The stored message's id selects the resend path, and the empty key leaves the request without a
// message id of its own.
boost::asio::awaitable<ChannelResult<AgentTurn>> ChannelMessageService::resend_to_agent(
    db::AssistantSessionRow session, std::string message_id, std::string text, PluginType platform) {
  return start_turn(std::move(session), std::move(text), platform, std::move(message_id), std::string());
}

// The order of steps matters: conversation, held check, warmup, task, subscriptions, send. Each
// step that fails ends the turn with an error. A conversation created here stays even if a later
// step fails.
boost::asio::awaitable<ChannelResult<AgentTurn>> ChannelMessageService::start_turn(
    db::AssistantSessionRow session, std::string text, PluginType platform, std::optional<std::string> stored,
    std::string key) {
  std::string conversation_id;
  if (session.conversation_id) {
    conversation_id = *session.conversation_id;
  } else {
    // The conversation and its binding to the session are one step that a
    // stop does not cut in two: cut after the creation, the chat's message
    // (still waiting in the intake) would go into a conversation of its own
    // at the next start and leave this one empty.
    auto creating = create_bound_conversation(session, platform);
    ChannelResult<std::string> created;
    // The awaitable above was built from a copy of the session, which is still used for logging
    // below.
    created = co_await common::async::to_the_end(std::move(creating));
    if (!created) co_return std::unexpected(std::move(created.error()));
    conversation_id = std::move(*created);
  }
  api_types::conversation::SendMessageRequest request;
  request.content = std::move(text);
  request.hidden = false;
  // The request's message id is set only for a key that is not empty, so an empty string is never
  // passed on as an id.
  if (!key.empty()) request.message_id = std::move(key);

  const auto& conversations = deps_.conversation_service;
  std::expected<void, conversation::ConversationError> held;
  // Asked before the warmup, so a refused conversation does not get as far as having its agent
  // warmed up.
  held = co_await conversations->refuse_held_conversation(conversation_id);
  if (!held) co_return std::unexpected(channel_send_failed(held.error()));
  std::expected<void, conversation::ConversationError> warm;
  warm = co_await conversations->warmup(deps_.user_id, conversation_id, deps_.task_manager);
  if (!warm) co_return std::unexpected(channel_send_failed(warm.error()));
  // The task is looked up only after the warmup has succeeded, and a missing one is still answered
  // with an error instead of being dereferenced.
  auto task = deps_.task_manager->get_task(conversation_id);
  if (!task) {
    co_return std::unexpected(ChannelError::send_failed(
        fmt::format("Agent task missing after warmup for conversation {}", conversation_id)));
  }
  AgentTurn turn;
  turn.conversation_id = conversation_id;
  turn.workspace = task->workspace();
  // Both subscriptions come before the send, so the turn's first events
  // and its end are seen.
  turn.events = task->subscribe();
  // The runtime state may be absent; turn_events then keeps its default value and the turn goes on
  // without it.
  if (const auto& state = conversations->runtime_state()) turn.turn_events = state->events().subscribe_to(conversation_id);
  std::expected<api_types::conversation::SendMessageResponse, conversation::ConversationError> sent;
  // Both branches consume the request, and exactly one of them runs. The resend also names the
  // stored message it repeats.
  if (stored) {
    sent = co_await conversations->resend_stored(deps_.user_id, conversation_id, std::move(*stored),
                                                 std::move(request), deps_.task_manager);
  } else {
    sent = co_await conversations->send_message(deps_.user_id, conversation_id, std::move(request),
                                                deps_.task_manager);
  }
  if (!sent) {
    // Another turn (the desktop's, a scheduled job's) holds the conversation:
    // a refusal that passes once it ends.
    if (conversation::is_running_refusal(sent.error(), conversation_id))
      co_return std::unexpected(ChannelError::conversation_held(sent.error().to_string()));
    // Any other failure is reported as a failed send, with its store-fault mark kept.
    co_return std::unexpected(channel_send_failed(sent.error()));
  }
  // These ids come from the answer to the send, so they are filled in last, after the
  // subscriptions are already open.
  turn.turn_id = sent->turn_id;
  turn.message_id = sent->msg_id;
  log_event(*message_service_logger(), spdlog::level::info, "message sent to agent",
            {{"conversation_id", conversation_id}, {"session_id", session.id}, {"has_stream", true}});
  co_return std::move(turn);
}

// Returns at once when there is no runtime state to wait on. Otherwise it suspends until the state
// reports the release; both arguments are owned by the coroutine, so the caller's strings need not
// outlive the wait.
boost::asio::awaitable<void> ChannelMessageService::wait_turn_released(std::string conversation_id,
                                                                       std::optional<std::string> turn_id) {
  const auto state = deps_.conversation_service->runtime_state();
  if (!state) co_return;
  co_await state->wait_released(std::move(conversation_id), std::move(turn_id));
}

}  // namespace mirbex::channel::bridge
