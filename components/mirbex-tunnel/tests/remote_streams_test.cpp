// Device event streams: numbering, the replay buffer and its limits,
// greetings that resume or start afresh, holds, the send step's budget and
// the outbox's answers, one gap notice for a device that falls behind.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "mirbex/common/testing/wait.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "remote_streams_fixtures.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::remote {
namespace {

using rpc::testing::device_n;
using testing::EventBox;
using testing::FakeSession;
using testing::ManualStreams;
using testing::turn_end;
using Offer = rpc::SessionOutbox::Offer;

// Publishes events to device streams and checks what reaches each outbox, mostly by running the
// send step by hand with a drain. A usual test greets a fake session, subscribes it, publishes,
// drains and reads the numbered frames from the session's box; a second session may then greet for
// the same device to see what a resume replays. The order matters, since an event published before
// its topic has an armed subscription gets no number. Time comes from a stepped clock, so limits
// are met exactly. The last two tests run the background tasks on a thread of their own.
std::vector<std::uint64_t> seqs(const std::vector<Json>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e["seq"].get<std::uint64_t>());
  return out;
}

std::vector<std::string> kinds(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["k"].get<std::string>());
  return out;
}

// A device greeted, subscribed to "s1", with `n` turn ends delivered, then
// its session ended (detached).
struct Delivered {
  // Leaves n events numbered 1 to n in the replay buffer: with n = 3, t0 to t2 hold 1 to 3. With n
  // = 0 only the detached stream and its subscription remain, and a test can go on publishing into
  // them.
  explicit Delivered(std::size_t n) {
    g = m.hello(d, first);
    sub = m.subscribe(d, first, "s1");
    for (std::size_t i = 0; i < n; ++i) m.streams->publish(turn_end("s1", "t" + std::to_string(i)));
    m.drain(d);
    // Ending the session does not end the stream: its epoch, buffer and subscription stay for the
    // next greeting, and events published from now on are still numbered and kept.
    m.streams->session_ended(d, first.key, 1, {});
  }
  // Declared first and so destroyed last, after the session that was greeted on it.
  ManualStreams m;
  DeviceId d = device_n(1);
  FakeSession first;
  Greeting g;
  std::uint32_t sub = 0;
};

TEST(RemoteStreams, EventsAreNumberedFromOneAndAFreshStreamStartsAgain) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  const Greeting g = m.hello(d, s, std::nullopt, "epochAAAAAA");
  EXPECT_EQ(g.epoch, "epochAAAAAA");
  EXPECT_EQ(g.next_seq, 1u);
  EXPECT_FALSE(g.resumed);
  EXPECT_FALSE(g.gap_reason);
  const auto sub = m.subscribe(d, s, "s1");
  EXPECT_EQ(sub, 1u);
  for (int i = 0; i < 3; ++i) m.streams->publish(turn_end("s1", "t" + std::to_string(i)));
  m.drain(d);
  const auto events = s.box->events();
  EXPECT_EQ(seqs(events), (std::vector<std::uint64_t>{1, 2, 3}));
  // Compares the whole frame text, so the order of the keys counts too: alphabetical, both in the
  // frame and in its data.
  EXPECT_EQ(
      s.box->frames()[0],
      R"({"d":{"outcome":"ok","session_id":"s1","turn_id":"t0"},"k":"turn.end","seq":1,"sub":1,"t":"ev"})");

  // Dropped, then greeted afresh under a new epoch: the old one is not known.
  m.streams->drop_device(d);
  FakeSession again;
  const Greeting fresh = m.hello(d, again, std::nullopt, "epochBBBBBB");
  EXPECT_EQ(fresh.epoch, "epochBBBBBB");
  EXPECT_EQ(fresh.next_seq, 1u);
  // The stream under epochBBBBBB stays behind, detached. That is why the next greeting, which
  // names epochAAAAAA, hears of a mismatch and not of a missing state.
  m.streams->session_ended(d, again.key, 1, {});
  FakeSession third;
  const Greeting old = m.hello(d, third, Resume{"epochAAAAAA", 3}, "epochCCCCCC");
  EXPECT_FALSE(old.resumed);
  EXPECT_EQ(old.gap_reason, GapReason::EpochMismatch);
  EXPECT_EQ(old.epoch, "epochCCCCCC");
}

TEST(RemoteStreams, AReconnectNamingEpochAndLastSequenceIsReplayedOrToldOfOneGap) {
  struct Case {
    const char* name;
    // The epoch and the last sequence the device says it has. With none it asks for no resume, so
    // it gets a fresh stream and no gap reason.
    std::optional<Resume> resume;
    bool resumed;
    std::optional<GapReason> reason;
    std::uint64_t next_seq;
    std::vector<std::uint64_t> replayed;
  };
  // Each case finds events 1 to 3 in the buffer. A resume after 2 continues at 2 + 1 = 3 and
  // replays one event; after 3 it continues at 4 with nothing to replay. A resume after 4 names a
  // number not yet given out and is refused. The longer epoch has one more A than the real one, so
  // a comparison by prefix would wrongly accept it.
  const std::vector<Case> cases{
      {"one missed", Resume{"epochAAAAAA", 2}, true, std::nullopt, 3, {3}},
      {"all missed", Resume{"epochAAAAAA", 0}, true, std::nullopt, 1, {1, 2, 3}},
      {"nothing missed", Resume{"epochAAAAAA", 3}, true, std::nullopt, 4, {}},
      {"past the end", Resume{"epochAAAAAA", 4}, false, GapReason::OutOfBuffer, 1, {}},
      {"another epoch", Resume{"epochZZZZZZ", 3}, false, GapReason::EpochMismatch, 1, {}},
      {"a longer epoch", Resume{"epochAAAAAAA", 3}, false, GapReason::EpochMismatch, 1, {}},
      {"no resume", std::nullopt, false, std::nullopt, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a refused greeting replaces the stream and would spoil the
    // next case.
    Delivered run(3);
    FakeSession back;
    const Greeting g = run.m.hello(run.d, back, c.resume, "epochNEWNEW");
    EXPECT_EQ(g.resumed, c.resumed);
    EXPECT_EQ(g.gap_reason, c.reason);
    EXPECT_EQ(g.next_seq, c.next_seq);
    // A resumed stream keeps its old epoch even though the greeting offers a new one; the offered
    // epoch is used when the stream starts afresh.
    EXPECT_EQ(g.epoch, c.resumed ? "epochAAAAAA" : "epochNEWNEW");
    run.m.drain(run.d);
    EXPECT_EQ(seqs(back.box->events()), c.replayed);
    // A resumed stream keeps its subscription; a fresh one has none.
    EXPECT_EQ(run.m.streams->snapshot(run.d)->subscriptions, c.resumed ? 1u : 0u);
  }
}

TEST(RemoteStreams, AResumeWithoutAnyStreamSaysNoState) {
  ManualStreams m;
  FakeSession s;
  // The device has no entry at all, so neither the epoch nor the 5 it names is compared with
  // anything, and numbering starts at 1.
  const Greeting g = m.hello(device_n(1), s, Resume{"epochAAAAAA", 5});
  EXPECT_FALSE(g.resumed);
  EXPECT_EQ(g.gap_reason, GapReason::NoState);
  EXPECT_EQ(g.next_seq, 1u);
}

TEST(RemoteStreams, TheBufferKeepsTheNewest2000EventsForAResume) {
  Delivered run(0);
  // Published while detached, these are numbered 1 to 2001. The buffer holds 2000, so number 1 is
  // dropped and 2 becomes the oldest.
  for (int i = 0; i < 2001; ++i) run.m.streams->publish(turn_end("s1", "t" + std::to_string(i)));
  EXPECT_EQ(run.m.streams->snapshot(run.d)->events, 2000u);
  {
    FakeSession back;
    // A resume after 0 needs event 1, which is gone. One missing event is enough to refuse the
    // whole resume.
    const Greeting g = run.m.hello(run.d, back, Resume{"epochAAAAAA", 0}, "epochNEWNEW");
    EXPECT_EQ(g.gap_reason, GapReason::OutOfBuffer);
  }
  // A second run is needed, since the refused greeting has put a fresh stream in place of the
  // first one.
  Delivered again(0);
  for (int i = 0; i < 2001; ++i) again.m.streams->publish(turn_end("s1", "t" + std::to_string(i)));
  FakeSession back;
  const Greeting g = again.m.hello(again.d, back, Resume{"epochAAAAAA", 1}, "epochNEWNEW");
  EXPECT_TRUE(g.resumed);
  EXPECT_EQ(g.next_seq, 2u);
  // One drain sends all 2000: at about 100 bytes a frame they come to some 200 KB, under the 256
  // KiB budget. The limit of 512 pending events does not cut a replay short.
  again.m.drain(again.d);
  const auto got = seqs(back.box->events());
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got.front(), 2u);
  EXPECT_EQ(got.back(), 2001u);
}

TEST(RemoteStreams, ADetachedEntryIsKeptFor600Seconds) {
  // Both sides of the limit: at 599 s the entry still resumes, at exactly 600 s it is gone.
  for (const auto& [seconds, resumed] : {std::pair{599, true}, std::pair{600, false}}) {
    SCOPED_TRACE(seconds);
    Delivered run(2);
    // No sweep runs here, so the greeting itself must see that the entry has expired. Otherwise a
    // late sweep would let a device resume past the limit.
    run.m.clock->advance(std::chrono::seconds(seconds));
    FakeSession back;
    const Greeting g = run.m.hello(run.d, back, Resume{"epochAAAAAA", 2}, "epochNEWNEW");
    EXPECT_EQ(g.resumed, resumed);
    if (!resumed) {
      EXPECT_EQ(g.gap_reason, GapReason::NoState);
    }
  }
  // The same boundary for the sweep: it leaves the entry alone at 599 s and removes it one second
  // later.
  Delivered swept(1);
  swept.m.clock->advance(std::chrono::seconds(599));
  swept.m.streams->sweep(swept.m.clock->now());
  EXPECT_TRUE(swept.m.streams->snapshot(swept.d));
  swept.m.clock->advance(std::chrono::seconds(1));
  swept.m.streams->sweep(swept.m.clock->now());
  EXPECT_FALSE(swept.m.streams->snapshot(swept.d));
}

TEST(RemoteStreams, TheNewestEventStaysEvenWhenItAloneIsOverTheByteLimit) {
  DeviceStream stream("epochAAAAAA");
  Json big = Json::object();
  big["text"] = std::string(4'200'000, 'x');
  // The first event is over the limit by itself and still stays. Keeping the second drops the
  // first, which leaves number 2 as the oldest and 3 as the next: dropping an event does not give
  // its number back.
  stream.keep(1, rpc::EventKind::TurnEnd, big);
  EXPECT_EQ(stream.size(), 1u);
  stream.keep(1, rpc::EventKind::TurnEnd, big);
  EXPECT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream.oldest(), 2u);
  EXPECT_EQ(stream.next_seq(), 3u);
}

TEST(RemoteStreams, AResumeSkipsWhatWasGivenUpAsAGap) {
  Delivered run(0);
  FakeSession live;
  const Greeting g = run.m.hello(run.d, live, Resume{"epochAAAAAA", 0});
  ASSERT_TRUE(g.resumed);
  // Scripted answers are used up one per offer; after them the outbox accepts again. Here event 1
  // is refused and the gap notice that follows gets through in the same drain.
  live.box->script({Offer::Full});
  run.m.streams->publish(turn_end("s1", "a"));  // seq 1: given up when the outbox is full
  run.m.streams->publish(turn_end("s1", "b"));  // seq 2: given up with it
  run.m.drain(run.d);
  EXPECT_EQ(kinds(live.box->events()), std::vector<std::string>{"tunnel.gap"});
  run.m.streams->session_ended(run.d, live.key, 1, {});
  FakeSession back;
  const Greeting resumed = run.m.hello(run.d, back, Resume{"epochAAAAAA", 0});
  ASSERT_TRUE(resumed.resumed);
  // The device says it has nothing, yet the stream continues at 3, the number of the gap notice.
  // Events 1 and 2 may still be in the buffer's range, but the notice already stands for them, so
  // they are not replayed.
  EXPECT_EQ(resumed.next_seq, 3u);
  run.m.drain(run.d);
  EXPECT_EQ(seqs(back.box->events()), std::vector<std::uint64_t>{3});
}

TEST(RemoteStreams, NothingIsOfferedBeforeTheHelloAnswerNorWhileAWriteIsHeld) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  // Greets without the release that follows once the answer is out, which keeps the stream in the
  // state between the two. The attach_id in the greeting is the ticket that the release must show.
  const Greeting g = m.streams->greet(d, s.key, std::nullopt, s.sink(), "epochAAAAAA");
  auto opened = m.streams->open(d, s.key, std::string("s1"));
  ASSERT_TRUE(opened);
  m.streams->arm_during(d, *opened, std::nullopt);
  m.streams->publish(turn_end("s1", "t1"));
  m.drain(d);
  EXPECT_EQ(s.box->offers(), 0u);
  EXPECT_FALSE(m.streams->is_attached(d));
  m.streams->release(d, g.attach_id + 1);  // another greeting's ticket
  m.drain(d);
  EXPECT_EQ(s.box->offers(), 0u);
  // With the right ticket the stream counts as attached, and the event published meanwhile goes
  // out on the next drain: it was delayed, not lost.
  m.streams->release(d, g.attach_id);
  EXPECT_TRUE(m.streams->is_attached(d));
  m.drain(d);
  EXPECT_EQ(s.box->events().size(), 1u);

  rpc::Call first = s.call(d, 1);
  rpc::Call second = s.call(d, 2);
  // Holds are counted, not just switched on. Two calls make two holds, and events flow again when
  // both hooks have run, whether they were run with true or with false.
  m.streams->hold_for(first);
  m.streams->hold_for(second);
  EXPECT_EQ(m.streams->snapshot(d)->holds, 2u);
  m.streams->publish(turn_end("s1", "t2"));
  m.drain(d);
  EXPECT_EQ(s.box->events().size(), 1u);
  first.hooks()->run(true);
  m.drain(d);
  EXPECT_EQ(s.box->events().size(), 1u);
  second.hooks()->run(false);
  m.drain(d);
  EXPECT_EQ(s.box->events().size(), 2u);
  m.streams->unhold(d, g.attach_id);  // never counted: stays at zero
  EXPECT_EQ(m.streams->snapshot(d)->holds, 0u);

  // A call of another session holds nothing.
  FakeSession other;
  // This session never greeted, so its key is not the one attached to the stream and its call must
  // not delay the stream's events.
  rpc::Call foreign = other.call(d, 3);
  m.streams->hold_for(foreign);
  EXPECT_EQ(m.streams->snapshot(d)->holds, 0u);
}

TEST(RemoteStreams, AFullOutboxGivesUpTheBacklogForExactlyOneGapNotice) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  m.hello(d, s);
  m.subscribe(d, s, "s1");
  for (int i = 0; i < 3; ++i) m.streams->publish(turn_end("s1", "t" + std::to_string(i)));
  // The first event finds the outbox full, then the gap notice does twice.
  s.box->script({Offer::Full, Offer::Full, Offer::Full});
  // A drain returns the waits the send step asked for. The first offer is refused, so events 1 to
  // 3 are given up; the notice for them is refused as well and is to be tried again in 100 ms.
  auto waits = m.drain(d);
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100)});
  waits = m.drain(d);
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(100)});
  m.drain(d);
  m.streams->publish(turn_end("s1", "after"));
  m.drain(d);
  const auto events = s.box->events();
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"tunnel.gap", "turn.end"}));
  // The notice goes out as 4 although it was refused twice, and the next event is 5. A new notice
  // for each try would have used up more numbers.
  EXPECT_EQ(seqs(events), (std::vector<std::uint64_t>{4, 5}));
  // Subscriptions are numbered from 1, so 0 belongs to none of them: the gap concerns the whole
  // device.
  EXPECT_EQ(events[0]["sub"], 0);
  EXPECT_EQ(events[0]["d"], Json::object());
}

TEST(RemoteStreams, ASlowReaderIsCutOffAt512PendingEvents) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  m.hello(d, s);
  m.subscribe(d, s, "s1");
  // No drain runs in between, so every event stays pending and the limit is reached exactly.
  for (int i = 0; i < 512; ++i) m.streams->publish(turn_end("s1", "t"));
  EXPECT_EQ(m.streams->snapshot(d)->sent, 1u);  // all 512 still pending
  m.streams->publish(turn_end("s1", "t"));      // the 513th
  m.drain(d);
  const auto events = s.box->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["k"], "tunnel.gap");
  // All 513 pending events are given up, not just the one over the limit, and the notice takes the
  // next number, 513 + 1 = 514.
  EXPECT_EQ(events[0]["seq"], 514);
}

TEST(RemoteStreams, TheByteBudgetPacesOffersOnTheClock) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  m.hello(d, s);
  Session big;
  big.id = "s1";
  big.title = std::string(60'000, 't');
  // Follows the session list instead of one session; changes to sessions are sent to that topic.
  m.subscribe(d, s, std::nullopt);
  // Five titles of 60,000 bytes make 300,000, more than the 262,144 of the budget, while four make
  // 240,000.
  for (int i = 0; i < 5; ++i) m.streams->publish(SessionsChanged{"s1", big});
  auto waits = m.drain(d);
  EXPECT_EQ(s.box->events().size(), 4u);  // 4 x ~60 KiB fit the 256 KiB budget
  ASSERT_EQ(waits.size(), 1u);
  // A wait of zero would make a send loop spin without getting any further.
  EXPECT_GE(waits[0], std::chrono::milliseconds(1));
  // Moves the clock by just the wait that was asked for, which shows that it is long enough for
  // the fifth event.
  m.clock->advance(waits[0]);
  m.drain(d);
  EXPECT_EQ(s.box->events().size(), 5u);
}

TEST(RemoteStreams, AnEventTooLargeForAFrameIsPassedOver) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  m.hello(d, s);
  m.subscribe(d, s, std::nullopt);
  Session big;
  big.id = "s1";
  // The title alone is longer than the 65,536 bytes a frame may not reach, so no wait could ever
  // let this event out.
  big.title = std::string(70'000, 't');
  m.streams->publish(SessionsChanged{"s1", big});
  m.streams->publish(SessionsChanged{"s2", std::nullopt});
  m.drain(d);
  // Gives the budget time to refill and drains again, so that a first event merely waiting its
  // turn would show up here.
  m.clock->advance(std::chrono::seconds(1));
  m.drain(d);
  const auto events = s.box->events();
  ASSERT_EQ(events.size(), 1u);
  // The event passed over keeps its number 1. The device sees the stream begin at 2, without a gap
  // notice.
  EXPECT_EQ(events[0]["seq"], 2);
  EXPECT_EQ(events[0]["d"], Json::parse(R"({"removed":true,"session_id":"s2"})"));
}

TEST(RemoteStreams, AClosedOutboxDetachesAndTheEventsWaitForAResume) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  m.hello(d, s);
  m.subscribe(d, s, "s1");
  // Unlike a full outbox, a closed one gives nothing up: the refused event stays in the buffer and
  // the stream is detached.
  s.box->script({Offer::Closed});
  m.streams->publish(turn_end("s1", "t1"));
  m.drain(d);
  EXPECT_FALSE(m.streams->snapshot(d)->attached);
  m.streams->publish(turn_end("s1", "t2"));
  FakeSession back;
  const Greeting g = m.hello(d, back, Resume{"epochAAAAAA", 0});
  EXPECT_TRUE(g.resumed);
  m.drain(d);
  EXPECT_EQ(seqs(back.box->events()), (std::vector<std::uint64_t>{1, 2}));
}

TEST(RemoteStreams, AnOlderSessionsGreetingChangesNothing) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  // The order of these two declarations matters: the session made later has the greater key, and
  // by their keys the stream tells which is newer.
  FakeSession older;
  FakeSession newer;  // its key is the greater
  m.hello(d, newer);
  m.subscribe(d, newer, "s1");
  m.streams->publish(turn_end("s1", "t1"));
  const Greeting stale =
      m.streams->greet(d, older.key, Resume{"epochAAAAAA", 0}, older.sink(), "epochOLDOLD");
  EXPECT_FALSE(stale.resumed);
  // Refused although it names the live epoch and a position that could be replayed. It is told the
  // epoch of the newer session's stream, not the one it offered.
  EXPECT_EQ(stale.gap_reason, GapReason::NoState);
  EXPECT_EQ(stale.epoch, "epochAAAAAA");
  EXPECT_EQ(stale.next_seq, 1u);
  m.drain(d);
  EXPECT_EQ(newer.box->events().size(), 1u);
  EXPECT_EQ(older.box->offers(), 0u);
}

TEST(RemoteStreams, ARevokedDeviceHasNoStream) {
  ManualStreams m;
  const DeviceId d = device_n(1);
  FakeSession s;
  m.hello(d, s);
  s.standing->set(rpc::Revocation::revoked());
  // Shares the standing that was just revoked. The greeting then gets no stream, and the entry
  // left by the first session goes as well.
  FakeSession again(s.standing);
  const Greeting g = m.hello(d, again, Resume{"epochAAAAAA", 0}, "epochNEWNEW");
  EXPECT_EQ(g.gap_reason, GapReason::NoState);
  EXPECT_FALSE(m.streams->snapshot(d));
  // Greets with a session whose standing is its own and not revoked, so that the check below is
  // about device_revoked and not about the greeting.
  m.hello(d, FakeSession{});
  m.streams->device_revoked(d);
  EXPECT_FALSE(m.streams->snapshot(d));
}

TEST(RemoteStreams, PushQuestionsAreNoWithoutAPushDriver) {
  ManualStreams m;
  for (std::uint8_t kind = 0; kind < 8; ++kind) EXPECT_FALSE(m.streams->push_wants("s1", kind));
}

TEST(RemoteStreams, ATurnsEndLeavesAtOnceWithTheTextStagedBeforeIt) {
  // The send loop runs on a clock that does not move: the staged text's
  // 100 ms never pass, and the end of the turn goes out all the same.
  boost::asio::io_context io;
  // Keeps run() from returning while no work is queued; without it the thread could end before the
  // first task is started.
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    auto tasks = std::make_shared<common::async::TaskGroup>(io.get_executor(), "send-loop-test");
    auto clock = std::make_shared<tunnel::testing::StepClock>();
    auto streams = DeviceStreams::make({io.get_executor(), tasks, clock});
    FakeSession s;
    const DeviceId d = device_n(1);
    const Greeting g = streams->greet(d, s.key, std::nullopt, s.sink(), "epochAAAAAA");
    streams->release(d, g.attach_id);
    auto opened = streams->open(d, s.key, "s1");
    // Not an ASSERT: that would return from the test with the thread still joinable, and
    // destroying such a thread ends the program.
    EXPECT_TRUE(opened.has_value());
    if (opened) streams->arm_during(d, *opened, std::nullopt);
    streams->publish(testing::delta("s1", "m1", "Hello", 0));
    // The loop waits for the staged text to age.
    const auto aged = clock->now() + std::chrono::milliseconds(100);
    // Waits until the loop is asleep on the 100 ms deadline. The end of the turn must then wake
    // it, and cannot just be found on a pass already under way.
    EXPECT_TRUE(common::testing::wait_until([&] { return clock->sleeping_until(aged); }));
    streams->publish(turn_end("s1", "t1"));
    EXPECT_TRUE(common::testing::wait_until([&] { return s.box->events().size() >= 2; }));
    const auto events = s.box->events();
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"message.delta", "turn.end"}));
    if (!events.empty()) {
      EXPECT_EQ(events[0]["d"]["text"], "Hello");
    }
    EXPECT_EQ(clock->elapsed_ms(), 0);
    // The streams go first, then the loop is cancelled and waited for, all while the io thread
    // still runs, since a cancelled task needs it to finish.
    streams.reset();
    tasks->cancel_all();
    EXPECT_TRUE(common::testing::wait_until([&] { return tasks->running() == 0; }));
  }
  // Without this, run() would not return and the join would wait forever.
  guard.reset();
  runner.join();
}

TEST(RemoteStreams, TheSweepTaskRemovesWhatWasDetachedTooLong) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  {
    common::async::TaskGroup tasks(io.get_executor(), "sweep-test");
    auto clock = std::make_shared<tunnel::testing::StepClock>();
    auto streams = DeviceStreams::make({io.get_executor(), nullptr, clock});
    FakeSession s;
    const Greeting g = streams->greet(device_n(1), s.key, std::nullopt, s.sink(), "epochAAAAAA");
    streams->detach(device_n(1), g.attach_id);
    // Moved before the sweep starts, so its entry is due from the first pass on and the test need
    // not step the clock again.
    clock->advance(std::chrono::seconds(600));
    auto stop = std::make_shared<common::async::Event>();
    auto sweeping = start_sweeping(streams, tasks, stop);
    EXPECT_TRUE(common::testing::wait_until([&] { return !streams->snapshot(device_n(1)); },
                                            std::chrono::seconds(60)));
    stop->set();
    tasks.cancel_all();
    // Waits for the sweep to finish before the block ends, because the task group it runs in is a
    // local of this block.
    EXPECT_TRUE(common::testing::wait_until([&] { return sweeping.done(); }, std::chrono::seconds(60)));
  }
  guard.reset();
  runner.join();
}

}  // namespace
}  // namespace mirbex::tunnel::remote
