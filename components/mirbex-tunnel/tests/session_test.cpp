// The device session between a phone (the reference Noise keys) and a relay
// that records what the session sends: whole messages both ways, the
// session's limits on a step clock, the pace, the phone that never reads,
// revocation, bad input and the order in which ready events are taken.

#include "mirbex/tunnel/channel/session.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/tunnel/proto/record.hpp"
#include "session_rig.hpp"

namespace mirbex::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::SessionRig;

// Byte i is (i * 31 + 7) mod 256: 7, 38, 69 and so on, with 255 at i = 8 and 30 at i = 9. Since 31
// is odd the pattern repeats only after 256 bytes, and a full piece is not a multiple of 256 bytes
// long, so neighbouring pieces put together in the wrong order would not compare equal.
Bytes session_pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

std::vector<std::string> session_texts(const std::vector<Bytes>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.emplace_back(m.begin(), m.end());
  return out;
}

// Answers every message with itself.
std::optional<std::string> echo_answer(const Bytes& message, const Outbox& outbox) {
  EXPECT_TRUE(outbox.try_send(message));
  return std::nullopt;
}

TEST(DeviceSession, MessagesOfEverySizeGoBothWays) {
  // One byte is a single record, 65,536 bytes are just too many for one record, and 1,048,576 is
  // the longest message the session sends. Each size gets a fresh rig, so the pace bucket starts
  // full and the counts start at zero.
  for (const std::size_t size : {std::size_t{1}, std::size_t{65'536}, std::size_t{1'048'576}}) {
    SCOPED_TRACE(size);
    SessionRig rig;
    rig.handler->answer = echo_answer;
    const Bytes message = session_pattern(size);
    rig.send_message(message);
    rig.settle();
    ASSERT_EQ(rig.handler->messages->size(), 1u);
    EXPECT_EQ(rig.handler->messages->front(), message);
    ASSERT_EQ(rig.phone().messages.size(), 1u);
    EXPECT_EQ(rig.phone().messages.front(), message);
    // With the pace bucket full the answer leaves at once.
    EXPECT_EQ(rig.phone().frames, proto::record::record_count(size));
    ASSERT_EQ(rig.handler->peers.size(), 1u);
    EXPECT_EQ(rig.handler->peers[0].device, rig.device_id);
    EXPECT_EQ(rig.handler->peers[0].channel, SessionRig::kChannel);
    EXPECT_EQ(rig.handler->peers[0].version, 3);
    // The serial is reported as proved once, however many records the message came in.
    EXPECT_EQ(rig.manager->proved, std::vector<std::uint64_t>{SessionRig::kSerial});
    EXPECT_EQ(rig.manager->established_count, 1);
    EXPECT_FALSE(rig.done);

    rig.relay_closes(ClosedReason::PeerGone);
    rig.settle();
    EXPECT_TRUE(rig.done);
    EXPECT_EQ(*rig.handler->ended, 1);
    // established_count falls back to zero when the session ends, while released and ended count
    // up, so together they show that the teardown ran exactly once.
    EXPECT_EQ(rig.manager->established_count, 0);
    EXPECT_EQ(rig.manager->released, 1);
    // The relay closed first, so the session neither sends a close of its own nor a notice to the
    // phone.
    EXPECT_TRUE(rig.closes().empty());
    EXPECT_TRUE(rig.phone().notices.empty());
  }
}

// The 40 messages are queued before the session settles, so order has to hold under a backlog in
// both directions. The single peer shows that one conversation served them.
TEST(DeviceSession, ManyMessagesKeepTheirOrder) {
  SessionRig rig;
  rig.handler->answer = echo_answer;
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(testing::bytes_of_text("message " + std::to_string(i)));
    rig.send_message(sent.back());
  }
  rig.settle();
  EXPECT_EQ(*rig.handler->messages, sent);
  EXPECT_EQ(rig.phone().messages, sent);
  EXPECT_EQ(rig.handler->peers.size(), 1u);
}

// The first megabyte uses up the full bucket, so the second one shows the refill rate record by
// record on the rig's clock.
TEST(DeviceSession, ASecondMegabyteLeavesAsThePaceAllows) {
  SessionRig rig;
  rig.handler->answer = echo_answer;
  rig.send_message(session_pattern(1'048'576));
  rig.settle();
  ASSERT_EQ(rig.phone().frames, 17u);
  // The bucket is empty now: 16 records of 65,541 and one of 311 cost
  // units at 262,144 a second.
  rig.send_message(session_pattern(1'048'576));
  rig.settle();
  EXPECT_EQ(rig.phone().frames, 17u);
  struct Step {
    std::chrono::milliseconds at;
    std::size_t frames;
  };
  // Times count from the moment the bucket was empty. A full record needs 65,541 / 262,144 s,
  // about 250.02 ms, so it is still missing at 250 ms and out at 251 ms; the second is due at
  // 500.04 ms. Fifteen are out by 4,000 ms (17 + 15 = 32), the sixteenth is due at 4,000.3 ms and
  // the short last one at 4,001.5 ms, which gives 33 and then 34.
  const Step steps[] = {{250ms, 17},  {251ms, 18},  {500ms, 18}, {501ms, 19},
                        {4000ms, 32}, {4001ms, 33}, {4002ms, 34}};
  std::chrono::milliseconds now{0};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    // The table holds absolute times but the clock moves by differences, so now has to follow each
    // step.
    rig.clock->advance(step.at - now);
    now = step.at;
    rig.settle();
    EXPECT_EQ(rig.phone().frames, step.frames);
  }
  ASSERT_EQ(rig.phone().messages.size(), 2u);
  EXPECT_EQ(rig.phone().messages[1], session_pattern(1'048'576));
}

// The rig's false argument turns the pace off: both answers, 2 * 17 records, leave without the
// clock moving.
TEST(DeviceSession, WithoutPaceEverythingLeavesAtOnce) {
  SessionRig rig(false);
  rig.handler->answer = echo_answer;
  rig.send_message(session_pattern(1'048'576));
  rig.send_message(session_pattern(1'048'576));
  rig.settle();
  EXPECT_EQ(rig.phone().frames, 34u);
  EXPECT_EQ(rig.phone().messages.size(), 2u);
}

TEST(DeviceSession, AnAnswerOverAMegabyteIsDroppedAndTheSessionGoesOn) {
  common::testing::LogCapture log("mirbex_tunnel::channel::session", spdlog::level::debug);
  SessionRig rig;
  rig.handler->answer = [](const Bytes& message, const Outbox& outbox) -> std::optional<std::string> {
    const std::string text(message.begin(), message.end());
    // try_send accepts even the answer that is one byte too long. The length is checked later,
    // when the session takes the message from the outbox, so the handler does not learn of the
    // drop and only the log tells of it.
    EXPECT_TRUE(outbox.try_send(session_pattern(text == "big" ? 1'048'577 : 1'048'576)));
    return std::nullopt;
  };
  rig.send_message(testing::bytes_of_text("big"));
  rig.settle();
  // Not even the first pieces of the long answer may leave, or the phone would be left with a
  // message that never ends.
  EXPECT_EQ(rig.phone().frames, 0u);
  EXPECT_FALSE(rig.done);
  EXPECT_EQ(log.count("an application message is too long; dropped"), 1);
  EXPECT_TRUE(log.contains("bytes=1048577")) << log.text();
  rig.send_message(testing::bytes_of_text("fits"));
  rig.settle();
  // All 17 records leave with the clock standing still, so the dropped answer used up nothing of
  // the pace bucket.
  EXPECT_EQ(rig.phone().frames, 17u);
  ASSERT_EQ(rig.phone().messages.size(), 1u);
  EXPECT_EQ(rig.phone().messages[0].size(), 1'048'576u);
}

// The limits: each case feeds whole messages (or one piece) at the given
// times and names the close that ends it.
TEST(DeviceSession, LimitsEndTheSessionOnTime) {
  struct Feed {
    std::chrono::milliseconds at;
    bool piece_only = false;  // a piece of an unfinished message
  };
  struct Case {
    const char* name;
    std::vector<Feed> feeds;
    std::chrono::milliseconds alive_until;  // still running here
    std::chrono::milliseconds ended_at;     // ended here
    std::vector<std::string> notices;
    std::vector<std::string> closes;
  };
  // Each pair of times lies one millisecond either side of the limit. Before a first record the
  // limit is 5 s and the phone gets no notice. After it the session is idle 90 s past the last
  // record, whole message or piece: a record at 4,900 ms gives 94,900 ms, and records at 1,000 and
  // 90,000 ms give 180,000 ms rather than 91,000 ms.
  std::vector<Case> cases = {
      {"no first record", {}, 4'999ms, 5'000ms, {}, {"handshake_timeout"}},
      {"silence after a message", {{0ms}}, 89'999ms, 90'000ms, {"idle"}, {"done"}},
      {"silence after a piece", {{0ms, true}}, 89'999ms, 90'000ms, {"idle"}, {"done"}},
      {"a record after 89 s moves the deadline",
       {{1'000ms}, {90'000ms}},
       179'999ms,
       180'000ms,
       {"idle"},
       {"done"}},
      {"a piece after 89 s moves the deadline",
       {{1'000ms}, {90'000ms, true}},
       179'999ms,
       180'000ms,
       {"idle"},
       {"done"}},
      {"a first record at 4.9 s", {{4'900ms}}, 94'899ms, 94'900ms, {"idle"}, {"done"}},
  };
  // A busy session: a message every 60 s still ends at 3,900 s.
  Case busy{"busy until its lifetime", {}, 3'899'999ms, 3'900'000ms, {"session_expired"}, {"done"}};
  // This makes 65 messages, the last at 3,840,000 ms. Idleness would not end the session before
  // 3,930,000 ms, so the end at 3,900,000 ms can only be the lifetime.
  for (std::int64_t t = 0; t < 3'900'000; t += 60'000) busy.feeds.push_back({std::chrono::milliseconds(t)});
  cases.push_back(busy);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    std::chrono::milliseconds now{0};
    // Settling after each advance lets timers that have come due run before the next feed or
    // check.
    auto move_to = [&](std::chrono::milliseconds at) {
      rig.clock->advance(at - now);
      now = at;
      rig.settle();
    };
    for (const auto& feed : c.feeds) {
      move_to(feed.at);
      // A session that ended early must fail here, at the feed where it happened, rather than at
      // the final checks.
      ASSERT_FALSE(rig.done) << feed.at.count();
      if (feed.piece_only) {
        // The piece says more will follow and the rest never comes, so it counts as traffic but
        // does not reach the handler.
        rig.send_record(Bytes{proto::record::kMore, 'p'});
      } else {
        rig.send_message(testing::bytes_of_text("ping"));
      }
      rig.settle();
    }
    move_to(c.alive_until);
    EXPECT_FALSE(rig.done);
    EXPECT_TRUE(rig.closes().empty());
    move_to(c.ended_at);
    EXPECT_TRUE(rig.done);
    EXPECT_EQ(rig.phone().notices, c.notices);
    EXPECT_EQ(rig.closes(), c.closes);
  }
}

// A record that opens is enough to prove the phone, but the conversation opens only with the first
// whole message. With no conversation established, the end of the session has nothing to release
// and no handler to tell.
TEST(DeviceSession, OnlyPiecesNeverOpenAConversation) {
  SessionRig rig;
  for (int i = 0; i < 5; ++i) rig.send_record(Bytes{proto::record::kMore, 'p'});
  rig.settle();
  EXPECT_TRUE(rig.handler->peers.empty());
  EXPECT_EQ(rig.manager->established_count, 0);
  EXPECT_EQ(rig.manager->proved.size(), 1u);
  rig.relay_closes(ClosedReason::Done);
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.manager->released, 0);
  EXPECT_EQ(*rig.handler->ended, 0);
}

// A phone that does not read: the relay never reports the session's frames
// written. Answers stay queued; events beyond the lane are dropped and one
// gap event takes their place.
TEST(DeviceSession, APhoneThatNeverReadsKeepsAnswersAndGetsOneGap) {
  SessionRig rig;
  rig.hold_sends(true);
  rig.handler->answer = [](const Bytes&, const Outbox& outbox) -> std::optional<std::string> {
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(outbox.try_send(testing::bytes_of_text("answer " + std::to_string(i))));
    // This offers one event more than the lane holds. The results are ignored because only the
    // state afterwards matters: the lane is full, so the next ordinary event is certain to be
    // dropped.
    for (std::size_t i = 0; i < kLaneEvents + 1; ++i) {
      (void)outbox.offer_event(testing::bytes_of_text("event " + std::to_string(i)), EventClass::Ordinary);
    }
    EXPECT_EQ(outbox.offer_event(testing::bytes_of_text("lost"), EventClass::Ordinary), Offered::Dropped);
    // The gap event finds room in a full lane because it replaces the events waiting there. That
    // also frees the lane, so the ordinary event after it is queued again.
    EXPECT_EQ(outbox.offer_event(testing::bytes_of_text("gap"), EventClass::Gap), Offered::Queued);
    EXPECT_EQ(outbox.offer_event(testing::bytes_of_text("after"), EventClass::Ordinary), Offered::Queued);
    return std::nullopt;
  };
  rig.send_message(testing::bytes_of_text("subscribe"));
  rig.settle();
  // One record is on its way and waits for the relay; nothing else leaves.
  EXPECT_EQ(rig.held_sends(), 1u);
  // Settling again without a report from the relay must not push out a second record.
  for (int i = 0; i < 3; ++i) rig.settle();
  EXPECT_EQ(rig.held_sends(), 1u);
  EXPECT_FALSE(rig.done);

  rig.hold_sends(false);
  rig.settle();
  // Answers keep their own order and come before events. None of the "event n" messages arrives,
  // not even those that had been queued, since the gap stands for them too.
  EXPECT_EQ(session_texts(rig.phone().messages),
            (std::vector<std::string>{"answer 0", "answer 1", "answer 2", "gap", "after"}));
}

// A phone that reads slowly behind a relay that buffers: the relay reports
// one record of the session written every 20 s of the session's clock, and
// the phone sends a message a minute whose answer takes three records. Every
// answer reaches it whole and in order, its records keep the session from
// counting as idle, and the session still ends at its 3,900 s lifetime.
TEST(DeviceSession, APhoneThatReadsSlowlyGetsEveryAnswerAndTheLifetimeStillEnds) {
  SessionRig rig;
  rig.handler->answer = echo_answer;
  rig.hold_sends(true);
  // Two full pieces of 65,518 bytes leave 18,964 bytes for the third record.
  const Bytes message = session_pattern(150'000);  // three records
  std::chrono::milliseconds now{0};
  auto move_to = [&](std::chrono::milliseconds at) {
    rig.clock->advance(at - now);
    now = at;
    rig.settle();
  };
  std::size_t sent = 0;
  for (std::int64_t t = 0; t < 3'900'000; t += 60'000) {
    move_to(std::chrono::milliseconds(t));
    ASSERT_FALSE(rig.done) << t;
    rig.send_message(message);
    ++sent;
    // The records are released at t, t + 20 s and t + 40 s, so the answer is fully out before the
    // next message at t + 60 s and no backlog builds up.
    for (int record = 0; record < 3; ++record) {
      move_to(std::chrono::milliseconds(t + 20'000 * record));
      rig.settle();
      // Exactly one record waits each time: the session hands over the next one only after the
      // relay has reported the last one written.
      EXPECT_EQ(rig.held_sends(), 1u) << t;
      rig.release_one();
      rig.settle();
    }
  }
  EXPECT_EQ(rig.phone().messages.size(), sent);
  for (const auto& got : rig.phone().messages) EXPECT_TRUE(got == message);
  EXPECT_FALSE(rig.done);
  move_to(std::chrono::milliseconds(3'900'000));
  // The close notice waits for the relay like any record.
  rig.hold_sends(false);
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.phone().notices, std::vector<std::string>{"session_expired"});
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"done"});
}

// The message opens a conversation first; without a proven phone a revocation would only close the
// channel. Once the notice is out, the observer is told and the session stays up, waiting for the
// phone to close.
TEST(DeviceSession, RevokedNoticeIsToldAndThePhoneClosingIsAcknowledged) {
  SessionRig rig;
  rig.send_message(testing::bytes_of_text("hello"));
  ASSERT_EQ(rig.ends.try_send(EndNotice::Revoked), EndNoticeSender::TrySend::Sent);
  rig.settle();
  EXPECT_EQ(*rig.handler->revoked, 1);
  EXPECT_EQ(rig.phone().notices, std::vector<std::string>{"revoked"});
  EXPECT_EQ(rig.observer->close_sent_count, 1);
  EXPECT_EQ(rig.manager->peer_close_waits, 1);
  EXPECT_FALSE(rig.done);
  // The phone closes the channel itself.
  rig.relay_closes(ClosedReason::PeerClosed);
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.observer->acknowledged_count, 1);
  // The phone's close was the acknowledgement, so the session has no close left to send.
  EXPECT_TRUE(rig.closes().empty());
  EXPECT_EQ(*rig.handler->ended, 1);
}

// The observer must not hear of a notice that did not go out, and there is no point in waiting for
// a phone that was not told, so the session ends at once.
TEST(DeviceSession, ARevokedNoticeThatCannotBeSentStopsThere) {
  SessionRig rig;
  rig.send_message(testing::bytes_of_text("hello"));
  rig.fail_sends();
  ASSERT_EQ(rig.ends.try_send(EndNotice::Revoked), EndNoticeSender::TrySend::Sent);
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.observer->close_sent_count, 0);
  EXPECT_EQ(rig.manager->peer_close_waits, 0);
  EXPECT_TRUE(rig.closes().empty());
}

TEST(DeviceSession, EndNoticesBeforeAndAfterTheFirstRecord) {
  struct Case {
    EndNotice notice;
    bool proven;
    std::vector<std::string> notices;
    std::vector<std::string> closes;
  };
  // A phone that has proven nothing gets no notice, only the close. Replaced reaches a proven
  // phone as done. Revoked with a proven phone is not in the table because that session does not
  // end here but waits for the phone.
  const Case cases[] = {
      {EndNotice::Revoked, false, {}, {"done"}},       {EndNotice::Shutdown, false, {}, {"done"}},
      {EndNotice::Replaced, false, {}, {"done"}},      {EndNotice::Shutdown, true, {"shutdown"}, {"done"}},
      {EndNotice::Replaced, true, {"done"}, {"done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.notice) * 10 + (c.proven ? 1 : 0));
    SessionRig rig;
    // A single piece proves the phone without opening a conversation, so the notice does not
    // depend on one.
    if (c.proven) rig.send_record(Bytes{proto::record::kMore, 'p'});
    // The record has to be taken before the notice is sent, because a waiting end notice goes
    // ahead of a record and the phone would still count as unproven.
    rig.settle();
    ASSERT_EQ(rig.ends.try_send(c.notice), EndNoticeSender::TrySend::Sent);
    rig.settle();
    EXPECT_TRUE(rig.done);
    EXPECT_EQ(rig.phone().notices, c.notices);
    EXPECT_EQ(rig.closes(), c.closes);
    EXPECT_EQ(rig.observer->close_sent_count, 0);
  }
}

// Here the revocation starts inside the conversation and not through the rig's end notices.
// close_revoked lets the answers queued before it leave, and only then does the phone get its
// notice.
TEST(DeviceSession, RevokedOutboxSendsQueuedAnswersFirst) {
  SessionRig rig;
  rig.handler->answer = [](const Bytes&, const Outbox& outbox) -> std::optional<std::string> {
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(outbox.try_send(testing::bytes_of_text("answer " + std::to_string(i))));
    outbox.close_revoked();
    return std::nullopt;
  };
  rig.send_message(testing::bytes_of_text("forget me"));
  rig.settle();
  EXPECT_EQ(session_texts(rig.phone().messages),
            (std::vector<std::string>{"answer 0", "answer 1", "answer 2"}));
  EXPECT_EQ(rig.phone().notices, std::vector<std::string>{"revoked"});
  // The manager is called once, with this session's own serial and the Revoked notice. From there
  // on the session takes the same path as one revoked from outside: conversation told, notice
  // sent, close awaited.
  ASSERT_EQ(rig.manager->ended_but.size(), 1u);
  EXPECT_EQ(rig.manager->ended_but[0].first, std::optional<std::uint64_t>(SessionRig::kSerial));
  EXPECT_EQ(rig.manager->ended_but[0].second, EndNotice::Revoked);
  EXPECT_EQ(*rig.handler->revoked, 1);
  EXPECT_EQ(rig.observer->close_sent_count, 1);
  // The phone stays silent: the manager's wait closes the channel.
  rig.inputs = {};
  rig.settle();
  EXPECT_TRUE(rig.done);
  // The phone did not close, so nothing is acknowledged and the session sends the close itself.
  EXPECT_EQ(rig.observer->acknowledged_count, 0);
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"done"});
}

TEST(DeviceSession, AnEventThatMustBeSentWithoutRoomEndsTheSession) {
  SessionRig rig;
  rig.hold_sends(true);
  rig.handler->answer = [](const Bytes&, const Outbox& outbox) -> std::optional<std::string> {
    // This fills the lane exactly, so the event that must be sent is the first without room. It
    // can neither be queued nor dropped, which leaves ending the session.
    for (std::size_t i = 0; i < kLaneEvents; ++i) (void)outbox.offer_event(Bytes{'e'}, EventClass::Ordinary);
    (void)outbox.offer_event(Bytes{'m'}, EventClass::MustSend);
    return std::nullopt;
  };
  rig.send_message(testing::bytes_of_text("subscribe"));
  rig.settle();
  // The notice needs the relay as well; while sends are held the session could not finish.
  rig.hold_sends(false);
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.phone().notices, std::vector<std::string>{"done"});
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"done"});
}

// Bad input from the phone, on a session already proven by one message.
TEST(DeviceSession, BadInputClosesAsItShould) {
  struct Case {
    const char* name;
    std::function<void(SessionRig&)> feed;
    std::vector<std::string> notices;
    std::vector<std::string> closes;
  };
  const Case cases[] = {
      {"a tampered tag",
       [](SessionRig& rig) {
         // The record is sealed properly and then one bit of its last byte is flipped, so only the
         // check of the tag can fail.
         auto frame = rig.record_frame(Bytes{proto::record::kLast, 'x'});
         frame.back() ^= 0x01;
         rig.send_frame(std::move(frame));
       },
       {},
       {"decrypt_failed"}},
      {"the single byte 0x03", [](SessionRig& rig) { rig.send_frame(Bytes{0x03}); }, {}, {"decrypt_failed"}},
      {"a message one byte over the limit",
       [](SessionRig& rig) {
         // Pieces go out until the rest fits in one. With a limit of 1,048,576 bytes and pieces of
         // 65,518, sixteen pieces leave 289 bytes for the last record. Each buffer is one byte
         // longer than its piece, for the flag in front.
         std::size_t left = proto::record::kMaxMessage + 1;
         while (left > proto::record::kMaxPiece) {
           Bytes piece(proto::record::kMaxPiece + 1, 'a');
           piece[0] = proto::record::kMore;
           rig.send_record(piece);
           left -= proto::record::kMaxPiece;
           rig.settle();
         }
         Bytes last(left + 1, 'a');
         last[0] = proto::record::kLast;
         rig.send_record(last);
       },
       {"message_too_large"},
       {"protocol_error"}},
      {"bad flags",
       [](SessionRig& rig) {
         // This record decrypts correctly; it is the flag byte inside that is refused, so the
         // phone can still be told why.
         rig.send_record(Bytes{0x07, 'x'});
       },
       {"protocol_error"},
       {"protocol_error"}},
      {"an empty piece with more to follow",
       [](SessionRig& rig) { rig.send_record(Bytes{proto::record::kMore}); },
       {"protocol_error"},
       {"protocol_error"}},
      {"a frame that is not a record",
       [](SessionRig& rig) {
         // The first byte decides: a frame starting with 0x02 is refused as no record, while one
         // starting with 0x03 is tried and fails to decrypt.
         rig.send_frame(Bytes{0x02, 1, 2});
       },
       {"protocol_error"},
       {"protocol_error"}},
      {"an empty frame",
       [](SessionRig& rig) { rig.send_frame(Bytes{}); },
       {"protocol_error"},
       {"protocol_error"}},
      {"the phone's own notice",
       [](SessionRig& rig) {
         // A notice from the phone ends the session in good order: it is not answered with another
         // notice, and the close is done.
         rig.send_record(Bytes{proto::record::kNotice, 'b', 'y', 'e'});
       },
       {},
       {"done"}},
      {"a reason from the conversation",
       [](SessionRig& rig) { rig.send_message(testing::bytes_of_text("refuse")); },
       {"protocol_error"},
       {"done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    // The handler sends nothing, so what the phone receives comes from the session alone.
    rig.handler->answer = [](const Bytes& message, const Outbox&) -> std::optional<std::string> {
      if (std::string(message.begin(), message.end()) == "refuse") return "protocol_error";
      return std::nullopt;
    };
    // Settling on a first message proves the phone and opens the conversation, which is why each
    // case can expect exactly one end below.
    rig.send_message(testing::bytes_of_text("hello"));
    rig.settle();
    c.feed(rig);
    rig.settle();
    EXPECT_TRUE(rig.done);
    EXPECT_EQ(rig.phone().notices, c.notices);
    EXPECT_EQ(rig.closes(), c.closes);
    EXPECT_EQ(*rig.handler->ended, 1);
    EXPECT_EQ(rig.manager->established_count, 0);
  }
}

TEST(DeviceSession, BadFramesBeforeTheFirstRecordGetNoNotice) {
  struct Case {
    const char* name;
    Bytes frame;
    std::string close;
  };
  // The close reasons match those for a proven phone; what is missing is the notice, so not a
  // single frame goes out and no serial is reported as proved.
  const Case cases[] = {
      {"not a record", Bytes{0x02, 1}, "protocol_error"},
      {"empty", Bytes{}, "protocol_error"},
      {"does not open", Bytes{0x03, 1, 2, 3}, "decrypt_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.send_frame(c.frame);
    rig.settle();
    EXPECT_TRUE(rig.done);
    EXPECT_EQ(rig.phone().frames, 0u);
    EXPECT_EQ(rig.closes(), std::vector<std::string>{c.close});
    EXPECT_TRUE(rig.manager->proved.empty());
  }
}

// The second record is a whole message by itself, so only the order in which ready events are
// taken keeps it from the handler.
TEST(DeviceSession, AnEndNoticeWinsOverARecordReadyAtTheSameTime) {
  SessionRig rig;
  rig.send_message(testing::bytes_of_text("hello"));
  // Both ready before the session runs again.
  rig.send_record(Bytes{proto::record::kLast, 'x'});
  ASSERT_EQ(rig.ends.try_send(EndNotice::Replaced), EndNoticeSender::TrySend::Sent);
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(session_texts(*rig.handler->messages), std::vector<std::string>{"hello"});
  EXPECT_EQ(rig.phone().notices, std::vector<std::string>{"done"});
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"done"});
}

// The hook runs when the conversation opens, before the message is passed to it. The session
// therefore has to look for a notice once more between opening and delivering. The conversation
// saw no message but was opened, so it still has to be ended.
TEST(DeviceSession, AWholeMessageIsNotDeliveredWhenANoticeIsWaiting) {
  SessionRig rig;
  // The notice comes while the first message is being handed over.
  rig.handler->on_open = [&rig] { (void)rig.ends.try_send(EndNotice::Shutdown); };
  rig.send_message(testing::bytes_of_text("hello"));
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_TRUE(rig.handler->messages->empty());
  EXPECT_EQ(rig.phone().notices, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(rig.closes(), std::vector<std::string>{"done"});
  EXPECT_EQ(*rig.handler->ended, 1);
}

// Sending fails on the echoed answer. The session then tries neither a notice nor a close, but the
// conversation is still told of its end.
TEST(DeviceSession, AFailedSendEndsTheSessionSilently) {
  SessionRig rig;
  rig.handler->answer = echo_answer;
  rig.fail_sends();
  rig.send_message(testing::bytes_of_text("hello"));
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_TRUE(rig.closes().empty());
  EXPECT_EQ(*rig.handler->ended, 1);
}

// Dropping the rig's inputs stands for a relay that has gone away. There is no one left to send a
// close to, yet the established session is still released.
TEST(DeviceSession, TheEndOfTheInputsEndsTheSession) {
  SessionRig rig;
  rig.send_message(testing::bytes_of_text("hello"));
  rig.inputs = {};
  rig.settle();
  EXPECT_TRUE(rig.done);
  EXPECT_TRUE(rig.closes().empty());
  EXPECT_TRUE(rig.phone().notices.empty());
  EXPECT_EQ(rig.manager->released, 1);
}

}  // namespace
}  // namespace mirbex::tunnel
