// Pairing a phone: the window, the pair channel and the code prompt, with a
// phone of our own over a relay link stand-in and a clock moved by hand.

#include <gtest/gtest.h>

#include "pairing_support.hpp"

namespace mirbex::tunnel::testing {
namespace {

using Kind = PairingPhase::Kind;
using OK = PairingOutcome::Kind;

// The refusal the desktop is expected to send. "field" is left out when empty rather than sent as
// "", and answers are compared whole, so a refusal that names a parameter where the test expects
// none fails the comparison, as does the reverse.
Json error_answer(std::uint32_t id, std::string_view code, std::string_view msg,
                  std::string_view field = "") {
  Json e = Json::object();
  e["code"] = code;
  e["msg"] = msg;
  if (!field.empty()) e["field"] = field;
  Json m = Json::object();
  m["e"] = e;
  m["id"] = id;
  m["ok"] = false;
  m["t"] = "res";
  return m;
}

// The granting counterpart of error_answer: `r` sits under "r" and there is no "e". Since the
// whole object is compared, an extra key in the desktop's result shows up as a failure too.
Json ok_answer(std::uint32_t id, Json r) {
  Json m = Json::object();
  m["id"] = id;
  m["ok"] = true;
  m["r"] = std::move(r);
  m["t"] = "res";
  return m;
}

// The text of a notice record, told apart from a message by its first byte: 0x02 here, 0x00 in
// answer_of. Gives "" both for a frame that does not open and for one that is not a notice. Noise
// numbers its transport messages, so frames have to be opened once each and in the order they were
// sent; reading one with the wrong helper uses it up.
std::string notice_of(PairingPhone& phone, const std::vector<std::uint8_t>& frame) {
  auto text = phone.open(frame);
  if (!text || (*text)[0] != 0x02) return "";
  return text->substr(1);
}

TEST(Pairing, PairsByQrTextAndTypedCode) {
  PairingFixture f;
  // Set before pairing because the name travels to the phone: "desktop_name" appears in the
  // accepted answer below. The tests that set no name expect that answer without the key.
  ASSERT_TRUE(f.run(f.identity_->set_desktop_name("Studio")));
  const QrFields qr = f.open_window();
  EXPECT_EQ(f.phase_kind(), Kind::Open);
  EXPECT_EQ(f.link_.count_of("pairing.open"), 1u);
  // Starting took one hold on the link, which FakePairingLink counts.
  EXPECT_EQ(f.fake_->holds.load(), 1);

  PairingPhone phone(3);
  auto tx = f.pair_until_pending(10, phone, qr);
  ASSERT_TRUE(f.wait_phase(Kind::AwaitingCode));
  const auto phase = f.pairing_->phase();
  EXPECT_EQ(phase.device_name, "Pixel");
  EXPECT_EQ(phase.platform, "android");
  EXPECT_EQ(phase.attempts_left, 3);
  // The window is closed at the relay once a phone took it.
  EXPECT_TRUE(common::testing::wait_until([&] { return f.link_.count_of("pairing.close") == 1; }));

  // The prompt goes on serving the phone while it waits for the user, so a ping gets its answer
  // before the code is decided.
  f.put(tx, phone.record(request_text(2, "tunnel.ping", Json::object())));
  Json pong = Json::object();
  // Exactly the base time: the step clock has not been moved yet, so the fixture's wall clock
  // reads kPairWall + 0.
  pong["time"] = kPairWall;
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, pong));
  // Gets no answer of its own yet. The reply with id 3 is held back until the user decides, which
  // is why the next frame read from channel 10 comes after submit_code.
  f.put(tx, phone.record(request_text(3, "pair.await", Json::object())));

  // A code as a person might type it: 012345 becomes " 012 345 ". Its acceptance shows that spaces
  // around and inside the digits do not count.
  const std::string typed = " " + phone.code_text().substr(0, 3) + " " + phone.code_text().substr(3) + " ";
  auto check = f.run(f.pairing_->submit_code(typed));
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(check->kind, CodeCheck::Kind::Accepted);

  Json accepted = Json::object();
  accepted["desktop_name"] = "Studio";
  accepted["result"] = "accepted";
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(3, accepted));
  const auto done = f.pairing_->phase();
  EXPECT_EQ(done.kind, Kind::Finished);
  // The outcome names the device as well, so PairingOutcome::of, which takes a kind alone, is not
  // used here.
  EXPECT_EQ(done.outcome, (PairingOutcome{OK::Accepted, phone.device()}));
  auto devices = f.run(f.registry_->list());
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().id, phone.device());
  EXPECT_EQ(devices->front().state, DeviceState::Active);
  {
    // `syncs` is written on the io thread, so the test reads it under the link's mutex.
    std::lock_guard hold(f.fake_->mutex);
    EXPECT_EQ(f.fake_->syncs, 1);
  }
  // The phone does not close: after 5 s the desktop says "done".
  f.advance_when_sleeping(std::chrono::seconds(5));
  EXPECT_EQ(notice_of(phone, f.next_frame(10)), "done");
  EXPECT_EQ(f.wait_closed(10), "done");
}

// The phone's "pair.await" and the user's code reach the waiting prompt at
// once: each is taken, whichever it looks at first.
class PairingTogether : public ::testing::TestWithParam<bool> {};

TEST_P(PairingTogether, ARequestAndACodeArrivingAtOnceAreBothTaken) {
  const bool code_first = GetParam();
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.pair_until_pending(10, phone, qr);
  // The prompt waits: its idle limit's sleep has begun.
  f.wait_sleeping(std::chrono::seconds(90));
  // The code goes straight into the decision channel instead of through submit_code. That one is a
  // coroutine and needs the io thread, which IoHold is about to block, so running it there would
  // never return.
  auto decider = f.pairing_->decider();
  ASSERT_TRUE(decider);
  using Reply = std::expected<CodeCheck, TunnelError>;
  // The prompt answers a code through this oneshot. Receiving nothing means the sending end was
  // dropped, which is how a lost decision would show.
  auto [reply_tx, reply_rx] = common::async::Oneshot<Reply>::make();
  decision::Code code(phone.code_text(), std::move(reply_tx));
  // Sealed once, before the order is chosen, so both orders deliver the same frame and differ only
  // in what is queued first.
  const auto awaited = phone.record(request_text(2, "pair.await", Json::object()));
  {
    // While this lives no coroutine runs, so the frame and the code are both queued by the time
    // the prompt wakes. Its destructor at the end of the block lets the io thread go; the waits
    // below depend on that.
    IoHold held(f.io_);
    if (!code_first) f.put(tx, awaited);
    ASSERT_EQ(decider->try_send(Decision(std::move(code))),
              common::async::Channel<Decision>::Sender::TrySend::Sent);
    if (code_first) f.put(tx, awaited);
  }
  auto reply = f.run(reply_rx.recv());
  // Two layers to check: whether a reply came at all, then whether that reply is a result or an
  // error.
  ASSERT_TRUE(reply) << "the code was dropped unanswered";
  ASSERT_TRUE(*reply) << reply->error().display();
  EXPECT_EQ((*reply)->kind, CodeCheck::Kind::Accepted);
  Json accepted = Json::object();
  accepted["result"] = "accepted";
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, accepted));
  EXPECT_EQ(f.pairing_->phase().outcome, (PairingOutcome{OK::Accepted, phone.device()}));
}

INSTANTIATE_TEST_SUITE_P(Order, PairingTogether, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "code_first" : "request_first"; });

// What happens to the pairing once its window is open. Each value has its own case in
// EndsAsTheTableSays, and its expected ending in the table after it.
enum class Race {
  TwoPhones,
  CancelDuringPrompt,
  ExpiryMidHandshake,
  LinkLost,
  ThreeWrongCodes,
  Deny,
  CodeAfterPhoneLeft,
};

// One race and how it has to end. `outcome` is compared only when `phase` is Finished; two_phones
// stops at AwaitingCode, so its OK::None is never looked at.
struct RaceCase {
  const char* name;
  Race race;
  PairingPhase::Kind phase;
  OK outcome;
};

class PairingRace : public ::testing::TestWithParam<RaceCase> {};

// Each case drives the pairing to its end or, for two_phones, to a waiting prompt. The checks
// after the switch are common to them all: the phase, the outcome if finished, and an empty
// registry, since no case has a code accepted.
TEST_P(PairingRace, EndsAsTheTableSays) {
  const auto& c = GetParam();
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  // What the phone is told both when the user denies and when the pairing is cancelled: the two
  // differ in the desktop's outcome, not in the answer.
  Json denied = Json::object();
  denied["reason"] = "denied";
  denied["result"] = "rejected";
  // Lives outside the switch because a sender declared inside a case is destroyed at that case's
  // end, before the phase is checked below.
  common::async::Channel<ChannelInput>::Sender kept;
  switch (c.race) {
    case Race::TwoPhones: {
      // Another seed gives another key and so another device. This phone finishes its handshake
      // first and still loses: the pairing goes to the phone whose "pair.request" comes first, not
      // to the first handshake.
      PairingPhone second(4);
      auto tx2 = f.open_channel(11, second);
      f.put(tx2, second.hs1(qr));
      ASSERT_TRUE(second.hs2(f.next_frame(11)));
      // The first phone's channel stays open past this case: its prompt waits.
      kept = f.pair_until_pending(10, phone, qr);
      EXPECT_EQ(f.wait_closed(11), "pairing_closed");
      // Its request, a moment later, finds the channel already closed.
      const auto late = second.record(request_text(1, "pair.request", pair_params("Other")));
      // Not sent through put(), which demands that the frame is taken. The desktop may already
      // have dropped its end of this channel, so the result is ignored on purpose.
      tx2.try_send(channel_input::Data{std::vector<std::uint8_t>(late.begin(), late.end())});
      EXPECT_EQ(f.pairing_->phase().device_name, "Pixel");
      // The one frame sent to this phone, its handshake answer, was taken above. Anything found
      // here would be a reply to the late request.
      EXPECT_FALSE(f.link_.take(11));
      break;
    }
    case Race::CancelDuringPrompt: {
      auto tx = f.pair_until_pending(10, phone, qr);
      f.put(tx, phone.record(request_text(2, "pair.await", Json::object())));
      // Withdrawing takes effect on the phase at once, without a coroutine to run. The
      // "pair.await" being held is then answered as denied.
      ASSERT_TRUE(f.pairing_->withdraw(PairingOutcome::of(OK::Cancelled)));
      EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, denied));
      // Even the right code is too late: there is no prompt left to take it, so the user hears
      // NoPairing and not a wrong-code result.
      auto late = f.run(f.pairing_->submit_code(phone.code_text()));
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().kind(), TunnelError::Kind::NoPairing);
      break;
    }
    case Race::ExpiryMidHandshake: {
      // The handshake comes 3 s before the window's 120 s end, which pass
      // while the phone has yet to ask (it has 5 s for that).
      f.clock_->advance(std::chrono::seconds(117));
      auto tx = f.open_channel(10, phone);
      f.put(tx, phone.hs1(qr));
      ASSERT_TRUE(phone.hs2(f.next_frame(10)));
      f.advance_when_sleeping(std::chrono::seconds(3));
      EXPECT_EQ(f.wait_closed(10), "pairing_closed");
      break;
    }
    case Race::LinkLost: {
      auto tx = f.open_channel(10, phone);
      f.put(tx, phone.hs1(qr));
      ASSERT_TRUE(phone.hs2(f.next_frame(10)));
      // The event carried by the relay handle the window was opened on. Setting it directly ends
      // that connection without handing out another, as end_connection() would.
      f.link_ended_->set();
      EXPECT_EQ(f.wait_closed(10), "pairing_closed");
      break;
    }
    case Race::ThreeWrongCodes: {
      auto tx = f.pair_until_pending(10, phone, qr);
      f.put(tx, phone.record(request_text(2, "pair.await", Json::object())));
      const std::string right = phone.code_text();
      // Three kinds of wrong: too short, too long and the right digits in another order. For
      // 012345 these are 01234, 0123451 and 123450. The first two show that a code of the wrong
      // length costs an attempt as well.
      const std::string wrong[] = {right.substr(0, 5), right + "1", right.substr(1) + right.substr(0, 1)};
      const CodeCheck expected[] = {
          {CodeCheck::Kind::Wrong, 2}, {CodeCheck::Kind::Wrong, 1}, {CodeCheck::Kind::Exhausted, 0}};
      for (int i = 0; i < 3; ++i) {
        // Moving the first digit to the end changes nothing when all six are the same, as in
        // 777777. That would submit the right code, so a text that cannot match takes its place.
        auto check = f.run(f.pairing_->submit_code(wrong[i] == right ? "000000x" : wrong[i]));
        ASSERT_TRUE(check);
        EXPECT_EQ(*check, expected[i]) << i;
        // The third wrong code ends the pairing, so the attempts left are compared with the phase
        // only after the first (2) and the second (1).
        if (i < 2) {
          EXPECT_EQ(f.pairing_->phase().attempts_left, 2 - i);
        }
      }
      Json mismatch = Json::object();
      mismatch["reason"] = "code_mismatch";
      mismatch["result"] = "rejected";
      EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, mismatch));
      break;
    }
    case Race::Deny: {
      auto tx = f.pair_until_pending(10, phone, qr);
      auto denied_now = f.run(f.pairing_->deny());
      EXPECT_TRUE(denied_now) << denied_now.error().display();
      // Sent after the decision, unlike in the cancel case. A phone that asks late still gets the
      // result instead of a closed channel.
      f.put(tx, phone.record(request_text(2, "pair.await", Json::object())));
      EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, denied));
      break;
    }
    case Race::CodeAfterPhoneLeft: {
      auto tx = f.pair_until_pending(10, phone, qr);
      ASSERT_EQ(tx.try_send(channel_input::Closed{}),
                common::async::Channel<ChannelInput>::Sender::TrySend::Sent);
      // The close is handled on the io thread. Without this wait the code could reach a prompt
      // that has not yet noticed the phone is gone, and be accepted.
      ASSERT_TRUE(f.wait_phase(Kind::Finished));
      auto late = f.run(f.pairing_->submit_code(phone.code_text()));
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().kind(), TunnelError::Kind::NoPairing);
      break;
    }
  }
  ASSERT_TRUE(f.wait_phase(c.phase));
  if (c.phase == Kind::Finished) {
    EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(c.outcome));
  }
  auto devices = f.run(f.registry_->list());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PairingRace,
    ::testing::Values(
        RaceCase{"two_phones", Race::TwoPhones, Kind::AwaitingCode, OK::None},
        RaceCase{"cancel_during_prompt", Race::CancelDuringPrompt, Kind::Finished, OK::Cancelled},
        RaceCase{"expiry_mid_handshake", Race::ExpiryMidHandshake, Kind::Finished, OK::Expired},
        RaceCase{"link_lost", Race::LinkLost, Kind::Finished, OK::Interrupted},
        RaceCase{"three_wrong_codes", Race::ThreeWrongCodes, Kind::Finished, OK::CodeMismatch},
        RaceCase{"deny", Race::Deny, Kind::Finished, OK::Denied},
        RaceCase{"code_after_phone_left", Race::CodeAfterPhoneLeft, Kind::Finished, OK::Interrupted}),
    [](const auto& info) { return std::string(info.param.name); });

// A first request that has to be refused. `field` stays empty where the refusal names no
// parameter, and error_answer then expects no "field" key.
struct BadAsk {
  const char* name;
  std::string method;
  Json params;
  bool idem;
  const char* code;
  const char* field = "";  // the parameter the refusal names
};

class PairingBadRequest : public ::testing::TestWithParam<BadAsk> {};

// The order on the channel matters: first the error answer, then the "protocol_error" notice, then
// the close with the same reason. The window itself stays Open, so one bad phone does not use up
// the user's QR text.
TEST_P(PairingBadRequest, IsRefusedAndNothingIsStored) {
  const auto& c = GetParam();
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.put(tx, phone.hs1(qr));
  ASSERT_TRUE(phone.hs2(f.next_frame(10)));
  f.put(tx, phone.record(request_text(1, c.method, c.params, c.idem)));
  // The message follows from the code alone: one text for "bad_request", another for
  // "not_allowed", the two codes the table uses.
  const std::string msg =
      std::string_view(c.code) == "bad_request" ? "the request is not valid" : "not allowed in this state";
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), error_answer(1, c.code, msg, c.field));
  EXPECT_EQ(notice_of(phone, f.next_frame(10)), "protocol_error");
  EXPECT_EQ(f.wait_closed(10), "protocol_error");
  EXPECT_EQ(f.phase_kind(), Kind::Open);
  auto devices = f.run(f.registry_->list());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
}

// Takes its parameters by value, so each row changes a copy of its own. The key is gone
// altogether, which is refused differently from an empty value: name_missing names no field,
// name_empty names "device_name".
Json without(Json p, const char* key) {
  p.erase(key);
  return p;
}
// Leaves the known parameters valid, so the unknown key is the sole ground for the refusal.
Json with_extra(Json p) {
  p["extra"] = 1;
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PairingBadRequest,
    ::testing::Values(
        BadAsk{"name_65", "pair.request", pair_params(std::string(65, 'a')), false, "bad_request",
               "device_name"},
        BadAsk{"name_empty", "pair.request", pair_params(""), false, "bad_request", "device_name"},
        BadAsk{"name_missing", "pair.request", without(pair_params(), "device_name"), false, "bad_request"},
        BadAsk{"platform_capitals", "pair.request", pair_params("Pixel", "Android"), false, "bad_request",
               "platform"},
        BadAsk{"platform_unknown", "pair.request", pair_params("Pixel", "bsd"), false, "bad_request",
               "platform"},
        BadAsk{"version_space", "pair.request", pair_params("Pixel", "ios", "1.0 beta"), false,
               "bad_request"},
        BadAsk{"version_33", "pair.request", pair_params("Pixel", "ios", std::string(33, '1')), false,
               "bad_request", "app_version"},
        BadAsk{"version_missing", "pair.request", without(pair_params(), "app_version"), false,
               "bad_request"},
        BadAsk{"extra_param", "pair.request", with_extra(pair_params()), false, "bad_request"},
        BadAsk{"idempotency_key", "pair.request", pair_params(), true, "bad_request"},
        BadAsk{"ping_first", "tunnel.ping", Json::object(), false, "not_allowed"},
        BadAsk{"await_first", "pair.await", Json::object(), false, "not_allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the limit that name_65 exceeds by one character.
TEST(Pairing, ANameOfSixtyFourCharactersIsAccepted) {
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.put(tx, phone.hs1(qr));
  ASSERT_TRUE(phone.hs2(f.next_frame(10)));
  f.put(tx, phone.record(request_text(1, "pair.request", pair_params(std::string(64, 'a')))));
  EXPECT_EQ(answer_of(phone, f.next_frame(10))["r"]["state"], "pending");
  EXPECT_TRUE(f.wait_phase(Kind::AwaitingCode));
}

// The two header bytes of a first handshake frame, after its leading 0x01, and the reason the
// channel is closed with. A good frame has version 0 and kind 2, and each row changes one of them.
struct BadHandshake {
  const char* name;
  std::uint8_t version;
  std::uint8_t kind;
  const char* reason;
};

class PairingBadHandshake : public ::testing::TestWithParam<BadHandshake> {};

TEST_P(PairingBadHandshake, ClosesTheChannel) {
  const auto& c = GetParam();
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.put(tx, phone.hs1(qr, c.version, c.kind));
  // A version the desktop does not speak gets a plain three-byte frame before the close, which
  // then counts as "done". A wrong kind is closed as "protocol_error".
  if (c.version != 0) {
    EXPECT_EQ(f.next_frame(10), (std::vector<std::uint8_t>{0x04, 0x00, 0x00}));
  }
  EXPECT_EQ(f.wait_closed(10), c.reason);
  // Neither bad frame uses up the window: another phone can still take it.
  EXPECT_EQ(f.phase_kind(), Kind::Open);
}

INSTANTIATE_TEST_SUITE_P(Table, PairingBadHandshake,
                         ::testing::Values(BadHandshake{"version_1", 1, 2, "done"},
                                           BadHandshake{"session_kind", 0, 1, "protocol_error"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Pairing, AnotherSecretNeverGetsPastTheHandshake) {
  PairingFixture f;
  QrFields qr = f.open_window();
  // One flipped bit is enough. The desktop still sends its second handshake frame, which
  // next_frame waits for; the mismatch shows when the phone tries to open it.
  qr.secret[0] ^= 1;
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.put(tx, phone.hs1(qr));
  // The phone cannot read the answer and never asks.
  EXPECT_FALSE(phone.hs2(f.next_frame(10)));
  // The desktop is now waiting for a request that never comes, and gives up after 5 s. The window
  // outlives the failed try.
  f.advance_when_sleeping(std::chrono::seconds(5));
  EXPECT_EQ(f.wait_closed(10), "handshake_timeout");
  EXPECT_EQ(f.phase_kind(), Kind::Open);
}

TEST(Pairing, HandshakesPastTheLimiterAreRefused) {
  PairingFixture f;
  const QrFields qr = f.open_window();
  // The fixture's admit_handshake callback reads this flag, standing in for a limiter that has run
  // out. The refusal is at once, with no clock movement, and has a reason other than the
  // timeout's.
  f.admit_.store(false);
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.put(tx, phone.hs1(qr));
  EXPECT_EQ(f.wait_closed(10), "handshake_failed");
}

TEST(Pairing, AChannelWithoutAWindowIsClosed) {
  PairingFixture f;
  // No window was opened, so there is no QR text to read. The desktop's real public key with a
  // made-up secret keeps the missing window as the reason for the close, not a phone that
  // addressed the wrong desktop.
  QrFields qr{reference::Buf(f.desktop_->public_key.begin(), f.desktop_->public_key.end()),
              reference::Buf(32, 1)};
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.put(tx, phone.hs1(qr));
  EXPECT_EQ(f.wait_closed(10), "pairing_closed");
}

TEST(Pairing, NoFirstFrameWithinFiveSeconds) {
  PairingFixture f;
  // Needed although the QR fields are not used: without a window the channel would be closed as
  // "pairing_closed" instead of timing out.
  f.open_window();
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  f.advance_when_sleeping(std::chrono::seconds(5));
  EXPECT_EQ(f.wait_closed(10), "handshake_timeout");
}

// The relay's answer to "pairing.open" and the error the user has to get for it.
struct OpenRefusal {
  const char* name;
  RequestError error;
  TunnelError expected;
};

class PairingStartFails : public ::testing::TestWithParam<OpenRefusal> {};

// A refused start leaves the phase Closed, not Finished: no window ever stood, so there is no
// outcome to show.
TEST_P(PairingStartFails, LeavesNoWindow) {
  const auto& c = GetParam();
  PairingFixture f;
  {
    std::lock_guard hold(f.link_.mutex);
    f.link_.script.open_error = c.error;
  }
  auto started = f.run(f.pairing_->start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), c.expected);
  EXPECT_EQ(f.phase_kind(), Kind::Closed);
}

// The rows with and without 45'000 show that the relay's retry time reaches the user when given
// and is not made up when absent. A timeout is passed on by name, as "timeout".
INSTANTIATE_TEST_SUITE_P(
    Table, PairingStartFails,
    ::testing::Values(OpenRefusal{"too_many_devices",
                                  RequestError{RequestError::Kind::Refused, ErrCode::TooManyDevices},
                                  TunnelError::roster_full()},
                      OpenRefusal{"rate_limited",
                                  RequestError{RequestError::Kind::Refused, ErrCode::RateLimited},
                                  TunnelError::slow_down()},
                      OpenRefusal{"rate_limited_with_a_retry_time",
                                  RequestError{RequestError::Kind::Refused, ErrCode::RateLimited, 45'000},
                                  TunnelError::slow_down(45'000)},
                      OpenRefusal{"timeout", RequestError{RequestError::Kind::Timeout},
                                  TunnelError::relay_refused("timeout")}),
    [](const auto& info) { return std::string(info.param.name); });

// The link's connection ended under the window's opening: the start opens
// it on the next connection; a link that ends under every one of three is
// offline.
TEST(Pairing, AStartWhoseConnectionEndsUnderItsOpeningOpensOnTheNext) {
  struct Case {
    int opens_offline;
    bool opened;
    std::size_t opens;
  };
  // Start tries three times at most. With 1 offline answer the second open succeeds, with 2 the
  // third does; with 5 it stops after three opens and two scripted failures are left over.
  for (const Case c : {Case{1, true, 2}, Case{2, true, 3}, Case{5, false, 3}}) {
    SCOPED_TRACE(c.opens_offline);
    PairingFixture f;
    {
      std::lock_guard hold(f.link_.mutex);
      f.link_.script.opens_offline = c.opens_offline;
    }
    // Each offline answer first runs on_link_end, which makes the fake link hand out a new handle.
    // A start that kept its old handle would be on a connection already ended.
    auto started = f.run(f.pairing_->start());
    EXPECT_EQ(started.has_value(), c.opened);
    EXPECT_EQ(f.link_.count_of("pairing.open"), c.opens);
    if (c.opened) {
      EXPECT_EQ(f.phase_kind(), Kind::Open);
    } else {
      EXPECT_EQ(started.error(), TunnelError::relay_refused("offline"));
      EXPECT_EQ(f.phase_kind(), Kind::Closed);
    }
  }
}

// Remote control off: "not enabled" at once, without holding the link or
// waiting for it to come online.
TEST(Pairing, StartWithRemoteControlOffAnswersNotEnabledWithoutWaitingForTheLink) {
  PairingFixture f;
  // The link is offline as well, so a start that asked the link first would answer "offline" and
  // not NotEnabled. That tells the two orders apart.
  f.fake_->is_online.store(false);
  ASSERT_TRUE(f.run(f.db_.repo()->set_endpoint_enabled(false)).value_or(false));
  auto started = f.run(f.pairing_->start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), TunnelError::Kind::NotEnabled);
  EXPECT_EQ(f.fake_->holds.load(), 0);
  EXPECT_EQ(f.phase_kind(), Kind::Closed);
}

TEST(Pairing, StartOfflineAndWindowLifecycle) {
  PairingFixture f;
  f.fake_->is_online.store(false);
  auto started = f.run(f.pairing_->start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), TunnelError::relay_refused("offline"));
  f.fake_->is_online.store(true);

  f.open_window();
  // 120 s after the start, and the clock has not moved: 1'700'000'000'000 + 120'000.
  EXPECT_EQ(f.pairing_->phase().expires_at, kPairWall + 120'000);
  // clear() puts away a finished pairing only. An open window is left as it is here, while the
  // same call at the end of the test turns Finished into Closed.
  f.pairing_->clear();
  EXPECT_EQ(f.phase_kind(), Kind::Open);
  // An open window is not yet a prompt: with no phone waiting there is nobody to decide about.
  EXPECT_EQ(f.pairing_->decider().error().kind(), TunnelError::Kind::NoPairing);
  // A new start replaces the window without an outcome.
  f.open_window();
  EXPECT_EQ(f.phase_kind(), Kind::Open);
  EXPECT_TRUE(common::testing::wait_until([&] { return f.link_.count_of("pairing.close") == 1; }));
  // The window expires.
  f.advance_when_sleeping(std::chrono::seconds(120));
  ASSERT_TRUE(f.wait_phase(Kind::Finished));
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::Expired));
  // A late finish must not overwrite an outcome already set: Expired stays, not Denied.
  f.pairing_->finish(0, PairingOutcome::of(OK::Denied));
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::Expired));
  f.pairing_->clear();
  EXPECT_EQ(f.phase_kind(), Kind::Closed);
}

TEST(Pairing, PauseHoldsTheGateUntilReleased) {
  PairingFixture f;
  f.open_window();
  auto gate = f.run(f.pairing_->pause());
  ASSERT_TRUE(gate);
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::Cancelled));
  // Spawned, not run: run() would block this thread on a start the gate holds back, and the
  // release below would never be reached.
  auto starting = f.spawn(f.pairing_->start());
  // A wait of zero only looks: the start has not completed while the gate is held.
  EXPECT_EQ(starting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate->release();
  auto started = starting.get();
  EXPECT_TRUE(started);
}

TEST(Pairing, ARosterFullAtCommitRemovesTheDevice) {
  PairingFixture f;
  {
    // Set before the pairing begins; sync_roster reads it when the accepted code makes the desktop
    // declare its devices.
    std::lock_guard hold(f.fake_->mutex);
    f.fake_->roster_error = RequestError{RequestError::Kind::Refused, ErrCode::TooManyDevices};
  }
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.pair_until_pending(10, phone, qr);
  f.put(tx, phone.record(request_text(2, "pair.await", Json::object())));
  auto check = f.run(f.pairing_->submit_code(phone.code_text()));
  // The code was right, yet the user gets an error, the phone a rejection and the phase its own
  // outcome, all for the same full roster. The empty registry below shows that the refused device
  // is not kept.
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), TunnelError::roster_full());
  Json full = Json::object();
  full["reason"] = "too_many_devices";
  full["result"] = "rejected";
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, full));
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::TooManyDevices));
  auto devices = f.run(f.registry_->list());
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
}

TEST(Pairing, PauseWaitsForACommitInProgress) {
  PairingFixture f;
  auto gate = std::make_shared<common::async::Event>();
  {
    std::lock_guard hold(f.fake_->mutex);
    f.fake_->roster_gate = gate;
  }
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.pair_until_pending(10, phone, qr);
  f.put(tx, phone.record(request_text(2, "pair.await", Json::object())));
  // Spawned because it cannot finish until the gate opens, and the test has more to do before
  // that.
  auto submitting = f.spawn(f.pairing_->submit_code(phone.code_text()));
  // The declaration is held open: the pairing is being committed.
  ASSERT_TRUE(common::testing::wait_until([&] { return f.fake_->sync_count() == 1; }));
  EXPECT_EQ(f.phase_kind(), Kind::Committing);
  // Past this point a pairing can no longer be cancelled. A start is refused at once instead of
  // waiting, while a pause waits for the commit to end.
  EXPECT_FALSE(f.pairing_->withdraw(PairingOutcome::of(OK::Cancelled)));
  auto starting = f.run(f.pairing_->start());
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error(), TunnelError::invalid_input("a pairing is being committed"));
  auto pausing = f.spawn(f.pairing_->pause());
  EXPECT_EQ(pausing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate->set();
  auto check = submitting.get();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->kind, CodeCheck::Kind::Accepted);
  auto paused = pausing.get();
  ASSERT_TRUE(paused);
  // The finished pairing keeps its outcome: nothing was left to cancel.
  EXPECT_EQ(f.pairing_->phase().outcome, (PairingOutcome{OK::Accepted, phone.device()}));
}

TEST(Pairing, ASilentPhoneIsCutOffAsIdle) {
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.pair_until_pending(10, phone, qr);
  // The 90 s idle limit falls before the 120 s one for the user's decision. So the outcome is
  // Interrupted, not TimedOut, and the phone is told "idle" before the close.
  f.advance_when_sleeping(std::chrono::seconds(90));
  EXPECT_EQ(notice_of(phone, f.next_frame(10)), "idle");
  EXPECT_EQ(f.wait_closed(10), "done");
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::Interrupted));
}

TEST(Pairing, NoDecisionWithinTheLimitTimesOut) {
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.pair_until_pending(10, phone, qr);
  // Pings keep the phone from being idle.
  f.clock_->advance(std::chrono::seconds(60));
  // Without it the idle limit would end at 90 s. Answered at 60 s, it moves that to 150 s, beyond
  // the decision's limit at 60 + 60 = 120 s, so the latter is what ends the prompt.
  f.put(tx, phone.record(request_text(2, "tunnel.ping", Json::object())));
  EXPECT_EQ(answer_of(phone, f.next_frame(10))["id"], 2);
  f.put(tx, phone.record(request_text(3, "pair.await", Json::object())));
  // Read in order: once the ping after it is answered, "pair.await" was taken.
  f.put(tx, phone.record(request_text(4, "tunnel.ping", Json::object())));
  EXPECT_EQ(answer_of(phone, f.next_frame(10))["id"], 4);
  f.advance_when_sleeping(std::chrono::seconds(60));
  Json timeout = Json::object();
  timeout["result"] = "timeout";
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(3, timeout));
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::TimedOut));
  ASSERT_EQ(tx.try_send(channel_input::Closed{}),
            common::async::Channel<ChannelInput>::Sender::TrySend::Sent);
}

TEST(Pairing, NoCommonVersionGetsARefusingAnswer) {
  PairingFixture f;
  const QrFields qr = f.open_window();
  PairingPhone phone(3);
  auto tx = f.open_channel(10, phone);
  // Differs from a good first frame in its payload alone: header, key and secret are right, so the
  // handshake itself succeeds and the refusal travels inside the encrypted answer.
  f.put(tx, phone.hs1(qr, 0, 2, reference::hex("00020003")));
  const auto hs2 = f.next_frame(10);
  // The same length hs2() demands of an accepting answer: the type byte and 55 more.
  ASSERT_EQ(hs2.size(), 56u);
  // Read through the Noise state directly, since hs2() discards the payload, and the verdict is in
  // the payload's first byte.
  auto read = phone.noise->read2(reference::Buf(hs2.begin() + 1, hs2.end()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first[0], 1);  // refused: no common version
  f.advance_when_sleeping(std::chrono::seconds(5));
  EXPECT_EQ(f.wait_closed(10), "done");
}

TEST(Pairing, AKnownKeyIsDenied) {
  PairingFixture f;
  PairingPhone phone(3);
  Bytes32 key{};
  std::copy(phone.pub.begin(), phone.pub.end(), key.begin());
  // The key is in the registry before the window opens. The phone still gets through the handshake
  // and reaches the prompt; that it is known comes out only when the code is submitted.
  ASSERT_TRUE(f.run(f.registry_->add_pending(key, "Old", "Old", "ios", "1.0")));
  const QrFields qr = f.open_window();
  auto tx = f.pair_until_pending(10, phone, qr);
  f.put(tx, phone.record(request_text(2, "pair.await", Json::object())));
  auto check = f.run(f.pairing_->submit_code(phone.code_text()));
  ASSERT_FALSE(check);
  // The user learns the real reason, while the phone is told no more than "denied".
  EXPECT_EQ(check.error(), TunnelError::invalid_input("this device key is already known"));
  Json denied = Json::object();
  denied["reason"] = "denied";
  denied["result"] = "rejected";
  EXPECT_EQ(answer_of(phone, f.next_frame(10)), ok_answer(2, denied));
  EXPECT_EQ(f.pairing_->phase().outcome, PairingOutcome::of(OK::Denied));
  // The pairing stopped before the roster was declared to the relay, so there is nothing to take
  // back there.
  EXPECT_EQ(f.fake_->sync_count(), 0);
}

}  // namespace
}  // namespace mirbex::tunnel::testing
