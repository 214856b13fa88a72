// How a reply's last message reaches the chat: the retried send or edit,
// the placeholder's note, a pending edit finished beside the chat's next
// turn, and the hand-over to the outbox.
#include <utility>

#include "bridge/stream_relay_parts.hpp"

namespace mirbex::channel::bridge::relay_parts {

namespace {

// The wait of `wait`, ended early once the plugin answers again (`back`,
// `answered`, as sleep_unless_answered) or once `give_up` is set: true when
// it passed, false when woken; `gave_up` tells the latter apart.
boost::asio::awaitable<bool> retry_wait(std::shared_ptr<common::async::Clock> clock,
                                        std::chrono::milliseconds wait,
                                        std::shared_ptr<common::async::Event> back,
                                        std::shared_ptr<common::async::Event> answered,
                                        const std::shared_ptr<common::async::Event>& give_up, bool& gave_up) {
  bool passed = false;
  if (!give_up) {
    passed = co_await sleep_unless_answered(std::move(clock), wait, std::move(back), std::move(answered));
    co_return passed;
  }
  auto sleeping = [](std::shared_ptr<common::async::Clock> clock, std::chrono::milliseconds wait,
                     std::shared_ptr<common::async::Event> back,
                     std::shared_ptr<common::async::Event> answered,
                     bool& passed) -> boost::asio::awaitable<void> {
    passed = co_await sleep_unless_answered(std::move(clock), wait, std::move(back), std::move(answered));
  };
  auto sleep = sleeping(std::move(clock), wait, std::move(back), std::move(answered), passed);
  bool first = false;
  first = co_await common::async::unless_stopped(std::move(sleep), give_up);
  gave_up = !first;
  co_return first&& passed;
}

}  // namespace

// One send (no `edit_id`) or edit, tried again while its failure is
// transient, as DeliveryRetry says; the message id sent or edited. A wait
// ends early once the plugin answers again (its return, or a reply of any
// chat taken through `pace`), though never before the retry time the
// platform named: a reply refused during an outage goes as soon as the
// platform is back, not when a wait grown meanwhile ends. With `pace`, one
// reply of each plugin is its probe, as in the outbox: its waits stay at
// the first one (1 s, never sooner than the platform asked), so that sends
// that work again are seen when nothing else tells. `once`: tried once, its
// failure returned at once (the outbox takes it on); `give_up`: past
// `give_up_after` refused tries, no try begins once it is set (the failure
// of the last one is returned).
boost::asio::awaitable<ChannelResult<std::string>> deliver_retried(
    std::shared_ptr<ChannelSender> sender, std::string plugin_id, std::string chat_id,
    std::optional<std::string> edit_id, UnifiedOutgoingMessage message,
    std::shared_ptr<common::async::Clock> clock, std::function<double()> random, OutboxPace* pace,
    RetryLimits limits) {
  ChannelResult<std::string> out;
  DeliveryRetry retry(std::move(random));
  OutboxPace::ProbeHold probe(pace, plugin_id);
  for (int attempt = 1;; ++attempt) {
    // Read before the try: a return during it is not missed.
    std::shared_ptr<common::async::Event> back = sender->next_return(plugin_id);
    std::shared_ptr<common::async::Event> answered = pace ? pace->next_answer(plugin_id) : nullptr;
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
    if (out || limits.once) break;
    // (Past a rate limit of a try or two.)
    const auto give_up = attempt >= limits.give_up_after ? limits.give_up : nullptr;
    if (give_up && give_up->is_set()) break;
    const std::optional<std::chrono::milliseconds> planned = retry.next(out.error());
    if (!planned) break;
    const bool plugin_away = out.error().kind() == ChannelError::Kind::PluginNotFound;
    const auto asked = out.error().retry_after().value_or(std::chrono::milliseconds(0));
    std::chrono::milliseconds wait = *planned;
    // A plugin not running has nothing to probe: its return is told.
    if (!plugin_away && probe.claim())
      wait = std::min(wait, std::max<std::chrono::milliseconds>(kRetryBackoff.first, asked));
    log_event(
        *stream_relay_logger(), spdlog::level::info,
        plugin_away ? "plugin not running, waiting for its return" : "platform asked to wait, trying again",
        {{"plugin_id", plugin_id},
         {"attempt", attempt},
         {"wait_ms", static_cast<std::int64_t>(wait.count())},
         {"error", out.error().display()}});
    const auto from = clock->now();
    bool gave_up = false;
    const bool woken =
        !co_await retry_wait(clock, wait, std::move(back), std::move(answered), give_up, gave_up);
    if (gave_up) break;
    if (woken) {
      log_event(*stream_relay_logger(), spdlog::level::info, "plugin back, trying the reply now",
                {{"plugin_id", plugin_id}, {"chat_id", chat_id}});
      const auto waited = clock->now() - from;
      if (waited < asked) co_await clock->sleep(asked - waited);
      // At the outbox's pace: the replies woken together do not go all at once.
      if (pace) co_await pace->take_turn(clock);
    }
    retry.ended_after(*planned, std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - from));
  }
  co_return out;
}

boost::asio::awaitable<void> retire_placeholder_of(std::shared_ptr<ChannelSender> sender,
                                                   std::string plugin_id, std::string chat_id,
                                                   std::string message_id, UnifiedOutgoingMessage note,
                                                   std::shared_ptr<common::async::Clock> clock,
                                                   std::function<double()> random, bool outbox,
                                                   std::shared_ptr<OpenReplies> replies, std::uint64_t key) {
  ChannelResult<std::string> edited;
  UnifiedOutgoingMessage attempt = note;
  RetryLimits limits;
  edited = co_await deliver_retried(sender, plugin_id, chat_id, message_id, std::move(attempt), clock, random,
                                    replies ? &replies->pace() : nullptr, std::move(limits));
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
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "placeholder note not made yet, kept for the outbox",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", edited.error().display()}});
    UndeliveredReply item{.key = key,
                          .reply = OpenReply{plugin_id, chat_id, message_id, std::string()},
                          .message = std::move(note),
                          .plain = std::nullopt,
                          .note_only = true};
    // A cosmetic edit of its own message: it waits for no other reply.
    RetryPlan plan{.clock = std::move(clock), .random = std::move(random), .replies = std::move(replies)};
    co_await deliver_undelivered(sender, std::move(item), std::move(plan));
    co_return;
  }
  if (!edited) {
    log_event(*stream_relay_logger(), spdlog::level::warn,
              "placeholder not updated after the reply was sent as a new message",
              {{"plugin_id", plugin_id}, {"chat_id", chat_id}, {"error", edited.error().display()}});
  }
  if (replies) co_await replies->close(key);
}

boost::asio::awaitable<ChannelResult<std::string>> FinalRoad::deliver(
    std::optional<std::string> edit_id, UnifiedOutgoingMessage message,
    std::shared_ptr<common::async::Event> give_up) {
  ChannelResult<std::string> out;
  RetryLimits limits{.once = false, .give_up = std::move(give_up)};
  out = co_await deliver_retried(
      deps_.sender, config_.plugin_id, config_.chat_id, std::move(edit_id), std::move(message), retry_clock_,
      deps_.retry_random, deps_.open_replies ? &deps_.open_replies->pace() : nullptr, std::move(limits));
  if (out && deps_.open_replies) deps_.open_replies->pace().answered(config_.plugin_id);
  co_return out;
}

boost::asio::awaitable<ChannelResult<std::string>> FinalRoad::deliver_last(std::optional<std::string> edit_id,
                                                                           UnifiedOutgoingMessage message) {
  ChannelResult<std::string> out;
  RetryLimits limits{.once = outbox_takes_over(), .give_up = nullptr};
  out = co_await deliver_retried(
      deps_.sender, config_.plugin_id, config_.chat_id, std::move(edit_id), std::move(message), retry_clock_,
      deps_.retry_random, deps_.open_replies ? &deps_.open_replies->pace() : nullptr, std::move(limits));
  if (out && deps_.open_replies) deps_.open_replies->pace().answered(config_.plugin_id);
  co_return out;
}

bool FinalRoad::outbox_takes_over() const { return open_key && deps_.open_replies && deps_.outbox_tasks; }

RetryPlan FinalRoad::outbox_plan() const {
  return RetryPlan{.clock = retry_clock_,
                   .random = deps_.retry_random,
                   .replies = deps_.open_replies,
                   .outbox = nullptr,
                   .user_bound = deps_.user_bound,
                   .conversation_there = deps_.conversation_there};
}

bool FinalRoad::take_place() {
  if (!deps_.open_replies) return true;
  if (!place_) place_ = deps_.open_replies->pace().queue_in_chat(config_.plugin_id, account_, config_.chat_id);
  return place_->is_reached();
}

bool FinalRoad::behind_held() {
  if (!outbox_takes_over()) return false;
  // Only a reply that will land as a new message shows below a placeholder
  // posted now; the edits of placeholders already there keep their places.
  if (!take_place() && place_->new_message_before()) return true;
  // The final takes its place when it is made.
  place_.reset();
  return false;
}

boost::asio::awaitable<bool> FinalRoad::leave_to_outbox(const ChannelError& error,
                                                        std::optional<std::string> message_id,
                                                        UnifiedOutgoingMessage message,
                                                        std::optional<std::string> plain, bool relay_waits) {
  if (!outbox_keeps(error) || !outbox_takes_over()) co_return false;
  std::optional<ChannelError> refused;
  if (relay_waits) refused = error;
  co_await hand_to_outbox(std::move(message_id), std::move(message), std::move(plain), false,
                          std::move(refused));
  log_event(*stream_relay_logger(), spdlog::level::warn,
            "channel reply not delivered yet, kept for the outbox",
            {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}, {"error", error.display()}});
  co_return true;
}

boost::asio::awaitable<bool> FinalRoad::wait_behind_held(std::optional<std::string> message_id,
                                                         UnifiedOutgoingMessage& message,
                                                         std::optional<std::string>& plain) {
  if (take_place() || !open_key || !deps_.outbox_tasks) co_return false;
  // Finals the outbox holds for the chat go first: this one goes after them.
  log_event(*stream_relay_logger(), spdlog::level::info,
            "reply waits behind the chat's held replies, kept for the outbox",
            {{"plugin_id", config_.plugin_id}, {"chat_id", config_.chat_id}});
  co_await hand_to_outbox(std::move(message_id), std::move(message), std::move(plain), true, std::nullopt);
  co_return true;
}

boost::asio::awaitable<void> FinalRoad::hand_to_outbox(std::optional<std::string> message_id,
                                                       UnifiedOutgoingMessage message,
                                                       std::optional<std::string> plain, bool try_now,
                                                       std::optional<ChannelError> refused) {
  co_await deps_.open_replies->mark_undelivered(*open_key);
  OpenReply reply = open_reply(message_id.value_or(std::string()));
  reply.undelivered = true;
  (void)take_place();
  place_->set_lands_new(!message_id || !sent_is_shown(config_.plugin_type));
  UndeliveredReply item =
      held_in_chat(*open_key, std::move(reply), std::move(message), place_, try_now, std::move(refused));
  item.plain = std::move(plain);
  deps_.outbox_tasks->spawn(deliver_undelivered(deps_.sender, std::move(item), outbox_plan()),
                            "channel-outbox");
  left_to_outbox = true;
}

OpenReply FinalRoad::open_reply(std::string message_id) const {
  OpenReply reply{config_.plugin_id, config_.chat_id, std::move(message_id), conversation_id_};
  reply.turn_key = turn_key_;
  reply.user_id = config_.user_id;
  reply.account_id = account_;
  if (reply_style_of(config_.plugin_type) == ReplyStyle::Whole) {
    reply.reply_to = config_.reply_to.value_or(std::string());
    reply.reply_context = config_.reply_context.value_or(std::string());
  }
  return reply;
}

boost::asio::awaitable<void> FinalRoad::deliver_final(std::optional<std::string> message_id,
                                                      UnifiedOutgoingMessage message,
                                                      std::optional<std::string> plain,
                                                      std::optional<ChannelError> edit_failed) {
  // In its chat's order: behind the finals the outbox holds for it.
  const bool behind = co_await wait_behind_held(message_id, message, plain);
  if (behind) co_return;
  if (place_) place_->set_lands_new(!message_id || !sent_is_shown(config_.plugin_type));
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
    done = co_await deliver_last(target, std::move(attempt));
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
      done = co_await deliver_last(target, std::move(as_plain));
    }
    if (pass == 0 && !done && done.error().is_edit_pending()) {
      co_await hand_over_pending(*message_id, std::move(message), std::move(plain));
      co_return;
    }
    if (done) {
      if (pass == 1 && message_id) co_await retire_placeholder(*message_id, true);
      co_return;
    }
    // Refused for now: the outbox takes it on at once, with the relay's
    // waits (the turn is over, and the chat's next message is taken up
    // meanwhile).
    if (outbox_takes_over() && outbox_keeps(done.error())) break;
  }
  const bool left = co_await leave_to_outbox(done.error(), message_id, std::move(message), std::move(plain),
                                             outbox_takes_over());
  if (left) co_return;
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

}  // namespace mirbex::channel::bridge::relay_parts
