#include "mirbex/channel/bridge/stream_relay.hpp"

#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/log.hpp"
#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/white_space.hpp"
#include "mirbex/conversation/relay/response_middleware.hpp"

namespace mirbex::channel::bridge {
namespace {

using common::log_event;
using Clock = std::chrono::steady_clock;

UnifiedOutgoingMessage relay_plain(std::string text) {
  UnifiedOutgoingMessage message;
  message.text = std::move(text);
  message.message_type = OutgoingMessageType::Text;
  return message;
}

// One send (no `edit_id`) or edit, tried again while its failure is
// transient, as DeliveryRetry says; the message id sent or edited.
boost::asio::awaitable<ChannelResult<std::string>> deliver_retried(
    std::shared_ptr<ChannelSender> sender, std::string plugin_id, std::string chat_id,
    std::optional<std::string> edit_id, UnifiedOutgoingMessage message,
    std::shared_ptr<common::async::Clock> clock, std::function<double()> random) {
  ChannelResult<std::string> out;
  DeliveryRetry retry(std::move(random));
  for (int attempt = 1;; ++attempt) {
    UnifiedOutgoingMessage copy = message;
    if (edit_id) {
      ChannelResult<void> edited;
      std::string id = *edit_id;
      edited = co_await sender->edit_message(plugin_id, chat_id, std::move(id), std::move(copy));
      if (edited) {
        out = *edit_id;
      } else {
        out = std::unexpected(std::move(edited.error()));
      }
    } else {
      out = co_await sender->send_message(plugin_id, chat_id, std::move(copy));
    }
    if (out) break;
    const std::optional<std::chrono::milliseconds> wait = retry.next(out.error());
    if (!wait) break;
    const bool plugin_away = out.error().kind() == ChannelError::Kind::PluginNotFound;
    log_event(
        *stream_relay_logger(), spdlog::level::info,
        plugin_away ? "plugin not running, waiting for its return" : "platform asked to wait, trying again",
        {{"plugin_id", plugin_id},
         {"attempt", attempt},
         {"wait_ms", static_cast<std::int64_t>(wait->count())},
         {"error", out.error().display()}});
    co_await clock->sleep(*wait);
  }
  co_return out;
}

// The placeholder of a reply gets `note`: it points to the reply that went
// out as a new message, or says the reply could not be delivered. With
// `outbox`, a note the platform still refuses when the retries end is tried
// on as the outbox tries a final, and `replies` (when given) crosses the
// reply `key` off once that is over.
boost::asio::awaitable<void> retire_placeholder_of(std::shared_ptr<ChannelSender> sender,
                                                   std::string plugin_id, std::string chat_id,
                                                   std::string message_id, UnifiedOutgoingMessage note,
                                                   std::shared_ptr<common::async::Clock> clock,
                                                   std::function<double()> random, bool outbox,
                                                   std::shared_ptr<OpenReplies> replies, std::uint64_t key) {
  ChannelResult<std::string> edited;
  UnifiedOutgoingMessage attempt = note;
  edited = co_await deliver_retried(sender, plugin_id, chat_id, message_id, std::move(attempt), clock, random);
  if (!edited && edited.error().is_edit_pending()) {
    // Written again by the plugin: its end is the note's.
    ChannelResult<void> settled;
    settled = co_await sender->edit_settled(plugin_id, chat_id, message_id);
    if (settled) {
      edited = message_id;
    } else {
      edited = std::unexpected(std::move(settled.error()));
    }
  }
  if (!edited && outbox && outbox_keeps(edited.error())) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "placeholder note not made yet, kept for the outbox",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", edited.error().display()}});
    UndeliveredReply item{.key = key,
                          .reply = OpenReply{plugin_id, chat_id, message_id, std::string()},
                          .message = std::move(note),
                          .plain = std::nullopt,
                          .note_only = true};
    RetryPlan plan{.clock = std::move(clock), .random = std::move(random)};
    co_await deliver_undelivered(sender, std::move(replies), std::move(item), std::move(plan));
    co_return;
  }
  if (!edited) {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "placeholder not updated after the reply was sent as a new message",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", edited.error().display()}});
  }
  if (replies) co_await replies->close(key);
}

// How a reply's last message reaches the chat: the edit of its placeholder
// (else a new message), the placeholder's note, the outbox. It holds copies
// of what that takes, so that the outbox's tasks can finish a final after
// its relay has ended: an edit the platform has not taken yet and the
// plugin writes again itself (WeCom's closing frame refused for now) waits
// there, the reply open (marked undelivered, for a restart meanwhile),
// while the chat's next turn goes on.
class FinalRoad {
 public:
  FinalRoad(const RelayConfig& config, const RelayDeps& deps, std::string conversation_id)
      : config_(config),
        deps_(deps),
        conversation_id_(std::move(conversation_id)),
        retry_clock_(deps.retry_clock ? deps.retry_clock : common::async::steady_clock_source()) {}

  // The reply's key in the open replies (none: not noted).
  std::optional<std::uint64_t> open_key;
  // The final (or the placeholder's note) went to the outbox's tasks,
  // which cross the reply off.
  bool left_to_outbox = false;

  // One send (no `edit_id`) or edit, tried again while its failure is
  // transient, as DeliveryRetry says; the message id sent or edited.
  boost::asio::awaitable<ChannelResult<std::string>> deliver(std::optional<std::string> edit_id,
                                                             UnifiedOutgoingMessage message) {
    return deliver_retried(deps_.sender, config_.plugin_id, config_.chat_id, std::move(edit_id),
                           std::move(message), retry_clock_, deps_.retry_random);
  }

  // The last message of a reply: the edit of the placeholder (when there is
  // one; `edit_failed`: it failed so already), else or when that still
  // fails a new message; a formatted text the platform cannot read goes as
  // `plain` (the text as written) instead.
  boost::asio::awaitable<void> deliver_final(std::optional<std::string> message_id,
                                             UnifiedOutgoingMessage message, std::optional<std::string> plain,
                                             std::optional<ChannelError> edit_failed = std::nullopt);

  // A final the platform still refuses transiently when the retries end (a
  // longer outage) goes to the outbox, which sends it once the platform
  // takes it, while the chat's next turn goes on; false when it cannot
  // (a failure for good, or no outbox).
  boost::asio::awaitable<bool> leave_to_outbox(const ChannelError& error,
                                               std::optional<std::string> message_id,
                                               UnifiedOutgoingMessage message,
                                               std::optional<std::string> plain) {
    if (!outbox_keeps(error) || !open_key || !deps_.open_replies || !deps_.outbox_tasks) co_return false;
    co_await deps_.open_replies->mark_undelivered(*open_key);
    OpenReply reply = open_reply(message_id.value_or(std::string()));
    reply.undelivered = true;
    UndeliveredReply item{.key = *open_key,
                          .reply = std::move(reply),
                          .message = std::move(message),
                          .plain = std::move(plain)};
    deps_.outbox_tasks->spawn(
        deliver_undelivered(
            deps_.sender, deps_.open_replies, std::move(item),
            RetryPlan{
                .clock = retry_clock_, .random = deps_.retry_random, .keep = nullptr, .outbox = nullptr}),
        "channel-outbox");
    left_to_outbox = true;
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "channel reply not delivered yet, kept for the outbox",
              {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}, {"error", error.display()}});
    co_return true;
  }
  // The reply as the open replies' file notes it; a whole reply keeps the
  // message it answers and its context.
  OpenReply open_reply(std::string message_id) const {
    OpenReply reply{config_.plugin_id, config_.chat_id, std::move(message_id), conversation_id_};
    if (reply_style_of(config_.plugin_type) == ReplyStyle::Whole) {
      reply.reply_to = config_.reply_to.value_or(std::string());
      reply.reply_context = config_.reply_context.value_or(std::string());
    }
    return reply;
  }

  // The placeholder of a reply that went out as a new message points to it
  // (`moved`), or says the reply could not be delivered (in the outbox's
  // tasks when there are).
  boost::asio::awaitable<void> retire_placeholder(std::string message_id, bool moved);

 private:
  // The final edit of `message_id` is pending: finished in the outbox's
  // tasks (waited for here without them).
  boost::asio::awaitable<void> hand_over_pending(std::string message_id, UnifiedOutgoingMessage message,
                                                 std::optional<std::string> plain);
  // Waits for the pending edit's end, and goes on from there as after any
  // final edit; crosses the reply off when it is over.
  static boost::asio::awaitable<void> finish_pending(std::shared_ptr<FinalRoad> road, std::string message_id,
                                                     UnifiedOutgoingMessage message,
                                                     std::optional<std::string> plain);
  // How a pending edit ended: taken; refused (`failed`: for good, or given
  // up after the plugin's own tries); neither: it may pass on the plugin
  // there is then (its task ended: a stop, a replaced instance), so it is
  // made again.
  struct PendingEnd {
    bool taken = false;
    std::optional<ChannelError> failed;
  };
  boost::asio::awaitable<PendingEnd> settled(const std::string& message_id);

  RelayConfig config_;
  RelayDeps deps_;
  std::string conversation_id_;
  std::shared_ptr<common::async::Clock> retry_clock_;
};

// What the relay's helper tasks tell its loop.
struct RelaySignals {
  common::async::Event wake_any;  // the notice is due, or the turn ended
  common::async::Event wake_end;  // the turn ended
  // Set with wake_end, for the waits raced against a clock.
  std::shared_ptr<common::async::Event> ended = std::make_shared<common::async::Event>();
  std::atomic<bool> turn_ended{false};
  std::atomic<bool> notice_due{false};

  void end_turn() {
    turn_ended = true;
    wake_end.set();
    ended->set();
    wake_any.set();
  }
};

boost::asio::awaitable<void> relay_watch_turn_end(std::shared_ptr<RelaySignals> signals,
                                                  conversation::ConversationEvents::Receiver bus,
                                                  std::string conversation_id,
                                                  std::optional<std::string> turn_id,
                                                  std::function<bool(const std::string&)> turn_claimed,
                                                  bool late_watch) {
  // A turn no longer claimed has ended before a late watch began.
  if (late_watch && turn_claimed && !turn_claimed(conversation_id)) {
    signals->end_turn();
    co_return;
  }
  for (;;) {
    std::expected<conversation::Published, common::async::RecvError> got;
    got = co_await bus.recv();
    if (!got) {
      if (got.error().is_closed()) co_return;
      // Items were lost: the turn may have ended among them.
      if (turn_claimed && !turn_claimed(conversation_id)) {
        signals->end_turn();
        co_return;
      }
      continue;
    }
    if (got->conversation_id != conversation_id) continue;
    const auto* ended = std::get_if<conversation::event::TurnEnded>(&got->event);
    if (!ended) continue;
    if (turn_id && ended->turn_id != *turn_id) continue;
    signals->end_turn();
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

// One input of the relay's loop.
struct RelayInput {
  enum class Kind : std::uint8_t { Action, Lagged, Closed, TurnOver, Notice };
  Kind kind = Kind::Closed;
  std::optional<StreamAction> action;  // Action: none for events the relay skips
  std::uint64_t lagged = 0;
};

// The state of one run. (Its coroutines name their aggregates before the
// statement that awaits: GCC 12 rule 1, task.hpp.)
class RelayRun {
 public:
  RelayRun(const RelayConfig& config, const RelayDeps& deps, AgentTurn& turn)
      : road_(config, deps, turn.conversation_id), config_(config), deps_(deps), turn_(turn) {}

  Clock::time_point now() const { return deps_.clock ? deps_.clock() : Clock::now(); }

  // The next input without waiting, if one is there.
  std::optional<RelayInput> poll(bool notice_armed) {
    std::optional<RelayInput> out;
    auto got = turn_.events.try_recv();
    if (got) {
      if (*got) {
        out = RelayInput{RelayInput::Kind::Action, process_stream_event(**got), 0};
      } else if (got->error().is_lagged()) {
        out = RelayInput{RelayInput::Kind::Lagged, std::nullopt, got->error().skipped};
      } else {
        out = RelayInput{RelayInput::Kind::Closed, std::nullopt, 0};
      }
    } else if (signals_->turn_ended) {
      out = RelayInput{RelayInput::Kind::TurnOver, std::nullopt, 0};
    } else if (notice_armed && signals_->notice_due) {
      out = RelayInput{RelayInput::Kind::Notice, std::nullopt, 0};
    }
    return out;
  }

  boost::asio::awaitable<RelayInput> next(bool notice_armed) {
    std::optional<RelayInput> out;
    for (;;) {
      out = poll(notice_armed);
      if (out) break;
      common::async::Event& wake = notice_armed ? signals_->wake_any : signals_->wake_end;
      (void)co_await turn_.events.wait_ready_or(wake);
    }
    co_return std::move(*out);
  }

  boost::asio::awaitable<ChannelResult<std::string>> send(UnifiedOutgoingMessage message) {
    if (reply_style_of(config_.plugin_type) == ReplyStyle::Whole && !message.reply_to) {
      message.reply_to = config_.reply_to;
      message.reply_context = config_.reply_context;
    }
    ChannelResult<std::string> out;
    std::optional<std::string> no_id;
    out = co_await deliver(std::move(no_id), std::move(message));
    co_return out;
  }
  // A streaming edit: its failure is dropped, but a platform that names a
  // retry time pauses the streaming edits until then.
  boost::asio::awaitable<void> edit(std::string message_id, UnifiedOutgoingMessage message) {
    if (edits_paused_until_ && now() < *edits_paused_until_) co_return;
    ChannelResult<void> out;
    out = co_await deps_.sender->edit_message(config_.plugin_id, config_.chat_id, std::move(message_id),
                                              std::move(message));
    if (!out && out.error().retry_after()) edits_paused_until_ = now() + *out.error().retry_after();
  }

  boost::asio::awaitable<ChannelResult<std::string>> deliver(std::optional<std::string> edit_id,
                                                             UnifiedOutgoingMessage message) {
    return road_.deliver(std::move(edit_id), std::move(message));
  }

  // The last message of a reply (FinalRoad::deliver_final), the reply held
  // as ending meanwhile.
  boost::asio::awaitable<void> deliver_final(std::optional<std::string> message_id,
                                             UnifiedOutgoingMessage message,
                                             std::optional<std::string> plain) {
    co_await hold_ending();
    co_await road_.deliver_final(std::move(message_id), std::move(message), std::move(plain));
  }
  boost::asio::awaitable<bool> leave_to_outbox(const ChannelError& error,
                                               std::optional<std::string> message_id,
                                               UnifiedOutgoingMessage message,
                                               std::optional<std::string> plain) {
    return road_.leave_to_outbox(error, std::move(message_id), std::move(message), std::move(plain));
  }
  // The reply is ending: a graceful stop waits for it until it is closed.
  boost::asio::awaitable<void> hold_ending() {
    if (!road_.open_key || ending_held_) co_return;
    ending_ = co_await deps_.open_replies->hold_end();
    ending_held_ = true;
  }

  // The formatted message of a text (Telegram's carries the HTML mode).
  UnifiedOutgoingMessage formatted(std::string_view text, bool final) const {
    std::string body = format_text_for_platform(text, config_.plugin_type);
    UnifiedOutgoingMessage message =
        final ? build_final_message(std::move(body)) : relay_plain(std::move(body));
    if (auto mode = parse_mode_of(config_.plugin_type)) message.parse_mode = *mode;
    return message;
  }

  // The text to end the turn with: the stored reply once the turn's end is
  // announced on the bus (it is announced after the commit that ends the
  // turn), else what was seen. A relay that watches the bus waits for that
  // announcement, within kTurnEndWait, before the final goes out: a final
  // delivered before the turn's end is written, and a stop or a crash in
  // between, would have the next start find the message unanswered and
  // answer it a second time. Without the announcement in time the stored
  // reply is read only when events were lost.
  boost::asio::awaitable<std::optional<std::string>> final_text(std::optional<std::string> seen) {
    std::optional<std::string> out = std::move(seen);
    if (end_watched && !signals_->turn_ended) {
      bool passed = false;
      passed = co_await common::async::sleep_or_stop(retry_clock_, kTurnEndWait, signals_->ended);
      if (passed) {
        log_event(*stream_relay_logger(), spdlog::level::warn,
                  lagged_ ? "turn end not announced in time, reading the stored reply as it is"
                          : "turn end not announced in time, ending the reply as it was seen",
                  {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
      }
    }
    if ((lagged_ || ended_by_bus_ || signals_->turn_ended) && deps_.stored_reply) {
      std::string conversation_id = turn_.conversation_id;
      std::optional<std::string> stored;
      stored = co_await deps_.stored_reply(std::move(conversation_id));
      if (stored && !common::is_blank(*stored)) out = std::move(stored);
    }
    co_return out;
  }

  OpenReply open_reply(std::string message_id) const { return road_.open_reply(std::move(message_id)); }

  // The reply is noted open until the relay ends (see run()); a reply with
  // no placeholder (`message_id` empty) is noted before its turn can end, so
  // that a run killed before its final went out sends it at the next start.
  boost::asio::awaitable<void> note_open(const std::string& message_id) {
    if (!deps_.open_replies) co_return;
    OpenReply reply = open_reply(message_id);
    std::uint64_t key = 0;
    key = co_await deps_.open_replies->open(std::move(reply));
    road_.open_key = key;
  }

  boost::asio::awaitable<void> run_editable();
  boost::asio::awaitable<void> run_weixin();
  boost::asio::awaitable<void> send_final_edit(std::optional<std::string> message_id, std::string text,
                                               bool text_received, std::string shown);
  boost::asio::awaitable<void> send_final_weixin(std::string text, bool text_received, bool notice_sent);

  std::shared_ptr<RelaySignals> signals_ = std::make_shared<RelaySignals>();
  // Whether a helper watches the bus for the turn's end.
  bool end_watched = false;
  // Where the final goes (with the reply's key in the open replies, and
  // whether the outbox's tasks cross it off).
  FinalRoad road_;
  // Held from the final edit on until the relay ends (after the close).
  common::async::WriteGate::SharedHold ending_;
  bool ending_held_ = false;
  bool lagged_ = false;
  bool ended_by_bus_ = false;

 private:
  const RelayConfig& config_;
  const RelayDeps& deps_;
  AgentTurn& turn_;
  std::shared_ptr<common::async::Clock> retry_clock_ =
      deps_.retry_clock ? deps_.retry_clock : common::async::steady_clock_source();
  std::optional<Clock::time_point> edits_paused_until_;
};

boost::asio::awaitable<void> FinalRoad::deliver_final(std::optional<std::string> message_id,
                                                      UnifiedOutgoingMessage message,
                                                      std::optional<std::string> plain,
                                                      std::optional<ChannelError> edit_failed) {
  ChannelResult<std::string> done = std::unexpected(ChannelError::send_failed("no message to edit"));
  const bool edit_first = message_id && !edit_failed;
  if (edit_failed) done = std::unexpected(std::move(*edit_failed));
  // Pass 0 edits the placeholder, pass 1 sends a new message.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 0 && !edit_first) continue;
    if (pass == 1 && message_id) {
      log_event(*stream_relay_logger(), spdlog::level::warn,
                "final edit failed, sending the reply as a new message",
                {{"plugin_id", config_.plugin_id},
                 {"chat_id", config_.chat_id},
                 {"error", done.error().display()}});
    }
    std::optional<std::string> target = pass == 0 ? message_id : std::nullopt;
    UnifiedOutgoingMessage attempt = message;
    done = co_await deliver(target, std::move(attempt));
    if (!done && done.error().markup_refused() && plain) {
      log_event(*stream_relay_logger(), spdlog::level::warn,
                "formatted reply refused, sending it as plain text",
                {{"plugin_id", config_.plugin_id},
                 {"chat_id", config_.chat_id},
                 {"reason", done.error().display()}});
      message.text = std::move(*plain);
      message.parse_mode.reset();
      plain.reset();
      UnifiedOutgoingMessage as_plain = message;
      done = co_await deliver(target, std::move(as_plain));
    }
    if (pass == 0 && !done && done.error().is_edit_pending()) {
      co_await hand_over_pending(*message_id, std::move(message), std::move(plain));
      co_return;
    }
    if (done) {
      if (pass == 1 && message_id) co_await retire_placeholder(*message_id, true);
      co_return;
    }
  }
  if (co_await leave_to_outbox(done.error(), message_id, std::move(message), std::move(plain))) co_return;
  log_event(
      *stream_relay_logger(), spdlog::level::err, "channel reply could not be delivered",
      {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}, {"error", done.error().display()}});
  // Refused for good: what was streamed is not left looking like the whole
  // reply (the platform may still take a short note).
  if (message_id && !outbox_keeps(done.error())) co_await retire_placeholder(*message_id, false);
}

boost::asio::awaitable<void> FinalRoad::retire_placeholder(std::string message_id, bool moved) {
  UnifiedOutgoingMessage note = moved_reply_note();
  if (!moved) note.text = std::string(kUndeliverableText);
  // A cosmetic edit: it does not hold the chat's next turn when the
  // platform pushes back. A reply whose final went out as a new message
  // stays open, marked moved, until the note is made: a restart meanwhile
  // makes it.
  if (deps_.outbox_tasks) {
    std::shared_ptr<OpenReplies> replies;
    std::uint64_t key = 0;
    if (moved && open_key && deps_.open_replies) {
      co_await deps_.open_replies->mark_moved(*open_key);
      replies = deps_.open_replies;
      key = *open_key;
      left_to_outbox = true;
    }
    deps_.outbox_tasks->spawn(retire_placeholder_of(deps_.sender, config_.plugin_id, config_.chat_id,
                                                    std::move(message_id), std::move(note), retry_clock_,
                                                    deps_.retry_random, true, std::move(replies), key),
                              "channel-placeholder");
    co_return;
  }
  co_await retire_placeholder_of(deps_.sender, config_.plugin_id, config_.chat_id, std::move(message_id),
                                 std::move(note), retry_clock_, deps_.retry_random, false, nullptr, 0);
}

boost::asio::awaitable<void> FinalRoad::hand_over_pending(std::string message_id,
                                                          UnifiedOutgoingMessage message,
                                                          std::optional<std::string> plain) {
  if (!deps_.outbox_tasks) {
    PendingEnd end;
    end = co_await settled(message_id);
    if (!end.taken)
      co_await deliver_final(std::move(message_id), std::move(message), std::move(plain), end.failed);
    co_return;
  }
  // The turn is over: a restart before the edit passes sends the stored
  // reply whole.
  if (open_key && deps_.open_replies) co_await deps_.open_replies->mark_undelivered(*open_key);
  auto rest = std::make_shared<FinalRoad>(*this);
  rest->left_to_outbox = false;
  left_to_outbox = true;
  log_event(*stream_relay_logger(), spdlog::level::info,
            "reply's last edit not taken yet, finished beside the chat's next turn",
            {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
  deps_.outbox_tasks->spawn(
      finish_pending(std::move(rest), std::move(message_id), std::move(message), std::move(plain)),
      "channel-final-edit");
}

boost::asio::awaitable<FinalRoad::PendingEnd> FinalRoad::settled(const std::string& message_id) {
  PendingEnd end;
  ChannelResult<void> ended;
  ended = co_await deps_.sender->edit_settled(config_.plugin_id, config_.chat_id, message_id);
  if (ended) {
    log_event(*stream_relay_logger(), spdlog::level::info, "reply's last edit taken",
              {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
    end.taken = true;
  } else if (!DeliveryRetry(deps_.retry_random).next(ended.error())) {
    end.failed = std::move(ended.error());
  }
  co_return end;
}

boost::asio::awaitable<void> FinalRoad::finish_pending(std::shared_ptr<FinalRoad> road,
                                                       std::string message_id, UnifiedOutgoingMessage message,
                                                       std::optional<std::string> plain) {
  PendingEnd end;
  end = co_await road->settled(message_id);
  if (!end.taken) {
    co_await road->deliver_final(std::move(message_id), std::move(message), std::move(plain),
                                 std::move(end.failed));
  }
  if (road->open_key && road->deps_.open_replies && !road->left_to_outbox)
    co_await road->deps_.open_replies->close(*road->open_key);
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
  UnifiedOutgoingMessage placeholder = relay_plain(std::string(kThinkingText));
  placeholder.opens_stream = true;
  // Noted before the placeholder is posted: a run killed while it is posted
  // leaves the reply known to the next start (which sends it whole).
  co_await note_open(std::string());
  ChannelResult<std::string> placed;
  std::optional<std::string> no_id;
  placed = co_await deliver(std::move(no_id), std::move(placeholder));
  // Without a placeholder the reply still comes, as a new message at the end.
  std::optional<std::string> message_id;
  if (placed) {
    message_id = std::move(*placed);
    if (road_.open_key) co_await deps_.open_replies->set_message_id(*road_.open_key, *message_id);
  } else {
    log_event(*stream_relay_logger(), spdlog::level::err, "failed to send thinking message",
              {{"error", placed.error().display()}});
  }
  std::string buffer;
  std::string shown(kThinkingText);
  bool text_received = false;
  auto last_edit = now() - interval;
  for (;;) {
    RelayInput input;
    input = co_await next(false);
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

boost::asio::awaitable<void> RelayRun::send_final_weixin(std::string text, bool text_received,
                                                         bool notice_sent) {
  std::optional<std::string> seen;
  if (text_received && !common::is_blank(text)) seen = std::move(text);
  std::optional<std::string> final;
  final = co_await final_text(std::move(seen));
  if (!final || common::is_blank(*final)) co_return;
  co_await hold_ending();
  auto parsed = parse_channel_sends(*final);
  const std::string cleaned = conversation::strip_cron_commands(parsed.text);
  // Only existing regular files inside the workspace are sent.
  std::vector<MediaSend> sends;
  for (auto& send_item : parsed.sends) {
    auto confined = confined_send_path(send_item.path, turn_.workspace);
    if (!confined) {
      log_event(*stream_relay_logger(), spdlog::level::warn,
                "weixin media refused: not a file in the workspace", {{"path", send_item.path}});
      continue;
    }
    send_item.path = std::move(*confined);
    sends.push_back(std::move(send_item));
  }
  const std::size_t n = sends.size();
  const bool is_set = n >= 2;
  bool send_visible = false;
  if (is_set) {
    for (auto& send_item : sends) send_item.caption.reset();
  } else {
    send_visible = !common::is_blank(cleaned);
  }
  const std::size_t budget = kWeixinReplyBudget - (notice_sent ? 1 : 0) - (send_visible ? 1 : 0);
  std::vector<MediaSend> overflow;
  if (n > budget) {
    const std::size_t now_count = budget - 1;
    overflow.assign(std::make_move_iterator(sends.begin() + static_cast<std::ptrdiff_t>(now_count)),
                    std::make_move_iterator(sends.end()));
    sends.resize(now_count);
  }
  const std::size_t remaining = overflow.size();
  deps_.pending_media->set(PendingMediaStore::key(config_.plugin_id, config_.chat_id), std::move(overflow));
  log_event(*stream_relay_logger(), spdlog::level::info, "weixin final: parsed channel-send blocks",
            {{"plugin_id", config_.plugin_id},
             {"media_blocks", n},
             {"media_to_send", sends.size()},
             {"remaining", remaining},
             {"is_set", is_set},
             {"send_visible", send_visible}});
  if (send_visible) {
    std::string body = format_text_for_platform(common::trim_white_space(cleaned), config_.plugin_type);
    if (!common::is_blank(body)) {
      const std::size_t len = body.size();
      UnifiedOutgoingMessage message = build_final_message(std::move(body));
      message.reply_to = config_.reply_to;
      message.reply_context = config_.reply_context;
      ChannelResult<std::string> sent;
      UnifiedOutgoingMessage attempt = message;
      sent = co_await send(std::move(attempt));
      if (sent) {
        log_event(*stream_relay_logger(), spdlog::level::info, "weixin visible text sent", {{"len", len}});
      } else if (!co_await leave_to_outbox(sent.error(), std::nullopt, std::move(message), std::nullopt)) {
        log_event(*stream_relay_logger(), spdlog::level::warn, "weixin visible text send FAILED",
                  {{"error", sent.error().display()}});
      }
    }
  }
  for (auto& send_item : sends) {
    const bool is_image = send_item.is_image;
    const std::string path = send_item.path;
    UnifiedOutgoingMessage message = std::move(send_item).into_outgoing_message();
    message.reply_to = config_.reply_to;
    message.reply_context = config_.reply_context;
    ChannelResult<std::string> sent;
    UnifiedOutgoingMessage attempt = message;
    sent = co_await send(std::move(attempt));
    if (sent) {
      log_event(*stream_relay_logger(), spdlog::level::info, "weixin media sent",
                {{"is_image", is_image}, {"path", path}});
    } else if (outbox_keeps(sent.error()) && deps_.outbox_tasks) {
      // Sent by the outbox once the platform takes it (a new login done):
      // a copy of the file is kept with the reply, so that a restart
      // meanwhile still sends it (else it is held for this run only).
      OpenReply reply = open_reply(std::string());
      std::shared_ptr<OpenReplies> kept_in;
      std::uint64_t key = 0;
      std::optional<std::string> copy;
      if (deps_.open_replies) copy = co_await deps_.open_replies->keep_file(path);
      if (copy) {
        reply.undelivered = true;
        reply.file = *copy;
        reply.image = is_image;
        reply.file_name = message.file_name.value_or(std::filesystem::path(path).filename().string());
        reply.caption = message.text.value_or(std::string());
        key = co_await deps_.open_replies->open(reply);
        kept_in = deps_.open_replies;
        message = kept_file_message(reply);
        message.reply_to = config_.reply_to;
        message.reply_context = config_.reply_context;
      }
      UndeliveredReply item{.key = key, .reply = std::move(reply), .message = std::move(message)};
      RetryPlan plan{.clock = retry_clock_, .random = deps_.retry_random};
      deps_.outbox_tasks->spawn(
          deliver_undelivered(deps_.sender, std::move(kept_in), std::move(item), std::move(plan)),
          "channel-outbox");
      log_event(*stream_relay_logger(), spdlog::level::warn, "weixin media not sent yet, kept for the outbox",
                {{"is_image", is_image},
                 {"path", path},
                 {"kept_on_disk", copy.has_value()},
                 {"error", sent.error().display()}});
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, "weixin media send FAILED",
                {{"is_image", is_image}, {"path", path}, {"error", sent.error().display()}});
    }
  }
  if (remaining > 0) {
    UnifiedOutgoingMessage message = relay_plain(
        fmt::format("📦 还有 {} 张没发完(微信单次有上限)。回复「继续」我接着发剩下的。", remaining));
    ChannelResult<std::string> sent;
    sent = co_await send(std::move(message));
    if (sent) {
      log_event(*stream_relay_logger(), spdlog::level::info, "weixin overflow notice sent",
                {{"remaining", remaining}});
    } else {
      log_event(*stream_relay_logger(), spdlog::level::warn, "weixin overflow notice send FAILED",
                {{"remaining", remaining}, {"error", sent.error().display()}});
    }
  }
}

boost::asio::awaitable<void> RelayRun::run_weixin() {
  co_await note_open(std::string());
  std::string buffer;
  bool text_received = false;
  bool segment_sent = false;
  bool notice_sent = false;
  bool notice_armed = true;
  for (;;) {
    RelayInput input;
    input = co_await next(notice_armed);
    if (input.kind == RelayInput::Kind::Notice) {
      notice_armed = false;
      if (!segment_sent && !notice_sent) {
        UnifiedOutgoingMessage message = relay_plain(std::string(kWeixinNoticeText));
        ChannelResult<std::string> sent;
        sent = co_await send(std::move(message));
        if (sent) {
          notice_sent = true;
          log_event(*stream_relay_logger(), spdlog::level::info, "weixin processing notice sent",
                    {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
        } else {
          log_event(*stream_relay_logger(), spdlog::level::warn, "weixin processing notice send FAILED",
                    {{"error", sent.error().display()}});
        }
      }
      continue;
    }
    if (input.kind == RelayInput::Kind::Lagged) {
      log_event(*stream_relay_logger(), spdlog::level::warn, "channel stream relay lagged (weixin)",
                {{"lagged", input.lagged}});
      lagged_ = true;
      continue;
    }
    if (input.kind == RelayInput::Kind::Closed || input.kind == RelayInput::Kind::TurnOver) {
      if (input.kind == RelayInput::Kind::TurnOver) ended_by_bus_ = true;
      co_await send_final_weixin(std::move(buffer), text_received, notice_sent);
      break;
    }
    if (!input.action) continue;
    const StreamAction& action = *input.action;
    if (action.kind == StreamAction::Kind::TextDelta) {
      buffer += action.text;
      text_received = true;
    } else if (action.kind == StreamAction::Kind::ToolCall) {
      if (text_received && !common::is_blank(buffer)) {
        UnifiedOutgoingMessage segment = relay_plain(format_text_for_platform(buffer, config_.plugin_type));
        ChannelResult<std::string> sent;
        sent = co_await send(std::move(segment));
        buffer.clear();
        text_received = false;
        segment_sent = true;
      }
    } else if (action.kind == StreamAction::Kind::Finish) {
      const std::size_t len = buffer.size();
      co_await send_final_weixin(std::move(buffer), text_received, notice_sent);
      log_event(*stream_relay_logger(), spdlog::level::info, "channel stream relay finished (weixin)",
                {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}, {"text_len", len}});
      break;
    } else if (action.kind == StreamAction::Kind::Error) {
      UnifiedOutgoingMessage message = relay_plain(relay_error_line(action.text));
      ChannelResult<std::string> sent;
      sent = co_await send(std::move(message));
      break;
    }
  }
  log_event(*stream_relay_logger(), spdlog::level::debug, "channel stream relay exited (weixin)",
            {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
}

}  // namespace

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
  if (turn.turn_events) {
    helpers.spawn(relay_watch_turn_end(run.signals_, std::move(*turn.turn_events), turn.conversation_id,
                                       turn.turn_id, deps.turn_claimed, turn.late_watch),
                  "channel-relay-turn-end");
    turn.turn_events.reset();
    run.end_watched = true;
  }
  const bool whole_replies = reply_style_of(config.plugin_type) == ReplyStyle::Whole;
  if (whole_replies) {
    helpers.spawn(relay_notice_timer(run.signals_, deps.notice_delay), "channel-relay-notice");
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
