#include <gtest/gtest.h>

#include <future>

#include "channel_rig.hpp"
#include "mirbex/tunnel/channel/handshake.hpp"
#include "noise/primitives.hpp"

namespace mirbex::tunnel {
namespace {

using namespace std::chrono_literals;
using reference::Buf;
using testing::ChannelRig;
using testing::PhoneStandIn;

// hs2 payload: status, desktop range 1..1, the chosen version.
Buf hs2_payload(std::uint8_t status, std::uint16_t chosen) {
  // Versions are big-endian 16-bit numbers, so an acceptance of version 1 is {0, 0, 1, 0, 1, 0,
  // 1}. A refusal passes 0 as the chosen version.
  return Buf{status, 0, 1, 0, 1, static_cast<std::uint8_t>(chosen >> 8), static_cast<std::uint8_t>(chosen)};
}

// Opens a session channel for a known phone and runs its handshake; the
// input sender, with the phone holding its transport.
ChannelInputSender handshake_accepted(ChannelRig& rig, PhoneStandIn& phone, std::uint32_t channel) {
  auto tx = rig.open(channel, phone.id());
  ChannelRig::send(tx, phone.hs1(rig.desktop_key()));
  auto frame = rig.next_data(channel);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one. The check below keeps an absent frame from being dereferenced.
  EXPECT_TRUE(frame);
  if (frame) {
    // Reading the answer also stores the phone's transport, which record() and open() need
    // afterwards.
    EXPECT_EQ(phone.hs2(*frame), hs2_payload(0, 1));
  }
  return tx;
}

TEST(ChannelHandshake, ChoosesTheVersionFromThePhonesRange) {
  struct Case {
    std::uint16_t lowest, highest;
    bool accept;
  };
  // Version 1 has to lie within a well-formed range: 1..5 holds it, 2..3 starts above it. 0..1
  // holds it too but is refused for its lowest of 0, and 1..0 is refused for being upside down.
  for (const auto& c :
       std::vector<Case>{{1, 1, true}, {1, 5, true}, {2, 3, false}, {0, 1, false}, {1, 0, false}}) {
    const auto d = handshake::choose_version(c.lowest, c.highest);
    EXPECT_EQ(d.accept, c.accept) << c.lowest << ".." << c.highest;
    if (c.accept) {
      EXPECT_EQ(d.selected, 1);
    } else {
      EXPECT_EQ(d.reason, RefuseReason::VersionMismatch);
    }
  }
  EXPECT_EQ(handshake::decision_text(HandshakeDecision::Accept(1)), "Accept { selected: 1 }");
  EXPECT_EQ(handshake::decision_text(HandshakeDecision::Refuse(RefuseReason::Busy)), "Refuse(Busy)");
}

TEST(ChannelManager, AKnownDeviceOpensAChannelAndItsFirstMessageReachesTheSession) {
  ChannelRig rig;
  PhoneStandIn phone;
  rig.add_device(phone);
  auto tx = handshake_accepted(rig, phone, 7);
  // The leading 0 is the record's flag byte, marking the last piece of a message. It is stripped
  // before the handler sees the message, and the echo carries one of its own.
  ChannelRig::send(tx, phone.record(Buf{0, 'h', 'i'}));
  ASSERT_TRUE(rig.wait([&] { return rig.handler().messages().size() == 1; }));
  EXPECT_EQ(rig.handler().messages()[0], (std::vector<std::uint8_t>{'h', 'i'}));
  ASSERT_EQ(rig.handler().peers().size(), 1u);
  EXPECT_EQ(rig.handler().peers()[0].channel, 7u);
  EXPECT_EQ(rig.handler().peers()[0].device, phone.id());
  EXPECT_TRUE(rig.manager().has_session(phone.id()));
  // The echo comes back as one sealed record.
  auto echo = rig.next_data(7);
  ASSERT_TRUE(echo);
  EXPECT_EQ(phone.open(*echo), (Buf{0, 'h', 'i'}));
  // The phone goes: the session ends, its conversation is told, the
  // channel leaves the table.
  ChannelRig::peer_closed(tx);
  // A plain run() would answer no relay commands while it waits, and the session's end may depend
  // on such an answer.
  rig.run_pumping(rig.manager().channels_ended({phone.id()}));
  EXPECT_FALSE(rig.manager().has_session(phone.id()));
  EXPECT_EQ(rig.manager().open_channels(), 0u);
  // Polled, because the conversation may be told a little after the channel has left the table.
  EXPECT_TRUE(rig.wait([&] { return rig.handler().ends() == 1; }));
}

TEST(ChannelManager, RefusesWhatTheRegistryRefusesAndHearsTheAcknowledgement) {
  struct Case {
    const char* name;
    // Without a value the phone is left out of the registry, which makes its key an unknown one.
    std::optional<std::string> status;  // none: no stored device
    std::uint8_t hs2_status;
    // Whether the phone's close, coming after the refusal, counts as its acknowledgement. In this
    // table it does for revoked and expired devices, not for an unknown key or a pending one.
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"unknown key", std::nullopt, 3, false},
      {"revoked", "revoked", 2, true},
      {"expired", "expired", 4, true},
      {"pending", "pending", 5, false},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so the acknowledgement count and the recorded frames of channel 1
    // start empty.
    ChannelRig rig;
    PhoneStandIn phone;
    if (c.status) rig.add_device(phone, *c.status);
    auto tx = rig.open(1, phone.id());
    ChannelRig::send(tx, phone.hs1(rig.desktop_key()));
    auto frame = rig.next_data(1);
    ASSERT_TRUE(frame) << c.name;
    // The refusal travels inside a completed handshake answer, so the phone can only read its
    // status by opening the Noise message.
    EXPECT_EQ(phone.hs2(*frame), hs2_payload(c.hs2_status, 0)) << c.name;
    ChannelRig::peer_closed(tx);
    // The count below is final only once the channel's task has dealt with the phone's close.
    rig.run_pumping(rig.manager().channels_ended({phone.id()}));
    EXPECT_EQ(rig.observer().ack_count(), c.acknowledged ? 1u : 0u) << c.name;
    EXPECT_TRUE(rig.closes(1).empty()) << c.name;  // the phone closed it
    EXPECT_TRUE(rig.handler().peers().empty()) << c.name;
  }
}

TEST(ChannelManager, ARefusedPhoneThatStaysSilentIsClosedAfterFiveSeconds) {
  ChannelRig rig;
  PhoneStandIn phone;
  rig.add_device(phone, "revoked");
  auto tx = rig.open(1, phone.id());
  ChannelRig::send(tx, phone.hs1(rig.desktop_key()));
  ASSERT_TRUE(rig.next_data(1));
  const auto due = rig.clock().now() + 5s;
  // The sleeper must be in place before the clock moves. Were the clock advanced first, the task
  // would count its five seconds from the later time and nothing would wake it.
  ASSERT_TRUE(rig.wait([&] { return rig.clock().sleeping_until(due); }));
  rig.clock().advance(5s);
  EXPECT_EQ(rig.close_of(1), "done");
  rig.run_pumping(rig.manager().channels_ended({phone.id()}));
  // A close brought on by the timeout is no acknowledgement: the phone never showed that it had
  // read the refusal.
  EXPECT_EQ(rig.observer().ack_count(), 0u);
}

TEST(ChannelManager, ClosesChannelsThatDoNotStartWithASessionHandshake) {
  PhoneStandIn named;
  PhoneStandIn other;
  struct Case {
    const char* name;
    // A function of the rig, because a real handshake is made for the desktop key, and that key is
    // new in each rig.
    std::function<Buf(ChannelRig&)> frame;
    std::string close;
    std::optional<Buf> data;  // sent before the close
  };
  const std::vector<Case> cases = {
      {"not a handshake",
       [](ChannelRig&) {
         // Starts with 3, the type byte of a record, where a first frame has to start with 1.
         return Buf{3, 0, 0, 0};
       },
       "protocol_error", std::nullopt},
      {"too short",
       [](ChannelRig&) {
         // One byte short of the three-byte header: type, frame version, handshake kind.
         return Buf{1, 0};
       },
       "protocol_error", std::nullopt},
      {"another frame version",
       [](ChannelRig&) {
         // The middle byte is the frame version, 1 here in place of 0. This case alone gets an
         // answer before its close, and the close is a plain "done".
         return Buf{1, 1, 1};
       },
       "done", Buf{4, 0, 0}},
      {"a pair handshake", [&](ChannelRig& rig) { return named.hs1(rig.desktop_key(), 1, 1, 2); },
       "protocol_error", std::nullopt},
      {"a Noise message that does not verify",
       [](ChannelRig&) {
         Buf f{1, 0, 1};
         // 103 bytes is the exact length of a real first frame: 3 of header, 32 of ephemeral key,
         // 48 of sealed static key, then the 4-byte version range with its 16-byte tag. The length
         // therefore passes, and it is the cryptography that fails.
         f.resize(103, 0x55);
         return f;
       },
       "handshake_failed", std::nullopt},
      {"a key the relay did not name", [&](ChannelRig& rig) { return other.hs1(rig.desktop_key()); },
       "handshake_failed", std::nullopt},
  };
  for (const auto& c : cases) {
    ChannelRig rig;
    rig.add_device(named);
    // Both phones are registered in each case, so the last one cannot fail for an unknown key. It
    // fails because the proven key is not that of the device the channel was opened for.
    rig.add_device(other);
    auto tx = rig.open(2, named.id());
    ChannelRig::send(tx, c.frame(rig));
    EXPECT_EQ(rig.close_of(2), c.close) << c.name;
    if (c.data) {
      // The frame is already recorded if it went out before the close; next_data would otherwise
      // wait for it.
      EXPECT_EQ(rig.next_data(2), std::vector<std::uint8_t>(c.data->begin(), c.data->end())) << c.name;
    } else {
      EXPECT_EQ(rig.data_count(2), 0u) << c.name;
    }
    rig.run_pumping(rig.manager().channels_ended({named.id()}));
    EXPECT_TRUE(rig.handler().peers().empty()) << c.name;
  }
}

TEST(ChannelManager, TheFirstFrameWaitEndsOnTimeTheQueuesEndOrTheRelaysClose) {
  // Not added to any registry: these channels end before a handshake arrives, so the device's
  // standing does not come into it.
  PhoneStandIn phone;
  {
    ChannelRig rig;
    auto tx = rig.open(1, phone.id());
    const auto due = rig.clock().now() + 5s;
    ASSERT_TRUE(rig.wait([&] { return rig.clock().sleeping_until(due); }));
    rig.clock().advance(5s);
    EXPECT_EQ(rig.close_of(1), "handshake_timeout");
  }
  {
    ChannelRig rig;
    auto tx = rig.open(1, phone.id());
    // Letting go of the sender ends the input queue without a Closed input. The relay has not said
    // that the channel is gone, so the manager still closes it there.
    tx.reset();
    EXPECT_EQ(rig.close_of(1), "done");
  }
  {
    ChannelRig rig;
    auto tx = rig.open(1, phone.id());
    // Here the relay itself reports the end, so no close goes back to it.
    ChannelRig::peer_closed(tx, ClosedReason::PeerGone);
    rig.run_pumping(rig.manager().channels_ended({phone.id()}));
    EXPECT_TRUE(rig.closes(1).empty());
  }
}

TEST(ChannelManager, HandshakesPastTheRateAreRefusedBeforeAnyKeyOperation) {
  ChannelRig rig;
  // What one handshake costs in X25519 operations, refusal included: the
  // second of two, since the first also makes the desktop key's object,
  // once for the process.
  std::uint64_t one = 0;
  // The bucket holds five tokens at the start, as the sums below show: 5 - 2 + 1 = 4.
  for (std::uint32_t channel : {100U, 101U}) {
    PhoneStandIn phone;
    rig.add_device(phone, "revoked");
    const auto before_one = noise::primitive::x25519_operations();
    auto tx = rig.open(channel, phone.id());
    ChannelRig::send(tx, phone.hs1(rig.desktop_key()));
    ASSERT_TRUE(rig.next_data(channel));
    ChannelRig::peer_closed(tx);
    rig.run_pumping(rig.manager().channels_ended({phone.id()}));
    // Overwritten by the second pass, which is the one that counts.
    one = noise::primitive::x25519_operations() - before_one;
  }
  ASSERT_GT(one, 0u);
  // The token of one of the two comes back.
  rig.clock().advance(200ms);
  ASSERT_NEAR(rig.manager().handshake_limiter()->tokens(), 4.0, 1e-9);

  // Twenty at the same instant: four tokens are left.
  constexpr std::uint32_t kFlood = 20;
  std::vector<PhoneStandIn> phones(kFlood);
  std::vector<Buf> frames;
  // The frames are made before the counter is read, so the work of building them stays out of the
  // flood's total.
  for (auto& p : phones) {
    rig.add_device(p, "revoked");
    frames.push_back(p.hs1(rig.desktop_key()));
  }
  const auto before = noise::primitive::x25519_operations();
  std::vector<ChannelInputSender> senders;
  for (std::uint32_t i = 0; i < kFlood; ++i) {
    senders.push_back(rig.open(i, phones[i].id()));
    ChannelRig::send(senders.back(), frames[i]);
  }
  std::size_t answered = 0;
  std::size_t dropped = 0;
  ASSERT_TRUE(rig.wait([&] {
    // The predicate runs again on each poll, so both counts start over; otherwise earlier polls
    // would be added in.
    answered = 0;
    dropped = 0;
    for (std::uint32_t i = 0; i < kFlood; ++i) {
      // data_count leaves the frame in place, unlike next_data, so a later poll still finds it. An
      // admitted phone is revoked and its channel stays open for the acknowledgement, as the clock
      // does not move, so it is not also counted as dropped.
      if (rig.data_count(i) == 1) ++answered;
      auto closes = rig.closes(i);
      if (closes.size() == 1 && closes[0] == "handshake_failed") ++dropped;
    }
    return answered + dropped == kFlood;
  }));
  EXPECT_EQ(answered, 4u);
  EXPECT_EQ(dropped, 16u);
  // Four answered handshakes account for the whole cost, so the sixteen dropped ones used no
  // X25519 operation.
  EXPECT_EQ(noise::primitive::x25519_operations() - before, 4 * one);
  for (auto& tx : senders) ChannelRig::peer_closed(tx);

  // 200 ms later one more is admitted.
  rig.clock().advance(200ms);
  // The flood emptied the bucket and one token came back in 200 ms: 0 + 1 = 1. The sixteen dropped
  // attempts left no debt.
  EXPECT_NEAR(rig.manager().handshake_limiter()->tokens(), 1.0, 1e-9);
}

TEST(ChannelManager, ASecondProvenChannelReplacesTheFirst) {
  ChannelRig rig;
  PhoneStandIn first;
  rig.add_device(first);
  PhoneStandIn second;
  // The same device on a second connection: the key is shared, while the initiator and transport
  // stay separate. The public key has to be copied as well, because id() is worked out from it and
  // it was set from the key generated at construction.
  second.key = first.key;
  second.pub = first.pub;
  auto a = handshake_accepted(rig, first, 1);
  ChannelRig::send(a, first.record(Buf{0, 'a'}));
  ASSERT_TRUE(rig.wait([&] { return rig.handler().messages().size() == 1; }));
  auto echo = rig.next_data(1);
  ASSERT_TRUE(echo);
  EXPECT_EQ(first.open(*echo), (Buf{0, 'a'}));
  // B's handshake alone does not end A; B's first record does.
  auto b = handshake_accepted(rig, second, 2);
  EXPECT_TRUE(rig.closes(1).empty());
  ChannelRig::send(b, second.record(Buf{0, 'b'}));
  EXPECT_EQ(rig.close_of(1), "done");
  auto notice = rig.next_data(1);
  ASSERT_TRUE(notice);
  // Flag byte 2 marks a close notice, with the reason as text after it. It is sealed for the first
  // channel's transport, so only that phone object can open it.
  EXPECT_EQ(first.open(*notice), (Buf{2, 'd', 'o', 'n', 'e'}));
  ASSERT_TRUE(rig.wait([&] { return rig.handler().messages().size() == 2; }));
  EXPECT_TRUE(rig.closes(2).empty());
  EXPECT_TRUE(rig.manager().has_session(first.id()));
  // The first channel leaves the table when its task ends, just after its
  // close went to the relay.
  EXPECT_TRUE(rig.wait([&] { return rig.manager().open_channels() == 1u; }));
}

// The relay closes a device's channel and gives its id out again; the
// device's newer channel is proven before the older one has read the close
// (the event loop held meanwhile). The older one ends without writing under
// the id again: its close notice and its close at the relay would have
// ended the newer channel of that id.
TEST(ChannelManager, AChannelTheRelayClosedWritesNothingMoreUnderItsId) {
  ChannelRig rig;
  PhoneStandIn first;
  rig.add_device(first);
  PhoneStandIn second;
  second.key = first.key;
  second.pub = first.pub;
  auto a = handshake_accepted(rig, first, 1);
  ChannelRig::send(a, first.record(Buf{0, 'a'}));
  auto echo = rig.next_data(1);
  ASSERT_TRUE(echo);
  EXPECT_EQ(first.open(*echo), (Buf{0, 'a'}));
  auto b = handshake_accepted(rig, second, 2);

  std::promise<void> holding;
  std::promise<void> go;
  // The promise and the future are passed as parameters, not captured: the lambda is a temporary
  // that is gone when this statement ends, while parameters live on in the coroutine's frame.
  auto hold =
      rig.spawn([](std::promise<void>& holding, std::shared_future<void> go) -> boost::asio::awaitable<void> {
        holding.set_value();
        // A blocking wait on purpose. A co_await would hand the thread back to the event loop, and
        // the loop is what has to stand still.
        go.wait();
        co_return;
      }(holding, go.get_future().share()));
  // The loop must be known to stand still before anything is queued, or it could handle the newer
  // channel's record before the older one's close is there to be found.
  holding.get_future().wait();
  // What the loop finds once it runs again, in this order: the newer
  // channel's first record, then the relay's close of the older (and its
  // end in the link's table).
  ChannelRig::send(b, second.record(Buf{0, 'b'}));
  ChannelRig::peer_closed(a);
  { ChannelInputSender taken_back = std::move(a); }
  go.set_value();
  // Waits for the coroutine to finish, as it refers to a promise on this stack.
  hold.get();

  // The older channel must have ended before the checks below, which look for things that did not
  // happen.
  ASSERT_TRUE(rig.wait([&] { return rig.manager().open_channels() == 1u; }));
  ASSERT_TRUE(rig.wait([&] { return rig.handler().messages().size() == 2; }));
  EXPECT_TRUE(rig.closes(1).empty());
  // The echo was taken out by next_data earlier, so 0 means that no close notice followed it.
  EXPECT_EQ(rig.data_count(1), 0u);
  EXPECT_TRUE(rig.closes(2).empty());
}

TEST(ChannelManager, EndingADeviceAsRevokedTellsItsSessionsAndTheHandler) {
  ChannelRig rig;
  PhoneStandIn phone;
  rig.add_device(phone);
  auto tx = handshake_accepted(rig, phone, 3);
  ChannelRig::send(tx, phone.record(Buf{0, 'x'}));
  auto echo = rig.next_data(3);
  ASSERT_TRUE(echo);
  EXPECT_EQ(phone.open(*echo), (Buf{0, 'x'}));
  // An expiry during a live session reaches the phone and the handler as a revocation: the notice
  // reads "revoked" and device_revoked is called.
  rig.manager().device_expired(phone.id());
  auto notice = rig.next_data(3);
  ASSERT_TRUE(notice);
  EXPECT_EQ(phone.open(*notice), (Buf{2, 'r', 'e', 'v', 'o', 'k', 'e', 'd'}));
  EXPECT_EQ(rig.handler().revoked(), std::vector<DeviceId>{phone.id()});
  ChannelRig::peer_closed(tx);
  rig.run_pumping(rig.manager().channels_ended({phone.id()}));
  // Here the acknowledgement is the phone's close after the notice, not after a refused handshake.
  EXPECT_EQ(rig.observer().ack_count(), 1u);
  EXPECT_EQ(rig.observer().sent.load(), 1);
  // False, because the device has no open channel left to end.
  EXPECT_FALSE(rig.manager().end_device_but(phone.id(), std::nullopt, EndNotice::Revoked));
}

TEST(ChannelManager, AThousandChannelsAtOnceTakeOneTaskEachAndShutdownEndsThemAll) {
  ChannelRig rig;
  PhoneStandIn phone;
  rig.add_device(phone);
  // One established session among them.
  auto live = handshake_accepted(rig, phone, 5000);
  ChannelRig::send(live, phone.record(Buf{0, 'x'}));
  auto echo = rig.next_data(5000);
  ASSERT_TRUE(echo);
  EXPECT_EQ(phone.open(*echo), (Buf{0, 'x'}));
  constexpr std::uint32_t kChannels = 1000;
  std::vector<ChannelInputSender> senders;
  for (std::uint32_t i = 0; i < kChannels; ++i) senders.push_back(rig.open(i, phone.id()));
  // The thousand belong to the same device as the live session, yet opening them replaces nothing,
  // since none has proven itself.
  EXPECT_EQ(rig.manager().open_channels(), kChannels + 1);
  ASSERT_TRUE(rig.wait([&] { return rig.tasks().running() == kChannels + 1; }));
  // Each input queue is bounded: the 65th frame does not get in.
  for (std::size_t i = 0; i < kChannelInputQueue; ++i)
    EXPECT_EQ(senders[0].try_send(channel_input::Data{{9}}), ChannelInputSender::TrySend::Sent);
  EXPECT_EQ(senders[0].try_send(channel_input::Data{{9}}), ChannelInputSender::TrySend::Full);
  rig.run_pumping(rig.manager().shutdown());
  EXPECT_EQ(rig.manager().open_channels(), 0u);
  EXPECT_TRUE(rig.wait([&] { return rig.tasks().running() == 0; }));
  auto notice = rig.next_data(5000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(phone.open(*notice), (Buf{2, 's', 'h', 'u', 't', 'd', 'o', 'w', 'n'}));
  // One of the thousand as a sample: with no handshake made there is no transport to seal a notice
  // with, so it just gets a close.
  EXPECT_EQ(rig.close_of(17), "done");
  EXPECT_FALSE(rig.manager().has_session(phone.id()));
}

// Takes a single input and returns, noting what it was given for the test to compare.
class RecordingPairHandler final : public PairHandler {
 public:
  boost::asio::awaitable<void> serve(ChannelCtx ctx, ChannelInputReceiver inputs) override {
    channel = ctx.channel;
    device = ctx.device;
    admitted = ctx.admit_handshake();
    served = true;
    std::optional<ChannelInput> first;
    first = co_await inputs.recv();
    // Stored last: a test that has seen it true may read the other fields.
    got_input = first.has_value();
  }
  std::atomic<std::uint32_t> channel{0};
  // Not atomic, so it may be read only after got_input has been seen true; that store comes later
  // in serve and orders this write before the read.
  DeviceId device;
  std::atomic<bool> admitted{false};
  std::atomic<bool> served{false};
  std::atomic<bool> got_input{false};
};

TEST(ChannelManager, PairChannelsGoToThePairHandlerOrAreClosed) {
  ChannelRig rig;
  PhoneStandIn phone;
  // The sender is kept in a variable so that the queue stays open; the close then comes from the
  // missing handler and not from the end of the inputs.
  auto before = rig.open(4, phone.id(), true);
  EXPECT_EQ(rig.close_of(4), "pairing_closed");
  auto handler = std::make_shared<RecordingPairHandler>();
  ASSERT_TRUE(rig.pairs().fulfil(handler));
  auto tx = rig.open(5, phone.id(), true);
  // Just the header of a pair handshake, kind 2. The manager passes it on as it is, without
  // judging it by the rules for session channels.
  ChannelRig::send(tx, Buf{1, 0, 2});
  ASSERT_TRUE(rig.wait([&] { return handler->got_input.load(); }));
  EXPECT_EQ(handler->channel.load(), 5u);
  EXPECT_EQ(handler->device, phone.id());
  EXPECT_TRUE(handler->admitted.load());
  EXPECT_EQ(rig.manager().open_channels(), 0u);  // pair channels have no entry
}

TEST(ChannelManager, APairHandlerFromAFunctionGetsTheChannelAndItsInputs) {
  ChannelRig rig;
  PhoneStandIn phone;
  // Guards what the function writes, since it may run on the rig's thread while the test polls.
  std::mutex mutex;
  std::optional<ChannelInputReceiver> kept;
  std::uint32_t channel = 0;
  ASSERT_TRUE(rig.pairs().fulfil(pair_handler_from([&](ChannelCtx ctx, ChannelInputReceiver inputs) {
    std::lock_guard hold(mutex);
    channel = ctx.channel;
    kept.emplace(std::move(inputs));
  })));
  auto tx = rig.open(6, phone.id(), true);
  ChannelRig::send(tx, Buf{1, 0, 2});
  ASSERT_TRUE(rig.wait([&] {
    std::lock_guard hold(mutex);
    // The input is still queued: the function returned without reading, and moving the receiver
    // out kept the queue alive.
    return kept && kept->size() == 1;
  }));
  std::lock_guard hold(mutex);
  EXPECT_EQ(channel, 6u);
  // The function's return does not close the channel.
  EXPECT_TRUE(rig.closes(6).empty());
}

TEST(ChannelManager, SmallRulesOfTheTable) {
  ChannelRig rig;
  PhoneStandIn phone;
  // Nothing open: the waits complete at once.
  rig.run_pumping(rig.manager().channels_ended({phone.id()}));
  // With nothing open, a shutdown does not bar later channels: the one opened further down is
  // still found in the table.
  rig.run_pumping(rig.manager().shutdown());
  EXPECT_FALSE(rig.manager().end_device_but(phone.id(), std::nullopt, EndNotice::Revoked));
  // The on-change hook it was made with hears of every session that came
  // or went.
  rig.manager().established(phone.id());
  // Sessions are counted per device, not just flagged, so two arrivals need two departures before
  // has_session turns false. A replaced session that goes late thus does not hide the newer one.
  rig.manager().established(phone.id());
  EXPECT_TRUE(rig.manager().has_session(phone.id()));
  rig.manager().no_longer_established(phone.id());
  EXPECT_TRUE(rig.manager().has_session(phone.id()));
  rig.manager().no_longer_established(phone.id());
  EXPECT_FALSE(rig.manager().has_session(phone.id()));
  // Two arrivals and two departures, each told once, even where has_session did not change.
  EXPECT_EQ(rig.changes(), 4);
  EXPECT_EQ(rig.manager().established_count(), 0u);
  // A channel of the device: found, except when it is the one excepted.
  auto tx = rig.open(1, phone.id());
  // With nullopt no channel is excepted, so this one is ended even though it has made no
  // handshake.
  EXPECT_TRUE(rig.manager().end_device_but(phone.id(), std::nullopt, EndNotice::Replaced));
  EXPECT_EQ(rig.close_of(1), "done");
}

}  // namespace
}  // namespace mirbex::tunnel
