// Push notices over a real relay link to the relay stand-in (TLS with the
// test CA): "push.send" as the relay reads it, a rejected token cleared, a
// notice sent.

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/manual_clock.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/http/testing/tls_front.hpp"
#include "mirbex/tunnel/push.hpp"
#include "relay_standin.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel {
namespace {

namespace asio = boost::asio;
using testing::RelayScript;
using testing::RelaySide;
using testing::RelayStandIn;

// Sends three notices through one RelayPush over a live TLS link while a scripted relay answers,
// then checks what each side saw. A notice goes from the registry lookup to the handle RoadLink
// gives, over the link to the script, and its answer comes back as a PushOutcome. Only the first
// and third notices reach the relay, since the refusal of the first removes the registration the
// second would need. The script fills `seen` and the coroutine `outcomes`; both are compared once
// the link has been shut down.
class RoadLink final : public OnlineLink {
 public:
  std::optional<RelayHandle> online_now() const override { return handle; }
  std::optional<RelayHandle> handle;
};

TEST(PushRoad, ARejectedTokenIsClearedAndTheNextNoticeSent) {
  testing::TunnelDb db;
  common::DataKey key{};
  key.fill(4);
  auto registry = std::make_shared<DeviceRegistry>(db.repo(), key);
  Bytes32 phone{};
  phone.fill(8);
  ASSERT_TRUE(testing::run_to_end(registry->add_pending(phone, "Phone", "Phone", "ios", "1.0")));
  const DeviceId device = device_id_of(phone);
  ASSERT_TRUE(testing::run_to_end(registry->transition(device, DeviceState::Pending, DeviceState::Active)));
  ASSERT_TRUE(testing::run_to_end(registry->set_push(device, PushRegistration{"apns", "tok", "prod"})));

  std::vector<std::string> seen;
  RelayScript script;
  script.after_hello = [&](RelaySide& relay) {
    // Each answer is the tail of an object, completed below with the request's own rid: rid 1 and
    // the second tail give {"rid":1,"t":"ok"}.
    for (const char* answer : {R"("t":"err","code":"token_invalid","retry_ms":2000)", R"("t":"ok")"}) {
      auto request = relay.recv_ctl();
      ASSERT_TRUE(request);
      seen.push_back(*request);
      const auto rid = Json::parse(*request)["rid"].get<std::uint32_t>();
      relay.send_ctl("{\"rid\":" + std::to_string(rid) + "," + answer + "}");
    }
    // The link must end here. Had the second notice asked the relay, it would have taken the "ok",
    // and the third request would arrive at this read.
    EXPECT_FALSE(relay.recv_raw());
  };
  RelayStandIn relay(std::move(script));
  common::testing::TempDir dir{"mirbex-tunnel-push"};
  http::testing::TestCa ca(dir.path, "localhost");
  http::testing::TlsFront front(ca, relay.port());
  common::testing::ScopedEnv env;
  // OpenSSL's default verify paths read this variable, so it is set before the dialer is made.
  env.set("SSL_CERT_FILE", ca.ca_file().string());
  const auto host = *RelayHost::parse("localhost:" + std::to_string(front.port()));
  auto dialer = *TlsDialer::create(host);
  auto identity = std::make_shared<const DesktopIdentity>(DesktopIdentity::from_key(*StaticKey::generate()));

  common::testing::LogCapture log("mirbex_tunnel", spdlog::level::warn);
  std::vector<PushOutcome> outcomes;
  auto body = [&]() -> asio::awaitable<void> {
    common::async::TaskGroup tasks(co_await asio::this_coro::executor, "push-road");
    const LinkConfig config{host, "0.1", "linux"};
    auto linked = co_await connect_link(*dialer, config, identity, tasks);
    // ASSERT_TRUE would expand to a plain return, which a coroutine may not contain, hence
    // EXPECT_TRUE and the branch.
    EXPECT_TRUE(linked);
    if (linked) {
      auto link = std::make_shared<RoadLink>();
      link->handle = linked->handle;
      auto push =
          std::make_shared<RelayPush>(registry, link, std::make_shared<common::testing::ManualClock>());
      Notice first(device, NoticeKind::ApprovalNeeded);
      first.collapse("turn-1");
      outcomes.push_back(co_await push->notify(std::move(first)));
      // The registration is gone: nothing is asked of the relay.
      Notice second(device, NoticeKind::TaskDone);
      outcomes.push_back(co_await push->notify(second));
      // A new registration, and the relay takes the notice.
      const PushRegistration renewed{"apns", "tok2", "prod"};
      auto again = co_await registry->set_push(device, renewed);
      EXPECT_TRUE(again);
      Notice third(device, NoticeKind::TaskDone);
      outcomes.push_back(co_await push->notify(third));
      // Both handles held here, RoadLink's copy and the one from connect_link, are given up before
      // shutdown waits for the link's tasks.
      link->handle.reset();
      linked->handle = RelayHandle(common::async::Channel<Command>::Sender{});
    }
    (void)co_await tasks.shutdown(std::chrono::seconds(60));
  };
  // The coroutine reaches its captures through the closure, so `body` is a named object that lives
  // until the run ends.
  testing::run_to_end(body());

  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], (PushOutcome{PushOutcome::Kind::Refused, ErrCode::TokenInvalid, 2000}));
  EXPECT_EQ(outcomes[1].kind, PushOutcome::Kind::NoToken);
  EXPECT_EQ(outcomes[2].kind, PushOutcome::Kind::Sent);
  ASSERT_EQ(seen.size(), 2u);
  // The rid is copied from the request because the test does not choose it; all other members must
  // match exactly, so an unexpected "lang" would fail.
  EXPECT_EQ(Json::parse(seen[0]),
            Json::parse(R"({"collapse":"turn-1","device":")" + device.text() +
                        R"(","kind":"approval_needed","rid":)" +
                        std::to_string(Json::parse(seen[0])["rid"].get<int>()) + R"(,"t":"push.send"})"));
  EXPECT_EQ(log.count("the relay refused a notice device=" + device.log() + " code=token_invalid"), 1);
}

}  // namespace
}  // namespace mirbex::tunnel
