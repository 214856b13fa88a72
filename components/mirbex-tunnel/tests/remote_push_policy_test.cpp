// Push notices for phones that are away: whom a turn end or a waiting
// approval concerns, the pacing of one notice per session, device and kind a
// minute (on a clock the test steps), collapse keys, and the driver's tasks
// over a real device registry with a sink that keeps what it is given.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/remote/feed.hpp"
#include "mirbex/tunnel/remote/push_policy.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "remote_streams_fixtures.hpp"
#include "rpc_fixtures.hpp"
#include "tunnel_db.hpp"

namespace mirbex::tunnel::remote {
namespace {

using namespace std::chrono_literals;
using rpc::testing::device_n;
using testing::FakeSession;
using testing::turn_end;

PushPolicy::Instant at(std::chrono::seconds s) { return PushPolicy::Instant{} + std::chrono::hours(1) + s; }

Session running(std::string id, std::string turn) {
  Session s;
  s.id = std::move(id);
  s.turn_id = std::move(turn);
  s.status = SessionState::Running;
  return s;
}

// Each case lays down what the policy knows in `before`, then feeds it one event and compares the
// plan. A device counts if it started the ending turn, watched it while it ran, or is in the live
// list given with the event. A watch taken while idle or during another turn plans nothing.
TEST(RemotePushPolicy, WhomATurnEndConcerns) {
  const DeviceId starter = device_n(1), watcher = device_n(2), live = device_n(3), early = device_n(4);
  struct Case {
    const char* name;
    std::function<void(PushPolicy&)> before;
    RemoteEvent event;
    std::vector<DeviceId> live;
    // An absent list here expects no plan at all. That differs from a plan whose own `devices` is
    // absent, which concerns every reachable device, as the approval test shows.
    std::optional<std::vector<DeviceId>> devices;  // none: nothing planned
    NoticeKind kind = NoticeKind::TaskDone;
  };
  const std::vector<Case> cases{
      {"started by a device, ended ok",
       [&](PushPolicy& p) { p.turn_started_by("s1", "t1", starter); },
       turn_end("s1", "t1"),
       {},
       std::vector<DeviceId>{starter}},
      {"started by a device, failed",
       [&](PushPolicy& p) { p.turn_started_by("s1", "t1", starter); },
       turn_end("s1", "t1", TurnOutcome::Error),
       {},
       std::vector<DeviceId>{starter},
       NoticeKind::TaskFailed},
      {"cancelled",
       [&](PushPolicy& p) { p.turn_started_by("s1", "t1", starter); },
       turn_end("s1", "t1", TurnOutcome::Cancelled),
       {},
       std::nullopt},
      {"watched during a desktop turn",
       [&](PushPolicy& p) { p.watched("s1", watcher, std::string("t1")); },
       turn_end("s1", "t1"),
       {},
       std::vector<DeviceId>{watcher}},
      {"watched while idle",
       [&](PushPolicy& p) { p.watched("s1", watcher, std::nullopt); },
       turn_end("s1", "t1"),
       {},
       std::nullopt},
      {"watched another turn",
       [&](PushPolicy& p) { p.watched("s1", watcher, std::string("t0")); },
       turn_end("s1", "t1"),
       {},
       std::nullopt},
      {"a live watcher and the starter",
       [&](PushPolicy& p) { p.turn_started_by("s1", "t1", starter); },
       turn_end("s1", "t1"),
       {live, starter},
       std::vector<DeviceId>{live, starter}},
      {"a new turn replaces the gathered devices",
       [&](PushPolicy& p) {
         // The change to t1 drops the set gathered under t0, `early` included, and begins again
         // from {live}. The starter of t9 doesn't belong to t1 either. The final event has an
         // empty live list, so `live` can only come from the change.
         p.watched("s1", early, std::string("t0"));
         p.observe(SessionsChanged{"s1", running("s1", "t1")}, {live});
         p.turn_started_by("s1", "t9", starter);  // keeps the session followed
       },
       turn_end("s1", "t1"),
       {},
       std::vector<DeviceId>{live}},
      {"nobody", nullptr, turn_end("s1", "t1"), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PushPolicy policy;
    if (c.before) c.before(policy);
    const auto plan = policy.observe(c.event, c.live);
    ASSERT_EQ(plan.has_value(), c.devices.has_value());
    if (!plan) continue;
    // Order and duplicates count here: when the starter is in the live list too, it must still
    // appear once, in second place.
    EXPECT_EQ(plan->devices, c.devices);
    EXPECT_EQ(plan->kind, c.kind);
    EXPECT_EQ(plan->session, "s1");
    EXPECT_EQ(plan->collapse, policy.collapse_of("s1"));
  }
}

// An approval names only its session, so the plan leaves `devices` unset and the driver finds the
// recipients in its registry. Removing an approval or a message plans nothing.
TEST(RemotePushPolicy, AWaitingApprovalConcernsEveryReachableDevice) {
  PushPolicy policy;
  Approval approval;
  approval.id = "a1";
  approval.session_id = "s7";
  const auto plan = policy.observe(ApprovalAdded{approval}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->session, "s7");
  EXPECT_EQ(plan->kind, NoticeKind::ApprovalNeeded);
  EXPECT_FALSE(plan->devices);
  EXPECT_FALSE(policy.observe(ApprovalRemoved{"s7", "a1"}, {}));
  EXPECT_FALSE(policy.observe(MessageRemoved{"s7", "m1"}, {}));
}

// spaced() both asks and records: a true answer starts the minute for that device, session and
// kind, a false one leaves it alone. The return at 41s lets 42s through, which starts a new
// minute: 101s is 59 seconds later and refused, 102s is 60 seconds later and granted, so the
// refusal didn't move the start.
TEST(RemotePushPolicy, OneNoticePerSessionDeviceAndKindAMinuteUnlessTheDeviceWasBack) {
  PushPolicy policy;
  const DeviceId d = device_n(1);
  EXPECT_TRUE(policy.spaced(d, "s1", NoticeKind::ApprovalNeeded, at(0s)));
  EXPECT_FALSE(policy.spaced(d, "s1", NoticeKind::ApprovalNeeded, at(30s)));
  EXPECT_TRUE(policy.spaced(d, "s1", NoticeKind::TaskDone, at(30s)));        // another kind
  EXPECT_TRUE(policy.spaced(d, "s2", NoticeKind::ApprovalNeeded, at(30s)));  // another session
  EXPECT_TRUE(policy.spaced(device_n(2), "s1", NoticeKind::ApprovalNeeded, at(30s)));
  // A return counts only if it is later than the last notice. At 0s it is equal, so the minute
  // begun at 0s still holds at 40s.
  policy.released(d, at(0s));  // not after the notice
  EXPECT_FALSE(policy.spaced(d, "s1", NoticeKind::ApprovalNeeded, at(40s)));
  policy.released(d, at(41s));  // back since the notice
  EXPECT_TRUE(policy.spaced(d, "s1", NoticeKind::ApprovalNeeded, at(42s)));
  EXPECT_FALSE(policy.spaced(d, "s1", NoticeKind::ApprovalNeeded, at(101s)));
  EXPECT_TRUE(policy.spaced(d, "s1", NoticeKind::ApprovalNeeded, at(102s)));  // a minute later
}

// The key is kept after its first use, so later notices of a session carry the same one. A
// SessionsChanged without a session means deletion and drops the key. The next call gives a
// different one, so the key can't be a plain function of the session id.
TEST(RemotePushPolicy, EachSessionKeepsItsCollapseKeyUntilItIsDeleted) {
  PushPolicy policy;
  const std::string one = policy.collapse_of("s1");
  EXPECT_EQ(one.size(), 16u);
  EXPECT_EQ(policy.collapse_of("s1"), one);
  EXPECT_NE(policy.collapse_of("s2"), one);
  policy.observe(SessionsChanged{"s1", std::nullopt}, {});
  EXPECT_NE(policy.collapse_of("s1"), one);
}

// The watch was the only reason to follow s1, so forgetting the device ends both.
TEST(RemotePushPolicy, ARevokedDeviceIsForgotten) {
  PushPolicy policy;
  const DeviceId d = device_n(1);
  policy.watched("s1", d, std::string("t1"));
  EXPECT_TRUE(policy.follows("s1"));
  policy.forget_device(d);
  EXPECT_FALSE(policy.follows("s1"));
  EXPECT_TRUE(policy.watches().empty());
}

// ---- the driver ----

class KeptNotices final : public PushSink {
 public:
  // Runs on the rig's io thread while the test thread reads, hence the mutex. The coroutine has no
  // suspension point while it holds the lock.
  boost::asio::awaitable<PushOutcome> notify(Notice notice) override {
    std::lock_guard hold(mutex_);
    notices_.push_back(std::move(notice));
    co_return PushOutcome{};
  }
  std::vector<Notice> notices() const {
    std::lock_guard hold(mutex_);
    return notices_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

class NoApprovals final : public ApprovalPort {
 public:
  PortTask<ApprovalList> list(std::optional<std::string>) override { co_return ApprovalList{}; }
  PortTask<CanDecide> can_decide(std::string, std::string, Decision, rpc::Commit) override {
    co_return std::unexpected(PortError::Internal);
  }
  PortTask<Decided> decide(std::string, std::string, Decision, rpc::Commit) override {
    co_return std::unexpected(PortError::Internal);
  }
  PortTask<std::optional<std::string>> newest_pending() override { co_return newest; }
  PortTask<std::vector<PendingAppearance>> pending_appearances() override { co_return appeared; }
  // These two fields have no lock. A test fills them once paired() has settled and before the call
  // that sets the driver to work, so no task reads them during the write.
  std::optional<std::string> newest;
  std::vector<PendingAppearance> appeared;
};

struct DriverRig {
  DriverRig(bool with_approvals = true) {
    if (with_approvals) approvals = std::make_shared<NoApprovals>();
    // Streams and driver need each other: the streams were built with the still empty `push`, the
    // driver takes the streams' initiators, and fulfil() then puts the driver into `push`.
    driver =
        PushDriver::make({io.get_executor(), tasks, sink, registry, approvals, clock, streams->initiators()});
    EXPECT_TRUE(push->fulfil(driver));
    settle();
  }
  ~DriverRig() {
    // Cancel first, then drop the work guard so that io.run() can return, then join. With the
    // guard still held join() would not return, and destroying an unjoined std::thread ends the
    // process.
    tasks->cancel_all();
    guard.reset();
    runner.join();
  }
  static common::DataKey key() {
    common::DataKey k{};
    k.fill(7);
    return k;
  }
  // An active device, with a push token unless told otherwise.
  DeviceId paired(std::uint8_t n, bool push = true, std::string lang = "de") {
    // The id is derived from the key, so a different n gives a different device. The device must
    // be stored as Pending before the transition to Active can succeed.
    Bytes32 public_key{};
    public_key.fill(n);
    EXPECT_TRUE(
        tunnel::testing::run_to_end(registry->add_pending(public_key, "Phone", "Phone", "ios", "1.0")));
    const DeviceId id = device_id_of(public_key);
    EXPECT_TRUE(
        tunnel::testing::run_to_end(registry->transition(id, DeviceState::Pending, DeviceState::Active))
            .value_or(false));
    if (push) {
      EXPECT_TRUE(
          tunnel::testing::run_to_end(registry->set_push(id, PushRegistration{"apns", "tok", "prod"})));
    }
    EXPECT_TRUE(tunnel::testing::run_to_end(registry->touch_with_lang(id, lang)).value_or(false));
    // The driver keeps its own view of whether a device is reachable, so it has to look again
    // after the registry has changed.
    driver->refresh();
    settle();
    return id;
  }
  // Waits until no task of the driver runs any more.
  void settle() const {
    // Zero working tasks also holds before one has begun, so call this after the event that should
    // start it. The 60 seconds only bound a hang.
    EXPECT_TRUE(
        common::testing::wait_until([&] { return driver->working() == 0; }, std::chrono::seconds(60)));
  }
  std::vector<std::pair<DeviceId, NoticeKind>> sent() const {
    std::vector<std::pair<DeviceId, NoticeKind>> out;
    for (const auto& n : sink->notices()) out.emplace_back(n.device(), n.kind());
    return out;
  }

  boost::asio::io_context io;
  // Declared before `runner` because members are built in this order: without the guard io.run()
  // could find no work and return before the first task is posted.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread runner{[this] { io.run(); }};
  std::shared_ptr<common::async::TaskGroup> tasks =
      std::make_shared<common::async::TaskGroup>(io.get_executor(), "push-test");
  tunnel::testing::TunnelDb db;
  std::shared_ptr<DeviceRegistry> registry = std::make_shared<DeviceRegistry>(db.repo(), key());
  std::shared_ptr<tunnel::testing::StepClock> clock = std::make_shared<tunnel::testing::StepClock>();
  std::shared_ptr<KeptNotices> sink = std::make_shared<KeptNotices>();
  std::shared_ptr<NoApprovals> approvals;
  std::shared_ptr<common::Late<PushDriver>> push = std::make_shared<common::Late<PushDriver>>();
  std::shared_ptr<DeviceStreams> streams = DeviceStreams::make({{}, nullptr, clock, {}, push});
  std::shared_ptr<PushDriver> driver;
};

// Two turns of s1 have different starters. The end of t1 reaches the phone with a token; the end
// of t1b concerns the phone without one, so no notice results.
TEST(RemotePushDriver, APhoneAwayGetsOneNoticeForTheTurnItStarted) {
  DriverRig rig;
  const DeviceId away = rig.paired(1);
  const DeviceId without_token = rig.paired(2, false);
  EXPECT_TRUE(rig.driver->any_reachable());
  RemoteFeed feed(rig.streams);
  rig.streams->turn_started_by("s1", "t1", away);
  rig.streams->turn_started_by("s1", "t1b", without_token);
  EXPECT_TRUE(feed.push_wants("s1", 3));
  EXPECT_TRUE(feed.push_wants("s1", 4));
  EXPECT_FALSE(feed.push_wants("s1", 1));
  EXPECT_FALSE(feed.push_wants("s2", 0));
  feed.publish(turn_end("s1", "t1"));
  rig.settle();
  feed.publish(turn_end("s1", "t1b"));
  rig.settle();
  ASSERT_EQ(rig.sent(), (std::vector<std::pair<DeviceId, NoticeKind>>{{away, NoticeKind::TaskDone}}));
  const Notice notice = rig.sink->notices()[0];
  EXPECT_EQ(notice.lang(), std::optional<std::string>("de"));
  ASSERT_TRUE(notice.collapse());
  EXPECT_EQ(*notice.collapse(), rig.driver->with_policy([](PushPolicy& p) { return p.collapse_of("s1"); }));
  // The same turn id again is no longer the device's.
  feed.publish(turn_end("s1", "t1"));
  rig.settle();
  EXPECT_EQ(rig.sent().size(), 1u);
  // Cancelled: nothing.
  rig.streams->turn_started_by("s1", "t2", away);
  feed.publish(turn_end("s1", "t2", TurnOutcome::Cancelled));
  rig.settle();
  EXPECT_EQ(rig.sent().size(), 1u);
}

// The first notice goes out at 0s. The approval at 30s is held back although its id is new,
// because pacing goes by session, and the one at 60s passes. `here` stays attached and gets none
// of them.
TEST(RemotePushDriver, AnAttachedPhoneIsNotToldAndApprovalsArePaced) {
  DriverRig rig;
  const DeviceId here = rig.paired(1);
  const DeviceId away = rig.paired(2);
  FakeSession s;
  const Greeting g = rig.streams->greet(here, s.key, std::nullopt, s.sink(), "epochAAAAAA");
  rig.streams->release(here, g.attach_id);
  RemoteFeed feed(rig.streams);
  Approval approval;
  approval.id = "a1";
  approval.session_id = "s1";
  feed.publish(ApprovalAdded{approval});
  rig.settle();
  approval.id = "a2";
  rig.clock->advance(30s);
  feed.publish(ApprovalAdded{approval});  // within the minute
  rig.settle();
  EXPECT_EQ(rig.sent(), (std::vector<std::pair<DeviceId, NoticeKind>>{{away, NoticeKind::ApprovalNeeded}}));
  rig.clock->advance(30s);
  feed.publish(ApprovalAdded{approval});  // a minute after the first
  rig.settle();
  EXPECT_EQ(rig.sent().size(), 2u);
  // Back in between: told again at once.
  FakeSession back;
  const Greeting again = rig.streams->greet(away, back.key, std::nullopt, back.sink(), "epochBBBBBB");
  // The phone has to leave later than its last notice, sent at 60s. It goes at 61s, so the
  // approval at 62s is sent without waiting for 120s.
  rig.clock->advance(1s);
  rig.streams->release(away, again.attach_id);
  rig.streams->session_ended(away, back.key, 1, {});
  rig.settle();
  rig.clock->advance(1s);
  feed.publish(ApprovalAdded{approval});
  rig.settle();
  EXPECT_EQ(rig.sent().size(), 3u);
}

// s2 has the latest approval, from 300, but the phone saw that session at 400, so it drops out. Of
// s1 at 100 and s3 at 200 the later one wins, which the collapse key of s3 confirms.
TEST(RemotePushDriver, AClosedChannelTellsOfTheNewestApprovalThePhoneHasNotSeen) {
  DriverRig rig;
  const DeviceId d = rig.paired(1);
  rig.approvals->appeared = {{"s1", 100}, {"s2", 300}, {"s3", 200}};
  rpc::Sightings sightings;
  sightings.mark_asked();
  sightings.saw_session("s2", 400);  // seen after it appeared
  rig.streams->session_ended(d, rpc::SessionKey::fresh(), 1, sightings);
  rig.settle();
  ASSERT_EQ(rig.sent(), (std::vector<std::pair<DeviceId, NoticeKind>>{{d, NoticeKind::ApprovalNeeded}}));
  EXPECT_EQ(*rig.sink->notices()[0].collapse(),
            rig.driver->with_policy([](PushPolicy& p) { return p.collapse_of("s3"); }));
  // A phone that asked nothing is not told.
  rig.streams->session_ended(d, rpc::SessionKey::fresh(), 1, rpc::Sightings{});
  rig.settle();
  EXPECT_EQ(rig.sent().size(), 1u);
}

// Lost events can't say which approval they held, so the driver asks the port for the newest
// pending one and tells the reachable phone of that.
TEST(RemotePushDriver, LostEventsTellOfTheNewestPendingApproval) {
  DriverRig rig;
  const DeviceId d = rig.paired(1);
  rig.approvals->newest = "s4";
  RemoteFeed feed(rig.streams);
  feed.lost();
  rig.settle();
  EXPECT_EQ(rig.sent(), (std::vector<std::pair<DeviceId, NoticeKind>>{{d, NoticeKind::ApprovalNeeded}}));
}

TEST(RemotePushDriver, WithoutTheApprovalPortAClosedChannelOnlyRefreshesAndLostEventsDoNothing) {
  DriverRig rig(false);
  const DeviceId d = rig.paired(1);
  rpc::Sightings sightings;
  // Marked as asked, so that the absent port alone explains why no notice follows.
  sightings.mark_asked();
  rig.streams->session_ended(d, rpc::SessionKey::fresh(), 1, sightings);
  RemoteFeed feed(rig.streams);
  feed.lost();
  rig.settle();
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(rig.driver->any_reachable());
}

TEST(RemotePushDriver, AWatchedRunningTurnTellsTheWatcherWhoWentAway) {
  DriverRig rig;
  const DeviceId d = rig.paired(1);
  FakeSession s;
  const Greeting g = rig.streams->greet(d, s.key, std::nullopt, s.sink(), "epochAAAAAA");
  rig.streams->release(d, g.attach_id);
  auto opened = rig.streams->open(d, s.key, std::string("s1"));
  ASSERT_TRUE(opened);
  // Passing the running turn makes the device a watcher of t1. Without a turn it would count as
  // watching while idle, and the end of t1 would concern nobody.
  rig.streams->arm_during(d, *opened, std::string("t1"));  // the desktop's turn runs
  EXPECT_TRUE(rig.streams->push_wants("s1", 3));
  // The session has to end before the turn does, as an attached phone gets no notice.
  rig.streams->session_ended(d, s.key, 1, {});  // the phone goes away
  rig.settle();
  RemoteFeed feed(rig.streams);
  feed.publish(turn_end("s1", "t1", TurnOutcome::Error));
  rig.settle();
  EXPECT_EQ(rig.sent(), (std::vector<std::pair<DeviceId, NoticeKind>>{{d, NoticeKind::TaskFailed}}));
}

TEST(RemotePushDriver, ARegistryFailureSendsNothingAndKeepsWhatWasReachable) {
  DriverRig rig;
  rig.paired(1);
  ASSERT_TRUE(rig.driver->any_reachable());
  common::testing::LogCapture log("mirbex_tunnel::remote::push_policy", spdlog::level::debug);
  // Makes the next listing of devices fail. The notice is then given up and the failure logged,
  // but the driver's earlier view isn't overwritten, so any_reachable() stays true.
  ASSERT_TRUE(rig.db.database().execute("DROP TABLE tunnel_devices"));
  Approval approval;
  approval.id = "a1";
  approval.session_id = "s1";
  RemoteFeed feed(rig.streams);
  feed.publish(ApprovalAdded{approval});
  rig.settle();
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_TRUE(rig.driver->any_reachable());
  EXPECT_TRUE(log.contains("the devices could not be listed for a push notice"));
}

}  // namespace
}  // namespace mirbex::tunnel::remote
