#pragma once
// What the files of the stream relay's run share: the run itself (its state
// and the steps every file calls), the guard of its live text, and the time
// since the run began as its log lines give it. One file per concern:
//
//   stream_relay.cpp              construction, the tool context, and the
//                                 start of a run on its strand
//   stream_relay_loop.cpp         the event loop and its dispatch: events,
//                                 the failed send's error, lag
//   stream_relay_forwarding.cpp   event forwarding: the frames clients get
//   stream_relay_segments.cpp     text and thinking segments: opened, shown
//                                 live, closed and announced
//   stream_relay_text_writes.cpp  persistence driving: the writes behind
//                                 the stream (the open text segment's, the
//                                 tips')
//   stream_relay_approvals.cpp    tool events and the approvals they register
//                                 or withdraw
//   stream_relay_finish.cpp       finalisation: the terminal event, the turn's
//                                 end, the reply's rewrite and its commands

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"
#include "mirbex/common/async/broadcast.hpp"
#include "mirbex/common/async/task.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/conversation/relay/stream_relay.hpp"
#include "mirbex/conversation/runtime_state.hpp"

namespace mirbex::conversation {

namespace asio = boost::asio;
namespace ev = ai_agent::protocol::events;
using ai_agent::AgentStreamEvent;
using api_types::agent_error::AgentStreamErrorData;
using common::MessageStatus;
using T = ev::AgentStreamEventType;
// One item of the agent's broadcast: an event, or a lag or its end.
using EventItem = std::expected<AgentStreamEvent, common::async::RecvError>;

inline std::int64_t elapsed_since(std::int64_t started_at) {
  const auto now = common::now_ms();
  return now > started_at ? now - started_at : 0;
}

// The writes behind the stream: the open text segment's and the tips'
// (stream_relay_text_writes.cpp).
struct TextWriteBehind;
struct TipWritesBehind;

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
  // The tips not stored yet, and their writer.
  std::shared_ptr<TipWritesBehind> tip_writes;
  common::async::TaskHandle tip_writer;

  explicit Run(StreamRelay& r) : relay(r), guard(r.conversation_id_, r.runtime_state_) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  // A task that already ended is not cancelled: a cancel is a post to its
  // strand, which would wake another runtime thread at the turn's end.
  ~Run() {
    if (send_error_watch.valid() && !send_error_watch.done()) send_error_watch.cancel();
    if (text_writer.valid() && !text_writer.done()) text_writer.cancel();
    if (tip_writer.valid() && !tip_writer.done()) tip_writer.cancel();
  }

  const std::string& conversation_id() const { return relay.conversation_id_; }
  ConversationRuntimeStateService* state() const { return relay.runtime_state_.get(); }

  // ---- event forwarding (stream_relay_forwarding.cpp) ----

  void broadcast_stream_payload(Json payload) const;
  Json payload_base(std::string_view msg_id) const;
  void forward_to_websocket_with_msg_id(std::string_view msg_id, const AgentStreamEvent& event) const;
  void forward_to_websocket(const AgentStreamEvent& event) const;
  void announce(ConversationEvent event) const;
  Json content_payload(std::string_view msg_id, std::string text, bool hidden) const;
  void forward_text(std::string_view msg_id, std::string text) const;
  void send_final_text_override(std::string_view msg_id, std::string_view text, bool hidden) const;
  void send_system_responses(const std::vector<std::string>& answers) const;
  void first_visible_output(std::string_view kind, std::string_view content);

  // ---- text and thinking segments (stream_relay_segments.cpp) ----

  std::string mint_segment_msg_id();
  void open_live_text(const TextSegmentState& segment) const;
  void append_live_text(std::string_view msg_id, std::string_view delta) const;
  void send_thinking_done(std::string_view msg_id, std::uint64_t duration) const;
  asio::awaitable<void> complete_active_thinking();
  asio::awaitable<void> close_active_text_segment(MessageStatus status, bool with_turn_end = false);
  asio::awaitable<std::expected<std::optional<db::MessageRow>, db::DbError>> stored(std::string msg_id) const;
  asio::awaitable<void> announce_stored(std::string msg_id) const;
  asio::awaitable<void> on_text(const AgentStreamEvent& event);
  void take_text(const AgentStreamEvent& event, const asio::any_io_executor& executor);
  asio::awaitable<void> on_thinking(const AgentStreamEvent& event);

  // ---- the writes behind the stream (stream_relay_text_writes.cpp) ----

  void flush_behind(const TextSegmentState& segment, const asio::any_io_executor& executor);
  asio::awaitable<bool> settle_text_writes();
  void hold_tip(const ev::TipsEventData& tip, const asio::any_io_executor& executor);
  asio::awaitable<std::vector<db::MessageRow>> take_held_tips();
  asio::awaitable<void> store_tips(std::vector<db::MessageRow> rows) const;
  asio::awaitable<void> store_held_tips();

  // ---- tools and approvals (stream_relay_approvals.cpp) ----

  void register_pending_tool(const ev::AcpPermissionEventData& data) const;
  void withdraw_if_no_longer_waited_for(std::string_view call_id, bool engine_call) const;
  void register_what_was_dropped() const;
  asio::awaitable<void> end_segments_for_tool();
  asio::awaitable<void> on_tool_call(const AgentStreamEvent& event);
  asio::awaitable<void> on_acp_tool_call(const AgentStreamEvent& event);
  asio::awaitable<void> on_tool_group(const AgentStreamEvent& event);

  // ---- finalisation (stream_relay_finish.cpp) ----

  bool closes_turn_here(const AgentStreamEvent& terminal) const;
  asio::awaitable<std::optional<PersistedTextSegment>> finalize_with_turn_end(const TextSegmentState& segment,
                                                                              MessageStatus status);
  asio::awaitable<void> report_dropped();
  asio::awaitable<RelayOutcome> finalize(const AgentStreamEvent& terminal, RelayEndStatus end_status);
  asio::awaitable<RelayOutcome> on_terminal(const AgentStreamEvent& event);
  asio::awaitable<RelayOutcome> on_closed();

  // ---- the event loop and its dispatch (stream_relay_loop.cpp) ----

  void on_lag(std::uint64_t lagged);
  asio::awaitable<std::optional<RelayOutcome>> handle(const AgentStreamEvent& event);
  asio::awaitable<RelayOutcome> loop(ai_agent::EventReceiver receiver,
                                     std::optional<SendErrorReceiver> send_error);
  std::optional<EventItem> take_waiting_text(ai_agent::EventReceiver& receiver,
                                             const asio::any_io_executor& executor);
};

}  // namespace mirbex::conversation
