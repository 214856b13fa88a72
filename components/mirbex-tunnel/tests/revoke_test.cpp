// The revoker over the real channel manager and device registry: one
// device, all devices, a device that unpaired itself, the waiters, and the
// acknowledgements that take devices out of the roster.

#include "mirbex/tunnel/revoke.hpp"

#include <gtest/gtest.h>

#include <future>

#include "channel_rig.hpp"

namespace mirbex::tunnel {
namespace {

using testing::ChannelRig;
using testing::PhoneStandIn;

// The supervisor's side as the revoker sees it.
class FakeRoster final : public RosterPort {
 public:
  boost::asio::awaitable<std::expected<void, RequestError>> sync_roster() override {
    syncs.fetch_add(1);
    co_return std::expected<void, RequestError>{};
  }
  void resync() override { resyncs.fetch_add(1); }
  std::atomic<int> syncs{0};
  std::atomic<int> resyncs{0};
};

struct RevokeRig {
  ChannelRig rig;
  std::shared_ptr<testing::StepClock> clock = std::make_shared<testing::StepClock>();
  std::atomic<int> changes{0};
  std::shared_ptr<FakeRoster> roster = std::make_shared<FakeRoster>();
  std::shared_ptr<common::Late<RevokerLink>> link = std::make_shared<common::Late<RevokerLink>>();
  std::shared_ptr<Revoker> revoker = Revoker::create(
      rig.manager().registry(), [this] { changes.fetch_add(1); }, link, rig.tasks(), clock);

  // The link comes up: the revoker's promise is kept.
  void link_up() { ASSERT_TRUE(link->fulfil(std::make_shared<RevokerLink>(roster, rig.manager_ptr()))); }
  std::optional<Device> device(const DeviceId& id) {
    auto all = rig.run(rig.manager().registry()->list());
    EXPECT_TRUE(all);
    for (const auto& d : *all)
      if (d.id == id) return d;
    return std::nullopt;
  }
  void sql(std::string_view statement, const std::string& a) {
    ASSERT_TRUE(rig.db().database().execute(statement, a));
  }
};

struct RetireCase {
  const char* name;
  const char* status;  // nullptr: not stored
  int live_channels;
  bool linked;                     // the revoker's link kept
  std::optional<Retired> outcome;  // nothing: "device not found"
  bool revoked_after;
};

TEST(Revoker, RetiresOneDeviceByItsState) {
  const RetireCase cases[] = {
      {"unknown", nullptr, 0, true, std::nullopt, false},
      {"pending", "pending", 0, true, std::nullopt, false},
      {"already revoked", "revoked", 1, true, Retired::AlreadyOutOfUse, true},
      {"expired", "expired", 0, true, Retired::AlreadyOutOfUse, false},
      {"active, two live channels", "active", 2, true, Retired::ChannelEnded, true},
      {"active, none live", "active", 0, true, Retired::NoneLive, true},
      {"active, no link yet", "active", 1, false, Retired::NoneLive, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RevokeRig r;
    PhoneStandIn phone;
    if (c.status) r.rig.add_device(phone, c.status);
    if (c.linked) r.link_up();
    std::vector<ChannelInputSender> inputs;
    for (int i = 0; i < c.live_channels; ++i) inputs.push_back(r.rig.open(10 + i, phone.id()));
    auto out = r.rig.run(r.revoker->retire(phone.id()));
    if (c.outcome) {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, *c.outcome);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().display(), "device not found");
    }
    if (c.status) {
      auto d = r.device(phone.id());
      ASSERT_TRUE(d);
      EXPECT_EQ(d->state == DeviceState::Revoked, c.revoked_after);
      EXPECT_TRUE(d->in_roster);
    }
    const bool told = c.outcome && *c.outcome != Retired::AlreadyOutOfUse && c.linked;
    EXPECT_EQ(r.rig.handler().revoked().size(), told ? 1u : 0u);
    if (c.outcome == Retired::ChannelEnded) {
      // The end notice reaches every channel: they all go.
      EXPECT_TRUE(r.rig.wait([&] { return r.rig.manager().open_channels() == 0; }));
    } else {
      EXPECT_EQ(r.rig.manager().open_channels(), static_cast<std::size_t>(c.live_channels));
    }
    // retire itself neither declares nor tells of a change.
    EXPECT_EQ(r.roster->syncs.load(), 0);
    EXPECT_EQ(r.changes.load(), 0);
  }
}

TEST(Revoker, RevokeWatchingDeclaresOnAFreshRevocationAndItsWaiterFiresOnTheAcknowledgement) {
  RevokeRig r;
  r.link_up();
  PhoneStandIn phone;
  r.rig.add_device(phone);
  auto out = r.rig.run(r.revoker->revoke_watching(phone.id()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, Retired::NoneLive);
  EXPECT_TRUE(r.rig.wait([&] { return r.roster->syncs.load() == 1; }));
  EXPECT_EQ(r.changes.load(), 1);
  r.revoker->acknowledged(phone.id());
  EXPECT_TRUE(r.rig.run(out->second.within(std::chrono::seconds(6))));
  r.rig.run(r.revoker->acknowledgements_recorded());
  EXPECT_FALSE(r.device(phone.id())->in_roster);
  EXPECT_EQ(r.roster->resyncs.load(), 1);
  EXPECT_EQ(r.changes.load(), 2);

  // A second time: already out of use, nothing declared.
  auto again = r.rig.run(r.revoker->revoke_watching(phone.id()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, Retired::AlreadyOutOfUse);
  EXPECT_EQ(r.changes.load(), 2);

  // A failed revocation drops its waiter.
  PhoneStandIn stranger;
  auto failed = r.rig.run(r.revoker->revoke_watching(stranger.id()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), TunnelError::Kind::DeviceNotFound);
}

TEST(Revoker, AWaitWithoutAcknowledgementLapsesOnTheClock) {
  RevokeRig r;
  PhoneStandIn phone;
  auto wait = r.revoker->watch_ack(phone.id());
  auto lapsed = r.rig.spawn(wait.within(std::chrono::seconds(6)));
  const auto due = r.clock->now() + std::chrono::seconds(6);
  ASSERT_TRUE(common::testing::wait_until([&] { return r.clock->sleeping_until(due); }));
  r.clock->advance(std::chrono::seconds(6));
  EXPECT_FALSE(lapsed.get());
}

// The acknowledgement and the lapse reach a waiting wait at once (the rig's
// thread is held while both come): the firing is kept, not lost to the
// lapse that won.
TEST(Revoker, AnAcknowledgementThatComesWithTheLapseIsKept) {
  RevokeRig r;
  PhoneStandIn phone;
  auto wait = r.revoker->watch_ack(phone.id());
  auto within = r.rig.spawn(wait.within(std::chrono::seconds(6)));
  const auto due = r.clock->now() + std::chrono::seconds(6);
  ASSERT_TRUE(common::testing::wait_until([&] { return r.clock->sleeping_until(due); }));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hold = [&]() -> boost::asio::awaitable<void> {
    entered.set_value();
    released.wait();
    co_return;
  };
  auto held = r.rig.spawn(hold());
  entered.get_future().wait();
  r.clock->advance(std::chrono::seconds(6));
  r.revoker->acknowledged(phone.id());
  release.set_value();
  held.get();
  EXPECT_TRUE(within.get());
  EXPECT_TRUE(r.rig.run(wait.fired()));
  r.rig.run(r.revoker->acknowledgements_recorded());
}

TEST(Revoker, RevokesAllActiveDevicesAndDiscardsPendingOnes) {
  RevokeRig r;
  r.link_up();
  PhoneStandIn active, pending, revoked, expired;
  r.rig.add_device(active, "active");
  r.rig.add_device(pending, "pending");
  r.rig.add_device(revoked, "revoked");
  r.rig.add_device(expired, "expired");
  auto live = r.rig.open(5, active.id());
  auto all = r.rig.run(r.revoker->revoke_all(nullptr));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->revoked, std::vector<DeviceId>{active.id()});
  EXPECT_EQ(all->ended, std::vector<DeviceId>{active.id()});
  EXPECT_TRUE(all->failed.empty());
  EXPECT_EQ(all->discarded, 1u);
  EXPECT_FALSE(r.device(pending.id()));
  EXPECT_EQ(r.device(revoked.id())->state, DeviceState::Revoked);
  EXPECT_EQ(r.device(expired.id())->state, DeviceState::Expired);
  EXPECT_EQ(r.device(active.id())->state, DeviceState::Revoked);
  EXPECT_TRUE(r.rig.wait([&] { return r.roster->syncs.load() == 1; }));
  EXPECT_EQ(r.changes.load(), 1);
}

TEST(Revoker, RevokingAllWithNothingInUseChangesNothing) {
  for (const char* only : {"", "revoked"}) {
    SCOPED_TRACE(only);
    RevokeRig r;
    r.link_up();
    PhoneStandIn phone;
    if (*only) r.rig.add_device(phone, only);
    auto all = r.rig.run(r.revoker->revoke_all_unpaired());
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->revoked.empty());
    EXPECT_EQ(all->discarded, 0u);
    EXPECT_EQ(r.changes.load(), 0);
    r.rig.run(r.rig.tasks().shutdown(std::chrono::seconds(60)));
    EXPECT_EQ(r.roster->syncs.load(), 0);
  }
}

TEST(Revoker, AnAcknowledgementOfADeviceOutOfTheRosterOnlyWakesItsWaiters) {
  RevokeRig r;
  r.link_up();
  PhoneStandIn phone;
  r.rig.add_device(phone, "revoked");
  r.sql("UPDATE tunnel_devices SET in_roster = 0 WHERE device_id = ?", phone.id().text());
  auto wait = r.revoker->watch_ack(phone.id());
  r.revoker->acknowledged(phone.id());
  EXPECT_TRUE(r.rig.run(wait.fired()));
  r.rig.run(r.revoker->acknowledgements_recorded());
  EXPECT_EQ(r.revoker->recording(), 0u);
  EXPECT_EQ(r.changes.load(), 0);
  EXPECT_EQ(r.roster->resyncs.load(), 0);
}

TEST(Revoker, WaitersFireTogetherAndSpentOnesArePruned) {
  RevokeRig r;
  PhoneStandIn phone, other;
  auto first = r.revoker->watch_close(phone.id());
  auto second = r.revoker->watch_close(phone.id());
  { auto dropped = r.revoker->watch_close(other.id()); }
  EXPECT_EQ(r.revoker->close_waiters(), 3u);
  auto third = r.revoker->watch_close(other.id());
  EXPECT_EQ(r.revoker->close_waiters(), 3u);  // the dropped one went
  r.revoker->close_sent(phone.id());
  EXPECT_TRUE(r.rig.run(first.fired()));
  EXPECT_TRUE(r.rig.run(second.fired()));
  EXPECT_FALSE(third.receiver().try_recv());
  EXPECT_EQ(r.revoker->close_waiters(), 1u);
  // A fired waiter is spent.
  r.revoker->close_sent(phone.id());
  EXPECT_EQ(r.revoker->close_waiters(), 1u);
}

TEST(Revoker, ASecondKeepingOfItsLinkIsRefusedAndTheFirstStaysInForce) {
  RevokeRig r;
  r.link_up();
  auto other = std::make_shared<FakeRoster>();
  EXPECT_FALSE(r.link->fulfil(std::make_shared<RevokerLink>(other, std::weak_ptr<ChannelManager>())));
  PhoneStandIn phone;
  r.rig.add_device(phone);
  auto live = r.rig.open(3, phone.id());
  auto out = r.rig.run(r.revoker->retire(phone.id()));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, Retired::ChannelEnded);
  r.revoker->declare();
  EXPECT_TRUE(r.rig.wait([&] { return r.roster->syncs.load() == 1; }));
  EXPECT_EQ(other->syncs.load(), 0);
}

TEST(Revoker, AcknowledgementsRecordedWaitsForTheLastOfTwo) {
  RevokeRig r;
  r.link_up();
  PhoneStandIn a, b;
  r.rig.add_device(a, "revoked");
  r.rig.add_device(b, "expired");
  r.rig.run(r.revoker->acknowledgements_recorded());  // none in flight
  r.revoker->acknowledged(a.id());
  r.revoker->acknowledged(b.id());
  r.rig.run(r.revoker->acknowledgements_recorded());
  EXPECT_EQ(r.revoker->recording(), 0u);
  EXPECT_FALSE(r.device(a.id())->in_roster);
  EXPECT_FALSE(r.device(b.id())->in_roster);
  EXPECT_EQ(r.roster->resyncs.load(), 2);
}

struct ForgetCase {
  const char* name;
  bool forgotten;  // marked by "tunnel.forget"
  bool delivered;
  bool leaves_roster;
};

TEST(Revoker, SettlesAForgottenDeviceOnce) {
  const ForgetCase cases[] = {
      {"forgotten, answer not delivered", true, false, true},
      {"forgotten, answer delivered", true, true, true},
      {"never forgotten", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RevokeRig r;
    r.link_up();
    PhoneStandIn phone;
    r.rig.add_device(phone, c.forgotten ? "active" : "revoked");
    if (c.forgotten) {
      ASSERT_TRUE(r.rig.run(r.rig.manager().registry()->forget(phone.id())));
    }
    auto settle = forget_settler(r.revoker);
    r.rig.run(settle(phone.id(), c.delivered));
    auto d = r.device(phone.id());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->in_roster, !c.leaves_roster);
    EXPECT_EQ(r.roster->resyncs.load(), c.leaves_roster ? 1 : 0);
    EXPECT_EQ(r.changes.load(), c.leaves_roster ? 1 : 0);
    // Settled once: a second settling changes nothing.
    r.rig.run(settle(phone.id(), c.delivered));
    EXPECT_EQ(r.roster->resyncs.load(), c.leaves_roster ? 1 : 0);
    EXPECT_EQ(r.revoker->close_waiters(), 0u);
  }
}

TEST(Revoker, AForgottenDeviceWithALiveChannelIsEndedAfterItsCloseWentOut) {
  RevokeRig r;
  r.link_up();
  PhoneStandIn phone;
  r.rig.add_device(phone);
  ASSERT_TRUE(r.rig.run(r.rig.manager().registry()->forget(phone.id())));
  auto live = r.rig.open(4, phone.id());
  auto settle = forget_settler(r.revoker);
  auto settling = r.rig.spawn(settle(phone.id(), true));
  // The session's revocation close went out: the channels get their time.
  ASSERT_TRUE(common::testing::wait_until([&] { return r.revoker->close_waiters() == 1; }));
  r.revoker->close_sent(phone.id());
  const auto due = r.clock->now() + Revoker::kForgottenEndWithin;
  ASSERT_TRUE(common::testing::wait_until([&] { return r.clock->sleeping_until(due); }));
  r.clock->advance(Revoker::kForgottenEndWithin);
  settling.get();
  EXPECT_TRUE(r.rig.wait([&] { return r.rig.manager().open_channels() == 0; }));
  EXPECT_FALSE(r.device(phone.id())->in_roster);
}

TEST(Revoker, TheSettlerOfARevokerThatWentDoesNothing) {
  ChannelRig rig;
  std::weak_ptr<Revoker> gone = Revoker::create(rig.manager().registry(), {}, nullptr, rig.tasks());
  ASSERT_TRUE(gone.expired());
  PhoneStandIn phone;
  rig.add_device(phone);
  rig.run(forget_settler(gone)(phone.id(), false));
  auto all = rig.run(rig.manager().registry()->list());
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->front().in_roster);
}

}  // namespace
}  // namespace mirbex::tunnel
