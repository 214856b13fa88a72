// The relay link's connecting part: an attempt dials, upgrades, checks the
// version and authenticates, each step within its limit, and starts the
// running loop (link_running.cpp) on the authenticated connection.

#include "mirbex/tunnel/relay/link.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "link_parts.hpp"
#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"

namespace mirbex::tunnel {

namespace asio = boost::asio;
using link_parts::bytes_of;
using link_parts::frame;
using link_parts::Heard;
using link_parts::kFrameAuth;
using link_parts::kFrameCtl;

namespace {

// What reading a frame of the attempt gave: the frame, or how the link ended.
std::expected<std::string, LinkEnd> frame_or_end(
    const std::expected<http::WebSocketMessage, http::WebSocketError>& m) {
  using K = LinkEnd::Kind;
  // A close by the relay keeps its code and reason through classify_close. An oversized message
  // counts as a protocol error, and other read failures as a dropped connection.
  if (!m) {
    if (m.error().kind == http::WebSocketError::Kind::Closed)
      return std::unexpected(classify_close(CloseFrame{m.error().close_code, m.error().close_reason}));
    if (m.error().kind == http::WebSocketError::Kind::TooBig)
      return std::unexpected(LinkEnd{K::ProtocolError});
    return std::unexpected(LinkEnd{K::Dropped});
  }
  // Callers read the type byte at index 0 without a check of their own, so an empty message must
  // be turned away here.
  if (!m->binary || m->data.empty() || m->data.size() > kMaxLinkFrame)
    return std::unexpected(LinkEnd{K::ProtocolError});
  return m->data;
}

// The two exact codes are tested before the ranges that contain them, or 429 would come out as
// ClientError and 503 as ServerError. For example 404 gives ClientError, 502 gives ServerError and
// 302 gives Other.
UpgradeStatus upgrade_status(int status) {
  if (status == 429) return UpgradeStatus::TooManyRequests;
  if (status == 503) return UpgradeStatus::Unavailable;
  if (status >= 400 && status < 500) return UpgradeStatus::ClientError;
  if (status >= 500 && status < 600) return UpgradeStatus::ServerError;
  return UpgradeStatus::Other;
}

FailedAttempt failed(AttemptFailure::Kind kind, LinkEnd end = {}) { return {AttemptFailure{kind}, end}; }

// What a successful authentication leaves for the running loop and the caller: the transport that
// seals and opens control frames, and the relay's answer to the hello.
struct Authenticated {
  Transport transport;
  HelloOk hello;
};

// Takes two round trips on a fresh connection: the handshake messages in auth frames, then a
// sealed hello and its answer in control frames. The order is fixed, since the transport exists
// only once the relay's handshake message was processed. A failed write ends as Dropped, and an
// answer of the wrong type or form as ProtocolError. There is no time limit in here; connect_link
// puts one around the whole.
asio::awaitable<std::expected<Authenticated, LinkEnd>> authenticate(http::WebSocketConnection& ws,
                                                                    const DesktopIdentity& identity,
                                                                    const LinkConfig& config) {
  using K = LinkEnd::Kind;
  auto started = AuthInitiator::start(identity.key);
  if (!started) co_return std::unexpected(LinkEnd{K::ProtocolError});
  std::string message1 = frame(kFrameAuth, started->second);
  std::expected<void, http::WebSocketError> wrote;
  wrote = co_await ws.write_binary(std::move(message1));
  if (!wrote) co_return std::unexpected(LinkEnd{K::Dropped});
  std::expected<http::WebSocketMessage, http::WebSocketError> read;
  read = co_await ws.read();
  auto first = frame_or_end(read);
  if (!first) co_return std::unexpected(first.error());
  if (static_cast<std::uint8_t>((*first)[0]) != kFrameAuth)
    co_return std::unexpected(LinkEnd{K::ProtocolError});
  // The first byte is the frame type and no part of the handshake message, so it is cut off.
  // finish consumes the initiator, which cannot be used again.
  auto transport = std::move(started->first).finish(bytes_of(*first).subspan(1));
  if (!transport) co_return std::unexpected(LinkEnd{K::ProtocolError});

  // The hello takes request number 1, and the answer must carry the same number. The running loop
  // starts its own numbers after it.
  const std::string hello = ctl::hello(1, config.version, config.platform);
  auto sealed = transport->seal(bytes_of(hello));
  if (!sealed) co_return std::unexpected(LinkEnd{K::Dropped});
  std::string hello_frame = frame(kFrameCtl, *sealed);
  wrote = co_await ws.write_binary(std::move(hello_frame));
  if (!wrote) co_return std::unexpected(LinkEnd{K::Dropped});
  read = co_await ws.read();
  auto second = frame_or_end(read);
  if (!second) co_return std::unexpected(second.error());
  if (static_cast<std::uint8_t>((*second)[0]) != kFrameCtl)
    co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto opened = transport->open(bytes_of(*second).subspan(1));
  if (!opened) co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto inbound = ctl::parse_inbound(*opened);
  const auto* ok = inbound ? std::get_if<inbound::Ok>(&*inbound) : nullptr;
  // A refusal, an event or an answer to another number is no answer to the hello, and ends the
  // attempt.
  if (ok == nullptr || ok->rid != 1) co_return std::unexpected(LinkEnd{K::ProtocolError});
  auto hello_ok = ctl::parse_hello_ok(ok->rest);
  if (!hello_ok) co_return std::unexpected(LinkEnd{K::ProtocolError});
  // Both sides must arrive at the same identifier for this desktop; both values are logged, as the
  // returned end does not carry them.
  if (hello_ok->id != identity.id) {
    const std::string ours = identity.id.log();
    const std::string theirs = hello_ok->id.log();
    common::log_event(*logger(), spdlog::level::err,
                      "the relay computed another identifier for this desktop; not using the connection",
                      {{"ours", ours}, {"theirs", theirs}});
    co_return std::unexpected(LinkEnd{K::ProtocolError});
  }
  // The transport moves on together with the hello's answer, so that the loop continues with the
  // state that these two control messages left.
  co_return Authenticated{std::move(*transport), std::move(*hello_ok)};
}

}  // namespace

// Two kinds carry a detail after a colon: a refused dial gives "dial:refused", and an upgrade
// answered with status 429 gives "upgrade_refused:too_many_requests".
std::string attempt_failure_text(const AttemptFailure& failure) {
  using K = AttemptFailure::Kind;
  switch (failure.kind) {
    case K::Dial:
      return "dial:" + std::string(dial_failure_text(failure.dial));
    case K::DialTimeout:
      return "dial_timeout";
    case K::UpgradeRefused: {
      // Indexed by the number of the UpgradeStatus, so the names must stay in the order of its
      // enumerators, and a new status needs a name here.
      static constexpr std::string_view kStatus[] = {"too_many_requests", "unavailable", "client_error",
                                                     "server_error", "other"};
      return "upgrade_refused:" + std::string(kStatus[static_cast<int>(failure.status)]);
    }
    case K::UpgradeTimeout:
      return "upgrade_timeout";
    case K::Subprotocol:
      return "subprotocol";
    case K::Upgrade:
      return "upgrade";
    case K::Version:
      return "version";
    case K::AuthTimeout:
      return "auth_timeout";
    case K::Auth:
      return "auth";
  }
  return "auth";
}

namespace {

// The steps of an attempt, each keeping its result in a place of the
// caller's: the race with its time limit (within) runs work without a
// result.
using Dialed = std::expected<http::DialedTls, DialFailure>;
using Upgraded = std::expected<std::unique_ptr<http::WebSocketConnection>, http::WebSocketError>;

// Whether the awaiting coroutine was told to stop: a step that lost the race
// with its time limit.
asio::awaitable<bool> cut_short() {
  asio::cancellation_state state;
  state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A step stopped by its limit leaves `out` empty, whatever the stop made it
// give: a read or a dial that was cancelled fails, and that is no failure of
// the relay's.
asio::awaitable<void> dial_into(const RelayDialer* dialer, std::shared_ptr<std::optional<Dialed>> out) {
  // The result waits in a local until the stop was checked; writing it to the shared place
  // directly would make a cancelled dial look like a failed one.
  Dialed dialed;
  dialed = co_await dialer->dial();
  bool stopped = false;
  stopped = co_await cut_short();
  if (!stopped) *out = std::move(dialed);
}

// Identity and configuration are held by value in this coroutine, because authenticate takes them
// by reference across its waits. The connection is a bare pointer, and connect_link keeps its
// owner alive while it waits for this step.
asio::awaitable<void> authenticate_into(
    http::WebSocketConnection* ws, SharedIdentity identity, LinkConfig config,
    std::shared_ptr<std::optional<std::expected<Authenticated, LinkEnd>>> out) {
  std::expected<Authenticated, LinkEnd> authenticated = std::unexpected(LinkEnd{});
  authenticated = co_await authenticate(*ws, *identity, config);
  bool stopped = false;
  stopped = co_await cut_short();
  if (!stopped) *out = std::move(authenticated);
}

// Reads until the relay's close; its classification.
asio::awaitable<void> version_close_into(http::WebSocketConnection* ws, std::shared_ptr<LinkEnd> out) {
  std::expected<http::WebSocketMessage, http::WebSocketError> m;
  for (;;) {
    m = co_await ws->read();
    // Messages before the close are read and thrown away; the close is what carries the reason.
    if (m) continue;
    // Any other read failure leaves the end as the caller made it, and so does the time limit when
    // no close comes.
    if (m.error().kind == http::WebSocketError::Kind::Closed)
      *out = classify_close(CloseFrame{m.error().close_code, m.error().close_reason});
    break;
  }
}

}  // namespace

// Runs the steps in order inside a block that is left with break, so that each failure sets
// `failure` and reaches the one exit at the bottom. The connection stays owned by `ws` until the
// loop takes it over, so an attempt that fails later releases it on return. The dialer is held by
// reference and must live until the attempt is over.
asio::awaitable<std::expected<Linked, FailedAttempt>> connect_link(const RelayDialer& dialer,
                                                                   LinkConfig config, SharedIdentity identity,
                                                                   common::async::TaskGroup& tasks,
                                                                   LinkTimings timings) {
  using AK = AttemptFailure::Kind;
  // The default is written back into the timings because the running loop takes its clock from
  // them; limits, ping times and the loop must share one clock.
  if (!timings.clock) timings.clock = common::async::steady_clock_source();
  auto clock = timings.clock;
  std::optional<FailedAttempt> failure;
  std::optional<Linked> linked;
  std::unique_ptr<http::WebSocketConnection> ws;
  do {
    auto dialed = std::make_shared<std::optional<Dialed>>();
    auto dialing = dial_into(&dialer, dialed);
    (void)co_await common::async::within(clock, timings.dial, std::move(dialing));
    // An empty place means that the limit stopped the dial. A dial that failed by itself has
    // filled it with an error, which is handled next.
    if (!dialed->has_value()) {
      failure = failed(AK::DialTimeout);
      break;
    }
    if (!**dialed) {
      failure = failed(AK::Dial);
      failure->failure.dial = (*dialed)->error();
      break;
    }

    auto options = relay_websocket_options(timings.upgrade);
    // Made before the upgrade because the callback is part of its options. Pings that arrive
    // during authentication are therefore recorded too, and the loop finds them when it starts.
    auto heard = std::make_shared<Heard>();
    options.on_control = [heard, clock] {
      // The time is stored before the wake, so that a loop woken by it reads the new time.
      heard->at.store(clock->now().time_since_epoch().count());
      heard->wake.notify_one();
    };
    std::string authority = config.relay.authority();
    std::string path(kTunnelPath);
    Upgraded upgraded;
    // This step has its limit in the options' handshake timeout instead of a race, so a timeout
    // comes back as an ordinary error. The dialed connection is moved in and the place it came
    // from is not used again.
    upgraded = co_await http::websocket_upgrade(std::move(***dialed), std::move(authority), std::move(path),
                                                std::move(options));
    if (!upgraded) {
      const auto& e = upgraded.error();
      using WK = http::WebSocketError::Kind;
      if (e.kind == WK::Refused) {
        failure = failed(AK::UpgradeRefused);
        failure->failure.status = upgrade_status(e.status);
      } else if (e.kind == WK::Timeout) {
        failure = failed(AK::UpgradeTimeout);
      } else if (e.kind == WK::BadUpgrade && e.message.find("subprotocol") != std::string::npos) {
        // The error kind covers other bad upgrades as well, so a subprotocol mismatch is told by
        // the word in the message; a changed wording would turn it into the plain Upgrade failure.
        failure = failed(AK::Subprotocol);
      } else {
        failure = failed(AK::Upgrade);
      }
      break;
    }
    ws = std::move(*upgraded);

    // Checked before the test for the working subprotocol, which would otherwise report a mere
    // mismatch and lose the relay's reason.
    if (ws->subprotocol() == kSubprotocolErr) {
      // The relay does not speak this version; it says why in its close.
      auto end = std::make_shared<LinkEnd>();
      auto waiting = version_close_into(ws.get(), end);
      (void)co_await common::async::within(clock, timings.version_close, std::move(waiting));
      // If no close arrived within the limit, the end is still the default one; the failure is
      // Version in both cases.
      failure = failed(AK::Version, *end);
      break;
    }
    // Also catches a relay that accepted the upgrade without choosing a subprotocol.
    if (ws->subprotocol() != kSubprotocolV0) {
      failure = failed(AK::Subprotocol);
      break;
    }

    auto auth = std::make_shared<std::optional<std::expected<Authenticated, LinkEnd>>>();
    auto authenticating = authenticate_into(ws.get(), identity, config, auth);
    (void)co_await common::async::within(clock, timings.auth, std::move(authenticating));
    if (!auth->has_value()) {
      failure = failed(AK::AuthTimeout);
      break;
    }
    if (!**auth) {
      // A relay that closes because the authentication took too long (4001)
      // reports a timeout as much as our own limit does.
      const LinkEnd end = (*auth)->error();
      // The end goes along with the failure, so the caller can still tell a rejected
      // authentication from a dropped connection.
      failure = failed(end.kind == LinkEnd::Kind::AuthTimeout ? AK::AuthTimeout : AK::Auth, end);
      break;
    }
    auto& authenticated = **auth;

    const std::string desktop = identity->id.log();
    common::log_event(*logger(), spdlog::level::info, "connected to the relay",
                      {{"desktop", desktop},
                       {"session_ttl_s", authenticated->hello.session_ttl_s},
                       {"knows_max_devices", authenticated->hello.limits.max_devices.has_value()},
                       {"knows_max_channels", authenticated->hello.limits.max_channels.has_value()}});

    // Commands flow from the handle to the loop and events from the loop to the caller, both
    // through queues of fixed size. The report is sent once, when the loop finishes.
    auto [commands_tx, commands_rx] = common::async::Channel<Command>::make(kCommandQueue);
    auto [events_tx, events_rx] = common::async::Channel<LinkEvent>::make(kEventQueue);
    auto [report_tx, report_rx] = common::async::Oneshot<LinkClosed>::make();
    // Shared by the loop, which sets it, and the handle, whose closed() waits for it.
    auto ended = std::make_shared<common::async::Event>();
    auto running =
        link_parts::make_running(std::move(ws), std::move(authenticated->transport), timings, heard,
                                 std::move(commands_rx), std::move(events_tx), std::move(report_tx), ended);
    // From here the task group runs the loop, and the connection, the transport and the loop's
    // channel ends belong to it. The hello is still in its place and is moved out below.
    tasks.spawn(link_parts::run(std::move(running)), "relay-link");
    linked.emplace(Linked{RelayHandle(std::move(commands_tx), std::move(ended)), std::move(events_rx),
                          std::move(authenticated->hello), std::move(report_rx)});
  } while (false);
  // Starts as the failure and is replaced if a link was made; `linked` is filled by the last step
  // alone, so the two never compete.
  std::expected<Linked, FailedAttempt> out = std::unexpected(failure.value_or(FailedAttempt{}));
  if (linked) out = std::move(*linked);
  co_return out;
}

}  // namespace mirbex::tunnel
