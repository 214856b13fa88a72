// The held tries: one held final (or placeholder's note) waited for and
// tried until the platform takes it, a failure that can never pass, or its
// day is over, then crossed off (deliver_undelivered).
#include "bridge/outbox_held.hpp"

#include <spdlog/spdlog.h>

#include <utility>

#include "bridge/held_files.hpp"
#include "bridge/log.hpp"
#include "bridge/outbox_pace.hpp"
#include "bridge/outbox_parts.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/delivery_retry.hpp"
#include "mirbex/common/async/run_blocking.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/async/within.hpp"

namespace mirbex::channel::bridge {

using common::log_event;

namespace {

// One try: the placeholder edited, or (without one) a new message. An edit
// the plugin has not got taken yet and writes again itself (WeCom's closing
// frame refused for now) is waited for until it ends: sent as a new message
// meanwhile, the reply would come twice.
boost::asio::awaitable<ChannelResult<void>> edit_or_send(ChannelSender& sender, const OpenReply& reply,
                                                         UnifiedOutgoingMessage message) {
  ChannelResult<void> out;
  if (reply.message_id.empty()) {
    // In answer to the message the reply was for, with its context.
    if (!message.reply_to && !reply.reply_to.empty()) message.reply_to = reply.reply_to;
    if (!message.reply_context && !reply.reply_context.empty()) message.reply_context = reply.reply_context;
    ChannelResult<std::string> sent;
    sent = co_await sender.send_message(reply.plugin_id, reply.chat_id, std::move(message));
    if (!sent) out = std::unexpected(std::move(sent.error()));
  } else {
    out = co_await sender.edit_message(reply.plugin_id, reply.chat_id, reply.message_id, std::move(message));
    if (!out && out.error().is_edit_pending())
      out = co_await sender.edit_settled(reply.plugin_id, reply.chat_id, reply.message_id);
  }
  co_return out;
}

// The kept file of a reply that is over.
boost::asio::awaitable<void> drop_kept_file(const OpenReply& reply) {
  if (reply.file.empty()) co_return;
  auto job = [&reply] { remove_held_copy(reply.file); };
  co_await common::async::run_blocking(job);
}

}  // namespace

// Whether the reply is still wanted: its user still bound and its
// conversation still there; one that is not is logged as dropped.
boost::asio::awaitable<bool> still_bound(const RetryPlan& plan, const OpenReply& reply) {
  bool bound = true;
  if (!reply.user_id.empty() && plan.user_bound) {
    std::string user_id = reply.user_id;
    bound = co_await plan.user_bound(std::move(user_id));
  }
  if (!bound) {
    log_event(*stream_relay_logger(), spdlog::level::warn, "held chat reply dropped: its user was revoked",
              {{"plugin_id", reply.plugin_id}, {"chat_id", reply.chat_id}, {"user_id", reply.user_id}});
    co_return false;
  }
  if (reply.conversation_id.empty() || !plan.conversation_there) co_return true;
  bool there = true;
  std::string conversation_id = reply.conversation_id;
  there = co_await plan.conversation_there(std::move(conversation_id));
  if (!there) {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "held chat reply dropped: its conversation was deleted",
              {{"plugin_id", reply.plugin_id},
               {"chat_id", reply.chat_id},
               {"conversation_id", reply.conversation_id}});
  }
  co_return there;
}

namespace {

// Whether `reply` may go through the plugin now: an account is kept only
// with a platform that names it (ChannelSender::account_of).
bool account_matches(ChannelSender& sender, const OpenReply& reply) {
  if (reply.account_id.empty()) return true;
  const auto now = sender.account_of(reply.plugin_id);
  return !now || *now == reply.account_id;
}

// How a try of a held reply ended, or how the reply is over.
enum class HeldEnd : std::uint8_t { Again, Delivered, GivenUp, Stopped, Revoked };

// One held reply between its tries: the waits (wait_for_try) and the tries
// (try_once) that deliver_held takes by turns until one says it is over.
class HeldTries {
 public:
  HeldTries(std::shared_ptr<ChannelSender> sender, UndeliveredReply item, RetryPlan plan)
      : sender_(std::move(sender)),
        item_(std::move(item)),
        plan_(std::move(plan)),
        clock_(plan_.clock ? plan_.clock : common::async::steady_clock_source()),
        stop_(plan_.replies ? plan_.replies->stop_signal() : nullptr),
        pace_(plan_.replies ? &plan_.replies->pace() : nullptr),
        target_(item_.reply),
        now_(item_.try_now),
        deadline_(clock_->now() + kUndeliveredKeep),
        backoff_(kUndeliveredBackoff, plan_.random),
        probe_(pace_, target_.plugin_id) {
    if (item_.relay_waits) relay_retry_.emplace(plan_.random);
    failed_ = std::move(item_.refused);
    // With a place in its chat, the cross-off of the reply before it may
    // be handed to it, to write before its try.
    if (grouped()) item_.place->takes_cross_off();
    // Read before the first try: a return during it is not missed.
    read_wake();
  }

  // Waits until the replies before it in its chat are over: false when a
  // stop came first (left for the next start). One that waited goes at
  // once (at its turn of the pace), the platform having just taken one.
  boost::asio::awaitable<bool> reach_place() {
    if (!item_.place) co_return true;
    bool waited = false;
    if (stop_ && !item_.place->is_reached()) {
      auto reach = [](std::shared_ptr<ChatPlace> place, bool& waited) -> boost::asio::awaitable<void> {
        waited = co_await place->reached();
      };
      auto waiting = reach(item_.place, waited);
      bool reached = false;
      reached = co_await common::async::unless_stopped(std::move(waiting), stop_);
      if (!reached) {
        log_left();
        co_return false;
      }
    } else {
      waited = co_await item_.place->reached();
    }
    now_ = now_ || waited;
    co_return true;
  }

  // The wait before the next try (none for one that goes now, at its turn of
  // the pace): false when the reply is over without it (its day passed, a
  // stop came), as over() says.
  boost::asio::awaitable<bool> wait_for_try() {
    if (now_) {
      now_ = false;
      co_await take_turn_writing_before();
      co_return true;
    }
    // Never sooner than the platform asked (its retry time).
    const Clock::duration asked = failed_ && failed_->retry_after() ? Clock::duration(*failed_->retry_after())
                                                                    : Clock::duration::zero();
    // A final the relay handed over at its first refusal waits as the relay
    // would for its first minute, then as the outbox does.
    std::optional<std::chrono::milliseconds> relay_wait;
    if (relay_retry_ && failed_) relay_wait = relay_retry_->next(*failed_);
    if (!relay_wait) relay_retry_.reset();
    Clock::duration wait =
        relay_wait ? Clock::duration(*relay_wait) : std::max(Clock::duration(backoff_.next()), asked);
    const auto from = clock_->now();
    // Refused for the bot's credentials once the plugin gave that login up
    // (its own polls or connection refused too): the same token cannot
    // pass, so the reply waits for a new login (the plugin's instance coming
    // up again wakes it) instead of spending its tries, and the platform's
    // connections, on the refused one; until its day is over at the latest.
    // While the plugin still speaks to its platform with that login, the
    // refusal may pass: tried again on the waits.
    if (failed_ && failed_->credential_refused() && wake_.back && deadline_ > from &&
        sender_->login_given_up(target_.plugin_id)) {
      wait = deadline_ - from;
    }
    if (from + wait > deadline_) {
      over_ = HeldEnd::GivenUp;
      co_return false;
    }
    WaitEnd end = co_await sleep_until_woken(from + wait, asked);
    if (end == WaitEnd::Stopped) {
      over_ = HeldEnd::Stopped;
      co_return false;
    }
    if (end == WaitEnd::Woken) {
      // Tried at its turn, the waits after it short again.
      log_event(*stream_relay_logger(), spdlog::level::info, "plugin back, trying the held chat reply now",
                {{"plugin_id", target_.plugin_id}, {"chat_id", target_.chat_id}});
      const auto waited = clock_->now() - from;
      if (waited < asked) co_await clock_->sleep(asked - waited);
      backoff_.reset();
      if (pace_) co_await pace_->take_turn(clock_);
    }
    if (relay_retry_ && relay_wait) {
      relay_retry_->ended_after(*relay_wait,
                                std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - from));
    }
    co_return true;
  }

  // One try: the placeholder edited, else a new message; a formatted text
  // the platform cannot read as the plain one. Again when it is to be tried
  // again (after the next wait, or at once for a new message instead of a
  // placeholder that cannot be edited).
  boost::asio::awaitable<HeldEnd> try_once() {
    const auto& replies = plan_.replies;
    if (replies && replies->stopping()) co_return HeldEnd::Stopped;
    const bool bound = co_await still_bound(plan_, target_);
    if (!bound) co_return HeldEnd::Revoked;
    // Only through the account that took its message: another one logged
    // in meanwhile holds it until that account is back.
    account_away_ = !account_matches(*sender_, target_);
    if (account_away_) {
      read_wake();
      co_return HeldEnd::Again;
    }
    // The chat's reply before it crossed off first (written with whatever
    // else was crossed off meanwhile): a crash sends again at most this one.
    if (replies && item_.after_key != 0) {
      co_await replies->written(std::exchange(item_.after_key, 0));
      if (replies->stopping()) co_return HeldEnd::Stopped;
    }
    if (grouped()) {
      const std::uint64_t before = item_.place->handed_cross_off();
      if (before != 0) {
        co_await replies->written(before);
        if (replies->stopping()) co_return HeldEnd::Stopped;
      }
    }
    // A try on the wire is let finish by a stop; none begins after it.
    common::async::WriteGate::SharedHold on_wire;
    if (replies) {
      on_wire = co_await replies->hold_end();
      if (replies->stopping()) co_return HeldEnd::Stopped;
    }
    // Read before the try: a return during it is not missed.
    read_wake();
    ChannelResult<void> tried;
    tried = co_await edit_or_send(*sender_, target_, item_.message);
    if (!tried && tried.error().markup_refused() && item_.plain) {
      log_event(*stream_relay_logger(), spdlog::level::warn,
                "formatted reply refused, sending it as plain text",
                {{"plugin_id", target_.plugin_id},
                 {"chat_id", target_.chat_id},
                 {"reason", tried.error().display()}});
      item_.message.text = std::move(*item_.plain);
      item_.message.parse_mode.reset();
      item_.plain.reset();
      tried = co_await edit_or_send(*sender_, target_, item_.message);
    }
    if (tried) {
      // Crossed off in memory while the try still holds the stop off, so
      // that a stop's write carries it; its row goes with the next write
      // (finish).
      if (replies && (item_.cross_off_later || grouped())) crossed_off_ = replies->close_later(item_.key);
      // The platform answers: the other replies held for it go now.
      if (pace_) pace_->answered(target_.plugin_id);
      co_return HeldEnd::Delivered;
    }
    on_wire = {};
    failed_ = tried.error();
    ++failures_;
    if (!relay_retry_) ++outbox_refusals_;
    if (replies && replies->stopping()) co_return HeldEnd::Stopped;
    if (outbox_keeps(tried.error())) {
      if (item_.try_now && failures_ == 1) {
        log_event(*stream_relay_logger(), spdlog::level::warn,
                  "chat reply of the last run kept for the outbox",
                  {{"plugin_id", target_.plugin_id},
                   {"chat_id", target_.chat_id},
                   {"error", tried.error().display()}});
      }
      co_return HeldEnd::Again;
    }
    // The placeholder cannot be edited (gone, too old): a new message instead
    // (a note has nothing to say anywhere else).
    if (!target_.message_id.empty() && !item_.note_only) {
      target_.message_id.clear();
      backoff_.reset();
      now_ = item_.try_now;
      co_return HeldEnd::Again;
    }
    co_return HeldEnd::GivenUp;
  }

  // Waits for its turn of the pace. The cross-off of its chat's reply
  // before it (delivered just now, crossed off in memory: after_key, or the
  // one its place was handed) is written before the try, and once
  // kCrossOffGather has passed (on the steady clock: only a gathering) even
  // while the turn is still to come: one write for what every chat delivered
  // in that time, so a crash sends again at most what was delivered in the
  // last gather, however far each chat's next try is.
  boost::asio::awaitable<void> take_turn_writing_before() {
    if (!pace_) co_return;
    Clock::duration wait = pace_->reserve_turn(*clock_);
    if (grouped() && item_.after_key == 0) item_.after_key = item_.place->handed_cross_off();
    if (wait <= Clock::duration::zero()) co_return;
    const auto turn = clock_->now() + wait;
    if (item_.after_key != 0 && plan_.replies) {
      bool came = false;
      came = co_await common::async::within(nullptr, kCrossOffGather, clock_->sleep(wait));
      if (came) co_return;
      co_await plan_.replies->written(std::exchange(item_.after_key, 0));
      wait = turn - clock_->now();
      if (wait <= Clock::duration::zero()) co_return;
    }
    co_await clock_->sleep(wait);
  }

  // How the reply is over when wait_for_try said so.
  HeldEnd over() const { return over_; }

  // Logs how it ended and crosses it off (before the next reply of its
  // chat is tried); one left for the next start stays as it is.
  boost::asio::awaitable<void> finish(HeldEnd end) {
    if (end == HeldEnd::Stopped) {
      log_left();
      co_return;
    }
    const std::int64_t attempts = failures_;
    if (end == HeldEnd::Delivered) {
      log_event(*stream_relay_logger(), spdlog::level::info,
                item_.delivered_line ? item_.delivered_line
                : item_.note_only    ? "placeholder note made"
                                     : "undelivered chat reply delivered",
                {{"plugin_id", target_.plugin_id}, {"chat_id", target_.chat_id}, {"attempts", attempts}});
    } else if (end == HeldEnd::GivenUp) {
      log_event(*stream_relay_logger(), spdlog::level::err,
                item_.given_up_line ? item_.given_up_line
                : item_.note_only   ? "placeholder note given up"
                                    : "undelivered chat reply given up",
                {{"plugin_id", target_.plugin_id},
                 {"chat_id", target_.chat_id},
                 {"attempts", attempts},
                 {"error", account_away_ ? std::string("its account is not logged in (kept for a day)")
                           : failed_     ? failed_->display()
                                         : std::string("kept for a day")}});
    }
    // (A revoked one is logged by still_bound.)
    if (plan_.replies) {
      // A delivered one of a drain is written with the next write its chat
      // asks for: the start's drain's next reply of the chat writes it
      // (after_key), a held reply behind it in its place writes what it was
      // handed, and one with none behind it gathers others for its write
      // before its place goes. Any other is written now (and with it what
      // was handed to it).
      if (!crossed_off_) {
        co_await plan_.replies->close(item_.key);
      } else if (grouped() && !item_.place->hand_cross_off(item_.key)) {
        co_await plan_.replies->written_gathered(item_.key);
      }
    } else {
      co_await drop_kept_file(item_.reply);
    }
    item_.place.reset();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Whether its cross-off goes by its place in its chat (a reply held
  // while the server runs; the start's drain chains its own, after_key).
  bool grouped() const { return plan_.replies && item_.place && !item_.cross_off_later; }

  void read_wake() {
    wake_.back = sender_->next_return(target_.plugin_id);
    if (pace_) wake_.answered = pace_->next_answer(target_.plugin_id);
    if (pace_ && !wake_.probe_free) wake_.probe_free = pace_->next_probe_free(target_.plugin_id);
  }

  void log_left() const {
    log_event(*stream_relay_logger(), spdlog::level::info, "held chat reply left for the next start",
              {{"plugin_id", target_.plugin_id}, {"chat_id", target_.chat_id}});
  }

  // Sleeps until `until` unless woken. One held final of each plugin is its
  // probe: tried every kOutboxProbeWait (never sooner than `asked`), so that
  // a platform that takes replies again is seen within that even when
  // nothing else of it tells (its polls and streams worked all along); its
  // first success wakes the others. Left when this one is over, for the
  // next to take.
  boost::asio::awaitable<WaitEnd> sleep_until_woken(Clock::time_point until, Clock::duration asked) {
    WaitEnd end = WaitEnd::Passed;
    for (;;) {
      Clock::duration left = until - clock_->now();
      // A final the platform refused here, that may go through the
      // plugin's account now, probes; one refused for the bot's
      // credentials waits for a new login instead (its instance coming up
      // again wakes it).
      // (Past the relay's first minute, once refused there again: a final
      // handed over on the relay's waits did not wait as the outbox does
      // yet.)
      const bool may_probe = pace_ && failed_ && !failed_->credential_refused() &&
                             (relay_retry_ || outbox_refusals_ > 0) && account_matches(*sender_, target_);
      if (!may_probe) {
        probe_.leave();
      } else if (probe_.claim()) {
        // (In the relay's first minute, the relay's probe: its first wait.)
        const Clock::duration probe_wait =
            relay_retry_ ? Clock::duration(kRetryBackoff.first) : Clock::duration(kOutboxProbeWait);
        left = std::min(left, std::max(probe_wait, asked));
      }
      if (left < Clock::duration::zero()) left = Clock::duration::zero();
      end = co_await sleep_unless_woken(clock_, left, wake_, stop_);
      if (end != WaitEnd::ProbeFree) break;
      wake_.probe_free = pace_->next_probe_free(target_.plugin_id);
    }
    co_return end;
  }

  std::shared_ptr<ChannelSender> sender_;
  UndeliveredReply item_;
  RetryPlan plan_;
  std::shared_ptr<common::async::Clock> clock_;
  std::shared_ptr<common::async::Event> stop_;
  OutboxPace* pace_;
  OpenReply target_;
  bool now_;
  Clock::time_point deadline_;
  common::async::Backoff backoff_;
  std::optional<DeliveryRetry> relay_retry_;
  WakeSignals wake_;
  OutboxPace::ProbeHold probe_;
  std::optional<ChannelError> failed_;
  int failures_ = 0;
  int outbox_refusals_ = 0;  // past the relay's first minute
  bool account_away_ = false;
  bool crossed_off_ = false;  // in memory, its row not written yet
  HeldEnd over_ = HeldEnd::GivenUp;
};

boost::asio::awaitable<void> deliver_held(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                          RetryPlan plan) {
  HeldTries tries(std::move(sender), std::move(item), std::move(plan));
  const bool placed = co_await tries.reach_place();
  if (!placed) co_return;
  HeldEnd end = HeldEnd::Again;
  while (end == HeldEnd::Again) {
    bool go = false;
    go = co_await tries.wait_for_try();
    if (!go) {
      end = tries.over();
      break;
    }
    end = co_await tries.try_once();
  }
  co_await tries.finish(end);
}

}  // namespace

boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                                 RetryPlan plan) {
  co_await deliver_held(std::move(sender), std::move(item), std::move(plan));
}

UndeliveredReply held_in_chat(std::uint64_t key, OpenReply reply, UnifiedOutgoingMessage message,
                              std::shared_ptr<ChatPlace> place, bool try_now,
                              std::optional<ChannelError> refused) {
  return UndeliveredReply{.key = key,
                          .reply = std::move(reply),
                          .message = std::move(message),
                          .plain = std::nullopt,
                          .note_only = false,
                          .place = std::move(place),
                          .try_now = try_now,
                          .relay_waits = refused.has_value(),
                          .refused = std::move(refused)};
}

}  // namespace mirbex::channel::bridge
