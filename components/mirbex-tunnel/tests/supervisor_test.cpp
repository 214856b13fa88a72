// The link supervisor: its back-off as tables on a clock that moves only by
// hand, the statuses it publishes for each setting, and its links to a
// relay of our own that accepts, refuses, closes in each way or is not
// there; the roster declared on each link; shutdown.

#include "mirbex/tunnel/relay/supervisor.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "mirbex/common/testing/log_capture.hpp"
#include "supervisor_support.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RelayScript;
using testing::RelaySide;
using testing::SupervisorFixture;
using testing::SupervisorOptions;
using K = LinkStatus::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Reconnect::Instant kT0{};

LinkEnd ended_as(LinkEnd::Kind kind) { return LinkEnd{kind}; }

TEST(Reconnect, OrdinaryFailuresDoubleToAMinuteScaledByTheJitter) {
  struct Case {
    double jitter;
    std::vector<milliseconds> delays;
  };
  const std::vector<Case> cases = {
      {1.0, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}},
      {0.5, {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {0.0, {0ms, 0ms, 0ms}},
      {7.0, {1s, 2s}},           // clamped to 1
      {-3.0, {0ms, 0ms}},        // clamped to 0
      {std::nan(""), {1s, 2s}},  // not finite: 1
      {INFINITY, {1s, 2s}},
  };
  for (const auto& c : cases) {
    Reconnect r;
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      const auto got = r.next(ended_as(LinkEnd::Kind::Dropped), 0ms, std::nullopt, c.jitter, kT0);
      EXPECT_EQ(got.delay, c.delays[i]) << "jitter " << c.jitter << " failure " << i + 1;
      EXPECT_EQ(got.health, LinkHealth::Normal);
    }
  }
  // A link that stayed up a minute starts the streak over.
  Reconnect r;
  for (int i = 0; i < 7; ++i) (void)r.next(ended_as(LinkEnd::Kind::Dropped), 0ms, std::nullopt, 1.0, kT0);
  EXPECT_EQ(r.next(ended_as(LinkEnd::Kind::IdleTimeout), 60s, std::nullopt, 1.0, kT0).delay, 1s);
  EXPECT_EQ(r.next(ended_as(LinkEnd::Kind::IdleTimeout), 59'999ms, std::nullopt, 1.0, kT0).delay, 2s);
}

TEST(Reconnect, EndsWithTheirOwnDelays) {
  struct Case {
    const char* name;
    LinkEnd end;
    std::optional<std::uint64_t> hint;
    double jitter;
    milliseconds delay;
    LinkHealth health;
  };
  LinkEnd limited{LinkEnd::Kind::RateLimited};
  limited.retry_ms = 90'000;
  const std::vector<Case> cases = {
      {"unsupported version", ended_as(LinkEnd::Kind::UnsupportedVersion), std::nullopt, 1.0, 3600s,
       LinkHealth::VersionUnsupported},
      {"unsupported version, jitter 0", ended_as(LinkEnd::Kind::UnsupportedVersion), std::nullopt, 0.0, 3600s,
       LinkHealth::VersionUnsupported},
      {"rate limited", limited, std::nullopt, 1.0, 90s, LinkHealth::Normal},
      {"a bye's hint", ended_as(LinkEnd::Kind::RelayShutdown), 20'000, 0.5, 20s, LinkHealth::Normal},
      {"a hint over a day", ended_as(LinkEnd::Kind::Dropped), 200'000'000, 1.0, 86'400'000ms,
       LinkHealth::Normal},
      {"local", ended_as(LinkEnd::Kind::Local), std::nullopt, 1.0, 0ms, LinkHealth::Normal},
      {"local with a hint", ended_as(LinkEnd::Kind::Local), 5000, 1.0, 5s, LinkHealth::Normal},
      {"replaced once", ended_as(LinkEnd::Kind::Replaced), std::nullopt, 0.5, 35s, LinkHealth::Normal},
  };
  for (const auto& c : cases) {
    Reconnect r;
    EXPECT_EQ(r.next(c.end, 0ms, c.hint, c.jitter, kT0), (ReconnectDelay{c.delay, c.health})) << c.name;
  }
}

TEST(Reconnect, ThreeReplacementsInTenMinutesAreAConflict) {
  Reconnect r;
  const LinkEnd replaced = ended_as(LinkEnd::Kind::Replaced);
  EXPECT_EQ(r.next(replaced, 0ms, std::nullopt, 1.0, kT0), (ReconnectDelay{40s, LinkHealth::Normal}));
  EXPECT_EQ(r.next(replaced, 0ms, std::nullopt, 1.0, kT0 + 100s), (ReconnectDelay{40s, LinkHealth::Normal}));
  EXPECT_EQ(r.next(replaced, 0ms, std::nullopt, 0.0, kT0 + 200s),
            (ReconnectDelay{300s, LinkHealth::Conflict}));
  EXPECT_EQ(r.next(replaced, 0ms, std::nullopt, 1.0, kT0 + 300s),
            (ReconnectDelay{330s, LinkHealth::Conflict}));
  // Other ends keep the conflict until a link stays up for a minute.
  EXPECT_EQ(r.next(ended_as(LinkEnd::Kind::Dropped), 0ms, std::nullopt, 1.0, kT0 + 400s).health,
            LinkHealth::Conflict);
  EXPECT_EQ(r.next(ended_as(LinkEnd::Kind::Dropped), 60s, std::nullopt, 1.0, kT0 + 500s),
            (ReconnectDelay{1s, LinkHealth::Normal}));

  // Replacements further apart than ten minutes never add up.
  Reconnect apart;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(apart.next(replaced, 0ms, std::nullopt, 0.0, kT0 + i * 601s).health, LinkHealth::Normal) << i;
  }
}

TEST(Reconnect, TheRandomJitterStaysBelowOne) {
  RandomJitter jitter;
  for (int i = 0; i < 1000; ++i) {
    const double j = jitter.next();
    EXPECT_GE(j, 0.0);
    EXPECT_LT(j, 1.0);
  }
}

TEST(Supervisor, PublishesOffIdleAndKeyUnreadableAndWaitsForAWake) {
  SupervisorFixture fx;
  fx.start();
  ASSERT_TRUE(fx.wait_kind(K::Off));  // never enabled
  fx.enable();
  fx.supervisor().retry_roster(false);
  ASSERT_TRUE(fx.wait_kind(K::Idle));  // enabled, nobody paired
  // A key that no longer opens.
  fx.sql("UPDATE tunnel_endpoint SET static_key_enc = ?",
         std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
  fx.supervisor().retry_roster(false);
  ASSERT_TRUE(fx.wait_kind(K::KeyUnreadable));
  EXPECT_FALSE(fx.supervisor().identity_in_use());
  fx.stop();
  EXPECT_EQ(fx.status().kind, K::Off);
}

TEST(Supervisor, ARelayThatIsNotThereIsTriedAgainAfterTheBackOff) {
  SupervisorOptions options;
  options.jitter = {1.0, 1.0, 1.0, 0.5, 0.25, 1.0};
  SupervisorFixture fx(options);
  fx.enable();
  fx.add_device(1);
  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::debug);
  fx.start();
  const std::vector<std::int64_t> expected = {1000, 2000, 4000, 4000, 4000, 32'000, 60'000};
  std::optional<LinkStatus> before;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto delay = fx.next_waiting(before);
    ASSERT_TRUE(delay) << i;
    EXPECT_EQ(*delay, expected[i]) << i;
    before = fx.last_waiting();
    ASSERT_TRUE(before->failure);
    EXPECT_EQ(*before->failure,
              (AttemptFailure{AttemptFailure::Kind::Dial, DialFailure{DialFailure::Kind::Refused}}));
    EXPECT_FALSE(before->rate_limited);
    EXPECT_EQ(before->health, LinkHealth::Normal);
    fx.advance_to_sleep(milliseconds(*delay));
  }
  // One warning; the repeats within ten minutes at DEBUG.
  EXPECT_EQ(log.count("warning could not connect to the relay"), 1);
  EXPECT_GE(log.count("debug could not connect to the relay"), static_cast<int>(expected.size()) - 1);
  fx.stop();
  EXPECT_EQ(fx.status().kind, K::Off);
}

TEST(Supervisor, AnIdenticalFailureIsWarnedOnceInTenMinutes) {
  SupervisorFixture fx;
  fx.enable();
  fx.add_device(1);
  common::testing::LogCapture warnings("mirbex_tunnel", spdlog::level::warn);
  fx.start();
  std::optional<LinkStatus> before;
  // Attempts at 0 s (warned), 1, 3, 7, 15, 31, 63 s, then a minute apart:
  // the sixteenth, at 603 s, is the first ten minutes after the warning.
  for (int i = 0; i < 15; ++i) {
    auto delay = fx.next_waiting(before);
    ASSERT_TRUE(delay);
    before = fx.last_waiting();
    if (i == 14) {
      EXPECT_EQ(warnings.count("could not connect to the relay"), 1);
    }
    fx.advance_to_sleep(milliseconds(*delay));
  }
  ASSERT_TRUE(fx.next_waiting(before));
  EXPECT_EQ(warnings.count("could not connect to the relay"), 2);
}

// A relay that takes every roster and then does what `then` says.
RelayScript accepting(std::function<void(RelaySide&)> then = {}) {
  RelayScript script;
  script.after_hello = [then](RelaySide& relay) {
    if (then) {
      then(relay);
      return;
    }
    relay.answer_requests([](const Json& request) { return RelaySide::ok(request); });
  };
  return script;
}

TEST(Supervisor, GoesOnlineOnceTheRosterIsTakenAndServesTheLink) {
  std::mutex mutex;
  std::vector<std::string> declared;
  std::vector<std::string> closes;
  std::atomic<bool> sent_events{false};
  const DeviceId stranger = device_id_of(testing::phone_key(77));
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      std::lock_guard hold(mutex);
      if (request.value("t", "") == "channel.close") {
        closes.push_back(request.dump());
        return std::string();
      }
      declared.push_back(request.dump());
      if (!sent_events.exchange(true)) {
        const std::string ok = RelaySide::ok(request);
        relay.send_ctl(ok);
        relay.send_ctl(R"({"t":"push.token_invalid","device":")" + stranger.text() + R"("})");
        relay.send_ctl(R"({"t":"channel.opened","channel":9,"device":")" + stranger.text() +
                       R"(","mode":"pair"})");
        relay.send_frame(3, reference::Buf{0, 0, 0, 5, 'x'});  // no such channel: dropped
        return std::string();
      }
      return RelaySide::ok(request);
    });
  });
  script.hello_extra = R"(,"limits":{"max_devices":5,"max_channels":8})";
  std::atomic<int> changes{0};
  SupervisorOptions options{script};
  options.on_change = [&] { ++changes; };
  SupervisorFixture fx(std::move(options));
  const DesktopId desktop = fx.enable();
  const DeviceId phone = fx.add_device(1);
  fx.start();
  ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }));
  const LinkStatus online = fx.status();
  EXPECT_EQ(online.limits.max_devices, 5u);
  EXPECT_EQ(online.limits.max_channels, 8u);
  EXPECT_EQ(online.since_ms, testing::kWallStart);
  EXPECT_EQ(fx.supervisor().roster_state().kind, RosterState::Kind::Accepted);
  EXPECT_EQ(fx.supervisor().identity_in_use(), desktop);
  EXPECT_TRUE(fx.supervisor().relay_holds_devices(desktop));
  EXPECT_FALSE(fx.supervisor().relay_holds_devices(DesktopId(Bytes32{})));
  {
    std::lock_guard hold(mutex);
    ASSERT_EQ(declared.size(), 1u);
    EXPECT_NE(declared[0].find(phone.text()), std::string::npos);
    EXPECT_NE(declared[0].find(R"("t":"devices.set")"), std::string::npos);
  }
  ASSERT_TRUE(common::testing::wait_until([&] { return !fx.sink().invalid_tokens().empty(); }));
  EXPECT_EQ(fx.sink().invalid_tokens(), std::vector<DeviceId>{stranger});
  ASSERT_TRUE(common::testing::wait_until([&] {
    std::lock_guard hold(mutex);
    return !closes.empty();
  }));
  ASSERT_EQ(fx.sink().opened_channels().size(), 1u);
  EXPECT_EQ(fx.sink().opened_channels()[0].channel, 9u);
  EXPECT_TRUE(fx.sink().opened_channels()[0].pair);
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(closes[0], R"({"channel":9,"reason":"pairing_closed","t":"channel.close"})");
  }

  // A caller waiting for the next declaration gets its outcome.
  auto handle = fx.run(fx.supervisor().online(60'000ms));
  EXPECT_TRUE(handle);
  auto synced = fx.run(fx.supervisor().sync_roster());
  EXPECT_TRUE(synced);
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(declared.size(), 2u);
  }
  EXPECT_GE(changes.load(), 1);

  // Shutdown: the channels are told, the link is closed normally.
  fx.stop();
  EXPECT_EQ(fx.status().kind, K::Off);
  EXPECT_EQ(fx.sink().shutdowns(), 1u);
  EXPECT_FALSE(fx.supervisor().identity_in_use());
  auto after = fx.run(fx.supervisor().sync_roster());
  EXPECT_EQ(after.error().kind, RequestError::Kind::Offline);
}

TEST(Supervisor, ARosterRefusedAsTooFullDropsTwoRetainedDevicesAndIsNotRetried) {
  std::atomic<int> requests{0};
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      ++requests;
      return RelaySide::err(request, "too_many_devices");
    });
  });
  SupervisorFixture fx(SupervisorOptions{script});
  fx.enable();
  const DeviceId active = fx.add_device(1);
  const DeviceId old_revoked = fx.add_device(2, "revoked");
  const DeviceId newer_revoked = fx.add_device(3, "expired");
  const DeviceId newest_revoked = fx.add_device(4, "revoked");
  // Retained for days, within the 30 days the sweep allows.
  const std::int64_t day = 86'400'000;
  fx.sql("UPDATE tunnel_devices SET status_changed_at = ? WHERE device_id = ?", testing::kWallStart - 9 * day,
         old_revoked.text());
  fx.sql("UPDATE tunnel_devices SET status_changed_at = ? WHERE device_id = ?", testing::kWallStart - 8 * day,
         newer_revoked.text());
  fx.sql("UPDATE tunnel_devices SET status_changed_at = ? WHERE device_id = ?", testing::kWallStart - 7 * day,
         newest_revoked.text());
  common::testing::LogCapture log("mirbex_tunnel");
  fx.start();
  ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online; }));
  EXPECT_FALSE(fx.status().roster_accepted);
  EXPECT_EQ(requests.load(), 3);
  const auto state = fx.supervisor().roster_state();
  EXPECT_EQ(state.kind, RosterState::Kind::Failed);
  EXPECT_EQ(state.code, "too_many_devices");
  auto roster = fx.run(fx.registry().roster()).value();
  ASSERT_EQ(roster.size(), 2u);
  EXPECT_TRUE(roster[0].device == newest_revoked || roster[1].device == newest_revoked);
  EXPECT_TRUE(roster[0].device == active || roster[1].device == active);
  EXPECT_EQ(log.count("the roster is full; dropped the longest-retained device from it"), 2);
  EXPECT_EQ(log.count("the relay did not take the device roster"), 1);
  // No retry was scheduled: an hour on, nothing more was asked.
  fx.clock().advance(3600s);
  fx.supervisor().retry_roster(false);
  ASSERT_TRUE(common::testing::wait_until([&] { return requests.load() >= 4; }));
}

TEST(Supervisor, AFailedDeclarationIsRetriedAfterThirtySecondsOrTheRelaysDelay) {
  struct Case {
    std::string answer;  // the error of the first answer
    std::int64_t retry_ms;
  };
  const std::vector<Case> cases = {
      {R"("code":"rate_limited","retry_ms":10000)", 30'000},
      {R"("code":"rate_limited","retry_ms":45500)", 45'500},
      {R"("code":"rate_limited")", 30'000},
      {R"("code":"internal")", -1},  // not retried
  };
  for (const auto& c : cases) {
    std::atomic<int> requests{0};
    const std::string first = c.answer;
    auto script = accepting([&requests, first](RelaySide& relay) {
      relay.answer_requests([&requests, first](const Json& request) {
        if (++requests == 1)
          return R"({"t":"err","rid":)" + std::to_string(request.value("rid", 0u)) + "," + first + "}";
        return RelaySide::ok(request);
      });
    });
    SupervisorFixture fx(SupervisorOptions{script});
    fx.enable();
    fx.add_device(1);
    fx.start();
    ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online; })) << c.answer;
    EXPECT_FALSE(fx.status().roster_accepted);
    if (c.retry_ms < 0) {
      fx.clock().advance(3600s);
      EXPECT_EQ(requests.load(), 1) << c.answer;
      continue;
    }
    // Not a moment before its time: the retry's timer ends exactly then.
    const auto due = fx.clock().now() + milliseconds(c.retry_ms);
    ASSERT_TRUE(common::testing::wait_until([&] { return fx.clock().sleeping_until(due); })) << c.answer;
    fx.clock().advance(milliseconds(c.retry_ms - 1));
    fx.supervisor().declare_soon();  // a wake that must not start it early
    EXPECT_EQ(requests.load(), 1) << c.answer;
    fx.clock().advance(1ms);
    ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }))
        << c.answer;
    EXPECT_EQ(requests.load(), 2) << c.answer;
    EXPECT_EQ(fx.status().since_ms, testing::kWallStart) << c.answer;
  }
}

// How each kind of relay ends up: the attempt's failure and the back-off
// the supervisor then waits.
TEST(Supervisor, EachKindOfRelayEndsAsItShould) {
  struct Case {
    const char* name;
    RelayScript script;
    bool untrusted = false;
    std::optional<AttemptFailure> failure;  // none: the link came up
    std::int64_t delay_ms;
    LinkHealth health = LinkHealth::Normal;
    bool rate_limited = false;
  };
  auto closing = [](std::uint16_t code, std::string reason) {
    return accepting([code, reason](RelaySide& relay) {
      auto request = relay.recv_ctl();
      if (!request) return;
      relay.send_ctl(RelaySide::ok(Json::parse(*request)));
      relay.close(code, reason);
    });
  };
  RelayScript refusing;
  refusing.refuse_status = 503;
  RelayScript old_version;
  old_version.subprotocol = "relay-tunnel.err";
  RelayScript another;
  another.answer_for_another_desktop = true;
  RelayScript no_subprotocol;
  no_subprotocol.subprotocol = "";
  using AK = AttemptFailure::Kind;
  AttemptFailure unavailable{AK::UpgradeRefused};
  unavailable.status = UpgradeStatus::Unavailable;
  const std::vector<Case> cases = {
      {"refuses the upgrade", refusing, false, unavailable, 1000},
      {"speaks another version", old_version, false, AttemptFailure{AK::Version}, 3'600'000,
       LinkHealth::VersionUnsupported},
      {"answers for another desktop", another, false, AttemptFailure{AK::Auth}, 1000},
      {"selects no subprotocol", no_subprotocol, false, AttemptFailure{AK::Subprotocol}, 1000},
      {"shows a certificate of another CA", RelayScript{}, true,
       AttemptFailure{AK::Dial,
                      DialFailure{DialFailure::Kind::Certificate, CertificateProblem::UntrustedIssuer}},
       1000},
      {"replaces the link", closing(4004, ""), false, std::nullopt, 40'000},
      {"rate-limits the link", closing(4006, R"({"retry_ms":90000})"), false, std::nullopt, 90'000,
       LinkHealth::Normal, true},
      {"shuts down", closing(4007, ""), false, std::nullopt, 1000},
      {"gives up on a desktop that reads too slowly", closing(4010, ""), false, std::nullopt, 1000},
      {"fails the authentication", closing(4002, ""), false, std::nullopt, 1000},
      {"closes with a code of its own", closing(4011, ""), false, std::nullopt, 1000},
      {"goes away", accepting([](RelaySide& relay) {
         auto request = relay.recv_ctl();
         if (request) relay.send_ctl(RelaySide::ok(Json::parse(*request)));
       }),
       false, std::nullopt, 1000},
  };
  for (const auto& c : cases) {
    SupervisorOptions options;
    options.relay = c.script;
    options.untrusted_certificate = c.untrusted;
    SupervisorFixture fx(options);
    fx.enable();
    fx.add_device(1);
    fx.start();
    auto delay = fx.next_waiting(std::nullopt);
    ASSERT_TRUE(delay) << c.name;
    EXPECT_EQ(*delay, c.delay_ms) << c.name;
    const auto& waiting = fx.last_waiting();
    EXPECT_EQ(waiting.failure, c.failure) << c.name;
    EXPECT_EQ(waiting.health, c.health) << c.name;
    EXPECT_EQ(waiting.rate_limited, c.rate_limited) << c.name;
    if (c.health == LinkHealth::VersionUnsupported) {
      ASSERT_TRUE(waiting.version);
      EXPECT_EQ(waiting.version->first, 2);
      EXPECT_EQ(waiting.version->second, 3);
    }
    fx.stop();
    EXPECT_EQ(fx.status().kind, K::Off) << c.name;
  }
}

TEST(Supervisor, ARelayThatOnlyAnswersPingsKeepsOneLinkForTenMinutes) {
  // The desktop pings after 40 s of its own silence here (25 s in use), so
  // that where the link means to wake next shows whether the relay's pong
  // counted: 40 s after the ping when it did, 20 s (a minute after the
  // relay's last message) when it did not.
  std::mutex mutex;
  std::vector<std::string> asked;
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      std::lock_guard hold(mutex);
      asked.push_back(request.value("t", ""));
      return RelaySide::ok(request);
    });
  });
  SupervisorOptions options{script};
  options.timings.ping_after = 40s;
  options.link_on_clock = true;
  SupervisorFixture fx(options);
  fx.enable();
  fx.add_device(1);
  fx.start();
  ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }));
  for (int ping = 1; ping <= 15; ++ping) {  // 15 x 40 s: ten minutes
    ASSERT_TRUE(fx.advance_to_sleep(40s)) << "ping " << ping;
    ASSERT_TRUE(common::testing::wait_until([&] { return fx.relay().pings() >= ping; })) << "ping " << ping;
  }
  // The pong of the last ping is heard too.
  const auto next = fx.clock().now() + 40s;
  EXPECT_TRUE(common::testing::wait_until([&] { return fx.clock().sleeping_until(next); }));
  // One link all along: online since the start, no second login, the roster
  // declared once.
  const LinkStatus status = fx.status();
  EXPECT_EQ(status.kind, K::Online);
  EXPECT_EQ(status.since_ms, testing::kWallStart);
  EXPECT_EQ(fx.relay().connections(), 0u);
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{"devices.set"});
  }
}

TEST(Supervisor, AStalledOrSilentRelayEndsTheAttemptOrTheLink) {
  // Short limits stand in for the 5 s upgrade and the 60 s of silence; the
  // test waits for the status they lead to.
  LinkTimings timings;
  timings.upgrade = 100ms;
  timings.silence = 300ms;
  timings.ping_after = 50ms;
  RelayScript stalled;
  stalled.stall_upgrade = true;
  RelayScript silent = accepting([](RelaySide& relay) {
    auto request = relay.recv_ctl();
    if (request) relay.send_ctl(RelaySide::ok(Json::parse(*request)));
    // From here on it takes what comes and answers nothing, pings included.
    RelaySide::drain(relay.socket());
  });
  struct Case {
    const char* name;
    RelayScript script;
    std::optional<AttemptFailure> failure;
  };
  const std::vector<Case> cases = {
      {"stalls the upgrade", stalled, AttemptFailure{AttemptFailure::Kind::UpgradeTimeout}},
      {"goes silent", silent, std::nullopt},
  };
  for (const auto& c : cases) {
    SupervisorOptions options;
    options.relay = c.script;
    options.timings = timings;
    SupervisorFixture fx(options);
    fx.enable();
    fx.add_device(1);
    fx.start();
    auto delay = fx.next_waiting(std::nullopt);
    ASSERT_TRUE(delay) << c.name;
    EXPECT_EQ(*delay, 1000) << c.name;
    EXPECT_EQ(fx.last_waiting().failure, c.failure) << c.name;
    fx.stop();
  }
}

// A sink whose channels stay open and never read their input.
class KeepingSink final : public ChannelSink {
 public:
  ChannelInputSender opened(RelayHandle, std::uint32_t channel, DeviceId, bool, SharedIdentity) override {
    auto [tx, rx] = common::async::Channel<ChannelInput>::make(kChannelInputQueue);
    std::lock_guard hold(mutex_);
    inputs_.emplace_back(channel, std::move(rx));
    return std::move(tx);
  }
  asio::awaitable<void> shutdown() override { co_return; }
  void push_token_invalid(DeviceId) override {}
  void device_expired(DeviceId) override {}

  // What the channel opened `nth` (from 0) got: its inputs, and whether its
  // queue has ended.
  std::pair<std::vector<ChannelInput>, bool> inputs(std::size_t nth) {
    std::lock_guard hold(mutex_);
    auto& rx = inputs_.at(nth).second;
    std::vector<ChannelInput> got;
    while (auto input = rx.try_recv()) got.push_back(std::move(*input));
    return {std::move(got), rx.ended()};
  }
  std::size_t opened_count() {
    std::lock_guard hold(mutex_);
    return inputs_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, common::async::Channel<ChannelInput>::Receiver>> inputs_;
};

TEST(Supervisor, ServingLimitsChannelsAndClosesOnesThatDoNotDrain) {
  std::mutex mutex;
  std::vector<std::string> closes;
  std::atomic<bool> sent{false};
  const DeviceId phone = device_id_of(testing::phone_key(1));
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      if (request.value("t", "") == "channel.close") {
        std::lock_guard hold(mutex);
        closes.push_back(request.dump());
        return std::string();
      }
      if (sent.exchange(true)) return RelaySide::ok(request);
      relay.send_ctl(RelaySide::ok(request));
      auto open = [&](std::uint32_t channel) {
        relay.send_ctl(R"({"t":"channel.opened","channel":)" + std::to_string(channel) + R"(,"device":")" +
                       phone.text() + R"(","mode":"session"})");
      };
      for (std::uint32_t c = 1; c <= 33; ++c) open(c);  // the 33rd is one too many
      for (int i = 0; i < 65; ++i) relay.send_frame(3, reference::Buf{0, 0, 0, 1, 'd'});  // 65th: full
      relay.send_ctl(R"({"t":"channel.closed","channel":2,"reason":"peer_gone"})");
      open(3);  // again: replaces the first channel 3
      relay.send_frame(3, reference::Buf{0, 0, 0, 3, 'x'});
      return std::string();
    });
  });
  auto sink = std::make_shared<KeepingSink>();
  SupervisorOptions options;
  options.relay = script;
  options.sink = sink;
  SupervisorFixture fx(options);
  fx.enable();
  fx.add_device(1);
  fx.start();
  ASSERT_TRUE(common::testing::wait_until([&] { return sink->opened_count() == 33; }));
  ASSERT_TRUE(common::testing::wait_until([&] {
    std::lock_guard hold(mutex);
    return closes.size() == 2;
  }));
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(closes[0], R"({"channel":33,"reason":"protocol_error","t":"channel.close"})");
    EXPECT_EQ(closes[1], R"({"channel":1,"reason":"protocol_error","t":"channel.close"})");
  }
  // Channel 1: 64 frames taken, then its queue let go.
  auto [first, first_ended] = sink->inputs(0);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_TRUE(first_ended);
  // Channel 2: the relay's close, then the end.
  auto [second, second_ended] = sink->inputs(1);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<channel_input::Closed>(second[0]));
  EXPECT_EQ(std::get<channel_input::Closed>(second[0]).reason, ClosedReason::PeerGone);
  EXPECT_TRUE(second_ended);
  // Channel 3, replaced: the older queue ended; the newer one got the frame.
  EXPECT_TRUE(sink->inputs(2).second);
  ASSERT_TRUE(common::testing::wait_until([&] { return sink->inputs(32).first.size() == 1; }));
  EXPECT_FALSE(sink->inputs(32).second);
  fx.stop();
}

TEST(Supervisor, AHoldKeepsALinkWithNoDeviceAndTheEmptyRosterLetsItGo) {
  std::atomic<int> declared{0};
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      ++declared;
      EXPECT_EQ(request["devices"], Json::array());
      return RelaySide::ok(request);
    });
  });
  SupervisorFixture fx(SupervisorOptions{script});
  fx.enable();
  fx.start();
  ASSERT_TRUE(fx.wait_kind(K::Idle));
  {
    auto hold = fx.supervisor().hold();
    ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }));
    EXPECT_EQ(declared.load(), 1);
  }
  // Released: the relay took an empty roster, so the link goes.
  ASSERT_TRUE(fx.wait_kind(K::Idle));
  EXPECT_FALSE(fx.supervisor().identity_in_use());
}

TEST(Supervisor, TurningRemoteControlOffClosesTheChannelsAndTheLink) {
  SupervisorFixture fx(SupervisorOptions{accepting()});
  fx.enable();
  fx.add_device(1);
  fx.start();
  ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }));
  ASSERT_TRUE(fx.run(fx.repo()->set_endpoint_enabled(false)).value());
  fx.supervisor().retry_roster(false);
  ASSERT_TRUE(fx.wait_kind(K::Off));
  EXPECT_EQ(fx.sink().shutdowns(), 1u);
  ASSERT_TRUE(common::testing::wait_until([&] { return fx.relay().connections() == 1; }));
}

TEST(Supervisor, TheHourlySweepExpiresIdleDevicesAndDeclaresTheRosterAgain) {
  std::mutex mutex;
  std::vector<Json> declared;
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      std::lock_guard hold(mutex);
      declared.push_back(request);
      return RelaySide::ok(request);
    });
  });
  SupervisorFixture fx(SupervisorOptions{script});
  fx.enable();
  const DeviceId kept = fx.add_device(1);
  const DeviceId idle = fx.add_device(2);
  const std::int64_t day = 86'400'000;
  // 90 days and an hour without use: the first pass, at once, expires it.
  fx.sql("UPDATE tunnel_devices SET created_at = ?, last_active_at = NULL WHERE device_id = ?",
         testing::kWallStart - 90 * day - 3'600'000, idle.text());
  // This one reaches 90 days only half an hour after the second pass's time.
  fx.sql("UPDATE tunnel_devices SET created_at = ?, last_active_at = NULL WHERE device_id = ?",
         testing::kWallStart - 90 * day + 5'400'000, kept.text());
  fx.start();
  ASSERT_TRUE(common::testing::wait_until([&] { return fx.sink().expired_devices().size() == 1; }));
  EXPECT_EQ(fx.sink().expired_devices(), std::vector<DeviceId>{idle});
  ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }));
  // Both are still declared (an expired device stays until it was told).
  {
    std::lock_guard hold(mutex);
    ASSERT_GE(declared.size(), 1u);
    EXPECT_EQ(declared.back()["devices"].size(), 2u);
  }
  // The second pass, an hour on, changes nothing; the third expires `kept`.
  fx.advance_to_sleep(3600s);
  fx.advance_to_sleep(3600s);
  ASSERT_TRUE(common::testing::wait_until([&] { return fx.sink().expired_devices().size() == 2; }));
  EXPECT_EQ(fx.sink().expired_devices()[1], kept);
  // The sweep's change asks for a declaration, which goes out at once.
  ASSERT_TRUE(common::testing::wait_until([&] {
    std::lock_guard hold(mutex);
    return declared.size() >= 2;
  }));
}

// Store, registry, dialer and supervisor assembled as the tunnel service
// assembles them: a device is paired, declared, revoked and told, and the
// relay hears that it left.
TEST(Supervisor, AssembledTheRelayHearsOfEveryRosterChange) {
  std::mutex mutex;
  std::vector<std::size_t> roster_sizes;
  auto script = accepting([&](RelaySide& relay) {
    relay.answer_requests([&](const Json& request) {
      std::lock_guard hold(mutex);
      roster_sizes.push_back(request["devices"].size());
      return RelaySide::ok(request);
    });
  });
  SupervisorFixture fx(SupervisorOptions{script});
  fx.enable();
  fx.start();
  auto hold = fx.supervisor().hold();  // the pairing window's
  ASSERT_TRUE(fx.wait_status([](const LinkStatus& s) { return s.kind == K::Online && s.roster_accepted; }));
  // A phone confirmed: added pending, declared, then active.
  const DeviceId phone = fx.add_device(5, "pending");
  EXPECT_TRUE(fx.run(fx.supervisor().sync_roster()));
  EXPECT_TRUE(fx.run(fx.registry().transition(phone, DeviceState::Pending, DeviceState::Active)).value());
  hold.release();
  // Revoked and told: it leaves the roster, and the relay hears it.
  EXPECT_TRUE(fx.run(fx.registry().revoke(phone)));
  fx.supervisor().declare_soon();
  fx.advance_to_sleep(2s);
  EXPECT_TRUE(fx.run(fx.registry().mark_notified(phone)).value());
  const std::uint64_t epoch = fx.registry().roster_epoch();
  EXPECT_TRUE(fx.run(fx.supervisor().sync_roster()));
  EXPECT_GE(fx.supervisor().accepted_epoch(), epoch);
  {
    std::lock_guard hold_roster(mutex);
    ASSERT_GE(roster_sizes.size(), 3u);
    EXPECT_EQ(roster_sizes[0], 0u);
    EXPECT_EQ(roster_sizes[1], 1u);
    EXPECT_EQ(roster_sizes.back(), 0u);
  }
  // Nothing left to declare and no hold: the link goes.
  ASSERT_TRUE(fx.wait_kind(K::Idle));
}

}  // namespace
}  // namespace mirbex::tunnel
