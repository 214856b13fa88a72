// The stream relay: construction, the tool context a relay is given, and
// the start of a run on its strand. The run itself is in the
// stream_relay_*.cpp files (stream_relay_parts.hpp lists them).

#include "mirbex/conversation/relay/stream_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

namespace {

// How long the writers behind the stream hold a text or a tip before
// writing it: a segment that closes within it (a burst that ends with the
// turn, a tool call right after the text) is written once, by its close,
// instead of twice in a row with the close waiting for the disk sync of the
// first; a tip right before the turn's end goes into the end's transaction.
constexpr std::chrono::milliseconds kWriteWindow{5};

// The broadcaster of one user's events: every message it passes on names
// that user as its owner.
class OwnedBroadcaster final : public realtime::EventBroadcaster {
 public:
  OwnedBroadcaster(std::shared_ptr<realtime::EventBroadcaster> inner, std::string owner)
      : inner_(std::move(inner)), owner_(std::move(owner)) {}
  void broadcast(api_types::WebSocketMessage message) override {
    if (!message.owner_id) message.owner_id = owner_;
    inner_->broadcast(std::move(message));
  }

 private:
  std::shared_ptr<realtime::EventBroadcaster> inner_;
  std::string owner_;
};

}  // namespace

// ---- tool context -----------------------------------------------------------

ToolContext tool_context_of(const ai_agent::AgentInstance& agent) {
  const bool engine = agent.agent_type() == common::AgentType::Mirbex;
  ToolContext context;
  if (engine) context.workspace = agent.workspace();
  context.confirmation_args = [agent](std::string_view call_id) { return agent.confirmation_args(call_id); };
  context.is_waited_for = [agent](std::string_view call_id) {
    for (const auto& confirmation : agent.get_confirmations()) {
      if (confirmation.call_id == call_id) return true;
    }
    return false;
  };
  context.confirmations = [agent, engine]() {
    return engine ? agent.get_confirmations() : std::vector<common::Confirmation>{};
  };
  return context;
}

// ---- construction -------------------------------------------------------------

StreamRelay::StreamRelay(std::string conversation_id, std::string msg_id, std::string turn_id,
                         std::shared_ptr<const db::IConversationRepository> conversation_repo,
                         std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                         std::shared_ptr<ICronService> cron_service)
    : conversation_id_(std::move(conversation_id)),
      msg_id_(std::move(msg_id)),
      turn_id_(std::move(turn_id)),
      conversation_repo_(std::move(conversation_repo)),
      broadcaster_(std::move(broadcaster)),
      cron_service_(std::move(cron_service)),
      persistence_(conversation_id_, msg_id_, conversation_repo_),
      write_window_(kWriteWindow) {}

StreamRelay StreamRelay::with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) && {
  runtime_state_ = std::move(state);
  return std::move(*this);
}

StreamRelay StreamRelay::with_persistence(RuntimePersistenceCoordinator coordinator) && {
  persistence_.set_coordinator(std::move(coordinator));
  return std::move(*this);
}

StreamRelay StreamRelay::with_tool_context(std::optional<ToolContext> context) && {
  tool_context_ = std::move(context);
  return std::move(*this);
}

StreamRelay StreamRelay::with_owner(std::optional<std::string> user_id) && {
  owner_ = std::move(user_id);
  return std::move(*this);
}

StreamRelay StreamRelay::recording_turn_end() && {
  records_turn_end_ = true;
  return std::move(*this);
}

StreamRelay StreamRelay::with_write_window(std::chrono::milliseconds window) && {
  write_window_ = window;
  return std::move(*this);
}

bool StreamRelay::is_deleting() const {
  return runtime_state_ && runtime_state_->is_deleting(conversation_id_);
}

std::string_view StreamRelay::event_kind(const AgentStreamEvent& event) {
  static constexpr std::string_view kLabels[] = {"Start",
                                                 "Text",
                                                 "Tips",
                                                 "ToolCall",
                                                 "AcpToolCall",
                                                 "ToolGroup",
                                                 "AgentStatus",
                                                 "Thinking",
                                                 "Plan",
                                                 "Permission",
                                                 "AcpPermission",
                                                 "SkillSuggest",
                                                 "CronTrigger",
                                                 "AcpModelInfo",
                                                 "AcpModeInfo",
                                                 "AcpConfigOption",
                                                 "AcpSessionInfo",
                                                 "AcpContextUsage",
                                                 "AcpPromptHookWarning",
                                                 "SlashCommandsUpdated",
                                                 "AvailableCommands",
                                                 "Finish",
                                                 "Error",
                                                 "System",
                                                 "RequestTrace",
                                                 "SessionAssigned"};
  static_assert(std::size(kLabels) == ev::kAgentStreamEventTypes);
  return kLabels[event.payload.index()];
}

namespace {

asio::awaitable<RelayOutcome> consume_inner(StreamRelay relay, ai_agent::EventReceiver receiver,
                                            std::optional<SendErrorReceiver> send_error) {
  StreamRelay::Run run(relay);
  co_return co_await run.loop(std::move(receiver), std::move(send_error));
}

}  // namespace

asio::awaitable<RelayOutcome> StreamRelay::consume_with_send_error(
    StreamRelay relay, ai_agent::EventReceiver receiver, std::optional<SendErrorReceiver> send_error) {
  common::log_event(
      *relay_logger(), spdlog::level::info, "StreamRelay started",
      {{"conversation_id", relay.conversation_id_}, {"turn_id", relay.turn_id_}, {"msg_id", relay.msg_id_}});
  if (relay.owner_)
    relay.broadcaster_ = std::make_shared<OwnedBroadcaster>(relay.broadcaster_, *relay.owner_);
  // The run and the waits it races run on one strand, so that a wait is
  // always cancelled on the executor it runs on. A caller on a strand already
  // (a task's own, as a turn is) has the run on it, without a hop there and
  // back and without a second strand that every wake-up of the run would pass.
  const auto executor = co_await asio::this_coro::executor;
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    co_return co_await consume_inner(std::move(relay), std::move(receiver), std::move(send_error));
  }
  auto strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(
      strand, consume_inner(std::move(relay), std::move(receiver), std::move(send_error)),
      asio::use_awaitable);
}

}  // namespace mirbex::conversation
