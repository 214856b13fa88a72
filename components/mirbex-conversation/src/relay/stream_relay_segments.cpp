// The stream relay's text and thinking segments: each opened under a
// message id of its own, its text shown live and sent to clients in whole
// characters, closed with its final row, and announced as stored.
#include "mirbex/common/id.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/db/repository/conversation.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

namespace {

// Counted in deltas of one segment, not in bytes. The 20th and 40th deltas each hand the whole
// text so far to the writer behind the stream; a segment closed after 19 gets its row from the
// closing write alone.
constexpr std::uint32_t kFlushEvery = 20;

}  // namespace

// The first segment of the run, be it text or thinking, takes the relay's own message id. Later
// ones get a fresh id, so two segments never share a row.
std::string StreamRelay::Run::mint_segment_msg_id() {
  if (!first_segment_id_taken) {
    first_segment_id_taken = true;
    return relay.msg_id_;
  }
  return common::generate_short_id();
}

void StreamRelay::Run::open_live_text(const TextSegmentState& segment) const {
  if (state() == nullptr) return;
  // The live text starts from a row with empty content in Work status; append_live_text then adds
  // the deltas to it.
  auto row =
      text_segment_row(conversation_id(), segment.msg_id, segment.created_at, "", MessageStatus::Work, false);
  state()->live_text().open(conversation_id(), segment.msg_id, segment.created_at,
                            event::MessageUpserted{std::move(row)});
}

void StreamRelay::Run::append_live_text(std::string_view msg_id, std::string_view delta) const {
  if (state() == nullptr || delta.empty()) return;
  state()->live_text().append(conversation_id(), msg_id, delta);
}

void StreamRelay::Run::send_thinking_done(std::string_view msg_id, std::uint64_t duration) const {
  forward_to_websocket_with_msg_id(
      msg_id, AgentStreamEvent::make<T::Thinking>(ev::ThinkingEventData{"", std::nullopt, duration, "done"}));
}

asio::awaitable<void> StreamRelay::Run::complete_active_thinking() {
  // The segment is moved out and the member reset before anything suspends, so a second call
  // during the write finds nothing open and cannot close it twice.
  if (!active_thinking) co_return;
  ThinkingSegmentState segment = std::move(*active_thinking);
  active_thinking.reset();
  const auto now = common::now_ms();
  // The clock can step back. With started_at 1000 and now 990 the duration is 0, where a plain
  // unsigned difference would wrap to a huge number.
  const std::uint64_t duration =
      now > segment.started_at ? static_cast<std::uint64_t>(now - segment.started_at) : 0;
  // Sent before the database write, so clients see the thinking end without waiting for storage.
  send_thinking_done(segment.msg_id, duration);
  co_await relay.persistence_.persist_thinking_segment(segment, duration);
}

asio::awaitable<void> StreamRelay::Run::close_active_text_segment(MessageStatus status, bool with_turn_end) {
  if (!active_text) co_return;
  TextSegmentState segment = std::move(*active_text);
  active_text.reset();
  // Bytes of an unfinished character belong to this segment only; left here, they would be put in
  // front of the next segment's text.
  split_character.clear();
  // Must come before the final write: an older text still being written could otherwise land on
  // top of the final one.
  const bool settled = co_await settle_text_writes();
  // Tells the finalizing write that the row already exists. A false answer leaves the flag as it
  // was.
  if (settled) segment.stored = true;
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
    // The default for a segment that failed to finalize and never had a row: clients drop the
    // message they saw live.
    ConversationEvent closing = event::MessageHidden{segment.msg_id};
    if (persisted) {
      closing = event::MessageUpserted{std::move(*final_row)};
    } else if (segment.stored) {
      // An earlier flush left a row, so clients are given what the database holds. A failed read
      // gives Lost, a visible row replaces the live text, and a missing or hidden one stays
      // MessageHidden.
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

asio::awaitable<std::expected<std::optional<db::MessageRow>, db::DbError>> StreamRelay::Run::stored(
    std::string msg_id) const {
  if (state() == nullptr) co_return std::optional<db::MessageRow>{};
  auto row = co_await relay.conversation_repo_->get_message(conversation_id(), std::move(msg_id));
  if (!row) co_return std::unexpected(row.error());
  // A hidden row counts as absent, so callers never announce it.
  if (row->has_value() && (*row)->hidden) co_return std::optional<db::MessageRow>{};
  co_return std::move(*row);
}

asio::awaitable<void> StreamRelay::Run::announce_stored(std::string msg_id) const {
  // Passed as a copy, because the id is still needed for the Lost event when the read fails.
  auto row = co_await stored(msg_id);
  if (!row) {
    common::log_event(*relay_logger(), spdlog::level::debug, "Could not read back a message to announce it",
                      {{"error", row.error().to_string()}});
    announce(event::Lost{std::move(msg_id)});
    co_return;
  }
  if (row->has_value()) announce(event::MessageUpserted{std::move(**row)});
}

asio::awaitable<void> StreamRelay::Run::on_text(const AgentStreamEvent& event) {
  co_await complete_active_thinking();
  take_text(event, co_await asio::this_coro::executor);
}

// A text delta with no thinking segment open: handled without suspending.
void StreamRelay::Run::take_text(const AgentStreamEvent& event, const asio::any_io_executor& executor) {
  const auto& delta = event.data<T::Content>().content;
  first_visible_output("Text", delta);
  // A segment opens with its first delta, not ahead of it.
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
  // If a two-byte character arrives as C3 and then A9, the first delta shows nothing and keeps C3;
  // the second makes C3 A9, which goes out whole.
  shown += delta;
  const auto whole = shown.size() - common::text::utf8_unfinished_tail(shown);
  split_character = shown.substr(whole);
  shown.resize(whole);
  // Has to precede forward_text, which takes the string away.
  append_live_text(active_text->msg_id, shown);
  forward_text(active_text->msg_id, std::move(shown));
  if (++active_text->deltas_since_flush >= kFlushEvery) {
    active_text->deltas_since_flush = 0;
    flush_behind(*active_text, executor);
  }
}

asio::awaitable<void> StreamRelay::Run::on_thinking(const AgentStreamEvent& event) {
  const auto& data = event.data<T::Thinking>();
  // The incoming "done" is not forwarded: closing the segment sends one with the measured
  // duration. With no thinking open it has no effect.
  if (data.status && *data.status == "done") {
    co_await complete_active_thinking();
    co_return;
  }
  // Thinking ends the open text, as on_text ends open thinking, so at most one segment is open and
  // text that follows starts a new message.
  co_await close_active_text_segment(MessageStatus::Finish);
  first_visible_output("Thinking", data.content);
  if (!active_thinking) {
    active_thinking = ThinkingSegmentState{mint_segment_msg_id(), {}, common::now_ms()};
  }
  active_thinking->content += data.content;
  forward_to_websocket_with_msg_id(active_thinking->msg_id, event);
}

}  // namespace mirbex::conversation
