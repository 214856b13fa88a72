#pragma once
// The held tries of one reply (outbox_held.cpp): how long and how far apart
// the outbox tries a final, what it is handed (UndeliveredReply) and its
// delivery (deliver_undelivered).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/types.hpp"
#include "mirbex/common/async/backoff.hpp"

namespace mirbex::channel::bridge {

// How often the probe of a plugin's held finals (one of them) is tried
// while the others wait out their back-off: a platform that takes replies
// again after an outage of its sends alone is seen within this (at most a
// try every 1.5 s for each plugin while it is out).
inline constexpr std::chrono::milliseconds kOutboxProbeWait{1500};

// How long the outbox tries a final the relay could not deliver, and the
// waits between its tries (the first one short: an outage often ends soon).
inline constexpr std::chrono::hours kUndeliveredKeep{24};
inline constexpr common::async::BackoffPolicy kUndeliveredBackoff{.first = std::chrono::seconds(5),
                                                                  .factor = 2.0,
                                                                  .step = std::chrono::milliseconds(0),
                                                                  .cap = std::chrono::minutes(5),
                                                                  .jitter = std::chrono::seconds(5)};

struct UndeliveredReply {
  std::uint64_t key = 0;  // in the plan's `replies`
  OpenReply reply;
  UnifiedOutgoingMessage message;
  // The text as written, for a platform that cannot read the formatted one.
  std::optional<std::string> plain;
  // The placeholder's note (moved_reply_note): only ever an edit, never a
  // new message.
  bool note_only = false;
  // Its place among the held replies of its chat (OutboxPace::queue_in_chat,
  // taken by the caller in the order of the turns; none: it waits for none).
  std::shared_ptr<ChatPlace> place;
  // Tried at once (at its turn of the pace) instead of after the first
  // wait: a reply the start hands over, or one that waited behind others
  // of its chat, not yet tried in this run.
  bool try_now = false;
  // Handed over by the relay at its first refusal: its waits are the
  // relay's (DeliveryRetry: 1 s, doubling, never sooner than the retry time
  // the platform named; a probe's 1 s) for their first minute, then the
  // outbox's.
  bool relay_waits = false;
  // The refusal it was handed over with (none: not tried yet): its first
  // wait is after it.
  std::optional<ChannelError> refused;
  // The reply before it in its chat (key in the plan's `replies`; 0: none)
  // whose cross-off is written before this one is tried; and whether its
  // own cross-off may wait for the next write (OpenReplies::close_later:
  // the start's drain, whose next reply of the chat waits for it). A reply
  // with a place crosses itself off that way too, its cross-off handed to
  // the chat's next held reply (ChatPlace::hand_cross_off) or, with none
  // behind it, gathered (OpenReplies::written_gathered) before its place
  // goes.
  std::uint64_t after_key = 0;
  bool cross_off_later = false;
  // What the log says once it was delivered, and once it was given up
  // (none: as of a final the outbox held).
  const char* delivered_line = nullptr;
  const char* given_up_line = nullptr;
};

// A whole message held in its chat's place (`place`; none: it waits for
// none) as the reply `key` of the plan's `replies`: tried at once (at its
// turn of the pace) when `try_now`, else after `refused`, the refusal it was
// handed over with at its first try (its waits the relay's; none: the
// outbox's).
UndeliveredReply held_in_chat(std::uint64_t key, OpenReply reply, UnifiedOutgoingMessage message,
                              std::shared_ptr<ChatPlace> place, bool try_now,
                              std::optional<ChannelError> refused);

// The outbox's delivery of one final (or placeholder's note): once the
// replies before it in its chat are over, tried after each wait until the
// platform takes it (the placeholder edited, else a new message), a failure
// that can never pass, or kUndeliveredKeep; then crossed off the plan's
// `replies` (none: nothing to cross off). A reply that waited for others of
// its chat is tried at once (at its turn of the pace). A wait ends early
// when the sender's next_return signal for the plugin is set (a new login,
// the platform answering again), or when another reply to the plugin was
// delivered (the pace of `replies`): the reply is tried at its turn of the
// pace (never sooner than the platform's retry time), and the waits after
// that begin short again. A delivery tells the pace. A reply of an account
// other than the plugin's now waits for its account. A stop lets a try on
// the wire finish, begins none after it, and leaves the reply for the next
// start.
boost::asio::awaitable<void> deliver_undelivered(std::shared_ptr<ChannelSender> sender, UndeliveredReply item,
                                                 RetryPlan plan = {});

}  // namespace mirbex::channel::bridge
