// The task of one pair channel: the pairing handshake, the phone's request
// and then the prompt that waits for the user's check code.

#include <boost/asio/this_coro.hpp>

#include "../log.hpp"
#include "channel_parts.hpp"
#include "mirbex/common/async/wait_set.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/proto/frame.hpp"

namespace mirbex::tunnel {

namespace pair_channel {

// After the handshake: the phone's request, then the prompt.
asio::awaitable<void> ask(std::shared_ptr<Pairing> pairing, Wire& wire, std::uint64_t window, Bytes32 key,
                          Sas code, std::shared_ptr<common::async::Event> claim) {
  // One limit of 5 s covers the whole wait: a frame that gives no full request yet goes round the
  // loop without moving it.
  const auto until = wire.now() + kRequestWithin;
  std::optional<rpc::Request> request;
  for (;;) {
    // Epochs before the looks; the claim is preferred to an input that
    // came with it, the deadline to an input too.
    const auto claim_seen = claim->waits().epoch();
    const auto input_seen = wire.input().waits().epoch();
    if (claim->is_set()) {
      co_await wire.close("pairing_closed");
      co_return;
    }
    const auto now = wire.now();
    if (now >= until) {
      co_await wire.close("handshake_timeout");
      co_return;
    }
    std::optional<ChannelInput> got = wire.input().try_recv();
    if (!got) {
      if (wire.input().ended()) co_return;
      co_await wire.wait_for(&claim->waits(), claim_seen, &wire.input().waits(), input_seen, until);
      continue;
    }
    auto* data = std::get_if<channel_input::Data>(&*got);
    if (!data) co_return;
    auto read = co_await wire.read(std::move(data->bytes));
    if (std::holds_alternative<read_result::NothingYet>(read)) continue;
    if (std::holds_alternative<read_result::Ended>(read)) co_return;
    if (auto* bad = std::get_if<read_result::BadRequest>(&read)) {
      co_await wire.answer_error(bad->id, rpc::RpcError::bad_request());
      co_await wire.end("protocol_error", "protocol_error");
      co_return;
    }
    request.emplace(std::move(std::get<rpc::Request>(read)));
    break;
  }
  const bool idem = request->idem.has_value();
  auto asked = Asked::read(request->method, std::move(request->params), idem);
  if (!asked) {
    common::log_event(*logger(), spdlog::level::debug, "the first request on a pair channel was refused",
                      {{"channel", std::to_string(wire.channel())},
                       {"device", wire.device().log()},
                       {"code", std::string(rpc::as_str(asked.error().code))}});
    co_await wire.answer_error(request->id, asked.error());
    co_await wire.end("protocol_error", "protocol_error");
    co_return;
  }
  // The name is shown in the desktop's prompt, where the user has to type the check code. A name
  // that holds the code would put it in front of the user there, so the request is refused, and
  // the log line leaves the name out.
  if (code.appears_in(asked->device_name)) {
    debug("a device name carried the check code", wire.channel(), wire.device());
    co_await wire.answer_error(request->id, rpc::RpcError::bad_request());
    co_await wire.end("protocol_error", "protocol_error");
    co_return;
  }
  auto name = sanitize_device_name(asked->device_name, asked->platform);
  const std::string shown = name ? *name : asked->platform;
  auto [decisions_tx, decisions_rx] = common::async::Channel<Decision>::make(kDecisionQueue);
  const auto& deps = Pairing::Access::deps(*pairing);
  const std::int64_t now_ms = deps.now_ms();
  const std::int64_t confirm_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPromptFor).count();
  // The prompt lasts 120000 ms. The check comes before the sum, since signed overflow is
  // undefined: a clock less than 120000 ms below the largest value gives that value as the
  // deadline.
  const std::int64_t deadline_ms = now_ms > std::numeric_limits<std::int64_t>::max() - confirm_ms
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : now_ms + confirm_ms;
  std::unique_ptr<pairing_state::Window> taken;
  {
    std::lock_guard hold(Pairing::Access::mutex(*pairing));
    auto& inner = Pairing::Access::inner(*pairing);
    // The window may have closed, been replaced or gone to another phone since the handshake. The
    // number tells this window from a later one, and Open tells that it is unclaimed, so of
    // several phones with a finished handshake the first to get here has it and the others leave
    // with pairing_closed.
    if (inner.number == window && inner.kind == PhaseKind::Open) {
      taken = std::move(inner.window);
      inner.kind = PhaseKind::AwaitingCode;
      inner.claim = pairing_state::Claim{shown, asked->platform, decisions_tx, deadline_ms, kAttempts};
    }
  }
  // The claim keeps its own copy of the sender. With this one gone, dropping the claim can end the
  // queue, which the prompt reads as a denial.
  decisions_tx = {};
  if (!taken) {
    co_await wire.close("pairing_closed");
    co_return;
  }
  LinkHold hold = std::move(taken->hold);
  pairing_state::dismiss(std::move(taken));
  common::log_event(*logger(), spdlog::level::info, "a device asked to pair; waiting for its code",
                    {{"device", wire.device().log()}, {"platform", asked->platform}});
  Pairing::Access::changed(*pairing);
  const auto deadline = wire.now() + kPromptFor;
  Json pending = Json::object();
  // The same 120 s as kPromptFor, written out as a number: the two have to change together.
  pending["confirm_timeout_s"] = 120;
  pending["state"] = "pending";
  const bool answered = co_await wire.answer(request->id, pending);
  // The phase has left Open above, so from here on a failure has to finish the pairing; a bare
  // return would leave it at AwaitingCode with no task serving it.
  if (!answered) {
    pairing->finish(window, PairingOutcome::of(PairingOutcome::Kind::Interrupted));
    co_return;
  }
  co_await prompt(pairing, wire, std::move(*asked), std::move(hold), window, key, code, deadline,
                  std::move(decisions_rx));
}

}  // namespace pair_channel

namespace asio = boost::asio;
using pair_channel::Bytes;
using pair_channel::Input;
using pair_channel::Instant;
using pair_channel::PhaseKind;

// The checks run in order: frame, version, kind, admission, keys, then the window. The pairing's
// inner state is not touched before the lock below, so the returns ahead of it have nothing to
// undo there.
asio::awaitable<void> serve_pair_channel(std::shared_ptr<Pairing> pairing, RelayHandle relay,
                                         std::uint32_t channel, DeviceId device, SharedIdentity identity,
                                         Input input, std::function<bool()> admit) {
  using namespace pair_channel;
  const auto& deps = Pairing::Access::deps(*pairing);
  Wire wire(std::move(relay), channel, device, std::move(input), deps.clock);
  auto first = co_await wire.next(wire.now() + kFirstFrameWithin);
  if (first.kind == Next::Kind::Timeout) {
    co_await wire.close("handshake_timeout");
    co_return;
  }
  if (first.kind == Next::Kind::Ended) co_return;
  const auto hs1 = proto::frame::read_hs1_frame(first.bytes);
  if (!hs1) {
    debug("a pair channel did not start with a handshake", channel, device);
    co_await wire.close("protocol_error");
    co_return;
  }
  if (hs1->version != proto::frame::kHsVersion) {
    co_await wire.send_frame(
        proto::frame::hs_reject_frame(proto::frame::kHsVersion, proto::frame::kHsVersion));
    co_await wire.close("done");
    co_return;
  }
  if (hs1->kind != proto::frame::kKindPair) {
    debug("a pair channel carried another kind of handshake", channel, device);
    co_await wire.close("protocol_error");
    co_return;
  }
  // Asked after the frame checks and before read_hs1, so a malformed frame does not reach it and a
  // refused channel costs no key work. An empty admit lets the channel through.
  if (admit && !admit()) {
    debug("too many handshakes; dropping one", channel, device);
    co_await wire.close("handshake_failed");
    co_return;
  }
  auto responder = E2eResponder::read_hs1(identity->key, true, hs1->message);
  if (!responder) {
    debug("the first handshake message was refused", channel, device);
    co_await wire.close("handshake_failed");
    co_return;
  }
  const Bytes32 key = responder->peer_static();
  // The commit derives the device's id from this key again, so this equality is what makes the
  // device that is added the one the relay named.
  if (device_id_of(key) != device) {
    debug("the handshake key is not the device the relay named", channel, device);
    co_await wire.close("handshake_failed");
    co_return;
  }
  if (!responder->offered()) {
    co_await wire.close("handshake_failed");
    co_return;
  }
  const auto [lowest, highest] = *responder->offered();
  // An offer of versions 1 to 3 is accepted as 1, an offer of 2 to 3 is refused. The refusal is
  // not sent here but written into the second handshake message.
  const auto decision = lowest == 1 && highest >= 1
                            ? HandshakeDecision::Accept(1)
                            : HandshakeDecision::Refuse(RefuseReason::VersionMismatch);
  std::optional<std::expected<Hs2Written, NoiseError>> written;
  auto claim = std::make_shared<common::async::Event>();
  std::uint64_t window = 0;
  {
    // Held while the message is written, so that the window and its secret cannot be taken away
    // meanwhile. The block must stay free of co_await, which would keep the mutex locked across a
    // suspension.
    std::lock_guard hold(Pairing::Access::mutex(*pairing));
    auto& inner = Pairing::Access::inner(*pairing);
    if (inner.kind == PhaseKind::Open && inner.window) {
      written.emplace(std::move(*responder).write_hs2(&inner.window->secret, 1, 1, decision));
      if (*written && decision.accept) {
        auto& candidates = inner.window->candidates;
        // A count of 1 means that the list holds the last reference: the channel that made the
        // event has returned. Dropping such entries keeps the list from growing with abandoned
        // handshakes.
        std::erase_if(candidates, [](const auto& c) { return c.use_count() == 1; });
        candidates.push_back(claim);
      }
      window = inner.number;
    }
  }
  // An empty optional means that no window was open; one that holds an error, checked next, means
  // that the message could not be written.
  if (!written) {
    debug("a pairing handshake without a window", channel, device);
    co_await wire.close("pairing_closed");
    co_return;
  }
  if (!*written) {
    co_await wire.close("handshake_failed");
    co_return;
  }
  auto& hs2 = **written;
  if (!decision.accept) {
    const bool refusal_sent = co_await wire.send_frame(proto::frame::hs2_frame(hs2.message));
    if (!refusal_sent) co_return;
    const bool closed = co_await wire.closed_within(kCloseWithin);
    if (!closed) co_await wire.close("done");
    co_return;
  }
  if (!hs2.established || !hs2.established->code) {
    co_await wire.close("handshake_failed");
    co_return;
  }
  const Sas code = *hs2.established->code;
  const bool sent = co_await wire.send_frame(proto::frame::hs2_frame(hs2.message));
  if (!sent) co_return;
  wire.establish(std::move(hs2.established->transport));
  // The code and the key are copied out, so the rest of the result is dropped now instead of
  // living through the prompt. hs2 refers into it and must not be used after this.
  written.reset();
  co_await ask(pairing, wire, window, key, code, claim);
}

}  // namespace mirbex::tunnel
