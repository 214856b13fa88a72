/*
 * Answers the opening handshake of a relay channel and decides whether the phone behind it gets an
 * encrypted session. `respond` takes the first frame from the channel's input queue, checks it
 * from the cheapest test to the dearest, asks the device registry for a verdict and sends back an
 * acceptance or a refusal. Its waits on the queue go through `next`, which also watches the
 * deadline and an optional queue of end notices. After a refusal, `peer_closed_by_itself` gives
 * the phone time to close the channel, and that closing can be reported to the observer as an
 * acknowledgement.
 */
#include "mirbex/tunnel/channel/handshake.hpp"

#include <boost/asio/this_coro.hpp>

#include "log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/tunnel/proto/frame.hpp"

namespace mirbex::tunnel::handshake {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;

namespace {

void log_channel_debug(std::string_view message, const ChannelCtx& ctx) {
  const std::string device = ctx.device.log();
  common::log_event(*logger(), spdlog::level::debug, message, {{"channel", ctx.channel}, {"device", device}});
}

std::string_view refuse_reason_name(RefuseReason reason) {
  switch (reason) {
    case RefuseReason::VersionMismatch:
      return "VersionMismatch";
    case RefuseReason::Revoked:
      return "Revoked";
    case RefuseReason::UnknownDevice:
      return "UnknownDevice";
    case RefuseReason::Expired:
      return "Expired";
    case RefuseReason::Busy:
      return "Busy";
  }
  // Reached only by a value outside the enum.
  return "Busy";
}

// The verdict, or Busy when the lookup takes longer than its limit.
struct LookupPlace {
  std::optional<Verdict> verdict;
};

// The result goes into a shared slot rather than a return value, so the slot stays valid whichever
// of the lookup and its time limit ends first.
asio::awaitable<void> look_up(std::shared_ptr<DeviceRegistry> registry, Bytes32 key,
                              std::shared_ptr<LookupPlace> place) {
  Verdict got;
  got = co_await registry->verdict(key);
  place->verdict = std::move(got);
}

asio::awaitable<Verdict> verdict_within(std::shared_ptr<DeviceRegistry> registry, Bytes32 key,
                                        std::shared_ptr<common::async::Clock> clock) {
  auto place = std::make_shared<LookupPlace>();
  (void)co_await common::async::within(std::move(clock), kLookup, look_up(registry, key, place));
  // This relies on a default-made Verdict being Busy; with another default, a slow registry would
  // be answered as something else.
  Verdict out;
  if (place->verdict) out = std::move(*place->verdict);
  co_return out;  // Busy when the limit came first
}

}  // namespace

// Waits for whatever comes first and reports it in a fixed order: end notice, input, ended queue,
// deadline. Inputs still queued are therefore delivered before Ended, and one already waiting is
// delivered even when the deadline has passed. A notice is only seen here, not taken from its
// queue. `ends` may be null.
asio::awaitable<Next> next(ChannelInputReceiver& inputs, std::shared_ptr<common::async::Clock> clock,
                           Instant deadline, EndNoticeReceiver* ends) {
  Next out;
  for (;;) {
    // The epochs are read before the queues are checked. Something that arrives between a check
    // and the wait below then moves the epoch, and the wait returns at once instead of missing it.
    const auto seen = inputs.waits().epoch();
    const auto ends_seen = ends ? ends->waits().epoch() : 0;
    if (ends && ends->size() > 0) {
      out.kind = Next::Kind::Notice;
      break;
    }
    if (auto input = inputs.try_recv()) {
      out.kind = Next::Kind::Input;
      out.input = std::move(*input);
      break;
    }
    if (inputs.ended()) {
      out.kind = Next::Kind::Ended;
      break;
    }
    const auto now = clock->now();
    if (now >= deadline) {
      out.kind = Next::Kind::TimedOut;
      break;
    }
    common::async::Alarm limit(clock);
    limit.set(co_await asio::this_coro::executor, deadline);
    // Without a notice queue, a set of its own that never moves stands in.
    common::async::WaitSet no_notices;
    auto& notices = ends ? ends->waits() : no_notices;
    (void)co_await common::async::wait_any(inputs.waits(), seen, notices, ends ? ends_seen : no_notices.epoch(),
                                           limit.waits(), limit.seen());
  }
  co_return out;
}

// True only when the phone ended the channel, with PeerClosed or Done. A Closed input with another
// reason gives false but needs no closing from here, since the channel is gone already.
asio::awaitable<bool> peer_closed_by_itself(RelayHandle relay, std::uint32_t channel,
                                            std::shared_ptr<common::async::Clock> clock,
                                            ChannelInputReceiver& inputs, EndNoticeReceiver* ends) {
  // Fixed once for the whole wait, so a phone that keeps sending data cannot stretch it.
  const Instant deadline = clock->now() + kRefusalWait;
  bool closed_by_phone = false;
  bool close_it = false;
  for (;;) {
    Next got;
    got = co_await next(inputs, clock, deadline, ends);
    if (got.kind == Next::Kind::Input) {
      if (const auto* closed = std::get_if<channel_input::Closed>(&*got.input)) {
        closed_by_phone = closed->reason == ClosedReason::PeerClosed || closed->reason == ClosedReason::Done;
        break;
      }
      continue;  // data frames are discarded
    }
    // Time ran out, the queue ended, or the channel is to end now.
    close_it = true;
    break;
  }
  if (close_it) {
    std::string reason = "done";
    co_await relay.close_channel(channel, std::move(reason));
  }
  co_return closed_by_phone;
}

// Picks the highest version both sides know. A range that starts at 0 or runs backwards, such as 3
// to 2, is refused before anything is compared.
HandshakeDecision choose_version(std::uint16_t lowest, std::uint16_t highest) {
  const bool valid = lowest >= 1 && lowest <= highest;
  if (!valid) return HandshakeDecision::Refuse(RefuseReason::VersionMismatch);
  // Capping at our highest can land below the phone's lowest, and a phone that is too old lands
  // below ours. The check against the larger of the two lowest versions catches both cases.
  const std::uint16_t chosen = std::min<std::uint16_t>(highest, kHighestVersion);
  if (chosen < std::max<std::uint16_t>(lowest, kLowestVersion))
    return HandshakeDecision::Refuse(RefuseReason::VersionMismatch);
  return HandshakeDecision::Accept(chosen);
}

std::string decision_text(const HandshakeDecision& decision) {
  if (decision.accept) return "Accept { selected: " + std::to_string(decision.selected) + " }";
  return "Refuse(" + std::string(refuse_reason_name(decision.reason)) + ")";
}

namespace {

// Closes the channel at the relay with `why`.
asio::awaitable<void> close_with(const ChannelCtx& ctx, const char* why) {
  std::string reason = why;
  co_await ctx.relay.close_channel(ctx.channel, std::move(reason));
}

// The version range matters only for an active device, so a revoked phone with an unsuitable
// version is still told Revoked. `range` must hold a value; `respond` leaves earlier when it does
// not.
HandshakeDecision decision_of_verdict(const Verdict& verdict,
                                      const std::optional<std::pair<std::uint16_t, std::uint16_t>>& range) {
  switch (verdict.kind) {
    case Verdict::Kind::Active:
      return choose_version(range->first, range->second);
    case Verdict::Kind::Revoked:
      return HandshakeDecision::Refuse(RefuseReason::Revoked);
    case Verdict::Kind::Unknown:
      return HandshakeDecision::Refuse(RefuseReason::UnknownDevice);
    case Verdict::Kind::Expired:
      return HandshakeDecision::Refuse(RefuseReason::Expired);
    case Verdict::Kind::Busy:
      return HandshakeDecision::Refuse(RefuseReason::Busy);
  }
  return HandshakeDecision::Refuse(RefuseReason::Busy);
}

}  // namespace

// Gives a channel only when the handshake was accepted and the answer was sent; each other way out
// returns none. The order of the steps matters: no answer depends on the registry until the
// phone's key has matched the device named for the channel.
asio::awaitable<std::optional<EstablishedChannel>> respond(ChannelCtx ctx,
                                                           std::shared_ptr<DeviceRegistry> registry,
                                                           std::shared_ptr<NoticeObserver> observer,
                                                           ChannelInputReceiver& inputs,
                                                           EndNoticeReceiver* ends) {
  std::optional<EstablishedChannel> out;
  // 1. The first input, 5 s at most.
  Next first;
  first = co_await next(inputs, ctx.clock, ctx.clock->now() + kFirstFrame, ends);
  std::vector<std::uint8_t> frame;
  switch (first.kind) {
    case Next::Kind::TimedOut:
      co_await close_with(ctx, "handshake_timeout");
      co_return out;
    case Next::Kind::Ended:
    case Next::Kind::Notice:
      co_await close_with(ctx, "done");
      co_return out;
    case Next::Kind::Input:
      break;
  }
  // The channel is closed already, so there is nothing to close at the relay.
  if (std::holds_alternative<channel_input::Closed>(*first.input)) co_return out;
  frame = std::move(std::get<channel_input::Data>(*first.input).bytes);

  // 2. to 4. The frame's header.
  const auto hs1 = proto::frame::read_hs1_frame(frame);
  if (!hs1) {
    log_channel_debug("a channel did not start with a handshake", ctx);
    co_await close_with(ctx, "protocol_error");
    co_return out;
  }
  if (hs1->version != proto::frame::kHsVersion) {
    // No Noise state exists yet, so this refusal goes out as a plain reject frame. The channel is
    // closed whether or not the send succeeded, and the result is not looked at.
    auto reject = proto::frame::hs_reject_frame(0, 0);
    std::expected<void, RequestError> sent;
    sent = co_await ctx.relay.send_data(ctx.channel, std::move(reject));
    co_await close_with(ctx, "done");
    co_return out;
  }
  if (hs1->kind != proto::frame::kKindSession) {
    log_channel_debug("a session channel carried another kind of handshake", ctx);
    co_await close_with(ctx, "protocol_error");
    co_return out;
  }
  // 5. The token comes before any cryptography.
  if (!ctx.admit_handshake()) {
    log_channel_debug("too many handshakes; dropping one", ctx);
    co_await close_with(ctx, "handshake_failed");
    co_return out;
  }
  // 6. Noise message 1.
  auto responder = E2eResponder::read_hs1(ctx.identity->key, false, hs1->message);
  if (!responder) {
    log_channel_debug("the first handshake message was refused", ctx);
    co_await close_with(ctx, "handshake_failed");
    co_return out;
  }
  // 7. The key must be the device the relay named.
  const Bytes32 peer = responder->peer_static();
  // The device id is derived from the key the phone used in the handshake, so a channel opened
  // under one device's name cannot be completed with another device's key.
  if (!(device_id_of(peer) == ctx.device)) {
    log_channel_debug("the handshake key is not the device the relay named", ctx);
    co_await close_with(ctx, "handshake_failed");
    co_return out;
  }
  // 8. A version range.
  const auto range = responder->offered();
  if (!range) {
    co_await close_with(ctx, "handshake_failed");
    co_return out;
  }
  // 9. to 11. The verdict and the decision.
  Verdict verdict;
  // Looked up by the key itself, not by the id the relay gave.
  verdict = co_await verdict_within(registry, peer, ctx.clock);
  const HandshakeDecision decision = decision_of_verdict(verdict, range);
  {
    const std::string device = ctx.device.log();
    const std::string text = decision_text(decision);
    common::log_event(*logger(), spdlog::level::debug, "handshake answered",
                      {{"channel", ctx.channel}, {"device", device}, {"decision", text}});
  }
  // 13. The answer.
  auto written = std::move(*responder).write_hs2(nullptr, kLowestVersion, kHighestVersion, decision);
  if (!written) {
    co_await close_with(ctx, "handshake_failed");
    co_return out;
  }
  auto hs2 = proto::frame::hs2_frame(written->message);
  std::expected<void, RequestError> sent;
  sent = co_await ctx.relay.send_data(ctx.channel, std::move(hs2));
  // The phone may never have got the answer, so there is no wait for its closing and nothing is
  // acknowledged.
  if (!sent) co_return out;
  // The transport and the device record are both moved into the result, so both must be there
  // besides the acceptance.
  if (decision.accept && written->established && verdict.device) {
    out.emplace(EstablishedChannel{std::move(written->established->transport), std::move(*verdict.device),
                                   decision.selected});
    co_return out;
  }
  // 15. Refused: the phone is given its time to close the channel itself.
  bool by_phone = false;
  by_phone = co_await peer_closed_by_itself(ctx.relay, ctx.channel, ctx.clock, inputs, ends);
  // The phone closing the channel itself is taken as the sign that it read the refusal. Only
  // Revoked and Expired are reported; after Busy, UnknownDevice or VersionMismatch there is
  // nothing to acknowledge. A wait that ran out reports nothing either.
  if (by_phone && observer && !decision.accept &&
      (decision.reason == RefuseReason::Revoked || decision.reason == RefuseReason::Expired))
    observer->acknowledged(ctx.device);
  co_return out;
}

}  // namespace mirbex::tunnel::handshake
