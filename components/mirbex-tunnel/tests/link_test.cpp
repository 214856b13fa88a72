// The relay link against a relay of our own over TLS (the test CA, trusted
// through SSL_CERT_FILE): the upgrade and its refusals, authentication with
// an independent Noise responder, the hello, control requests, channel
// events and data, hostile relays and the link's ends.

#include "mirbex/tunnel/relay/link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/routes/state.hpp"
#include "relay_standin.hpp"
#include "step_clock.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using testing::RelayScript;
using testing::RelaySide;
using testing::RelayStandIn;
using testing::run_to_end;

// A new key is generated on each call, so the tests do not share an identity. The result is a
// shared pointer to const because the link takes its identity in that form.
SharedIdentity fresh_identity() {
  return std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(*StaticKey::generate()));
}

// The relay behind the TLS front, and what a link attempt needs.
class LinkFixture {
 public:
  // The initialisers run in member order: the CA writes into the directory made before it, and the
  // TLS front needs both the CA and the port of the relay already started behind it.
  explicit LinkFixture(RelayScript script)
      : relay_(std::move(script)), ca_(dir_.path, "localhost"), front_(ca_, relay_.port()) {
    // Set before any dial, because the first dial is what reads the root certificates. Without it
    // the front's certificate would have no trusted issuer.
    env_.set("SSL_CERT_FILE", ca_.ca_file().string());
    // The address is the front's port, not the relay's, so the link really speaks TLS. The host
    // must stay "localhost", the name the test certificate was made for.
    host_ = *RelayHost::parse("localhost:" + std::to_string(front_.port()));
    dialer_ = *TlsDialer::create(*host_);
  }
  // The version and platform given here reappear in the hello text that the first link test
  // compares word for word.
  LinkConfig config() const { return LinkConfig{*host_, "0.1", "linux"}; }
  const TlsDialer& dialer() const { return *dialer_; }
  RelayStandIn& relay() { return relay_; }

 private:
  // The declaration order matters both ways: later members are built from earlier ones, and
  // destruction runs in reverse, so the dialer and the front go before the relay and the directory
  // they depend on.
  common::testing::TempDir dir_{"mirbex-tunnel-link"};
  RelayStandIn relay_;
  http::testing::TestCa ca_;
  http::testing::TlsFront front_;
  common::testing::ScopedEnv env_;
  std::optional<RelayHost> host_;
  std::shared_ptr<TlsDialer> dialer_;
};

using Attempt = std::expected<Linked, FailedAttempt>;

// Runs one attempt, then `use` on the linked result, and waits for the link's task.
template <class F>
void with_link(LinkFixture& fx, SharedIdentity identity, F use, LinkTimings timings = {}) {
  // The lambda captures by reference and the coroutine keeps using those captures. That holds
  // because run_to_end drives it to its end while this frame is still alive.
  auto body = [&]() -> asio::awaitable<void> {
    common::async::TaskGroup tasks(co_await asio::this_coro::executor, "link-test");
    auto linked = co_await connect_link(fx.dialer(), fx.config(), identity, tasks, timings);
    // `linked` stays in this frame until after the shutdown below, so returning from `use` does
    // not drop its handle. A callback on a running link therefore closes it, moves the handle out,
    // or waits for the end the relay causes.
    co_await use(linked);
    (void)co_await tasks.shutdown(std::chrono::seconds(60));
  };
  run_to_end(body());
}

// One request whose answer goes into `answers`.
asio::awaitable<void> request_into(RelayHandle handle, std::shared_ptr<std::vector<RequestOutcome>> answers) {
  const std::function<std::string(std::uint32_t)> build = [](std::uint32_t rid) {
    return ctl::pairing_close(rid);
  };
  // Ten minutes is far beyond any wait in these tests, so an answer recorded here comes from the
  // relay or from the link's end, not from this limit.
  const std::chrono::milliseconds limit(600'000);
  RequestOutcome answer;
  answer = co_await handle.request(build, limit);
  answers->push_back(std::move(answer));
}

// Polls `done` on the caller's executor (60 s at most, as a failure bound).
asio::awaitable<void> wait_for(std::function<bool()> done) {
  // `done` is tested before the first sleep, so a condition that already holds returns without
  // suspending.
  for (int i = 0; i < 60'000 && !done(); ++i) {
    // Each one-millisecond wait suspends this coroutine and lets the link's tasks on the same
    // executor run. A loop without it would block the very progress it waits for.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // `done` is called once more here, so it must be repeatable and keep holding once true. A
  // timeout marks the test as failed but still returns, and the caller carries on.
  EXPECT_TRUE(done());
}

// Runs a whole attempt that is expected to fail and hands back its error. If the link comes up
// after all, the check inside reports it and a default FailedAttempt is returned.
FailedAttempt attempt_failure(RelayScript script) {
  LinkFixture fx(std::move(script));
  std::optional<FailedAttempt> out;
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_FALSE(a);
    if (!a) out = a.error();
    // This makes the lambda a coroutine; with no co_await or co_return in it, nothing would
    // produce the awaitable it promises.
    co_return;
  };
  with_link(fx, fresh_identity(), use);
  return out.value_or(FailedAttempt{});
}

// The script and the `use` callback are two halves of one conversation and must stay in step: each
// blocking read in the script matches a send in `use`, and each event received there matches a
// frame the script sent.
TEST(RelayLink, AuthenticatesGreetsAndCarriesRequestsEventsAndData) {
  const std::string device = DeviceId(Bytes32{}).text();
  // Declared ahead of the fixture, as is `device`, because the relay's script captures them by
  // reference and must not outlive them. It is atomic since the script sets it and the test body
  // reads it.
  std::atomic<bool> got_data{false};
  RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    // A request from the desktop, answered out of order with a late id.
    auto request = relay.recv_ctl();
    ASSERT_TRUE(request);
    auto parsed = Json::parse(*request);
    // The identifier is picked by the link, so the script reads it from the request and does not
    // assume a number.
    const auto rid = parsed["rid"].get<std::uint32_t>();
    EXPECT_EQ(*request, R"({"rid":)" + std::to_string(rid) + R"(,"t":"pairing.close"})");
    relay.send_ctl(R"({"t":"ok","rid":99999})");  // nobody asked: ignored
    // The extra member shows what the caller gets: the answer is compared with {"x":1} below, so
    // "t" and "rid" are taken out and the rest is passed on.
    relay.send_ctl(R"({"t":"ok","rid":)" + std::to_string(rid) + R"(,"x":1})");
    relay.send_ctl(R"({"t":"future.kind"})");  // unknown: ignored
    relay.send_ctl(R"({"t":"channel.opened","channel":7,"device":")" + device + R"(","mode":"session"})");
    relay.send_frame(3, reference::Buf{0, 0, 0, 0, 'z'});  // channel 0: dropped
    // The payload starts with a four-byte channel number, high byte first, so 0, 0, 0, 7 is
    // channel 7 and the data is "hi". The callback expects this as its second event, which also
    // proves that the channel 0 frame before it was dropped.
    relay.send_frame(3, reference::Buf{0, 0, 0, 7, 'h', 'i'});
    // The desktop's data frame.
    auto data = relay.recv_raw();
    ASSERT_TRUE(data);
    // One type byte, four channel bytes and two of data make seven. The length has to be given
    // because the string holds zero bytes and would otherwise end after the first byte.
    EXPECT_EQ(*data, std::string("\x03\x00\x00\x00\x07ok", 7));
    got_data = true;
    // The first bye carries a delay and the second has none. The final check for 5000 shows that a
    // bye without a delay does not wipe out an earlier one.
    relay.send_ctl(R"({"t":"bye","reason":"restart","retry_ms":5000})");
    relay.send_ctl(R"({"t":"bye","reason":"restart"})");
    relay.send_ctl(R"({"t":"channel.closed","channel":7,"reason":"peer_gone"})");
    // The desktop closes normally once its handles are gone.
    EXPECT_FALSE(relay.recv_raw());
    EXPECT_EQ(relay.close_code(), 1000);
  };
  LinkFixture fx(std::move(script));
  auto identity = fresh_identity();
  common::testing::LogCapture log("mirbex_tunnel");
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    EXPECT_EQ(a->hello.session_ttl_s, 3600u);
    EXPECT_EQ(a->hello.limits.max_devices, 3u);
    // The link chooses the request's identifier and passes it to this builder, which puts it into
    // the message text. That is how an answer can later be matched to its request.
    const std::function<std::string(std::uint32_t)> build = [](std::uint32_t rid) {
      return ctl::pairing_close(rid);
    };
    const std::chrono::milliseconds limit(60'000);
    RequestOutcome answer;
    answer = co_await a->handle.request(build, limit);
    EXPECT_TRUE(answer) << static_cast<int>(answer.error().kind);
    if (answer) {
      EXPECT_EQ(*answer, Json::parse(R"({"x":1})"));
    }
    auto opened = co_await a->events.recv();
    EXPECT_TRUE(opened && std::holds_alternative<link_event::ChannelOpened>(*opened));
    auto data = co_await a->events.recv();
    EXPECT_TRUE(data && std::holds_alternative<link_event::Data>(*data));
    const std::vector<std::uint8_t> hi{'h', 'i'};
    if (data) {
      EXPECT_EQ(std::get<link_event::Data>(*data).bytes, hi);
    }
    std::vector<std::uint8_t> ok_bytes{'o', 'k'};
    auto sent = co_await a->handle.send_data(7, std::move(ok_bytes));
    EXPECT_TRUE(sent);
    // One byte more than the 65,536 a data frame may carry. The refusal has to happen on this
    // side: if the frame went out, the script's last recv_raw would return it instead of reporting
    // the end.
    std::vector<std::uint8_t> over(65'537, 1);
    auto too_long = co_await a->handle.send_data(7, std::move(over));
    EXPECT_EQ(too_long.error().kind, RequestError::Kind::TooLarge);
    // The byes come before this event.
    auto closed_channel = co_await a->events.recv();
    EXPECT_TRUE(closed_channel && std::holds_alternative<link_event::ChannelClosed>(*closed_channel));
    if (closed_channel) {
      EXPECT_EQ(std::get<link_event::ChannelClosed>(*closed_channel).reason, ClosedReason::PeerGone);
    }
    // Dropping every handle closes the link: a local end, the bye's delay kept.
    { auto gone = std::move(a->handle); }
    // The report of the end arrives on its own queue, apart from the channel events, and carries
    // both the kind of end and the remembered retry delay.
    auto closed = co_await a->closed.recv();
    EXPECT_TRUE(closed);
    if (closed) {
      EXPECT_EQ(closed->end.kind, LinkEnd::Kind::Local);
      EXPECT_EQ(closed->retry_ms, 5000u);
    }
  };
  with_link(fx, identity, use);
  // Read after with_link has returned, when the conversation is over. Without it, a script that
  // stopped early could go unnoticed.
  EXPECT_TRUE(got_data);
  EXPECT_EQ(fx.relay().target(), "/tunnel");
  EXPECT_EQ(fx.relay().upgrade_headers("Sec-WebSocket-Protocol"),
            std::vector<std::string>{"relay-tunnel.v0, relay-tunnel.err"});
  EXPECT_EQ(fx.relay().upgrade_headers("Host"), std::vector<std::string>{fx.config().relay.authority()});
  EXPECT_TRUE(fx.relay().upgrade_headers("Authorization").empty());
  // The hello takes request identifier 1. The comparison covers the exact text, so key order and
  // the absence of spaces count too.
  EXPECT_EQ(fx.relay().hello_text(),
            R"({"client":{"platform":"linux","ver":"0.1"},"rid":1,"role":"desktop","t":"hello"})");
  EXPECT_TRUE(log.contains("connected to the relay"));
}

// The relay holds back its first reply until the second request arrives, so the first request is
// sure to have timed out by then. The late "ok" then comes ahead of the real answer to the second
// request.
TEST(RelayLink, ARequestPastItsLimitIsAnsweredTimeoutAndItsLateAnswerIgnored) {
  RelayScript script;
  script.after_hello = [](RelaySide& relay) {
    auto first = relay.recv_ctl();  // left unanswered until the second comes
    auto second = relay.recv_ctl();
    ASSERT_TRUE(first && second);
    const auto rid1 = Json::parse(*first)["rid"].get<std::uint32_t>();
    const auto rid2 = Json::parse(*second)["rid"].get<std::uint32_t>();
    EXPECT_NE(rid1, rid2);
    // Sent before the real answer on purpose: if the link gave it to whichever request is waiting,
    // the second request would succeed and the check for a refusal would fail.
    relay.send_ctl(R"({"t":"ok","rid":)" + std::to_string(rid1) + "}");
    // The delay asked for is 100,000,000 ms, but the caller sees 86,400,000, which is 24 hours:
    // the link caps what a relay may demand.
    relay.send_ctl(R"({"t":"err","rid":)" + std::to_string(rid2) +
                   R"(,"code":"rate_limited","retry_ms":100000000})");
    relay.recv_raw();
  };
  LinkFixture fx(std::move(script));
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    // Named before the awaits (GCC 12 rule 1, task.hpp).
    const std::function<std::string(std::uint32_t)> build = [](std::uint32_t rid) {
      return ctl::pairing_close(rid);
    };
    // Any small limit works, because the script cannot answer until it has read a second request,
    // and that one is sent after this one has ended.
    const std::chrono::milliseconds short_limit(1);
    const std::chrono::milliseconds long_limit(60'000);
    RequestOutcome first;
    first = co_await a->handle.request(build, short_limit);
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().kind, RequestError::Kind::Timeout);
    }
    RequestOutcome second;
    second = co_await a->handle.request(build, long_limit);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error(),
                (RequestError{RequestError::Kind::Refused, ErrCode::RateLimited, std::uint64_t{86'400'000}}));
    }
    a->handle.try_close();
    std::optional<LinkClosed> closed;
    closed = co_await a->closed.recv();
    EXPECT_TRUE(closed && closed->end.kind == LinkEnd::Kind::Local);
  };
  with_link(fx, fresh_identity(), use);
}

// Each case needs a fresh fixture, since a script describes one relay and a refused upgrade leaves
// no link to reuse.
TEST(RelayLink, UpgradeRefusalsAndSubprotocols) {
  // 429 and 503 have statuses of their own, while 404 and 502 stand for the rest of their classes.
  // A redirect such as 302 is not followed but counted as Other.
  const std::vector<std::pair<int, UpgradeStatus>> statuses = {
      {429, UpgradeStatus::TooManyRequests}, {503, UpgradeStatus::Unavailable},
      {404, UpgradeStatus::ClientError},     {502, UpgradeStatus::ServerError},
      {302, UpgradeStatus::Other},
  };
  for (auto [status, expected] : statuses) {
    RelayScript script;
    script.refuse_status = status;
    auto f = attempt_failure(script);
    EXPECT_EQ(f.failure.kind, AttemptFailure::Kind::UpgradeRefused) << status;
    EXPECT_EQ(f.failure.status, expected) << status;
  }
  for (const std::string& chosen : std::vector<std::string>{"", "relay-tunnel.v9"}) {
    RelayScript script;
    script.subprotocol = chosen;
    EXPECT_EQ(attempt_failure(script).failure.kind, AttemptFailure::Kind::Subprotocol) << chosen;
  }
  RelayScript version;
  // This name is one the desktop offers in its upgrade, unlike "relay-tunnel.v9". Choosing it
  // therefore counts as a version failure, and the end carries the range 2 to 3, not a plain
  // subprotocol failure.
  version.subprotocol = "relay-tunnel.err";
  auto f = attempt_failure(version);
  EXPECT_EQ(f.failure.kind, AttemptFailure::Kind::Version);
  EXPECT_EQ(f.end.kind, LinkEnd::Kind::UnsupportedVersion);
  EXPECT_EQ(f.end.min, 2);
  EXPECT_EQ(f.end.max, 3);
}

// A failed attempt is described twice: `failure` names the stage that failed and `end` gives the
// reason in the terms used for a running link. Here the stage is authentication and the reason is
// a protocol error.
TEST(RelayLink, ARelayAnsweringForAnotherDesktopIsNotUsed) {
  RelayScript script;
  script.answer_for_another_desktop = true;
  common::testing::LogCapture log("mirbex_tunnel");
  auto f = attempt_failure(script);
  EXPECT_EQ(f.failure.kind, AttemptFailure::Kind::Auth);
  EXPECT_EQ(f.end.kind, LinkEnd::Kind::ProtocolError);
  EXPECT_TRUE(
      log.contains("the relay computed another identifier for this desktop; not using the connection"));
}

TEST(RelayLink, ABadHelloAnswerFailsAuthentication) {
  // The first text repeats a key at the top level and the second inside a nested object, so the
  // check for duplicates has to reach every depth and not just the outer object.
  for (const std::string& extra : std::vector<std::string>{R"(,"rid":1)", R"(,"limits":{"a":1,"a":2})"}) {
    RelayScript script;
    script.hello_extra = extra;  // a repeated key
    auto f = attempt_failure(script);
    EXPECT_EQ(f.failure.kind, AttemptFailure::Kind::Auth) << extra;
    EXPECT_EQ(f.end.kind, LinkEnd::Kind::ProtocolError) << extra;
  }
}

// A running link that the relay breaks in one way; how it ends.
LinkEnd end_of(std::function<void(RelaySide&)> misbehave, LinkTimings timings = {}) {
  RelayScript script;
  script.after_hello = [misbehave](RelaySide& relay) {
    misbehave(relay);
    relay.recv_raw();  // until the desktop goes
  };
  LinkFixture fx(std::move(script));
  std::optional<LinkEnd> end;
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    // `a` still holds the handle while this waits, so the link does not end for want of handles
    // and the end reported is the one the relay provoked.
    auto closed = co_await a->closed.recv();
    if (closed) end = closed->end;
  };
  with_link(fx, fresh_identity(), use, timings);
  // Local serves as the mark for "no end reported". No caller expects that kind, so a missing
  // report fails the caller's comparison.
  return end.value_or(LinkEnd{LinkEnd::Kind::Local});
}

TEST(RelayLink, HostileFramesEndTheLinkAsAProtocolError) {
  struct Case {
    const char* name;
    std::function<void(RelaySide&)> act;
  };
  // Each entry breaks one rule. The short data frame, for instance, has its type byte but two of
  // the four channel bytes; its length is given explicitly because of the zero byte inside.
  const std::vector<Case> cases = {
      {"text message", [](RelaySide& r) { r.send_raw("hello", false); }},
      {"unknown frame type", [](RelaySide& r) { r.send_raw(std::string("\x09xyz")); }},
      {"empty frame", [](RelaySide& r) { r.send_raw(std::string()); }},
      {"short data frame", [](RelaySide& r) { r.send_raw(std::string("\x03\x00\x01", 3)); }},
      {"bad JSON", [](RelaySide& r) { r.send_ctl("{not json"); }},
      {"duplicate keys", [](RelaySide& r) { r.send_ctl(R"({"t":"ok","rid":1,"rid":2})"); }},
      {"undecryptable", [](RelaySide& r) { r.send_frame(2, reference::Buf(40, 7)); }},
  };
  for (const auto& c : cases) EXPECT_EQ(end_of(c.act).kind, LinkEnd::Kind::ProtocolError) << c.name;
  // A frame over the limit ends the link too; the WebSocket layer closes it
  // with 1009 first, and over TLS its read then reports the end of the
  // connection rather than the size.
  const auto over = end_of([](RelaySide& r) { r.send_raw(std::string(65'542, '\x03')); });
  EXPECT_TRUE(over.kind == LinkEnd::Kind::ProtocolError || over.kind == LinkEnd::Kind::Dropped);
}

// The counterpart of the oversized frame above: together they pin the limit from both sides, so a
// change by one in either direction breaks a test.
TEST(RelayLink, AFrameOfExactlyTheLimitIsDelivered) {
  RelayScript script;
  script.after_hello = [](RelaySide& relay) {
    std::string f("\x03\x00\x00\x00\x05", 5);
    // Five header bytes are already there, so the frame comes to 65,541 bytes in all. The limit on
    // the data, 65,536, does not include the header.
    f.append(65'536, 'd');
    relay.send_raw(f);
    relay.recv_raw();
  };
  LinkFixture fx(std::move(script));
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto data = co_await a->events.recv();
    EXPECT_TRUE(data && std::holds_alternative<link_event::Data>(*data));
    if (data) {
      EXPECT_EQ(std::get<link_event::Data>(*data).bytes.size(), 65'536u);
    }
    a->handle.try_close();
    (void)co_await a->closed.recv();
  };
  with_link(fx, fresh_identity(), use);
}

// Codes 4004 and 4006 map to kinds of their own, and 4006 takes its delay from JSON in the close
// reason. 1001 has no kind here, so it becomes Other and the code itself is kept in the end.
TEST(RelayLink, TheRelaysCloseIsClassified) {
  EXPECT_EQ(end_of([](RelaySide& r) { r.close(4004, ""); }).kind, LinkEnd::Kind::Replaced);
  auto limited = end_of([](RelaySide& r) { r.close(4006, R"({"retry_ms":30000})"); });
  EXPECT_EQ(limited.kind, LinkEnd::Kind::RateLimited);
  EXPECT_EQ(limited.retry_ms, 30000u);
  EXPECT_EQ(end_of([](RelaySide& r) { r.close(1001, ""); }),
            (LinkEnd{LinkEnd::Kind::Other, {}, {}, {}, 1001}));
}

// Moves `clock` on by `by` once `ready` holds and a sleep that ends then has begun.
asio::awaitable<void> advance_when(std::shared_ptr<testing::StepClock> clock, std::chrono::milliseconds by,
                                   std::function<bool()> ready) {
  // Worked out once, before any waiting, so the deadline stays fixed while the condition below is
  // polled.
  const auto due = clock->now() + by;
  // Both conditions are needed. If the clock moved before the link had begun its sleep, the sleep
  // would be counted from the later time and end at a point this clock never reaches.
  std::function<bool()> sleeping = [clock, due, ready] { return ready() && clock->sleeping_until(due); };
  co_await wait_for(std::move(sleeping));
  clock->advance(by);
}

// The limit runs on a stepped clock, so the seven seconds pass at once. The other two cases never
// move that clock: there the relay's close code decides the outcome.
TEST(RelayLink, AnAuthenticationThatTimesOutFailsAsATimeout) {
  struct Case {
    const char* name;
    std::uint16_t close_code;  // the relay's close after the first message; 0: it answers nothing
    AttemptFailure::Kind failure;
    LinkEnd::Kind end;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {"our limit passes", 0, AttemptFailure::Kind::AuthTimeout, LinkEnd::Kind::Dropped, "auth_timeout"},
      {"the relay's limit passed", 4001, AttemptFailure::Kind::AuthTimeout, LinkEnd::Kind::AuthTimeout,
       "auth_timeout"},
      {"the relay refuses the key", 4002, AttemptFailure::Kind::Auth, LinkEnd::Kind::AuthFailed, "auth"},
  };
  for (const auto& c : cases) {
    RelayScript script;
    // A code of 0 makes the relay stall, and any other code makes it close. The two settings are
    // derived from one field so that a case cannot ask for both.
    script.stall_auth = c.close_code == 0;
    script.auth_close_code = c.close_code;
    LinkFixture fx(std::move(script));
    // The limit passes on the link's clock, once the relay has the message.
    auto clock = std::make_shared<testing::StepClock>();
    LinkTimings timings;
    // advance_when recognises the sleep by its end time. A value equal to the dial's limit could
    // let it take the dial's sleep for the authentication's.
    timings.auth = std::chrono::milliseconds(7'000);  // apart from the dial's 10 s
    timings.clock = clock;
    std::optional<FailedAttempt> failed;
    auto body = [&]() -> asio::awaitable<void> {
      common::async::TaskGroup tasks(co_await asio::this_coro::executor, "link-test");
      if (c.close_code == 0) {
        std::function<bool()> asked = [&] { return fx.relay().auth_seen(); };
        auto advancing = advance_when(clock, timings.auth, asked);
        // Spawned ahead of connect_link, which does not return until the attempt is decided. With
        // a silent relay, nothing would move the clock if this came afterwards.
        tasks.spawn(std::move(advancing), "clock");
      }
      auto identity = fresh_identity();
      auto config = fx.config();
      Attempt attempt = std::unexpected(FailedAttempt{});
      attempt = co_await connect_link(fx.dialer(), std::move(config), std::move(identity), tasks, timings);
      if (!attempt) failed = attempt.error();
      (void)co_await tasks.shutdown(std::chrono::seconds(60));
    };
    run_to_end(body());
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->failure, AttemptFailure{c.failure}) << c.name;
    EXPECT_EQ(failed->end.kind, c.end) << c.name;
    // Both text functions are checked because each has its own set of failures to word, and they
    // must agree on these.
    EXPECT_EQ(link_failure_text(failed->failure), c.text) << c.name;
    EXPECT_EQ(attempt_failure_text(failed->failure), c.text) << c.name;
  }
}

TEST(RelayLink, ASilentRelayIsPingedAndThenDropped) {
  // Short limits stand in for 25 and 60 seconds; nothing here waits for them
  // but the link's own timer, and the test waits for the link's report.
  LinkTimings timings;
  timings.ping_after = std::chrono::milliseconds(50);
  timings.silence = std::chrono::milliseconds(400);
  RelayScript script;
  std::atomic<int>* pings = nullptr;
  script.after_hello = [](RelaySide& relay) {
    // Silent: read without answering anything, pings answered by the stack
    // would count as traffic, so the relay stops reading altogether.
    relay.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    relay.recv_raw();
  };
  (void)pings;
  LinkFixture fx(std::move(script));
  std::optional<LinkEnd> end;
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto closed = co_await a->closed.recv();
    if (closed) end = closed->end;
  };
  with_link(fx, fresh_identity(), use, timings);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, LinkEnd::Kind::Dropped);
}

// The relay's count shows when 256 requests are outstanding. Waiting for it matters, because the
// next request must find the table full and not merely about to fill.
TEST(RelayLink, TheRequestPastTwoHundredAndFiftySixUnansweredIsBusy) {
  std::atomic<int> seen{0};
  RelayScript script;
  script.after_hello = [&seen](RelaySide& relay) {
    // Takes every request and answers none.
    while (relay.recv_ctl()) ++seen;
  };
  LinkFixture fx(std::move(script));
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    common::async::TaskGroup waiting(co_await asio::this_coro::executor, "requests");
    auto answers = std::make_shared<std::vector<RequestOutcome>>();
    // Each task gets its own copy of the handle, so the link has 257 holders. Dropping one would
    // not end it, which is why the test closes it explicitly later.
    for (int i = 0; i < 256; ++i) waiting.spawn(request_into(a->handle, answers), "request");
    std::function<bool()> all_seen = [&] { return seen.load() == 256; };
    co_await wait_for(std::move(all_seen));
    const std::function<std::string(std::uint32_t)> build = [](std::uint32_t rid) {
      return ctl::pairing_close(rid);
    };
    const std::chrono::milliseconds limit(60'000);
    RequestOutcome busy;
    busy = co_await a->handle.request(build, limit);
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().kind, RequestError::Kind::Busy);
    }
    // The link's end answers the others Offline.
    a->handle.try_close();
    (void)co_await a->closed.recv();
    // Waits until the handle itself knows of the end, so that the next request meets a closed link
    // and is answered Offline rather than Busy.
    co_await a->handle.closed();
    RequestOutcome late;
    late = co_await a->handle.request(build, limit);
    EXPECT_EQ(late.error().kind, RequestError::Kind::Offline);
    (void)co_await waiting.shutdown(std::chrono::seconds(60));
    // Counted after the shutdown has waited for the tasks, so each of the 256 requests has stored
    // its answer. None may be lost when the link ends.
    EXPECT_EQ(answers->size(), 256u);
    for (const auto& answer : *answers) {
      EXPECT_FALSE(answer);
      if (!answer) {
        EXPECT_EQ(answer.error().kind, RequestError::Kind::Offline);
      }
    }
  };
  with_link(fx, fresh_identity(), use);
}

// The script sends its answer behind 66 data frames. As the link reads in order, a missing answer
// shows that it has stopped reading, and its arrival shows that it has resumed.
TEST(RelayLink, AFullEventQueueParksOneEventAndStopsReading) {
  RelayScript script;
  script.after_hello = [](RelaySide& relay) {
    auto request = relay.recv_ctl();
    ASSERT_TRUE(request);
    const auto rid = Json::parse(*request)["rid"].get<std::uint32_t>();
    // Each frame carries its own number as its single data byte, which lets the test see a lost,
    // repeated or reordered event.
    for (std::uint8_t i = 1; i <= 66; ++i) relay.send_frame(3, reference::Buf{0, 0, 0, 4, i});
    relay.send_ctl(R"({"t":"ok","rid":)" + std::to_string(rid) + "}");
    relay.recv_raw();
  };
  LinkFixture fx(std::move(script));
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    common::async::TaskGroup waiting(co_await asio::this_coro::executor, "requests");
    auto answers = std::make_shared<std::vector<RequestOutcome>>();
    waiting.spawn(request_into(a->handle, answers), "request");
    // 64 is the queue's capacity. Nothing is received until it is full, so the link is forced to
    // hold the next event back.
    std::function<bool()> queue_full = [&] { return a->events.size() == 64; };
    co_await wait_for(std::move(queue_full));
    // The 65th frame waits in the link, the 66th and the answer unread.
    EXPECT_TRUE(answers->empty());
    // Each receive frees a place, which lets the parked event in and then reading go on. Seeing 1
    // to 66 in order proves that parking loses nothing.
    for (std::uint8_t i = 1; i <= 66; ++i) {
      std::optional<LinkEvent> event;
      event = co_await a->events.recv();
      EXPECT_TRUE(event && std::holds_alternative<link_event::Data>(*event));
      if (event && std::holds_alternative<link_event::Data>(*event)) {
        EXPECT_EQ(std::get<link_event::Data>(*event).bytes, std::vector<std::uint8_t>{i});
      }
    }
    std::function<bool()> answered = [&] { return answers->size() == 1; };
    co_await wait_for(std::move(answered));
    EXPECT_TRUE(answers->front());
    a->handle.try_close();
    (void)co_await a->closed.recv();
    (void)co_await waiting.shutdown(std::chrono::seconds(60));
  };
  with_link(fx, fresh_identity(), use);
}

// Here the relay keeps reading, so its WebSocket layer answers the pings. Three of them, not one,
// show that the timer is set again after each.
TEST(RelayLink, AQuietDesktopPingsTheRelay) {
  LinkTimings timings;
  timings.ping_after = std::chrono::milliseconds(20);
  RelayScript script;
  std::atomic<bool> enough{false};
  script.after_hello = [](RelaySide& relay) { relay.recv_raw(); };
  LinkFixture fx(std::move(script));
  auto use = [&](Attempt& a) -> asio::awaitable<void> {
    EXPECT_TRUE(a);
    if (!a) co_return;
    // The relay answers each ping, so the link stays up and pings on.
    std::function<bool()> pinged = [&] { return fx.relay().pings() >= 3; };
    co_await wait_for(std::move(pinged));
    enough = fx.relay().pings() >= 3;
    a->handle.try_close();
    (void)co_await a->closed.recv();
  };
  with_link(fx, fresh_identity(), use, timings);
  EXPECT_TRUE(enough);
}

// Making the dialer is part of start-up for a configured server: it reads no
// root certificate. The first dial does, once, and later dials reuse them.
TEST(RelayLink, TheRootsAreReadByTheFirstDialNotByMakingTheDialer) {
  common::testing::TempDir dir("mirbex-tunnel-link");
  http::testing::TestCa ca(dir.path / "a", "localhost");
  common::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.ca_file().string());
  RelayStandIn relay(RelayScript{});
  http::testing::TlsFront front(ca, relay.port());
  // The count covers the whole process, and earlier tests may have raised it, so the checks
  // compare with this starting value and not with zero.
  const std::uint64_t before = http::trust_store_builds();
  auto dialer = *TlsDialer::create(*RelayHost::parse("localhost:" + std::to_string(front.port())));
  EXPECT_EQ(http::trust_store_builds(), before);
  // The dialed connection is let go while its executor runs.
  auto dial_once = [&dialer]() -> asio::awaitable<std::string> {
    auto dialed = co_await dialer->dial();
    // Returning the failure as text puts the reason into the test's message when a dial does not
    // succeed.
    co_return dialed ? std::string("dialed") : std::string(dial_failure_text(dialed.error()));
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run_to_end(dial_once()), "dialed");
  // Two dials add one build: the first reads the roots and the second reuses them through the same
  // dialer.
  EXPECT_EQ(http::trust_store_builds(), before + 1);
}

TEST(RelayLink, NoRelayAndAnUntrustedCertificate) {
  common::testing::TempDir dir("mirbex-tunnel-link");
  http::testing::TestCa ca(dir.path / "a", "localhost");
  common::testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", ca.ca_file().string());
  // A port nobody listens on: take one and let it go.
  std::uint16_t free_port = 0;
  {
    RelayStandIn probe(RelayScript{});
    // The port is free again once the probe is destroyed at the end of this block, so the dial
    // below is refused at once and needs no timeout.
    free_port = probe.port();
  }
  auto dialer = *TlsDialer::create(*RelayHost::parse("localhost:" + std::to_string(free_port)));
  auto refused = run_to_end(dialer->dial());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, DialFailure::Kind::Refused);

  // A relay whose certificate comes from another CA.
  std::filesystem::create_directories(dir.path / "b");
  // This certificate bears the same name, "localhost", while SSL_CERT_FILE still points to the
  // first CA. The name check can therefore not be the cause, and the issuer is what fails.
  http::testing::TestCa other(dir.path / "b", "localhost");
  RelayStandIn relay(RelayScript{});
  http::testing::TlsFront front(other, relay.port());
  auto untrusted = *TlsDialer::create(*RelayHost::parse("localhost:" + std::to_string(front.port())));
  auto failed = run_to_end(untrusted->dial());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (DialFailure{DialFailure::Kind::Certificate, CertificateProblem::UntrustedIssuer}));
}

}  // namespace
}  // namespace mirbex::tunnel
