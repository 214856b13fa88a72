// The stream relay: construction, the event loop and its dispatch, client
// payloads, text and thinking segments, tool events and approvals, and the
// finalisation of the reply.

#include "mirbex/conversation/relay/stream_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>

#include "log.hpp"
#include "mirbex/ai_agent/agent_instance.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/case_convert.hpp"
#include "mirbex/common/id.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/remote_id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/approvals.hpp"
#include "mirbex/conversation/persistence/runtime_completion.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "mirbex/conversation/runtime_state.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "mirbex/realtime/event_bus.hpp"
#include "mirbex/realtime/manager.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
namespace ev = ai_agent::protocol::events;
using ai_agent::AgentStreamEvent;
using api_types::agent_error::AgentStreamErrorData;
using common::MessageStatus;
using T = ev::AgentStreamEventType;
// One item of the agent's broadcast: an event, or a lag or its end.
using EventItem = std::expected<AgentStreamEvent, common::async::RecvError>;

namespace {

constexpr std::uint32_t kFlushEvery = 20;
// At most this many text deltas already waiting behind a delta are handled
// with it in one go (their frames reach each client with one wake).
constexpr std::size_t kDeltasInOneGo = 64;
// How long the writer behind the stream holds a text before writing it: a
// segment that closes within it (a burst that ends with the turn, a tool call
// right after the text) is written once, by its close, instead of twice in a
// row with the close waiting for the disk sync of the first.
constexpr std::chrono::milliseconds kTextWriteWindow{5};
constexpr std::string_view kEngineCallPrefix = "mirbex-";

std::int64_t elapsed_since(std::int64_t started_at) {
  const auto now = common::now_ms();
  return now > started_at ? now - started_at : 0;
}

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

// The outcome of the send task, once it is known.
struct SendErrorCell {
  std::mutex mutex;
  bool done = false;
  std::optional<AgentStreamErrorData> value;
  common::async::Event event;

  void set(std::optional<AgentStreamErrorData> error) {
    {
      std::lock_guard lock(mutex);
      done = true;
      value = std::move(error);
    }
    event.set();
  }
  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
  std::optional<AgentStreamErrorData> take() {
    std::lock_guard lock(mutex);
    return std::move(value);
  }
};

asio::awaitable<void> watch_send_error(SendErrorReceiver receiver, std::shared_ptr<SendErrorCell> cell) {
  auto error = co_await receiver.recv();
  cell->set(std::move(error));
}

// The open text segment's row, written behind the stream: the relay hands
// over the text so far and goes on at once. One write runs at a time, and a
// newer text replaces one still waiting, so a burst of deltas costs a few
// writes instead of holding the stream for a write every kFlushEvery deltas.
// The rows are those the relay would write itself: inserted once, then
// updated with the whole text. Each write waits `window_length` first; the
// close of the segment cuts that wait short.
struct TextWriteBehind {
  TextWriteBehind(const asio::any_io_executor& executor, std::chrono::milliseconds length)
      : window_length(length), window(executor) {}

  std::mutex mutex;
  TextSegmentState segment;  // what the writer knows of the segment (stored or not)
  std::optional<std::string> pending;
  bool running = false;
  bool writing = false;  // a write of the writer's is in progress
  bool closed = false;   // the segment's close took over: the writer writes nothing more
  common::async::WaitSet idle;
  std::chrono::milliseconds window_length;
  // Touched only where the relay runs: the writer's strand runs over the
  // relay's, and the close is the relay's.
  asio::steady_timer window;
};

asio::awaitable<void> write_text_behind(std::shared_ptr<TextWriteBehind> writes,
                                        StreamPersistenceAdapter persistence) {
  // However the writer ends, whoever waits for it is let go.
  struct Ending {
    TextWriteBehind& writes;
    ~Ending() {
      {
        std::lock_guard lock(writes.mutex);
        writes.running = false;
      }
      writes.idle.notify_all();
    }
  } ending{*writes};
  for (;;) {
    {
      std::lock_guard lock(writes->mutex);
      if (!writes->pending) break;
    }
    // Nothing suspends between the look above and this wait, so a close
    // either took the text before it or cancels the wait.
    writes->window.expires_after(writes->window_length);
    (void)co_await writes->window.async_wait(asio::as_tuple(asio::use_awaitable));
    // The relay's run ended without closing the segment and stopped us.
    const auto stop = (co_await asio::this_coro::cancellation_state).cancelled();
    if (stop != asio::cancellation_type::none) break;
    TextSegmentState segment;
    {
      std::lock_guard lock(writes->mutex);
      if (!writes->pending || writes->closed) break;
      segment = writes->segment;
      segment.content = std::move(*writes->pending);
      writes->pending.reset();
      writes->writing = true;
    }
    co_await persistence.flush_text_segment(segment);
    {
      std::lock_guard lock(writes->mutex);
      writes->segment.stored = segment.stored;
      writes->writing = false;
    }
    writes->idle.notify_all();
  }
}

// Closes the live text of the segment opened last when the run's state goes.
struct LiveTextGuard {
  std::string conversation_id;
  std::optional<std::string> msg_id;
  std::shared_ptr<ConversationRuntimeStateService> state;

  LiveTextGuard(std::string conversation, std::shared_ptr<ConversationRuntimeStateService> runtime)
      : conversation_id(std::move(conversation)), state(std::move(runtime)) {}
  LiveTextGuard(const LiveTextGuard&) = delete;
  LiveTextGuard& operator=(const LiveTextGuard&) = delete;
  ~LiveTextGuard() {
    if (state && msg_id) state->live_text().close(conversation_id, *msg_id);
  }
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
      text_write_window_(kTextWriteWindow) {}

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

StreamRelay StreamRelay::with_text_write_window(std::chrono::milliseconds window) && {
  text_write_window_ = window;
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

// ---- one run ------------------------------------------------------------------

struct StreamRelay::Run {
  StreamRelay& relay;
  std::int64_t started_at = common::now_ms();
  std::string full_text;
  std::vector<PersistedTextSegment> persisted_segments;
  bool turn_end_recorded = false;  // written with the last segment (recording_turn_end)
  std::optional<TextSegmentState> active_text;
  std::optional<ThinkingSegmentState> active_thinking;
  // Bytes of a character split across Text deltas, held back from clients
  // until the rest of it arrives.
  std::string split_character;
  LiveTextGuard guard;
  bool first_segment_id_taken = false;
  bool first_event_logged = false;
  bool first_visible_output_logged = false;
  bool send_error_done = true;
  std::uint64_t dropped_events = 0;  // lost by a lagging receiver, not yet told
  bool deleting = false;
  // Waits for the send task's verdict; stopped when the run ends first.
  common::async::TaskHandle send_error_watch;
  // The open text segment's writes behind the stream, and their writer.
  std::shared_ptr<TextWriteBehind> text_writes;
  common::async::TaskHandle text_writer;

  explicit Run(StreamRelay& r) : relay(r), guard(r.conversation_id_, r.runtime_state_) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // A task that already ended is not cancelled: a cancel is a post to its
  // strand, which would wake another runtime thread at the turn's end.
  ~Run() {
    if (send_error_watch.valid() && !send_error_watch.done()) send_error_watch.cancel();
    if (text_writer.valid() && !text_writer.done()) text_writer.cancel();
  }

  const std::string& conversation_id() const { return relay.conversation_id_; }
  ConversationRuntimeStateService* state() const { return relay.runtime_state_.get(); }

  // ---- payloads ----

  void broadcast_stream_payload(Json payload) const {
    relay.broadcaster_->broadcast(api_types::WebSocketMessage::make("message.stream", std::move(payload)));
  }

  Json payload_base(std::string_view msg_id) const {
    Json payload = Json::object();
    payload["conversation_id"] = relay.conversation_id_;
    payload["msg_id"] = std::string(msg_id);
    payload["turn_id"] = relay.turn_id_;
    return payload;
  }

  void forward_to_websocket_with_msg_id(std::string_view msg_id, const AgentStreamEvent& event) const {
    Json value;
    try {
      value = event.to_json();
    } catch (const std::exception& error) {
      common::log_event(*relay_logger(), spdlog::level::warn, "Failed to serialize agent event for WebSocket",
                        {{"error", error.what()}});
      return;
    }
    common::normalize_keys_to_snake_case(value);
    Json payload = payload_base(msg_id);
    payload["type"] = std::move(value["type"]);
    payload["data"] = std::move(value["data"]);
    payload["hidden"] = false;
    broadcast_stream_payload(std::move(payload));
  }

  void forward_to_websocket(const AgentStreamEvent& event) const {
    forward_to_websocket_with_msg_id(relay.msg_id_, event);
  }

  void announce(ConversationEvent event) const {
    if (state() != nullptr) state()->events().publish(conversation_id(), std::move(event));
  }

  // A "content" frame's payload, built directly: for a text delta it is the
  // frame the event's own conversion gives, without the generic conversion
  // and key renaming that every delta would otherwise pay for.
  Json content_payload(std::string_view msg_id, std::string text, bool hidden) const {
    Json payload = payload_base(msg_id);
    payload["type"] = "content";
    Json data = Json::object();
    data["content"] = std::move(text);
    payload["data"] = std::move(data);
    payload["hidden"] = hidden;
    return payload;
  }

  void forward_text(std::string_view msg_id, std::string text) const {
    broadcast_stream_payload(content_payload(msg_id, std::move(text), false));
  }

  void send_final_text_override(std::string_view msg_id, std::string_view text, bool hidden) const {
    Json payload = content_payload(msg_id, std::string(text), hidden);
    payload["replace"] = true;
    broadcast_stream_payload(std::move(payload));
  }

  void send_system_responses(const std::vector<std::string>& answers) const {
    for (const auto& answer : answers) {
      Json payload = payload_base(common::generate_short_id());
      payload["type"] = "system";
      payload["data"] = answer;
      payload["hidden"] = true;
      broadcast_stream_payload(std::move(payload));
    }
  }

  // ---- logging ----

  void first_visible_output(std::string_view kind, std::string_view content) {
    if (first_visible_output_logged || content.empty()) return;
    first_visible_output_logged = true;
    common::log_event(*relay_logger(), spdlog::level::info, "StreamRelay received first visible output",
                      {{"event_type", kind}, {"elapsed_ms", elapsed_since(started_at)}});
  }

  // ---- segments ----

  std::string mint_segment_msg_id() {
    if (!first_segment_id_taken) {
      first_segment_id_taken = true;
      return relay.msg_id_;
    }
    return common::generate_short_id();
  }

  void open_live_text(const TextSegmentState& segment) const {
    if (state() == nullptr) return;
    auto row = text_segment_row(conversation_id(), segment.msg_id, segment.created_at, "",
                                MessageStatus::Work, false);
    state()->live_text().open(conversation_id(), segment.msg_id, segment.created_at,
                              event::MessageUpserted{std::move(row)});
  }

  void append_live_text(std::string_view msg_id, std::string_view delta) const {
    if (state() == nullptr || delta.empty()) return;
    state()->live_text().append(conversation_id(), msg_id, delta);
  }

  void send_thinking_done(std::string_view msg_id, std::uint64_t duration) const {
    forward_to_websocket_with_msg_id(msg_id, AgentStreamEvent::make<T::Thinking>(
                                                 ev::ThinkingEventData{"", std::nullopt, duration, "done"}));
  }

  asio::awaitable<void> complete_active_thinking() {
    if (!active_thinking) co_return;
    ThinkingSegmentState segment = std::move(*active_thinking);
    active_thinking.reset();
    const auto now = common::now_ms();
    const std::uint64_t duration =
        now > segment.started_at ? static_cast<std::uint64_t>(now - segment.started_at) : 0;
    send_thinking_done(segment.msg_id, duration);
    co_await relay.persistence_.persist_thinking_segment(segment, duration);
  }

  // Hands the open segment's text so far to its writer behind the stream,
  // which runs on `executor` (the relay's).
  void flush_behind(const TextSegmentState& segment, const asio::any_io_executor& executor) {
    if (!text_writes) {
      text_writes = std::make_shared<TextWriteBehind>(executor, relay.text_write_window_);
      text_writes->segment.msg_id = segment.msg_id;
      text_writes->segment.created_at = segment.created_at;
      text_writes->segment.stored = segment.stored;
    }
    bool start = false;
    {
      std::lock_guard lock(text_writes->mutex);
      text_writes->pending = segment.content;
      start = !std::exchange(text_writes->running, true);
    }
    if (start) {
      text_writer =
          common::async::spawn(executor, write_text_behind(text_writes, relay.persistence_), "relay-text-write");
    }
  }

  // Waits for the write behind the stream of the segment being closed, if
  // one is in progress; true when its row was written. A text still waiting
  // for the writer is dropped and the writer told to write nothing more (its
  // wait is cut short, and it ends on its own): the close writes the whole
  // text itself, without waiting for a writer that only waits.
  asio::awaitable<bool> settle_text_writes() {
    auto writes = std::move(text_writes);
    if (!writes) co_return false;
    {
      std::lock_guard lock(writes->mutex);
      writes->pending.reset();
      writes->closed = true;
    }
    writes->window.cancel();
    bool stored = false;
    for (;;) {
      const auto seen = writes->idle.epoch();
      bool writing = false;
      {
        std::lock_guard lock(writes->mutex);
        writing = writes->running && writes->writing;
        stored = writes->segment.stored;
      }
      if (!writing) break;
      co_await writes->idle.wait(seen);
    }
    co_return stored;
  }

  // Whether the close of the segment open at this terminal event may carry
  // the turn's end: a relay that records it, a Finish in an active
  // conversation, and a reply that ends the turn as it stands (no think tags
  // to strip, no scheduling command to run, not blank), so that the end of
  // the answer writes nothing more and no follow-up is sent.
  bool closes_turn_here(const AgentStreamEvent& terminal) const {
    if (!relay.records_turn_end_ || terminal.type() != T::Finish || state() == nullptr) return false;
    if (!active_text || active_text->content.empty()) return false;
    if (state()->lifecycle_for(conversation_id()) != ConversationLifecycle::Active) return false;
    if (has_cron_commands(full_text) || strip_think_tags(full_text) != full_text) return false;
    return !common::trim_white_space(full_text).empty();
  }

  // The segment's final write with the turn's end; when that transaction
  // fails, the segment's final write alone.
  asio::awaitable<std::optional<PersistedTextSegment>> finalize_with_turn_end(const TextSegmentState& segment,
                                                                              MessageStatus status) {
    std::string boot = state()->boot_id();
    const auto seq = static_cast<std::int64_t>(state()->next_end_seq());
    std::string outcome(turn_outcome_text(TurnOutcome::Ok));
    std::optional<PersistedTextSegment> persisted;
    persisted = co_await relay.persistence_.finalize_text_segment_with_end(
        segment, status, relay.turn_id_, std::move(outcome), std::move(boot), seq);
    if (persisted) {
      turn_end_recorded = true;
      co_return persisted;
    }
    co_return co_await relay.persistence_.finalize_text_segment(segment, status);
  }

  asio::awaitable<void> close_active_text_segment(MessageStatus status, bool with_turn_end = false) {
    if (!active_text) co_return;
    TextSegmentState segment = std::move(*active_text);
    active_text.reset();
    split_character.clear();
    if (co_await settle_text_writes()) segment.stored = true;
    std::optional<db::MessageRow> final_row;
    if (state() != nullptr) {
      final_row = text_segment_row(conversation_id(), segment.msg_id, segment.created_at, segment.content,
                                   status, false);
    }
    std::optional<PersistedTextSegment> persisted;
    if (with_turn_end) {
      persisted = co_await finalize_with_turn_end(segment, status);
    } else {
      persisted = co_await relay.persistence_.finalize_text_segment(segment, status);
    }
    if (state() != nullptr) {
      ConversationEvent closing = event::MessageHidden{segment.msg_id};
      if (persisted) {
        closing = event::MessageUpserted{std::move(*final_row)};
      } else if (segment.stored) {
        auto back = co_await stored(segment.msg_id);
        if (!back) {
          common::log_event(*relay_logger(), spdlog::level::debug,
                            "Could not read back a text segment that failed to finalize",
                            {{"error", back.error().to_string()}});
          closing = event::Lost{segment.msg_id};
        } else if (back->has_value()) {
          closing = event::MessageUpserted{std::move(**back)};
        }
      }
      state()->live_text().close_then(conversation_id(), segment.msg_id, std::move(closing));
    }
    if (persisted) persisted_segments.push_back(std::move(*persisted));
  }

  asio::awaitable<std::expected<std::optional<db::MessageRow>, db::DbError>> stored(
      std::string msg_id) const {
    if (state() == nullptr) co_return std::optional<db::MessageRow>{};
    auto row = co_await relay.conversation_repo_->get_message(conversation_id(), std::move(msg_id));
    if (!row) co_return std::unexpected(row.error());
    if (row->has_value() && (*row)->hidden) co_return std::optional<db::MessageRow>{};
    co_return std::move(*row);
  }

  asio::awaitable<void> announce_stored(std::string msg_id) const {
    auto row = co_await stored(msg_id);
    if (!row) {
      common::log_event(*relay_logger(), spdlog::level::debug, "Could not read back a message to announce it",
                        {{"error", row.error().to_string()}});
      announce(event::Lost{std::move(msg_id)});
      co_return;
    }
    if (row->has_value()) announce(event::MessageUpserted{std::move(**row)});
  }

  asio::awaitable<void> on_text(const AgentStreamEvent& event) {
    co_await complete_active_thinking();
    take_text(event, co_await asio::this_coro::executor);
  }

  // A text delta with no thinking segment open: handled without suspending.
  void take_text(const AgentStreamEvent& event, const asio::any_io_executor& executor) {
    const auto& delta = event.data<T::Content>().content;
    first_visible_output("Text", delta);
    if (!active_text) {
      TextSegmentState segment;
      segment.msg_id = mint_segment_msg_id();
      segment.created_at = common::now_ms();
      active_text = std::move(segment);
      split_character.clear();
      open_live_text(*active_text);
      guard.msg_id = active_text->msg_id;
    }
    active_text->content += delta;
    full_text += delta;
    // Clients and the live text get whole characters only; the stored text
    // gets every byte as it came.
    std::string shown = std::move(split_character);
    shown += delta;
    const auto whole = shown.size() - common::text::utf8_unfinished_tail(shown);
    split_character = shown.substr(whole);
    shown.resize(whole);
    append_live_text(active_text->msg_id, shown);
    forward_text(active_text->msg_id, std::move(shown));
    if (++active_text->deltas_since_flush >= kFlushEvery) {
      active_text->deltas_since_flush = 0;
      flush_behind(*active_text, executor);
    }
  }

  asio::awaitable<void> on_thinking(const AgentStreamEvent& event) {
    const auto& data = event.data<T::Thinking>();
    if (data.status && *data.status == "done") {
      co_await complete_active_thinking();
      co_return;
    }
    co_await close_active_text_segment(MessageStatus::Finish);
    first_visible_output("Thinking", data.content);
    if (!active_thinking) {
      active_thinking = ThinkingSegmentState{mint_segment_msg_id(), {}, common::now_ms()};
    }
    active_thinking->content += data.content;
    forward_to_websocket_with_msg_id(active_thinking->msg_id, event);
  }

  // ---- tools and approvals ----

  void register_pending_tool(const ev::AcpPermissionEventData& data) const {
    if (state() == nullptr) return;
    const auto now = common::now_ms();
    const auto& context = relay.tool_context_;
    PendingTool record;
    if (const auto* request = std::get_if<ev::AcpPermissionRequestData>(&data)) {
      record = pending_from_acp(conversation_id(), *request, now);
    } else {
      const auto& confirmation = std::get<common::Confirmation>(data);
      std::optional<Json> args;
      std::optional<std::string> workspace;
      if (context) {
        if (context->confirmation_args) args = context->confirmation_args(confirmation.call_id);
        workspace = context->workspace;
      }
      record =
          pending_from_builtin(conversation_id(), confirmation, std::move(args), std::move(workspace), now);
    }
    record.owner_id = relay.owner_;
    auto& registry = state()->approvals();
    const bool settled = registry.peek(conversation_id(), record.key).kind == Taken::Kind::Resolved;
    if (settled && context && context->is_waited_for && !context->is_waited_for(record.call_id)) return;
    std::string key = record.key;
    auto registration = registry.register_replacing(std::move(record), settled);
    if (registration.kind == Registration::Kind::Skipped) return;
    if (registration.kind == Registration::Kind::Replaced && registration.previous) {
      announce(event::ApprovalRemoved{registration.previous->key, DecidedBy::system(), false,
                                      ToolOutcome::Cancelled});
    }
    announce(event::ApprovalPending{std::move(key)});
    announce(event::Changed{});
  }

  // `engine_call`: a built-in engine's tool call, whose id carries "mirbex-"
  // before the id its confirmation was raised under.
  void withdraw_if_no_longer_waited_for(std::string_view call_id, bool engine_call) const {
    const auto& context = relay.tool_context_;
    if (state() == nullptr || !context) return;
    std::vector<std::string_view> candidates{call_id};
    if (engine_call && call_id.starts_with(kEngineCallPrefix)) {
      candidates.push_back(call_id.substr(kEngineCallPrefix.size()));
    }
    auto& registry = state()->approvals();
    for (const auto candidate : candidates) {
      const auto key = common::remote_safe_id(candidate);
      if (!registry.is_pending(conversation_id(), key)) continue;
      if (context->is_waited_for && context->is_waited_for(candidate)) return;
      auto removed = registry.withdraw(conversation_id(), key, common::now_ms());
      if (removed) {
        announce_tool_removed(*relay.broadcaster_, state()->events(), *removed, ToolOutcome::Cancelled,
                              DecidedBy::system(), false);
      }
      return;
    }
  }

  void register_what_was_dropped() const {
    const auto& context = relay.tool_context_;
    if (state() == nullptr || !context || !context->confirmations) return;
    for (auto& confirmation : context->confirmations()) {
      const auto key = common::remote_safe_id(confirmation.call_id);
      if (state()->approvals().peek_unless_set_aside(conversation_id(), key).kind != Taken::Kind::Missing)
        continue;
      register_pending_tool(ev::AcpPermissionEventData(std::move(confirmation)));
    }
  }

  asio::awaitable<void> end_segments_for_tool() {
    co_await complete_active_thinking();
    co_await close_active_text_segment(MessageStatus::Finish);
  }

  asio::awaitable<void> on_tool_call(const AgentStreamEvent& event) {
    const auto& data = event.data<T::ToolCall>();
    co_await end_segments_for_tool();
    withdraw_if_no_longer_waited_for(data.call_id, true);
    forward_to_websocket(event);
    if (auto id = co_await relay.persistence_.persist_tool_call(data))
      co_await announce_stored(std::move(*id));
  }

  asio::awaitable<void> on_acp_tool_call(const AgentStreamEvent& event) {
    const auto& data = event.data<T::AcpToolCall>();
    co_await end_segments_for_tool();
    withdraw_if_no_longer_waited_for(data.update.tool_call_id, false);
    forward_to_websocket(event);
    if (auto id = co_await relay.persistence_.persist_acp_tool_call(data))
      co_await announce_stored(std::move(*id));
  }

  asio::awaitable<void> on_tool_group(const AgentStreamEvent& event) {
    co_await end_segments_for_tool();
    forward_to_websocket(event);
    if (auto id = co_await relay.persistence_.persist_tool_group(event.data<T::ToolGroup>())) {
      co_await announce_stored(std::move(*id));
    }
  }

  asio::awaitable<void> store_tip(const ev::TipsEventData& tip) const {
    if (auto row = co_await relay.persistence_.persist_tip(tip))
      announce(event::MessageUpserted{std::move(*row)});
  }

  // ---- lag ----

  // A receiver that may lag (the turn's own one never does) lost events:
  // the approvals among them are found again now, and the count of every
  // event lost is told once, at the end of the reply.
  void on_lag(std::uint64_t lagged) {
    common::log_event(*relay_logger(), spdlog::level::warn, "Stream relay lagged, some events dropped",
                      {{"lagged", lagged}});
    dropped_events += lagged;
    register_what_was_dropped();
  }

  asio::awaitable<void> report_dropped() {
    if (dropped_events == 0 || relay.is_deleting()) co_return;
    Json params = Json::object();
    params["count"] = std::exchange(dropped_events, 0);
    ev::TipsEventData tip{"Part of this reply may be missing.", ev::TipType::Warning, "stream_events_dropped",
                          std::move(params)};
    forward_to_websocket(AgentStreamEvent::make<T::Tips>(tip));
    co_await store_tip(tip);
  }

  // ---- the end ----

  asio::awaitable<RelayOutcome> finalize(const AgentStreamEvent& terminal, RelayEndStatus end_status) {
    RelayOutcome outcome;
    outcome.terminal_error = end_status.kind == RelayEndStatus::Kind::Failed;
    outcome.end_status = end_status;
    outcome.turn_end_recorded = turn_end_recorded;
    const bool error = terminal.type() == T::Error;
    const auto status = error ? MessageStatus::Error : MessageStatus::Finish;
    if (full_text.empty()) {
      if (error) {
        if (auto row = co_await relay.persistence_.persist_error_tip(terminal.data<T::Error>())) {
          announce(event::MessageUpserted{std::move(*row)});
        }
      }
      co_return outcome;
    }
    // The last segment carried the turn's end only for a reply that the
    // middleware leaves as it is (closes_turn_here) and whose segments are
    // all stored as finished: nothing is left to rewrite, run or write, and
    // the turn's end is not held up for it.
    if (turn_end_recorded) co_return outcome;
    std::unique_ptr<ICronService> port;
    if (relay.cron_service_) port = std::make_unique<SharedCronService>(relay.cron_service_);
    MiddlewareResult processed;
    {
      MessageMiddleware middleware(std::move(port));
      processed = co_await middleware.process(full_text, conversation_id());
    }
    const auto trimmed = common::trim_white_space(processed.text);
    const bool changed = processed.text != full_text;
    const bool empty = trimmed.empty();
    const bool rewrite = changed || empty;
    std::string final_text(trimmed);
    auto written = co_await relay.persistence_.persist_final_text(persisted_segments, std::move(final_text),
                                                                  status, rewrite, empty);
    for (const auto& change : written.overrides) {
      send_final_text_override(change.msg_id, change.content, change.hidden);
      if (change.hidden) {
        announce(event::MessageHidden{change.msg_id});
      } else {
        announce(event::MessageUpserted{text_segment_row(conversation_id(), change.msg_id, change.created_at,
                                                         change.content, status, false)});
      }
    }
    if (written.fallback_row) announce(event::MessageUpserted{std::move(*written.fallback_row)});
    if (!rewrite && error) {
      for (const auto& segment : persisted_segments) co_await announce_stored(segment.msg_id);
    }
    send_system_responses(processed.system_responses);
    outcome.command_results = std::move(processed.system_responses);
    co_return outcome;
  }

  asio::awaitable<RelayOutcome> on_terminal(const AgentStreamEvent& event) {
    const bool error = event.type() == T::Error;
    RelayEndStatus end_status;
    end_status.kind = error ? RelayEndStatus::Kind::Failed : RelayEndStatus::Kind::Finished;
    if (error) {
      const auto& data = event.data<T::Error>();
      end_status.retryable = data.retryable;
      end_status.code = data.code;
      common::log_event(
          *relay_logger(), spdlog::level::info, "StreamRelay received terminal event",
          {{"event_type", "Error"},
           {"elapsed_ms", elapsed_since(started_at)},
           {"text_len", full_text.size()},
           {"error_code", data.code ? common::record::to_string(*data.code) : std::string_view("none")},
           {"retryable", data.retryable ? (*data.retryable ? "true" : "false") : "none"}});
    } else {
      common::log_event(*relay_logger(), spdlog::level::info, "StreamRelay received terminal event",
                        {{"event_type", "Finish"},
                         {"elapsed_ms", elapsed_since(started_at)},
                         {"text_len", full_text.size()}});
    }
    if (deleting) {
      relay_logger()->debug("Skipping terminal DB finalization because conversation is deleting");
      forward_to_websocket(event);
      RelayOutcome outcome;
      outcome.terminal_error = error;
      outcome.end_status = end_status;
      co_return outcome;
    }
    co_await complete_active_thinking();
    const bool with_turn_end = closes_turn_here(event);
    co_await close_active_text_segment(error ? MessageStatus::Error : MessageStatus::Finish, with_turn_end);
    co_await report_dropped();
    if (!turn_end_recorded) {
      forward_to_websocket(event);
      co_return co_await finalize(event, end_status);
    }
    // Nothing is left to write: the turn's end is announced right after this
    // frame, and each client is woken once for the two (a send task woken
    // for this one alone would often take this CPU before the end is queued).
    realtime::HeldWakes wakes;
    {
      const realtime::WakeHold hold;
      forward_to_websocket(event);
      wakes = hold.keep();
    }
    RelayOutcome outcome;
    outcome = co_await finalize(event, end_status);
    outcome.finish_wakes = std::move(wakes);
    co_return outcome;
  }

  asio::awaitable<RelayOutcome> on_closed() {
    common::log_event(*relay_logger(), spdlog::level::warn,
                      "StreamRelay channel closed without terminal event",
                      {{"elapsed_ms", elapsed_since(started_at)}, {"text_len", full_text.size()}});
    RelayEndStatus closed;
    closed.kind = RelayEndStatus::Kind::Closed;
    if (relay.is_deleting()) {
      relay_logger()->debug("Skipping channel-closed DB finalization because conversation is deleting");
      RelayOutcome outcome;
      outcome.end_status = closed;
      co_return outcome;
    }
    co_await complete_active_thinking();
    co_await close_active_text_segment(MessageStatus::Finish);
    co_await report_dropped();
    const auto unforwarded = AgentStreamEvent::make<T::Finish>(ev::FinishEventData{});
    co_return co_await finalize(unforwarded, closed);
  }

  // ---- one event ----

  // The outcome when the event ended the run.
  asio::awaitable<std::optional<RelayOutcome>> handle(const AgentStreamEvent& event) {
    const auto type = event.type();
    const bool terminal = type == T::Finish || type == T::Error;
    deleting = relay.is_deleting();
    if (deleting && !terminal) {
      common::log_event(*relay_logger(), spdlog::level::debug,
                        "Skipping non-terminal stream event because conversation is deleting",
                        {{"event_type", event_kind(event)}});
      co_return std::nullopt;
    }
    if (!first_event_logged) {
      first_event_logged = true;
      common::log_event(*relay_logger(), spdlog::level::info, "StreamRelay received first agent event",
                        {{"event_type", event_kind(event)}, {"elapsed_ms", elapsed_since(started_at)}});
    }
    switch (type) {
      case T::Content:
        co_await on_text(event);
        break;
      case T::Tips: {
        forward_to_websocket(event);
        const auto& tip = event.data<T::Tips>();
        if (tip.type != ev::TipType::Error) co_await store_tip(tip);
        break;
      }
      case T::ToolCall:
        co_await on_tool_call(event);
        break;
      case T::AcpToolCall:
        co_await on_acp_tool_call(event);
        break;
      case T::ToolGroup:
        co_await on_tool_group(event);
        break;
      case T::Thinking:
        co_await on_thinking(event);
        break;
      case T::AcpPermission:
        forward_to_websocket(event);
        register_pending_tool(event.data<T::AcpPermission>());
        break;
      case T::AcpModeInfo:
        forward_to_websocket(event);
        announce(event::Changed{});
        break;
      case T::Finish:
      case T::Error:
        co_return co_await on_terminal(event);
      default:
        forward_to_websocket(event);
        break;
    }
    co_return std::nullopt;
  }

  asio::awaitable<RelayOutcome> loop(ai_agent::EventReceiver receiver,
                                     std::optional<SendErrorReceiver> send_error) {
    std::shared_ptr<SendErrorCell> cell;
    if (send_error) {
      cell = std::make_shared<SendErrorCell>();
      send_error_done = false;
      send_error_watch =
          common::async::spawn(co_await asio::this_coro::executor,
                               watch_send_error(std::move(*send_error), cell), "relay-send-error");
    }
    std::minstd_rand coin(std::random_device{}());
    const auto executor = co_await asio::this_coro::executor;
    // Taken from the receiver by take_waiting_text and not handled there.
    std::optional<EventItem> carried;
    for (;;) {
      const bool item_ready = carried.has_value() || receiver.ready();
      const bool error_ready = !send_error_done && cell->is_done();
      if (!item_ready && !error_ready) {
        if (send_error_done) {
          co_await receiver.wait_ready();
        } else {
          (void)co_await receiver.wait_ready_or(cell->event);
        }
        continue;
      }
      if (error_ready && (!item_ready || (coin() & 1U) == 0)) {
        send_error_done = true;
        if (auto error = cell->take()) {
          const auto code = error->code ? common::record::to_string(*error->code) : std::string_view("none");
          const auto owner =
              error->ownership ? common::record::to_string(*error->ownership) : std::string_view("none");
          common::log_event(*relay_logger(), spdlog::level::warn,
                            "Injecting stream error for failed agent send",
                            {{"code", code}, {"ownership", owner}});
          auto injected = AgentStreamEvent::make<T::Error>(std::move(*error));
          if (auto done = co_await handle(injected)) co_return std::move(*done);
        }
        continue;
      }
      auto item = carried ? std::exchange(carried, std::nullopt) : receiver.try_recv();
      if (!item) continue;
      if (!item->has_value()) {
        if (item->error().is_lagged()) {
          on_lag(item->error().skipped);
          continue;
        }
        co_return co_await on_closed();
      }
      if (auto done = co_await handle(**item)) co_return std::move(*done);
      if ((**item).type() == T::Content) carried = take_waiting_text(receiver, executor);
    }
  }

  // The text deltas already waiting behind the one just handled, handled in
  // one go and without suspending, so that their frames reach each client
  // with one wake (the delta before them went out on its own: the first text
  // of a turn is never held). Ends at the first item that is not such a
  // delta, which is returned for the loop to handle.
  std::optional<EventItem> take_waiting_text(ai_agent::EventReceiver& receiver,
                                                                 const asio::any_io_executor& executor) {
    const realtime::WakeHold hold;
    for (std::size_t n = 0; n < kDeltasInOneGo; ++n) {
      auto item = receiver.try_recv();
      if (!item) return std::nullopt;
      if (!item->has_value() || (**item).type() != T::Content || active_thinking) return item;
      deleting = relay.is_deleting();
      if (deleting) return item;  // handle skips it, as any event while deleting
      take_text(**item, executor);
    }
    return std::nullopt;
  }
};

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
