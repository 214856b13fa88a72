/*
 * Runs one established channel from its first frame to its close. A single loop, serve(), looks in
 * a fixed order at end notices, the session timer, the pace timer, the outbox and the channel's
 * input, handles the first that is ready and otherwise waits. Incoming records are opened,
 * reassembled into messages and given to a conversation, whose answers come back through the
 * outbox and leave one record at a time under a token bucket. Before a record or a close goes to
 * the relay, the session checks that the channel is still its own, since the id may have been
 * given out again.
 */
#include "mirbex/tunnel/channel/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>
#include <span>
#include <utility>
#include <variant>

#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/common/log.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/proto/record.hpp"

namespace mirbex::tunnel {
namespace session_detail {

using Instant = std::chrono::steady_clock::time_point;

const common::ComponentLogger session_logger{"mirbex_tunnel::channel::session"};

// The first byte of a frame that carries a record. It stays outside the sealed part: opening and
// sealing start at byte 1.
constexpr std::uint8_t kRecordFrame = 0x03;

// The one outgoing message in flight with its outbox budget, held until the
// last record left, and where its next record starts. Each record is cut
// from it only when it goes out.
struct Sending {
  Held held;
  std::size_t offset = 0;
};

// Tokens the next record takes from the pace bucket: its size plus kRecordOverhead. The limit is
// tested before the addition, so the cast cannot cut the sum down to a small cost. A 100-byte
// record costs 100 + kRecordOverhead, and one too long to count costs 4294967295.
std::uint32_t record_cost(const Sending& sending) {
  const std::size_t length = proto::record::next_record_size(sending.held.bytes.size(), sending.offset);
  constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
  return length >= most - kRecordOverhead ? static_cast<std::uint32_t>(most)
                                          : static_cast<std::uint32_t>(length + kRecordOverhead);
}

// The session counted as established at the manager, until dropped.
class EstablishedMark {
 public:
  EstablishedMark(std::shared_ptr<SessionManager> manager, DeviceId device)
      : manager_(std::move(manager)), device_(device) {
    manager_->established(device_);
  }
  // Not copyable: a second copy would report the device gone a second time for a single
  // established() call.
  EstablishedMark(const EstablishedMark&) = delete;
  EstablishedMark& operator=(const EstablishedMark&) = delete;
  ~EstablishedMark() { manager_->no_longer_established(device_); }

 private:
  // Shared ownership keeps the manager alive for the call in the destructor.
  std::shared_ptr<SessionManager> manager_;
  DeviceId device_;
};

// What on_frame() tells serve(): Go keeps the loop running, Stop means the closing is already done
// and serve() just returns, and an EndNotice still has to go through on_notice().
struct Go {};
struct Stop {};
using FrameOutcome = std::variant<Go, Stop, EndNotice>;

class Session {
 public:
  // Both receivers are borrowed and must outlive the session. The bucket reads start_.clock after
  // start has been moved from, which works because start_ is declared, and so initialised, before
  // pace_.
  Session(SessionStart start, ChannelInputReceiver* inputs, EndNoticeReceiver* ends)
      : start_(std::move(start)),
        inputs_(inputs),
        ends_(ends),
        pace_(kPaceRate, kPaceBurst, start_.clock->now()),
        outbox_pair_(Outbox::make(kSessionAnswers)) {}

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends the conversation and the established mark, once.
  ~Session() {
    // on_end() runs while the conversation still exists, and the mark is dropped after it, so the
    // device counts as established until its conversation is destroyed.
    if (conversation_) conversation_->on_end();
    conversation_.reset();
    established_.reset();
  }

  boost::asio::awaitable<void> serve();

 private:
  Outbox& outbox() { return outbox_pair_.first; }
  Outgoing& outgoing() { return outbox_pair_.second; }
  std::string device_log() const { return start_.device.log(); }
  // The link no longer hands this channel's frames over: the relay closed
  // it (or the link went). Its id may already be another channel's (the
  // relay gives ids out again), so nothing more is written under it.
  bool channel_gone() const { return inputs_->senders_gone(); }

  boost::asio::awaitable<FrameOutcome> on_frame(std::vector<std::uint8_t> frame);
  boost::asio::awaitable<bool> send_close(std::string_view reason);
  boost::asio::awaitable<void> end(std::string_view reason);
  boost::asio::awaitable<void> close_channel(std::string reason);
  boost::asio::awaitable<void> on_notice(EndNotice notice);
  boost::asio::awaitable<void> tell_revoked();
  boost::asio::awaitable<void> close_revoked();
  boost::asio::awaitable<void> on_timer(bool expired);
  // False when the session ends (the record could not be sealed or sent).
  boost::asio::awaitable<bool> on_pace(Instant now);
  // False when the session ends.
  boost::asio::awaitable<bool> on_item(OutgoingItem item);
  void split(Held held);

  SessionStart start_;
  ChannelInputReceiver* inputs_;
  EndNoticeReceiver* ends_;
  proto::record::Reassembler reassembler_;
  TokenBucket pace_;
  std::pair<Outbox, Outgoing> outbox_pair_;
  // Filled by split() and emptied by on_pace() after the last record. The outbox is not read while
  // this is set, so records of two messages cannot interleave.
  std::optional<Sending> sending_;
  // Null until the first whole message arrives, so a channel that closes earlier never opens a
  // conversation or counts as established.
  std::unique_ptr<Conversation> conversation_;
  std::optional<EstablishedMark> established_;
  // Set once a record from the peer has opened. Until then the outbox stays unread and the
  // session's closes go to the relay alone, without a sealed close record.
  bool proven_ = false;
  // Cleared when the notice queue has ended, after which neither serve() nor on_frame() polls it.
  bool ends_open_ = true;
};

boost::asio::awaitable<void> Session::serve() {
  const Instant begun = start_.clock->now();
  const Instant expiry = begun + kSessionLifetime;
  // Two limits run side by side: expiry is fixed for the whole session, while deadline first
  // bounds the wait for the first record and is then moved on by each frame that on_frame()
  // accepts.
  Instant deadline = begun + kFirstRecordWithin;
  common::async::Alarm wake_at(start_.clock);
  for (;;) {
    // Epochs before the looks, so a value that comes after a look wakes the wait.
    const auto ends_seen = ends_->waits().epoch();
    const auto inputs_seen = inputs_->waits().epoch();
    const auto outgoing_seen = outgoing().waits().epoch();
    const Instant now = start_.clock->now();
    std::optional<Instant> next_send;
    if (sending_) {
      if (!start_.paced) {
        next_send = now;
      } else {
        const std::uint32_t cost = record_cost(*sending_);
        pace_.refill(now);
        auto wait = pace_.retry_after_many(cost, now);
        // The wait is rounded to whole nanoseconds: never wake before the tokens are there.
        if (wait == std::chrono::nanoseconds::zero() && pace_.tokens() < static_cast<double>(cost)) {
          // Suppose the bucket holds 99.9999999 tokens for a cost of 100 and the wait rounds to
          // zero. Without this nanosecond the pace timer would be due at once, on_pace() would
          // find too few tokens, and the loop would spin without suspending.
          wait = std::chrono::nanoseconds(1);
        }
        // Guards the addition against running past the clock's largest instant. If it would, no
        // pace timer is armed and the session timer alone wakes the loop.
        if (wait <= Instant::max() - now) next_send = now + wait;
      }
    }

    // 1. An end notice.
    if (ends_open_) {
      if (auto notice = ends_->try_recv()) {
        co_await on_notice(*notice);
        co_return;
      }
      // Asked only after try_recv() came back empty, so a notice still queued when the senders
      // went is handled first.
      if (ends_->ended()) ends_open_ = false;
    }
    // 2. The session timer.
    const Instant timer = std::min(expiry, deadline);
    if (now >= timer) {
      // When both limits have passed, expiry wins: a proven session then ends as
      // "session_expired", not "idle".
      co_await on_timer(now >= expiry);
      co_return;
    }
    // 3. The pace timer.
    if (next_send && now >= *next_send) {
      const bool paced = co_await on_pace(now);
      if (!paced) co_return;
      // Starting over after each record lets an end notice or the session timer cut in between two
      // records of a long message.
      continue;
    }
    // 4. The outbox, once the phone is proven and nothing is in flight.
    const bool read_outbox = proven_ && !sending_;
    if (read_outbox) {
      std::optional<OutgoingItem> item = outgoing().take_ready();
      if (item) {
        const bool went = co_await on_item(std::move(*item));
        if (!went) co_return;
        // A message has only been moved into sending_ here. The next pass computes its pace and
        // sends the first record.
        continue;
      }
    }
    // 5. The channel's next input.
    if (auto input = inputs_->try_recv()) {
      // The channel was closed from the other side, so nothing is written back.
      if (std::holds_alternative<channel_input::Closed>(*input)) co_return;
      auto outcome = co_await on_frame(std::move(std::get<channel_input::Data>(*input).bytes));
      if (std::holds_alternative<Stop>(outcome)) co_return;
      if (auto* notice = std::get_if<EndNotice>(&outcome)) {
        co_await on_notice(*notice);
        co_return;
      }
      // Counted from the start of this pass, not from the end of on_frame(). A record that
      // completes no message moves the deadline too.
      deadline = now + kIdleAfter;
      continue;
    }
    if (inputs_->ended()) co_return;

    // Nothing is ready: wait until something may be.
    const Instant wake = next_send ? std::min(timer, *next_send) : timer;
    wake_at.set(co_await boost::asio::this_coro::executor, wake);
    // The outbox is watched only while it is read: its epoch stands still
    // otherwise.
    common::async::WaitSet idle;
    auto& outgoing_waits = read_outbox ? outgoing().waits() : idle;
    (void)co_await common::async::wait_any(ends_->waits(), ends_seen, inputs_->waits(), inputs_seen,
                                           outgoing_waits, read_outbox ? outgoing_seen : idle.epoch(),
                                           wake_at.waits(), wake_at.seen());
  }
}

// An unproven session gets a plain channel close even if its whole lifetime is over, because
// send_close() is meant for a peer that has shown it can open records.
boost::asio::awaitable<void> Session::on_timer(bool expired) {
  if (!proven_) {
    co_await close_channel("handshake_timeout");
  } else if (expired) {
    co_await end("session_expired");
  } else {
    co_await end("idle");
  }
}

// Sends one record of the message in flight. True keeps the session going, also when the tokens
// were short and nothing was sent. The caller must have checked that sending_ is set.
boost::asio::awaitable<bool> Session::on_pace(Instant now) {
  if (start_.paced) {
    const std::uint32_t cost = record_cost(*sending_);
    // Too few tokens: the next pass arms the pace timer again.
    if (!pace_.try_take_many(static_cast<double>(cost), now)) co_return true;
  }
  // Cut from the message into its frame and sealed where it lies.
  std::vector<std::uint8_t> frame = proto::record::unsealed_record_frame(sending_->held.bytes, sending_->offset);
  // Byte 0 is the frame kind and byte 1 tells whether this is the last record. It must be read
  // before sealing, which overwrites everything from byte 1 on.
  const bool last = frame[1] == proto::record::kLast;
  if (!start_.transport.seal_in_place(std::span(frame).subspan(1))) co_return false;
  // Looked at right before the send, with no suspension in between, so the answer still holds when
  // the relay is called.
  if (channel_gone()) co_return false;
  auto sent = co_await start_.relay.send_data(start_.channel, std::move(frame));
  if (!sent) co_return false;
  // The last record left: the message's budget goes back to the outbox.
  if (last) sending_.reset();
  co_return true;
}

// Takes over the message and its budget. One that is too long is dropped together with its budget
// and leaves sending_ empty, so the next pass goes on with the following outbox item.
void Session::split(Held held) {
  if (held.bytes.size() > proto::record::kMaxMessage) {
    common::log_event(*session_logger(), spdlog::level::err, "an application message is too long; dropped",
                      {{"channel", start_.channel}, {"bytes", static_cast<std::int64_t>(held.bytes.size())}});
    return;
  }
  sending_.emplace(Sending{std::move(held)});
}

boost::asio::awaitable<bool> Session::on_item(OutgoingItem item) {
  switch (item.kind) {
    case OutgoingItem::Kind::Message:
      if (item.held) split(std::move(*item.held));
      co_return true;
    case OutgoingItem::Kind::Revoked:
      co_await close_revoked();
      co_return false;
    case OutgoingItem::Kind::Overflowed:
      common::log_event(*session_logger(), spdlog::level::debug,
                        "no room for an event that must be sent; ending the session",
                        {{"channel", start_.channel}, {"device", device_log()}});
      co_await end("done");
      co_return false;
  }
  co_return false;
}

// Handles one frame: check the kind byte, open the record, mark the session proven, feed the
// reassembler, and pass a completed message to the conversation. On each failure path the channel
// has been closed before Stop is returned.
boost::asio::awaitable<FrameOutcome> Session::on_frame(std::vector<std::uint8_t> frame) {
  if (frame.empty() || frame.front() != kRecordFrame) {
    common::log_event(*session_logger(), spdlog::level::debug,
                      "a frame that is not a record on an established channel",
                      {{"channel", start_.channel}, {"device", device_log()}});
    if (proven_) (void)co_await send_close("protocol_error");
    co_await close_channel("protocol_error");
    co_return Stop{};
  }
  // Opened where it lies; the reassembler copies the plaintext out once.
  auto opened = start_.transport.open_in_place(std::span(frame).subspan(1));
  if (!opened) {
    common::log_event(*session_logger(), spdlog::level::debug, "a record could not be opened",
                      {{"channel", start_.channel},
                       {"device", device_log()},
                       {"bytes", static_cast<std::int64_t>(frame.size() - 1)}});
    // No sealed close record goes first here, unlike the other protocol failures of a proven
    // session.
    co_await close_channel("decrypt_failed");
    co_return Stop{};
  }
  if (!proven_) {
    // Set as soon as a record opens, before its content is looked at, so even a record that then
    // breaks the record layer is answered with a sealed reason.
    proven_ = true;
    start_.manager->proved_key(start_.device, start_.serial);
  }
  auto pushed = reassembler_.push(*opened);
  // The opened plaintext lies inside this buffer, so it may be freed only after push() has
  // returned.
  frame = {};
  if (std::holds_alternative<proto::record::pushed::Partial>(pushed)) co_return Go{};
  if (auto* message = std::get_if<proto::record::pushed::Message>(&pushed)) {
    if (!conversation_) {
      // The mark comes before open(), so the manager already counts the device when the handler
      // starts its conversation.
      established_.emplace(start_.manager, start_.device);
      conversation_ = start_.handler->open(SessionPeer{start_.device, start_.channel, start_.version},
                                           start_.stored, outbox());
    }
    // A notice already waiting wins over the message, which is dropped.
    if (ends_open_) {
      if (auto notice = ends_->try_recv()) co_return *notice;
    }
    auto reason = conversation_->on_message(std::move(message->bytes));
    if (reason) {
      // The conversation ends the session by returning a reason, which the device receives in a
      // sealed close record.
      co_await end(*reason);
      co_return Stop{};
    }
    co_return Go{};
  }
  if (std::holds_alternative<proto::record::pushed::Notice>(pushed)) {
    // The peer sent a close notice itself, so the channel is closed without a close record in
    // return.
    co_await close_channel("done");
    co_return Stop{};
  }
  const auto cause = std::get<proto::record::pushed::Broken>(pushed).cause;
  const bool too_large = cause == proto::record::BrokenCause::MessageTooLarge;
  common::log_event(*session_logger(), spdlog::level::debug, "a record broke the record layer",
                    {{"channel", start_.channel},
                     {"device", device_log()},
                     {"error", too_large ? "MessageTooLarge" : "Protocol"}});
  (void)co_await send_close(too_large ? "message_too_large" : "protocol_error");
  co_await close_channel("protocol_error");
  co_return Stop{};
}

// True only if the relay took the frame. The view must stay valid across the send; callers pass
// literals or a string in a coroutine frame that waits for this one.
boost::asio::awaitable<bool> Session::send_close(std::string_view reason) {
  if (channel_gone()) co_return false;
  auto record = proto::record::notice_record(reason);
  if (!record) co_return false;
  auto sealed = start_.transport.seal(*record);
  if (!sealed) co_return false;
  std::vector<std::uint8_t> frame;
  frame.reserve(sealed->size() + 1);
  frame.push_back(kRecordFrame);
  frame.insert(frame.end(), sealed->begin(), sealed->end());
  auto sent = co_await start_.relay.send_data(start_.channel, std::move(frame));
  co_return sent.has_value();
}

// The reason is taken by value so that it lives in this coroutine's frame while the relay call is
// pending.
boost::asio::awaitable<void> Session::close_channel(std::string reason) {
  if (channel_gone()) co_return;
  co_await start_.relay.close_channel(start_.channel, std::move(reason));
}

boost::asio::awaitable<void> Session::end(std::string_view reason) {
  (void)co_await send_close(reason);
  co_await close_channel("done");
}

boost::asio::awaitable<void> Session::on_notice(EndNotice notice) {
  switch (notice) {
    case EndNotice::Revoked:
      co_await tell_revoked();
      break;
    case EndNotice::Shutdown:
      if (proven_) {
        co_await end("shutdown");
      } else {
        co_await close_channel("done");
      }
      break;
    case EndNotice::Replaced:
      if (proven_) {
        co_await end("done");
      } else {
        co_await close_channel("done");
      }
      break;
  }
}

// The conversation hears of the revocation before anything is sent. A proven peer gets a sealed
// "revoked" record, and the observer then hears close_sent() and, only if the manager reports that
// the peer closed by itself, acknowledged(). If the record could not be sent, neither is reported.
boost::asio::awaitable<void> Session::tell_revoked() {
  if (conversation_) conversation_->on_revoked();
  if (!proven_) {
    co_await close_channel("done");
    co_return;
  }
  const bool close_sent = co_await send_close("revoked");
  if (!close_sent) co_return;
  if (start_.observer) start_.observer->close_sent(start_.device);
  const bool by_itself =
      co_await start_.manager->peer_closed_by_itself(start_.relay, start_.channel, inputs_);
  if (by_itself && start_.observer) start_.observer->acknowledged(start_.device);
}

boost::asio::awaitable<void> Session::close_revoked() {
  common::log_event(*session_logger(), spdlog::level::debug,
                    "closing a session as revoked behind its answers",
                    {{"channel", start_.channel}, {"device", device_log()}});
  (void)start_.manager->end_device_but(start_.device, start_.serial, EndNotice::Revoked);
  co_await tell_revoked();
}

}  // namespace session_detail

boost::asio::awaitable<void> run_session(SessionStart start, ChannelInputReceiver inputs,
                                         EndNoticeReceiver ends) {
  // The receivers are parameters in this coroutine's frame and the session is a local, so it is
  // destroyed before them and its pointers stay valid through its destructor.
  session_detail::Session session(std::move(start), &inputs, &ends);
  co_await session.serve();
}

}  // namespace mirbex::tunnel
