#include "mirbex/channel/bridge/stream_relay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/stream_relay_parts.hpp"
#include "mirbex/common/async/task_group.hpp"

namespace mirbex::channel::bridge {
namespace relay_parts {

UnifiedOutgoingMessage relay_plain(std::string text) {
  UnifiedOutgoingMessage message;
  message.text = std::move(text);
  message.message_type = OutgoingMessageType::Text;
  return message;
}

namespace {

// The turn is over: the run is told, and its reply, once noted, is noted
// ended (a stop then has the next start send the stored reply whole),
// whichever way the end was seen.
boost::asio::awaitable<void> turn_over(const std::shared_ptr<RelaySignals>& signals,
                                       const std::shared_ptr<OpenReplies>& replies) {
  signals->end_turn();
  if (const std::uint64_t key = signals->open_key; replies && key != 0) co_await replies->note_ended(key);
}

}  // namespace

boost::asio::awaitable<void> relay_watch_turn_end(std::shared_ptr<RelaySignals> signals,
                                                  std::shared_ptr<OpenReplies> replies,
                                                  conversation::ConversationEvents::Receiver bus,
                                                  std::string conversation_id,
                                                  std::optional<std::string> turn_id,
                                                  std::function<bool(const std::string&)> turn_claimed,
                                                  bool late_watch) {
  // A turn no longer claimed has ended before a late watch began.
  if (late_watch && turn_claimed && !turn_claimed(conversation_id)) {
    co_await turn_over(signals, replies);
    co_return;
  }
  for (;;) {
    std::expected<conversation::Published, common::async::RecvError> got;
    got = co_await bus.recv();
    if (!got) {
      if (got.error().is_closed()) co_return;
      // Items were lost: the turn may have ended among them.
      if (turn_claimed && !turn_claimed(conversation_id)) {
        co_await turn_over(signals, replies);
        co_return;
      }
      continue;
    }
    if (got->conversation_id != conversation_id) continue;
    const auto* ended = std::get_if<conversation::event::TurnEnded>(&got->event);
    if (!ended) continue;
    if (turn_id && ended->turn_id != *turn_id) continue;
    co_await turn_over(signals, replies);
    co_return;
  }
}

boost::asio::awaitable<void> relay_notice_timer(std::shared_ptr<RelaySignals> signals,
                                                std::function<boost::asio::awaitable<void>()> delay) {
  if (delay) {
    co_await delay();
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, kWeixinNoticeDelay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  signals->notice_due = true;
  signals->wake_any.set();
}

boost::asio::awaitable<void> relay_place_watch(std::shared_ptr<RelaySignals> signals,
                                               std::shared_ptr<ChatPlace> place) {
  (void)co_await place->reached();
  signals->place_reached = true;
  signals->wake_place.set();
}

boost::asio::awaitable<std::optional<std::string>> RelayRun::place_placeholder() {
  UnifiedOutgoingMessage placeholder = relay_plain(std::string(kThinkingText));
  placeholder.opens_stream = true;
  ChannelResult<std::string> placed;
  std::optional<std::string> no_id;
  placed = co_await road_.deliver(std::move(no_id), std::move(placeholder), signals_->ended);
  // Without a placeholder the reply still comes, as a new message at the end.
  std::optional<std::string> message_id;
  if (placed) {
    message_id = std::move(*placed);
    // Its final now edits it, wherever the place it waited for is.
    if (road_.place() && sent_is_shown(config_.plugin_type)) road_.place()->set_lands_new(false);
    if (road_.open_key) co_await deps_.open_replies->set_message_id(*road_.open_key, *message_id);
  } else {
    log_event(*stream_relay_logger(), spdlog::level::err, "failed to send thinking message",
              {{"error", placed.error().display()}});
  }
  co_return message_id;
}

boost::asio::awaitable<void> RelayRun::send_final_edit(std::optional<std::string> message_id,
                                                       std::string text, bool text_received,
                                                       std::string shown) {
  std::optional<std::string> seen;
  if (text_received) seen = std::move(text);
  std::optional<std::string> final;
  final = co_await final_text(std::move(seen));
  // A turn without text still ends with one edit that carries the buttons:
  // some platforms complete a reply only on that edit.
  UnifiedOutgoingMessage message = final ? formatted(*final, true) : build_final_message(std::move(shown));
  co_await deliver_final(std::move(message_id), std::move(message), final);
}

boost::asio::awaitable<void> RelayRun::run_editable() {
  const auto interval = std::chrono::milliseconds(config_.edit_throttle_ms);
  // Noted before the placeholder is posted: a run killed while it is posted
  // leaves the reply known to the next start (which sends it whole).
  co_await note_open(std::string());
  // The chat reads in turn order by place: while replies of the chat are
  // held before this one, its placeholder waits for them to be over (posted
  // above them, it would show this answer above theirs); a turn that ends
  // first has its final go after them, as a message of its own.
  bool placeholder_waits = helpers != nullptr && road_.behind_held();
  std::optional<std::string> message_id;
  if (placeholder_waits) {
    log_event(*stream_relay_logger(), spdlog::level::info,
              "reply's placeholder waits behind the chat's held replies",
              {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
    helpers->spawn(relay_place_watch(signals_, road_.place()), "channel-relay-place");
  } else {
    message_id = co_await place_placeholder();
  }
  std::string buffer;
  std::string shown(kThinkingText);
  bool text_received = false;
  auto last_edit = now() - interval;
  for (;;) {
    RelayInput input;
    input = co_await next(false, placeholder_waits);
    if (input.kind == RelayInput::Kind::Place) {
      placeholder_waits = false;
      if (signals_->turn_ended) continue;
      message_id = co_await place_placeholder();
      // What came meanwhile is shown at once.
      if (message_id && text_received) {
        UnifiedOutgoingMessage message = formatted(buffer, false);
        shown = *message.text;
        co_await edit(*message_id, std::move(message));
        last_edit = now();
      }
      continue;
    }
    if (input.kind == RelayInput::Kind::Lagged) {
      log_event(*stream_relay_logger(), spdlog::level::warn, "channel stream relay lagged",
                {{"lagged", input.lagged}});
      lagged_ = true;
      continue;
    }
    if (input.kind == RelayInput::Kind::Closed || input.kind == RelayInput::Kind::TurnOver) {
      if (input.kind == RelayInput::Kind::Closed) {
        log_event(*stream_relay_logger(), spdlog::level::warn,
                  "channel stream relay: broadcast closed without terminal event", {});
      } else {
        ended_by_bus_ = true;
      }
      co_await send_final_edit(message_id, buffer, text_received, shown);
      break;
    }
    if (input.kind != RelayInput::Kind::Action || !input.action) continue;
    const StreamAction& action = *input.action;
    if (action.kind == StreamAction::Kind::TextDelta) {
      buffer += action.text;
      text_received = true;
      const auto at = now();
      if (message_id && at - last_edit >= interval) {
        UnifiedOutgoingMessage message = formatted(buffer, false);
        shown = *message.text;
        co_await edit(*message_id, std::move(message));
        last_edit = now();
      }
    } else if (action.kind == StreamAction::Kind::ToolCall) {
      shown = fmt::format("⏳ {}...", action.text);
      UnifiedOutgoingMessage message = relay_plain(shown);
      if (message_id) co_await edit(*message_id, std::move(message));
    } else if (action.kind == StreamAction::Kind::Finish) {
      co_await send_final_edit(message_id, buffer, text_received, shown);
      log_event(
          *stream_relay_logger(), spdlog::level::info, "channel stream relay finished",
          {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}, {"text_len", buffer.size()}});
      break;
    } else if (action.kind == StreamAction::Kind::Error) {
      // The error line ends the reply, with the buttons.
      UnifiedOutgoingMessage message = build_final_message(relay_error_line(action.text));
      std::optional<std::string> no_plain;
      co_await deliver_final(message_id, std::move(message), std::move(no_plain));
      break;
    }
  }
  log_event(*stream_relay_logger(), spdlog::level::debug, "channel stream relay exited",
            {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
}

}  // namespace relay_parts

using relay_parts::RelayRun;

std::uint64_t chat_edit_throttle_ms(PluginType platform) {
  const Platform* row = find_platform(platform);
  return row != nullptr ? row->edit_throttle_ms : Platform{}.edit_throttle_ms;
}

std::string relay_error_line(std::string_view error) { return fmt::format("❌ {}", error); }

boost::asio::awaitable<void> ChannelStreamRelay::run(AgentTurn turn) && {
  RelayConfig config = std::move(config_);
  RelayDeps deps = std::move(deps_);
  RelayRun run(config, deps, turn);
  auto executor = co_await boost::asio::this_coro::executor;
  common::async::TaskGroup helpers(executor, "channel-relay");
  run.helpers = &helpers;
  if (turn.turn_events) {
    helpers.spawn(
        relay_parts::relay_watch_turn_end(run.signals_, deps.open_replies, std::move(*turn.turn_events),
                                          turn.conversation_id,
                                          turn.turn_id, deps.turn_claimed, turn.late_watch),
        "channel-relay-turn-end");
    turn.turn_events.reset();
    run.end_watched = true;
  }
  const bool whole_replies = reply_style_of(config.plugin_type) == ReplyStyle::Whole;
  if (whole_replies) {
    helpers.spawn(relay_parts::relay_notice_timer(run.signals_, deps.notice_delay), "channel-relay-notice");
  }
  std::exception_ptr failure;
  try {
    if (whole_replies) {
      co_await run.run_weixin();
    } else {
      co_await run.run_editable();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  std::vector<std::string> left;
  left = co_await helpers.shutdown(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
  // Ended (a relay stopped half-way stays open, for the next run to tell).
  if (run.road_.open_key && !run.road_.left_to_outbox) co_await deps.open_replies->close(*run.road_.open_key);
}

}  // namespace mirbex::channel::bridge
