// The stream relay's finalisation: the terminal event (or the channel's
// close without one), the turn's end written with the last segment when
// nothing is left to do, the dropped events told once, and the reply run
// through the middleware, rewritten where it changed and its commands'
// answers sent.
#include "mirbex/common/record.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/persistence/runtime_completion.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"
#include "mirbex/realtime/manager.hpp"
#include "stream_relay_parts.hpp"

namespace mirbex::conversation {

// Whether the close of the segment open at this terminal event may carry
// the turn's end: a relay that records it, a Finish in an active
// conversation, and a reply that ends the turn as it stands (no think tags
// to strip, no scheduling command to run, not blank), so that the end of
// the answer writes nothing more and no follow-up is sent.
bool StreamRelay::Run::closes_turn_here(const AgentStreamEvent& terminal) const {
  if (!relay.records_turn_end_ || terminal.type() != T::Finish || state() == nullptr) return false;
  if (!active_text || active_text->content.empty()) return false;
  if (state()->lifecycle_for(conversation_id()) != ConversationLifecycle::Active) return false;
  if (has_cron_commands(full_text) || strip_think_tags(full_text) != full_text) return false;
  return !common::trim_white_space(full_text).empty();
}

// The segment's final write with the turn's end and the tips not stored
// yet; when that transaction fails, the tips and the segment's final write
// alone.
asio::awaitable<std::optional<PersistedTextSegment>> StreamRelay::Run::finalize_with_turn_end(
    const TextSegmentState& segment, MessageStatus status) {
  auto tips = co_await take_held_tips();
  std::string boot = state()->boot_id();
  const auto seq = static_cast<std::int64_t>(state()->next_end_seq());
  std::string outcome(turn_outcome_text(TurnOutcome::Ok));
  std::optional<PersistedTextSegment> persisted;
  persisted = co_await relay.persistence_.finalize_text_segment_with_end(
      segment, status, tips, relay.turn_id_, std::move(outcome), std::move(boot), seq);
  if (persisted) {
    turn_end_recorded = true;
    for (auto& row : tips) announce(event::MessageUpserted{std::move(row)});
    co_return persisted;
  }
  co_await store_tips(std::move(tips));
  co_return co_await relay.persistence_.finalize_text_segment(segment, status);
}

asio::awaitable<void> StreamRelay::Run::report_dropped() {
  if (dropped_events == 0 || relay.is_deleting()) co_return;
  Json params = Json::object();
  params["count"] = std::exchange(dropped_events, 0);
  ev::TipsEventData tip{"Part of this reply may be missing.", ev::TipType::Warning, "stream_events_dropped",
                        std::move(params)};
  forward_to_websocket(AgentStreamEvent::make<T::Tips>(tip));
  std::vector<db::MessageRow> rows;
  rows.push_back(relay.persistence_.tip_row(tip));
  co_await store_tips(std::move(rows));
}

asio::awaitable<RelayOutcome> StreamRelay::Run::finalize(const AgentStreamEvent& terminal,
                                                         RelayEndStatus end_status) {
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

asio::awaitable<RelayOutcome> StreamRelay::Run::on_terminal(const AgentStreamEvent& event) {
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
  const bool with_turn_end = closes_turn_here(event);
  // The end's own transaction takes the tips not stored yet
  // (finalize_with_turn_end); any other end stores them first.
  if (!with_turn_end) co_await store_held_tips();
  co_await complete_active_thinking();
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

asio::awaitable<RelayOutcome> StreamRelay::Run::on_closed() {
  common::log_event(*relay_logger(), spdlog::level::warn, "StreamRelay channel closed without terminal event",
                    {{"elapsed_ms", elapsed_since(started_at)}, {"text_len", full_text.size()}});
  RelayEndStatus closed;
  closed.kind = RelayEndStatus::Kind::Closed;
  if (relay.is_deleting()) {
    relay_logger()->debug("Skipping channel-closed DB finalization because conversation is deleting");
    RelayOutcome outcome;
    outcome.end_status = closed;
    co_return outcome;
  }
  co_await store_held_tips();
  co_await complete_active_thinking();
  co_await close_active_text_segment(MessageStatus::Finish);
  co_await report_dropped();
  const auto unforwarded = AgentStreamEvent::make<T::Finish>(ev::FinishEventData{});
  co_return co_await finalize(unforwarded, closed);
}

}  // namespace mirbex::conversation
