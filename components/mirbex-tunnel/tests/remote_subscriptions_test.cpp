// Subscriptions and the events they collect: the limit of 8, reopening,
// arming once the answer is out, routing by topic, coalesced text deltas,
// gap notices for lost events and the per-device "by_this_device".

#include <gtest/gtest.h>

#include "mirbex/tunnel/remote/feed.hpp"
#include "mirbex/tunnel/remote/streams.hpp"
#include "remote_streams_fixtures.hpp"
#include "rpc_fixtures.hpp"

namespace mirbex::tunnel::remote {
namespace {

using rpc::testing::device_n;
using testing::delta;
using testing::FakeSession;
using testing::ManualStreams;
using testing::turn_end;

// One greeted device.
struct OneDevice {
  // The members are declared below but are already built when this body runs.
  OneDevice() { m.hello(d, s); }
  // Returns all the box has received since the start, not just what this drain sent, so indexes
  // stay the same from one call to the next.
  std::vector<Json> events() {
    m.drain(d);
    return s.box->events();
  }
  // Lets every staged delta age and leave.
  std::vector<Json> flushed() {
    // 100 ms is the age at which staged text leaves by itself; the drain that follows then finds
    // it due.
    m.clock->advance(std::chrono::milliseconds(100));
    return events();
  }
  ManualStreams m;
  DeviceId d = device_n(1);
  FakeSession s;
};

std::vector<Json> data_of(const std::vector<Json>& events) {
  std::vector<Json> out;
  for (const auto& e : events) out.push_back(e["d"]);
  return out;
}

TEST(RemoteSubscriptions, EightAtMostAndTheSameTopicGivesTheSameOne) {
  OneDevice o;
  std::vector<std::uint32_t> ids;
  // The first topic is the session list and the others are s1 to s7, so topic s3 gets subscription
  // 4.
  for (int i = 0; i < 8; ++i) {
    auto opened =
        o.m.streams->open(o.d, o.s.key, i == 0 ? std::nullopt : std::optional("s" + std::to_string(i)));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->is_new);
    ids.push_back(opened->sub);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Works with all eight places taken, because a topic already open needs no new place.
  auto again = o.m.streams->open(o.d, o.s.key, std::string("s3"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->is_new);
  EXPECT_EQ(again->sub, 4u);
  EXPECT_EQ(o.m.streams->open(o.d, o.s.key, std::string("s9")).error(), OpenRefused::TooMany);
  EXPECT_TRUE(o.m.streams->close(o.d, o.s.key, 2));
  EXPECT_FALSE(o.m.streams->close(o.d, o.s.key, 2));
  auto next = o.m.streams->open(o.d, o.s.key, std::string("s9"));
  ASSERT_TRUE(next);
  // The freed number 2 is not given out again, so an event sent under it cannot be mistaken for
  // one of the new topic.
  EXPECT_EQ(next->sub, 9u);
  // Another session of the device has no stream to subscribe on.
  FakeSession other;
  EXPECT_EQ(o.m.streams->open(o.d, other.key, std::nullopt).error(), OpenRefused::NoStream);
}

TEST(RemoteSubscriptions, OnlyAnArmedSubscriptionCollectsEventsAndAsOfSeqMarksWhere) {
  OneDevice o;
  auto list = o.m.streams->open(o.d, o.s.key, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->as_of_seq, 0u);
  o.m.streams->publish(SessionsChanged{"s1", std::nullopt});  // before the answer went out
  // An open subscription does not count as interest until it is armed. The event for s1 above is
  // dropped without taking a number.
  EXPECT_FALSE(o.m.streams->wants("s1"));
  o.m.streams->arm_during(o.d, *list, std::nullopt);
  // The session list wants events of whatever session is named, even one it has not heard of.
  EXPECT_TRUE(o.m.streams->wants("anything"));
  o.m.streams->publish(SessionsChanged{"s2", std::nullopt});
  const auto events = o.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["d"]["session_id"], "s2");
  EXPECT_EQ(events[0]["sub"], list->sub);
  auto one = o.m.streams->open(o.d, o.s.key, std::string("s2"));
  // The position is the last number given out: 1, for s2. Had the event for s1 been numbered, this
  // would be 2.
  EXPECT_EQ(one->as_of_seq, 1u);
}

TEST(RemoteSubscriptions, AnUndeliveredAnswerTakesBackANewSubscriptionUnlessReopened) {
  OneDevice o;
  auto first = o.m.streams->open(o.d, o.s.key, std::string("s1"));
  // The subscription was new and nobody else has opened it, so giving up its answer removes it.
  o.m.streams->give_up(o.d, *first);
  EXPECT_EQ(o.m.streams->snapshot(o.d)->subscriptions, 0u);

  auto made = o.m.streams->open(o.d, o.s.key, std::string("s1"));
  auto reopened = o.m.streams->open(o.d, o.s.key, std::string("s1"));
  EXPECT_FALSE(reopened->is_new);
  // Between the opening and this failure the same topic was opened again. Removing it now would
  // take it from the second caller, so it stays.
  o.m.streams->give_up(o.d, *made);
  // A reopening did not create the subscription, so its failure does not remove it either.
  o.m.streams->give_up(o.d, *reopened);
  EXPECT_EQ(o.m.streams->snapshot(o.d)->subscriptions, 1u);
}

TEST(RemoteSubscriptions, EventsGoOnlyToTheirTopic) {
  OneDevice o;
  const auto list = o.m.subscribe(o.d, o.s, std::nullopt);
  const auto s1 = o.m.subscribe(o.d, o.s, "s1");
  Message message;
  message.id = "m1";
  message.text = "hi";
  // It names s1 but goes to the list's subscription alone; the one on s1 gets the stored and the
  // removed message.
  o.m.streams->publish(SessionsChanged{"s1", std::nullopt});
  o.m.streams->publish(MessageStored{"s1", message});
  o.m.streams->publish(MessageRemoved{"s2", "m9"});  // nobody follows s2
  o.m.streams->publish(MessageRemoved{"s1", "m1"});
  const auto events = o.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["sub"], list);
  EXPECT_EQ(events[0]["k"], "sessions.changed");
  EXPECT_EQ(events[1]["sub"], s1);
  EXPECT_EQ(events[1]["k"], "message.upsert");
  EXPECT_EQ(events[1]["d"]["message"]["id"], "m1");
  EXPECT_EQ(events[2]["d"], Json::parse(R"({"message_id":"m1","removed":true,"session_id":"s1"})"));
}

TEST(RemoteSubscriptions, ContiguousDeltasLeaveAsOneAndAnythingElseFlushesFirst) {
  OneDevice o;
  o.m.subscribe(o.d, o.s, "s1");
  o.m.streams->publish(delta("s1", "m1", "Hel", 0));
  // Hel covers offsets 0 to 2, so text at 3 continues it and the two are joined under offset 0.
  o.m.streams->publish(delta("s1", "m1", "lo", 3));
  EXPECT_TRUE(o.events().empty());  // younger than 100 ms
  EXPECT_EQ(
      data_of(o.flushed()),
      std::vector<Json>{Json::parse(R"({"message_id":"m1","offset":0,"session_id":"s1","text":"Hello"})")});

  OneDevice p;
  p.m.subscribe(p.d, p.s, "s1");
  p.m.streams->publish(delta("s1", "m1", "a", 0));
  // The staged text ends at 1, not 5. Joining the two would hide the missing part, so the first
  // leaves and this one is staged anew with its own offset.
  p.m.streams->publish(delta("s1", "m1", "b", 5));  // not contiguous
  p.m.streams->publish(delta("s1", "m2", "c", 0));  // another message
  // Empty text makes no event, even where it would continue the staged text.
  p.m.streams->publish(delta("s1", "m2", "", 1));   // nothing
  p.m.streams->publish(turn_end("s1", "t1"));       // the staged text goes first
  // The clock has not moved: each event left because something that could not be joined to it came
  // after.
  const auto events = p.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["d"]["text"], "a");
  EXPECT_EQ(events[1]["d"]["text"], "b");
  EXPECT_EQ(events[1]["d"]["offset"], 5);
  EXPECT_EQ(events[2]["d"]["message_id"], "m2");
  EXPECT_EQ(events[3]["k"], "turn.end");
}

TEST(RemoteSubscriptions, LongDeltasLeaveIn16KiBPiecesAndNeverSplitACharacter) {
  OneDevice o;
  o.m.subscribe(o.d, o.s, "s1");
  // 20,000 bytes are cut into 16,384 and 3,616. The second piece starts at 7 + 16,384 = 16,391, so
  // the device can put the pieces together by offset.
  o.m.streams->publish(delta("s1", "m1", std::string(20'000, 'x'), 7));
  auto events = o.flushed();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["d"]["offset"], 7);
  EXPECT_EQ(events[0]["d"]["text"].get<std::string>().size(), 16'384u);
  EXPECT_EQ(events[1]["d"]["offset"], 7 + 16'384);
  EXPECT_EQ(events[1]["d"]["text"].get<std::string>().size(), 3'616u);

  OneDevice p;
  p.m.subscribe(p.d, p.s, "s1");
  // The last character takes two bytes in UTF-8, at positions 16,383 and 16,384. A cut at 16,384
  // would part them, so the first piece ends one byte earlier and the whole character moves to the
  // second.
  p.m.streams->publish(delta("s1", "m1", std::string(16'383, 'a') + "\xC3\xA9", 0));
  events = p.flushed();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["d"]["text"].get<std::string>(), std::string(16'383, 'a'));
  EXPECT_EQ(events[1]["d"]["text"].get<std::string>(), "\xC3\xA9");
  EXPECT_EQ(events[1]["d"]["offset"], 16'383);
}

TEST(RemoteSubscriptions, ADeltaWhoseFrameWouldBeTooLargeIsSplitInHalves) {
  OneDevice o;
  o.m.subscribe(o.d, o.s, "s1");
  // Control characters are written as six-byte escapes: 16 KiB of them
  // make data of about 96 KiB.
  o.m.streams->publish(delta("s1", "m1", std::string(16'384, '\x01'), 0));
  // No step of the clock is needed, since 16 KiB make a full piece, which does not wait to age.
  const auto events = o.events();
  ASSERT_EQ(events.size(), 2u);
  // The whole piece would take 16,384 x 6 = 98,304 bytes, over the frame limit of 65,536. Each
  // half takes 8,192 x 6 = 49,152 and fits with its envelope.
  EXPECT_EQ(events[0]["d"]["text"].get<std::string>().size(), 8'192u);
  EXPECT_EQ(events[1]["d"]["offset"], 8'192);
  for (const auto& f : o.s.box->frames()) EXPECT_LT(f.size(), 65'536u);
}

TEST(RemoteSubscriptions, LostEventsGiveEverySubscribedDeviceOneGap) {
  ManualStreams m;
  FakeSession a, b;
  m.hello(device_n(1), a);
  m.hello(device_n(2), b);
  m.subscribe(device_n(1), a, "s1");
  // Still staged when the loss is reported. It must go out before the notice, since it was
  // collected before the events that were lost.
  m.streams->publish(delta("s1", "m1", "staged", 0));
  RemoteFeed feed(m.streams);
  feed.lost();
  m.drain(device_n(1));
  m.drain(device_n(2));
  const auto events = a.box->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["k"], "message.delta");
  EXPECT_EQ(events[1]["k"], "tunnel.gap");
  // This device greeted but follows no topic, so it has missed nothing and gets no notice.
  EXPECT_TRUE(b.box->events().empty());
}

TEST(RemoteSubscriptions, ARemovalDecidedByADeviceTellsEachDeviceWhetherItWasThisOne) {
  ManualStreams m;
  FakeSession a, b;
  const DeviceId one = device_n(1), two = device_n(2);
  m.hello(one, a);
  m.hello(two, b);
  m.subscribe(one, a, "s1");
  m.subscribe(two, b, "s1");
  // Published once but rendered for each device: the id of the deciding device is compared with
  // the reader's, giving true for the first and false for the second. The id itself is not sent.
  m.streams->publish(
      ApprovalRemoved{"s1", "ap1", DecidedBy::Device, one.log(), true, RemovedOutcome::Allowed});
  m.streams->publish(ApprovalRemoved{"s1", "ap2", DecidedBy::Desktop, "", false, RemovedOutcome::Expired});
  m.drain(one);
  m.drain(two);
  EXPECT_EQ(a.box->events()[0]["d"],
            Json::parse(R"({"always":true,"approval_id":"ap1","by":"device",)"
                        R"("by_this_device":true,"outcome":"allowed","session_id":"s1"})"));
  EXPECT_EQ(b.box->events()[0]["d"]["by_this_device"], false);
  // A decision on the desktop carries neither always nor by_this_device.
  EXPECT_EQ(a.box->events()[1]["d"],
            Json::parse(R"({"approval_id":"ap2","by":"desktop","outcome":"expired","session_id":"s1"})"));
}

TEST(RemoteSubscriptions, EventDataAsTheDeviceReadsIt) {
  Approval approval;
  approval.id = "ap1";
  approval.session_id = "s1";
  approval.body = ToolApproval{"Run", "ls", std::nullopt, ToolKind::Execute};
  struct Case {
    RemoteEvent event;
    std::string kind;
    std::string data;
  };
  // The error class is written when the outcome is an error and a class is given. A cancelled turn
  // drops its class, and an error without one has no error key instead of a null.
  const std::vector<Case> cases{
      {TurnEnded{"s1", "t1", TurnOutcome::Error, TurnErrorClass::Limit}, "turn.end",
       R"({"error":"limit","outcome":"error","session_id":"s1","turn_id":"t1"})"},
      {TurnEnded{"s1", "t1", TurnOutcome::Cancelled, TurnErrorClass::Limit}, "turn.end",
       R"({"outcome":"cancelled","session_id":"s1","turn_id":"t1"})"},
      {TurnEnded{"s1", "t1", TurnOutcome::Error, std::nullopt}, "turn.end",
       R"({"outcome":"error","session_id":"s1","turn_id":"t1"})"},
      {SessionsChanged{"s1", std::nullopt}, "sessions.changed", R"({"removed":true,"session_id":"s1"})"},
      {ApprovalAdded{approval}, "approval.added",
       R"({"approval":)" + common::json::to_text(approval.to_json()) + R"(,"session_id":"s1"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(rpc::event_kind_name(kind_of(c.event))), c.kind);
    ASSERT_TRUE(rendered(c.event));
    // Compares text and not parsed values, so the order of the keys is checked as well.
    EXPECT_EQ(common::json::to_text(*rendered(c.event)), c.data);
  }
  // A text delta has no rendering of its own here: it is staged, joined and cut first, and its
  // data depend on the result.
  EXPECT_FALSE(rendered(delta("s1", "m1", "x", 0)));
}

}  // namespace
}  // namespace mirbex::tunnel::remote
