// The task of one pair channel: the pairing handshake, the phone's request
// and the prompt that waits for the user's check code.

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "../log.hpp"
#include "mirbex/common/async/alarm.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/tunnel/channel/limiter.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/noise.hpp"
#include "mirbex/tunnel/proto/frame.hpp"
#include "mirbex/tunnel/proto/record.hpp"
#include "mirbex/tunnel/rpc/envelope.hpp"
#include "state.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using Instant = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;
using Input = common::async::Channel<ChannelInput>::Receiver;
using PhaseKind = PairingPhase::Kind;

namespace pair_channel {

constexpr auto kFirstFrameWithin = std::chrono::seconds(5);
constexpr auto kRequestWithin = std::chrono::seconds(5);
constexpr auto kCloseWithin = std::chrono::seconds(5);
constexpr auto kPromptFor = std::chrono::seconds(120);
constexpr auto kIdleFor = std::chrono::seconds(90);
constexpr auto kDeclareWithin = std::chrono::seconds(10);
constexpr std::size_t kMaxRequest = 4096;
constexpr double kRecordBurst = 40.0;
constexpr double kRecordRate = 20.0;
constexpr std::uint8_t kAttempts = 3;

void debug(std::string_view message, std::uint32_t channel, const DeviceId& device) {
  common::log_event(*logger(), spdlog::level::debug, message,
                    {{"channel", std::to_string(channel)}, {"device", device.log()}});
}

// The next input, the end of the queue or the deadline.
struct Next {
  enum class Kind { Data, Ended, Timeout } kind = Kind::Ended;
  Bytes bytes;
};

// What a read frame gave.
namespace read_result {
struct NothingYet {};
struct Ended {};
struct BadRequest {
  std::uint32_t id = 0;
};
}  // namespace read_result
using ReadResult =
    std::variant<read_result::NothingYet, rpc::Request, read_result::BadRequest, read_result::Ended>;

// The phone's pairing request.
struct Asked {
  std::string device_name;
  std::string platform;
  std::string app_version;

  static std::expected<Asked, rpc::RpcError> read(std::string_view method, rpc::Params params, bool idem);
};

std::expected<Asked, rpc::RpcError> Asked::read(std::string_view method, rpc::Params params, bool idem) {
  if (method != "pair.request") return std::unexpected(rpc::RpcError(rpc::ErrorCode::NotAllowed));
  Asked asked;
  auto name = params.opt_string("device_name", 64);
  if (!name) return std::unexpected(name.error());
  if (!*name) return std::unexpected(rpc::RpcError::bad_request());
  asked.device_name = std::move(**name);
  auto platform = params.opt_one_of("platform", {"macos", "windows", "linux", "ios", "android", "ohos"});
  if (!platform) return std::unexpected(platform.error());
  if (!*platform) return std::unexpected(rpc::RpcError::bad_request());
  asked.platform = std::move(**platform);
  auto version = params.opt_string("app_version", 32);
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::unexpected(rpc::RpcError::bad_request());
  for (const char c : **version) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return std::unexpected(rpc::RpcError::bad_request());
  }
  asked.app_version = std::move(**version);
  if (idem) return std::unexpected(rpc::RpcError::bad_request());
  if (!params.empty() || params.shared()->leftover.load())
    return std::unexpected(rpc::RpcError::bad_request());
  return asked;
}

Json result_of(const PairingOutcome& outcome, const std::optional<std::string>& desktop_name) {
  using K = PairingOutcome::Kind;
  Json out = Json::object();
  const auto rejected = [&](std::string_view reason) {
    out["reason"] = std::string(reason);
    out["result"] = "rejected";
  };
  switch (outcome.kind) {
    case K::Accepted:
      out["result"] = "accepted";
      if (desktop_name && !desktop_name->empty()) out["desktop_name"] = *desktop_name;
      break;
    case K::CodeMismatch:
      rejected("code_mismatch");
      break;
    case K::TooManyDevices:
      rejected("too_many_devices");
      break;
    case K::RelayError:
      rejected("relay_error");
      break;
    case K::TimedOut:
      out["result"] = "timeout";
      break;
    default:
      rejected("denied");
      break;
  }
  return out;
}

// Whether `typed` is the code's six digits, with spaces anywhere.
bool code_matches(const Sas& code, std::string_view typed) {
  std::string got;
  got.reserve(typed.size());
  bool plain = true;
  for (const char c : typed) {
    if (c == ' ') continue;
    if (c < '0' || c > '9') plain = false;
    got.push_back(c);
  }
  std::string expected;
  for (const auto d : code.digits()) expected.push_back(static_cast<char>('0' + d));
  const bool same = plain && common::constant_time_eq(got, expected);
  wipe_text(got);
  wipe_text(expected);
  return same;
}

// The channel before and after its handshake: the relay's side of it, its
// input queue and, once established, its records.
class Wire {
 public:
  Wire(RelayHandle relay, std::uint32_t channel, DeviceId device, Input input,
       std::shared_ptr<common::async::Clock> clock)
      : relay_(std::move(relay)),
        channel_(channel),
        device_(device),
        input_(std::move(input)),
        clock_(std::move(clock)),
        limiter_(kRecordRate, kRecordBurst, clock_->now()),
        last_record_(clock_->now()) {}

  void establish(Transport transport) {
    transport_.emplace(std::move(transport));
    limiter_ = TokenBucket(kRecordRate, kRecordBurst, clock_->now());
    last_record_ = clock_->now();
  }

  Instant now() const { return clock_->now(); }
  Instant last_record() const { return last_record_; }
  std::uint32_t channel() const { return channel_; }
  const DeviceId& device() const { return device_; }
  Input& input() { return input_; }

  asio::awaitable<void> close(std::string reason) {
    co_await relay_.close_channel(channel_, std::move(reason));
  }

  asio::awaitable<bool> send_frame(Bytes frame) {
    auto sent = co_await relay_.send_data(channel_, std::move(frame));
    co_return sent.has_value();
  }

  // The next input until `until`.
  asio::awaitable<Next> next(Instant until) {
    Next out;
    for (;;) {
      const auto seen = input_.waits().epoch();
      if (auto got = input_.try_recv()) {
        take(std::move(*got), out);
        break;
      }
      if (input_.ended()) break;
      const auto at = now();
      if (at >= until) {
        out.kind = Next::Kind::Timeout;
        break;
      }
      co_await wait_for(&input_.waits(), seen, until);
    }
    co_return out;
  }

  // Until `waits` may have moved on past `seen`, or `until` passes. Nothing
  // is taken here: what came is read by the caller's next look, so a value
  // that arrives while the limit wins stays queued.
  asio::awaitable<void> wait_for(common::async::WaitSet* waits, std::uint64_t seen, Instant until) {
    const auto at = now();
    if (at >= until) co_return;
    common::async::Alarm limit(clock_);
    limit.set(co_await asio::this_coro::executor, until);
    (void)co_await common::async::wait_either(*waits, seen, limit.waits(), limit.seen());
  }
  // The same for two sets.
  asio::awaitable<void> wait_for(common::async::WaitSet* first, std::uint64_t first_seen,
                                 common::async::WaitSet* second, std::uint64_t second_seen, Instant until) {
    const auto at = now();
    if (at >= until) co_return;
    common::async::Alarm limit(clock_);
    limit.set(co_await asio::this_coro::executor, until);
    (void)co_await common::async::wait_any(*first, first_seen, *second, second_seen, limit.waits(), limit.seen());
  }

  asio::awaitable<ReadResult> read(Bytes frame) {
    ReadResult out = read_result::Ended{};
    auto sealed = proto::frame::read_record_frame(frame);
    if (!sealed) {
      debug("a frame that is not a record on a pair channel", channel_, device_);
      co_await end("protocol_error", "protocol_error");
      co_return out;
    }
    auto opened = transport_->open(*sealed);
    if (!opened) {
      debug("a record on a pair channel could not be opened", channel_, device_);
      co_await close("decrypt_failed");
      co_return out;
    }
    last_record_ = now();
    if (!limiter_.try_take(now())) {
      debug("too many records on a pair channel", channel_, device_);
      co_await end("protocol_error", "protocol_error");
      co_return out;
    }
    auto pushed = reassembler_.push(*opened);
    if (std::holds_alternative<proto::record::pushed::Partial>(pushed)) {
      out = read_result::NothingYet{};
    } else if (auto* message = std::get_if<proto::record::pushed::Message>(&pushed)) {
      if (message->bytes.size() > kMaxRequest) {
        co_await end("message_too_large", "protocol_error");
        co_return out;
      }
      const std::string_view text(reinterpret_cast<const char*>(message->bytes.data()),
                                  message->bytes.size());
      auto request = rpc::parse_envelope(text);
      if (request) {
        out = std::move(*request);
      } else if (!request.error().not_request()) {
        out = read_result::BadRequest{*request.error().id};
      } else {
        co_await end("protocol_error", "protocol_error");
      }
    } else if (std::holds_alternative<proto::record::pushed::Notice>(pushed)) {
      co_await close("done");
    } else {
      const auto cause = std::get<proto::record::pushed::Broken>(pushed).cause;
      if (cause == proto::record::BrokenCause::MessageTooLarge) {
        co_await end("message_too_large", "protocol_error");
      } else {
        co_await end("protocol_error", "protocol_error");
      }
    }
    co_return out;
  }

  asio::awaitable<bool> send(std::string message) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(message.data()),
                                              message.size());
    auto records = proto::record::split_message(bytes);
    if (!records) co_return false;
    for (auto& record : *records) {
      auto sealed = transport_->seal(record);
      if (!sealed) co_return false;
      if (!co_await send_frame(proto::frame::record_frame(*sealed))) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> answer(std::uint32_t id, std::expected<Json, rpc::RpcError> result) {
    std::string message = result ? rpc::response_ok(id, *result) : rpc::response_err(id, result.error());
    co_return co_await send(std::move(message));
  }

  asio::awaitable<bool> answer_error(std::uint32_t id, rpc::RpcError error) {
    std::expected<Json, rpc::RpcError> result = std::unexpected(std::move(error));
    co_return co_await answer(id, std::move(result));
  }

  asio::awaitable<void> end(std::string code, std::string reason) {
    if (transport_) {
      auto record = proto::record::notice_record(code);
      if (record) {
        auto sealed = transport_->seal(*record);
        if (sealed) co_await send_frame(proto::frame::record_frame(*sealed));
      }
    }
    co_await close(std::move(reason));
  }

  // Whether the phone or the relay closed the channel within `limit`.
  asio::awaitable<bool> closed_within(std::chrono::steady_clock::duration limit) {
    const auto until = now() + limit;
    bool closed = false;
    for (;;) {
      auto next_input = co_await next(until);
      if (next_input.kind == Next::Kind::Data) continue;
      closed = next_input.kind == Next::Kind::Ended;
      break;
    }
    co_return closed;
  }

 private:
  static void take(ChannelInput got, Next& out) {
    if (auto* data = std::get_if<channel_input::Data>(&got)) {
      out.kind = Next::Kind::Data;
      out.bytes = std::move(data->bytes);
    } else {
      out.kind = Next::Kind::Ended;
    }
  }

  RelayHandle relay_;
  std::uint32_t channel_;
  DeviceId device_;
  Input input_;
  std::shared_ptr<common::async::Clock> clock_;
  std::optional<Transport> transport_;
  proto::record::Reassembler reassembler_;
  TokenBucket limiter_;
  Instant last_record_;
};

// The desktop's side while the user decides.
class Prompt {
 public:
  Prompt(std::shared_ptr<Pairing> pairing, Wire& wire, Asked asked, LinkHold hold, std::uint64_t window,
         Bytes32 key, Sas code)
      : pairing_(std::move(pairing)),
        wire_(wire),
        asked_(std::move(asked)),
        hold_(std::move(hold)),
        window_(window),
        key_(key),
        code_(code) {}

  asio::awaitable<void> run(Instant deadline, common::async::Channel<Decision>::Receiver decisions) {
    bool queue_open = true;
    for (;;) {
      // Epochs before the looks, so that whatever comes after a look ends
      // the wait below. The waits take nothing: every value is taken by a
      // look, in the order of preference, and none is lost to a wait that
      // another one won.
      const auto input_seen = wire_.input().waits().epoch();
      const auto decisions_seen = answer_ ? 0 : decisions.waits().epoch();
      if (gone_) break;
      if (answer_ && awaiting_) {
        if (!co_await wire_.answer(*awaiting_, *answer_)) break;
        if (!co_await wire_.closed_within(kCloseWithin)) co_await wire_.end("done", "done");
        break;
      }
      if (answer_ && !awaiting_) {
        if (queue_open) {
          queue_open = false;
          decisions.close();
        }
        if (wire_.now() >= deadline) {
          co_await wire_.end("done", "done");
          break;
        }
      }
      // Ready first, in order of preference.
      if (!answer_) {
        if (auto got = decisions.try_recv()) {
          co_await on_decision(std::move(*got));
          continue;
        }
        if (decisions.ended()) {
          answer_ = result_of(PairingOutcome::of(PairingOutcome::Kind::Denied), std::nullopt);
          continue;
        }
      }
      const auto now = wire_.now();
      if (now >= deadline) {
        if (!answer_) {
          answer_ = result_of(PairingOutcome::of(PairingOutcome::Kind::TimedOut), std::nullopt);
          pairing_->finish(window_, PairingOutcome::of(PairingOutcome::Kind::TimedOut));
        }
        continue;
      }
      const auto idle_at = wire_.last_record() + kIdleFor;
      if (now >= idle_at) {
        gone();
        co_await wire_.end("idle", "done");
        break;
      }
      if (auto got = wire_.input().try_recv()) {
        if (!co_await input_went(std::move(got))) break;
        continue;
      }
      if (wire_.input().ended()) {
        co_await input_went(std::nullopt);
        break;
      }
      const auto until = std::min(deadline, idle_at);
      if (!answer_) {
        co_await wire_.wait_for(&decisions.waits(), decisions_seen, &wire_.input().waits(), input_seen,
                                until);
      } else {
        co_await wire_.wait_for(&wire_.input().waits(), input_seen, until);
      }
    }
    decisions.close();
  }

 private:
  // One input; false when the prompt ends.
  asio::awaitable<bool> input_went(std::optional<ChannelInput> got) {
    const bool on = co_await on_input(std::move(got));
    if (!on) gone();
    co_return on;
  }

  asio::awaitable<bool> on_input(std::optional<ChannelInput> got) {
    if (!got) co_return false;
    auto* data = std::get_if<channel_input::Data>(&*got);
    if (!data) co_return false;
    auto read = co_await wire_.read(std::move(data->bytes));
    if (std::holds_alternative<read_result::NothingYet>(read)) co_return true;
    if (std::holds_alternative<read_result::Ended>(read)) co_return false;
    if (auto* bad = std::get_if<read_result::BadRequest>(&read)) {
      co_return co_await wire_.answer_error(bad->id, rpc::RpcError::bad_request());
    }
    auto& request = std::get<rpc::Request>(read);
    const bool plain = request.params.empty() && !request.idem;
    if (request.method == "tunnel.ping") {
      if (!plain) co_return co_await wire_.answer_error(request.id, rpc::RpcError::bad_request());
      Json time = Json::object();
      time["time"] = Pairing::Access::deps(*pairing_).now_ms();
      co_return co_await wire_.answer(request.id, time);
    }
    if (request.method == "pair.await") {
      if (!plain) co_return co_await wire_.answer_error(request.id, rpc::RpcError::bad_request());
      if (!awaiting_) {
        awaiting_ = request.id;
        co_return true;
      }
    }
    co_return co_await wire_.answer_error(request.id, rpc::RpcError(rpc::ErrorCode::NotAllowed));
  }

  void gone() {
    gone_ = true;
    if (!answer_) pairing_->finish(window_, PairingOutcome::of(PairingOutcome::Kind::Interrupted));
  }

  void set_answer(const PairingOutcome& outcome, std::optional<std::string> name = std::nullopt) {
    answer_ = result_of(outcome, name);
  }

  asio::awaitable<void> on_decision(Decision got) {
    if (auto* code = std::get_if<decision::Code>(&got)) {
      co_await on_code(*code);
    } else if (auto* deny = std::get_if<decision::Deny>(&got)) {
      const auto outcome = PairingOutcome::of(PairingOutcome::Kind::Denied);
      set_answer(outcome);
      pairing_->finish(window_, outcome);
      deny->reply.send(true);
    } else {
      set_answer(PairingOutcome::of(PairingOutcome::Kind::Denied));
    }
  }

  asio::awaitable<void> on_code(decision::Code& code) {
    using Reply = std::expected<CodeCheck, TunnelError>;
    if (!code_matches(code_, code.text)) {
      const auto left = wrong_code();
      code.reply.send(left ? Reply(CodeCheck{CodeCheck::Kind::Wrong, *left})
                           : Reply(CodeCheck{CodeCheck::Kind::Exhausted, 0}));
      co_return;
    }
    bool mine = false;
    {
      std::lock_guard hold(Pairing::Access::mutex(*pairing_));
      auto& inner = Pairing::Access::inner(*pairing_);
      if (inner.number == window_ && inner.kind == PhaseKind::AwaitingCode) {
        inner.kind = PhaseKind::Committing;
        inner.claim.reset();
        mine = true;
      }
    }
    if (!mine) {
      set_answer(PairingOutcome::of(PairingOutcome::Kind::Denied));
      code.reply.send(Reply(std::unexpected(TunnelError::no_pairing())));
      co_return;
    }
    Pairing::Access::changed(*pairing_);
    // What the phone sent first is handled first.
    for (;;) {
      auto queued = wire_.input().try_recv();
      bool ended = false;
      if (!queued) {
        ended = wire_.input().ended();
        if (!ended) break;
      }
      if (ended || !co_await on_input(std::move(queued))) {
        gone_ = true;
        if (!answer_) pairing_->finish(window_, PairingOutcome::of(PairingOutcome::Kind::Interrupted));
        code.reply.send(Reply(std::unexpected(TunnelError::no_pairing())));
        co_return;
      }
    }
    auto committed = co_await commit();
    if (committed) {
      auto outcome = PairingOutcome{PairingOutcome::Kind::Accepted, committed->first};
      set_answer(outcome, committed->second);
      pairing_->finish(window_, outcome);
      code.reply.send(Reply(CodeCheck{CodeCheck::Kind::Accepted, 0}));
      co_return;
    }
    auto kind = PairingOutcome::Kind::RelayError;
    if (committed.error().kind() == TunnelError::Kind::RosterFull)
      kind = PairingOutcome::Kind::TooManyDevices;
    if (committed.error().kind() == TunnelError::Kind::InvalidInput) kind = PairingOutcome::Kind::Denied;
    set_answer(PairingOutcome::of(kind));
    pairing_->finish(window_, PairingOutcome::of(kind));
    code.reply.send(Reply(std::unexpected(committed.error())));
  }

  // The attempts left, or nothing after the last one.
  std::optional<std::uint8_t> wrong_code() {
    if (wrong_ < 255) ++wrong_;
    const std::uint8_t left = wrong_ >= kAttempts ? 0 : static_cast<std::uint8_t>(kAttempts - wrong_);
    common::log_event(*logger(), spdlog::level::info, "a wrong pairing code was entered",
                      {{"attempts_left", std::to_string(left)}});
    if (left > 0) {
      {
        std::lock_guard hold(Pairing::Access::mutex(*pairing_));
        auto& inner = Pairing::Access::inner(*pairing_);
        if (inner.number == window_ && inner.kind == PhaseKind::AwaitingCode && inner.claim) {
          inner.claim->attempts_left = left;
        }
      }
      Pairing::Access::changed(*pairing_);
      return left;
    }
    const auto outcome = PairingOutcome::of(PairingOutcome::Kind::CodeMismatch);
    set_answer(outcome);
    pairing_->finish(window_, outcome);
    return std::nullopt;
  }

  static asio::awaitable<void> sync_into(std::shared_ptr<PairingLink> link,
                                         std::shared_ptr<std::optional<std::expected<void, RequestError>>> out) {
    std::expected<void, RequestError> synced;
    synced = co_await link->sync_roster();
    *out = std::move(synced);
  }

  static asio::awaitable<std::expected<void, RequestError>> declare(
      std::shared_ptr<PairingLink> link, std::shared_ptr<common::async::Clock> clock) {
    std::expected<void, RequestError> out = std::unexpected(RequestError{RequestError::Kind::Timeout});
    auto synced = std::make_shared<std::optional<std::expected<void, RequestError>>>();
    (void)co_await common::async::within(std::move(clock), kDeclareWithin, sync_into(std::move(link), synced));
    if (*synced) out = std::move(**synced);
    co_return out;
  }

  static asio::awaitable<void> declare_in_background(std::shared_ptr<PairingLink> link,
                                                     std::shared_ptr<common::async::Clock> clock) {
    co_await declare(std::move(link), std::move(clock));
  }

  using Committed = std::expected<std::pair<DeviceId, std::optional<std::string>>, TunnelError>;

  asio::awaitable<Committed> commit() {
    Committed out = std::unexpected(TunnelError::internal());
    const auto& deps = Pairing::Access::deps(*pairing_);
    const DeviceId id = device_id_of(key_);
    auto added = co_await deps.registry->add_pending(key_, asked_.device_name, asked_.platform,
                                                     asked_.platform, asked_.app_version);
    if (!added) {
      out = std::unexpected(added.error());
      co_return out;
    }
    auto declared = co_await declare(deps.link, deps.clock);
    std::optional<TunnelError> failure;
    if (declared) {
      auto moved = co_await deps.registry->transition(id, DeviceState::Pending, DeviceState::Active);
      if (moved && *moved) {
        std::optional<std::string> name;
        auto loaded = co_await deps.identity->load();
        if (loaded && *loaded) name = (*loaded)->second.desktop_name;
        out = std::make_pair(id, std::move(name));
        co_return out;
      }
      failure = moved ? TunnelError::relay_refused("offline") : TunnelError::storage(moved.error());
    } else {
      failure = pairing_state::relay_failure(declared.error());
    }
    auto removed = co_await deps.registry->discard_pending(id);
    if (!removed) {
      common::log_event(*logger(), spdlog::level::err,
                        "a device whose pairing failed could not be removed; it is removed at the next start",
                        {{"device", id.log()}, {"error", removed.error().to_string()}});
    }
    Pairing::Access::tasks(*pairing_).spawn(declare_in_background(deps.link, deps.clock),
                                            "tunnel-pair-declare");
    out = std::unexpected(*failure);
    co_return out;
  }

  std::shared_ptr<Pairing> pairing_;
  Wire& wire_;
  Asked asked_;
  LinkHold hold_;
  std::uint64_t window_;
  Bytes32 key_;
  Sas code_;
  std::optional<Json> answer_;
  std::optional<std::uint32_t> awaiting_;
  bool gone_ = false;
  std::uint8_t wrong_ = 0;
};

// After the handshake: the phone's request, then the prompt.
asio::awaitable<void> ask(std::shared_ptr<Pairing> pairing, Wire& wire, std::uint64_t window, Bytes32 key,
                          Sas code, std::shared_ptr<common::async::Event> claim) {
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
  const std::int64_t deadline_ms = now_ms > std::numeric_limits<std::int64_t>::max() - confirm_ms
                                       ? std::numeric_limits<std::int64_t>::max()
                                       : now_ms + confirm_ms;
  std::unique_ptr<pairing_state::Window> taken;
  {
    std::lock_guard hold(Pairing::Access::mutex(*pairing));
    auto& inner = Pairing::Access::inner(*pairing);
    if (inner.number == window && inner.kind == PhaseKind::Open) {
      taken = std::move(inner.window);
      inner.kind = PhaseKind::AwaitingCode;
      inner.claim = pairing_state::Claim{shown, asked->platform, decisions_tx, deadline_ms, kAttempts};
    }
  }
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
  pending["confirm_timeout_s"] = 120;
  pending["state"] = "pending";
  if (!co_await wire.answer(request->id, pending)) {
    pairing->finish(window, PairingOutcome::of(PairingOutcome::Kind::Interrupted));
    co_return;
  }
  Prompt prompt(pairing, wire, std::move(*asked), std::move(hold), window, key, code);
  co_await prompt.run(deadline, std::move(decisions_rx));
}

}  // namespace pair_channel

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
  const auto decision = lowest == 1 && highest >= 1
                            ? HandshakeDecision::Accept(1)
                            : HandshakeDecision::Refuse(RefuseReason::VersionMismatch);
  std::optional<std::expected<Hs2Written, NoiseError>> written;
  auto claim = std::make_shared<common::async::Event>();
  std::uint64_t window = 0;
  {
    std::lock_guard hold(Pairing::Access::mutex(*pairing));
    auto& inner = Pairing::Access::inner(*pairing);
    if (inner.kind == PhaseKind::Open && inner.window) {
      written.emplace(std::move(*responder).write_hs2(&inner.window->secret, 1, 1, decision));
      if (*written && decision.accept) {
        auto& candidates = inner.window->candidates;
        std::erase_if(candidates, [](const auto& c) { return c.use_count() == 1; });
        candidates.push_back(claim);
      }
      window = inner.number;
    }
  }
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
    if (!co_await wire.send_frame(proto::frame::hs2_frame(hs2.message))) co_return;
    if (!co_await wire.closed_within(kCloseWithin)) co_await wire.close("done");
    co_return;
  }
  if (!hs2.established || !hs2.established->code) {
    co_await wire.close("handshake_failed");
    co_return;
  }
  const Sas code = *hs2.established->code;
  if (!co_await wire.send_frame(proto::frame::hs2_frame(hs2.message))) co_return;
  wire.establish(std::move(hs2.established->transport));
  written.reset();
  co_await ask(pairing, wire, window, key, code, claim);
}

}  // namespace mirbex::tunnel
