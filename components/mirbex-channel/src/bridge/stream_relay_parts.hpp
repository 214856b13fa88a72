#pragma once
// What the files of the chat relay share: the final's road, the relay's
// signals and inputs, and the state of one run. One file per concern:
//
//   stream_relay.cpp       the relay's run: the turn's end watched, the
//                          editable platforms' streaming and final edit
//   whole_reply_relay.cpp  the platforms that take a reply whole (Weixin):
//                          the notice, the segments, the final with its files
//   final_road.cpp         how a final reaches the chat: the retried send or
//                          edit, the placeholder's note, the pending edit
//                          finished beside the next turn, the hand-over to
//                          the outbox

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/log.hpp"
#include "bridge/outbox_held.hpp"
#include "bridge/outbox_messages.hpp"
#include "bridge/outbox_pace.hpp"
#include "mirbex/channel/bridge/formatter.hpp"
#include "mirbex/channel/bridge/stream_relay.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/channel/platforms.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/async/write_gate.hpp"
#include "mirbex/common/white_space.hpp"

namespace mirbex::channel::bridge::relay_parts {

using common::log_event;
using Clock = std::chrono::steady_clock;

UnifiedOutgoingMessage relay_plain(std::string text);

// How far deliver_retried goes: `once`, one try (the outbox takes on what
// it refuses); `give_up`, no try begins once it is set and `give_up_after`
// tries were refused (a placeholder whose turn is over has nothing left to
// hold through an outage; a rate limit of a try or two is still waited out).
struct RetryLimits {
  bool once = false;
  std::shared_ptr<common::async::Event> give_up;
  int give_up_after = 3;
};

// One send (no `edit_id`) or edit, tried again while its failure is
// transient, as DeliveryRetry says (within `limits`); the message id sent or
// edited. A wait ends early once the plugin answers again (its return, a
// reply of any chat taken through `pace`, when given), never before the
// platform's retry time.
boost::asio::awaitable<ChannelResult<std::string>> deliver_retried(
    std::shared_ptr<ChannelSender> sender, std::string plugin_id, std::string chat_id,
    std::optional<std::string> edit_id, UnifiedOutgoingMessage message,
    std::shared_ptr<common::async::Clock> clock, std::function<double()> random, OutboxPace* pace,
    RetryLimits limits);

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
                                                   std::shared_ptr<OpenReplies> replies, std::uint64_t key);

// How a reply's last message reaches the chat: the edit of its placeholder
// (else a new message), the placeholder's note, the outbox. It holds copies
// of what that takes, so that the outbox's tasks can finish a final after
// its relay has ended: an edit the platform has not taken yet and the
// plugin writes again itself (WeCom's closing frame refused for now) waits
// there, the reply open (marked undelivered, for a restart meanwhile),
// while the chat's next turn goes on.
class FinalRoad {
 public:
  FinalRoad(const RelayConfig& config, const RelayDeps& deps, std::string conversation_id,
            std::string turn_key)
      : config_(config),
        deps_(deps),
        conversation_id_(std::move(conversation_id)),
        turn_key_(std::move(turn_key)),
        account_(deps.sender ? deps.sender->account_of(config.plugin_id).value_or(std::string()) : std::string()),
        retry_clock_(deps.retry_clock ? deps.retry_clock : common::async::steady_clock_source()) {}

  // The reply's key in the open replies (none: not noted).
  std::optional<std::uint64_t> open_key;
  // The final (or the placeholder's note) went to the outbox's tasks,
  // which cross the reply off.
  bool left_to_outbox = false;

  // One send (no `edit_id`) or edit, tried again while its failure is
  // transient, as DeliveryRetry says, until `give_up` is set (none: as
  // long as DeliveryRetry says); the message id sent or edited. One that
  // went out tells the outbox's pace that the platform answers.
  boost::asio::awaitable<ChannelResult<std::string>> deliver(
      std::optional<std::string> edit_id, UnifiedOutgoingMessage message,
      std::shared_ptr<common::async::Event> give_up = nullptr);
  // The same for a reply's last message, tried once where the outbox takes
  // on what the platform refuses for now (outbox_takes_over).
  boost::asio::awaitable<ChannelResult<std::string>> deliver_last(std::optional<std::string> edit_id,
                                                                  UnifiedOutgoingMessage message);
  // Whether a last message the platform refuses for now goes to the outbox
  // (the reply is noted, and there is an outbox): its tries go on there,
  // beside the chat's next turn.
  bool outbox_takes_over() const;

  // The last message of a reply: the edit of the placeholder (when there is
  // one; `edit_failed`: it failed so already), else or when that still
  // fails a new message; a formatted text the platform cannot read goes as
  // `plain` (the text as written) instead.
  boost::asio::awaitable<void> deliver_final(std::optional<std::string> message_id,
                                             UnifiedOutgoingMessage message, std::optional<std::string> plain,
                                             std::optional<ChannelError> edit_failed = std::nullopt);

  // A final the platform refuses for now (a rate limit, an outage) goes to
  // the outbox, which sends it once the platform takes it, while the chat's
  // next turn goes on (`relay_waits`: refused at its first try, it waits as
  // the relay would for its first minute); false when it cannot (a failure
  // for good, or no outbox).
  boost::asio::awaitable<bool> leave_to_outbox(const ChannelError& error,
                                               std::optional<std::string> message_id,
                                               UnifiedOutgoingMessage message,
                                               std::optional<std::string> plain, bool relay_waits);
  // The reply as the outbox keeps it; a whole reply keeps the message it
  // answers and its context, and every reply the account it came through.
  OpenReply open_reply(std::string message_id) const;
  // Takes the final's place in its chat's queue (once): whether it is
  // reached now (no held final of the chat before it).
  bool take_place();
  // At the start of a reply: whether the chat has replies held before it
  // (finals in the outbox, a last edit still pending). Its placeholder then
  // waits for them (its place kept from now on, place()); else the place is
  // let go, to be taken when the final is made.
  bool behind_held();
  // When finals the outbox holds for the chat are before this one, hands it
  // to the outbox behind them (true): it goes once they are over.
  boost::asio::awaitable<bool> wait_behind_held(std::optional<std::string> message_id,
                                                UnifiedOutgoingMessage& message,
                                                std::optional<std::string>& plain);
  // The plan of the outbox's tries of this reply.
  RetryPlan outbox_plan() const;
  // The final's place in its chat (none until take_place).
  std::shared_ptr<ChatPlace> place() const { return place_; }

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
  // Marks the reply undelivered and spawns the outbox's delivery of it at
  // its place.
  // `refused`: the relay's refusal, after which it waits as the relay would
  // (UndeliveredReply::relay_waits); none: it waits as the outbox does.
  boost::asio::awaitable<void> hand_to_outbox(std::optional<std::string> message_id,
                                              UnifiedOutgoingMessage message,
                                              std::optional<std::string> plain, bool try_now,
                                              std::optional<ChannelError> refused);

  RelayConfig config_;
  RelayDeps deps_;
  std::string conversation_id_;
  std::string turn_key_;  // the id of the message the turn answers
  std::string account_;   // the plugin's account when the turn began
  std::shared_ptr<common::async::Clock> retry_clock_;
  std::shared_ptr<ChatPlace> place_;
};

// What the relay's helper tasks tell its loop.
struct RelaySignals {
  common::async::Event wake_any;    // the notice is due, or the turn ended
  common::async::Event wake_place;  // the reply's place is reached, or the turn ended
  common::async::Event wake_end;    // the turn ended
  // Set with wake_end, for the waits raced against a clock.
  std::shared_ptr<common::async::Event> ended = std::make_shared<common::async::Event>();
  std::atomic<bool> turn_ended{false};
  std::atomic<bool> notice_due{false};
  std::atomic<bool> place_reached{false};
  // The reply's key in the open replies once it is noted (0: not yet).
  std::atomic<std::uint64_t> open_key{0};

  void end_turn() {
    turn_ended = true;
    wake_end.set();
    ended->set();
    wake_any.set();
    wake_place.set();
  }
};

// Ends the run's turn (`signals`) when the bus announces its end. The end
// announced (after the commit that stores the turn's reply) is noted with
// the reply in `replies` at once, wherever the relay is (a placeholder the
// platform still refuses): a stop then has the next start send the stored
// reply whole.
boost::asio::awaitable<void> relay_watch_turn_end(std::shared_ptr<RelaySignals> signals,
                                                  std::shared_ptr<OpenReplies> replies,
                                                  conversation::ConversationEvents::Receiver bus,
                                                  std::string conversation_id,
                                                  std::optional<std::string> turn_id,
                                                  std::function<bool(const std::string&)> turn_claimed,
                                                  bool late_watch);
// Tells the run that Weixin's notice is due.
boost::asio::awaitable<void> relay_notice_timer(std::shared_ptr<RelaySignals> signals,
                                                std::function<boost::asio::awaitable<void>()> delay);
// Tells the run that its place in its chat is reached.
boost::asio::awaitable<void> relay_place_watch(std::shared_ptr<RelaySignals> signals,
                                               std::shared_ptr<ChatPlace> place);

// One input of the relay's loop.
struct RelayInput {
  enum class Kind : std::uint8_t { Action, Lagged, Closed, TurnOver, Notice, Place };
  Kind kind = Kind::Closed;
  std::optional<StreamAction> action;  // Action: none for events the relay skips
  std::uint64_t lagged = 0;
};

// The state of one run. (Its coroutines name their aggregates before the
// statement that awaits: GCC 12 rule 1, task.hpp.)
class RelayRun {
 public:
  RelayRun(const RelayConfig& config, const RelayDeps& deps, AgentTurn& turn)
      : road_(config, deps, turn.conversation_id, turn.message_id),
        config_(config),
        deps_(deps),
        turn_(turn) {}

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

  // The next input; while `place_awaited`, also woken once the reply's
  // place is reached (the caller looks at signals_->place_reached).
  boost::asio::awaitable<RelayInput> next(bool notice_armed, bool place_awaited = false) {
    std::optional<RelayInput> out;
    for (;;) {
      out = poll(notice_armed);
      if (out) break;
      if (place_awaited && signals_->place_reached)
        co_return RelayInput{RelayInput::Kind::Place, std::nullopt, 0};
      common::async::Event& wake = notice_armed    ? signals_->wake_any
                                   : place_awaited ? signals_->wake_place
                                                   : signals_->wake_end;
      (void)co_await turn_.events.wait_ready_or(wake);
    }
    co_return std::move(*out);
  }

  // A message of its own (`last`: a reply's last one, see deliver_last).
  boost::asio::awaitable<ChannelResult<std::string>> send(UnifiedOutgoingMessage message, bool last = false) {
    if (reply_style_of(config_.plugin_type) == ReplyStyle::Whole && !message.reply_to) {
      message.reply_to = config_.reply_to;
      message.reply_context = config_.reply_context;
    }
    ChannelResult<std::string> out;
    std::optional<std::string> no_id;
    if (last) {
      out = co_await road_.deliver_last(std::move(no_id), std::move(message));
    } else {
      out = co_await deliver(std::move(no_id), std::move(message));
    }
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
  // The placeholder: tried again while the platform refuses it for now,
  // until the turn is over (then the final comes as a message of its own).
  boost::asio::awaitable<std::optional<std::string>> place_placeholder();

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
    return road_.leave_to_outbox(error, std::move(message_id), std::move(message), std::move(plain),
                                 road_.outbox_takes_over());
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

  // The text to end the turn with: its own stored reply once the turn's end is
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
    if ((lagged_ || ended_by_bus_ || signals_->turn_ended) && deps_.stored_reply &&
        !turn_.message_id.empty()) {
      // Read again while it fails (a stop first: what was seen).
      std::shared_ptr<common::async::Event> stop;
      if (deps_.open_replies) stop = deps_.open_replies->stop_signal();
      StoredReplyRead read;
      read = co_await read_stored_reply(deps_.stored_reply, turn_.conversation_id, turn_.message_id,
                                        retry_clock_, std::move(stop));
      std::optional<std::string> stored = read ? std::move(*read) : std::nullopt;
      if (stored && !common::is_blank(*stored)) {
        out = std::move(stored);
        // The turn's end is written and its reply is whole: a stop before
        // the final is delivered has the next start send it as it is.
        if ((ended_by_bus_ || signals_->turn_ended) && road_.open_key && deps_.open_replies)
          co_await deps_.open_replies->note_ended(*road_.open_key);
      }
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
    signals_->open_key = key;
    // A turn that ended while its reply was being noted (the watch saw no
    // key yet) is noted ended here: its placeholder may be refused for a
    // long while, and a stop meanwhile must not take it for interrupted.
    if (signals_->turn_ended && key != 0) co_await deps_.open_replies->note_ended(key);
  }

  boost::asio::awaitable<void> run_editable();
  boost::asio::awaitable<void> run_weixin();
  boost::asio::awaitable<void> send_final_edit(std::optional<std::string> message_id, std::string text,
                                               bool text_received, std::string shown);
  // `message`, made the answer to the turn's message (with its context),
  // sent as a copy (it stays for the outbox).
  boost::asio::awaitable<ChannelResult<std::string>> send_answering(UnifiedOutgoingMessage& message);
  boost::asio::awaitable<void> send_final_weixin(std::string text, bool text_received, bool notice_sent);

  std::shared_ptr<RelaySignals> signals_ = std::make_shared<RelaySignals>();
  // Whether a helper watches the bus for the turn's end.
  bool end_watched = false;
  // The run's helper tasks (the turn's end, the notice, the reply's place).
  common::async::TaskGroup* helpers = nullptr;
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

}  // namespace mirbex::channel::bridge::relay_parts
