// The Noise layer: its primitives against published vectors (RFC 7748,
// RFC 8439, RFC 4231, RFC 5869), the three handshakes against a second
// implementation written apart (tests/reference_noise.hpp) byte for byte,
// the fixed-size wrappers, and a transport that refuses all use after a
// fault.

#include "mirbex/tunnel/noise.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "mirbex/common/digest.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/proto/labels.hpp"
#include "noise/handshake.hpp"
#include "noise/primitives.hpp"
#include "reference_noise.hpp"

namespace mirbex::tunnel {
namespace {

using reference::Buf;
using reference::hex;
using reference::to_hex;

// Copies the first N bytes into an array. The buffer must hold at least N bytes, because the copy
// does not check its length; longer input is cut without notice.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Buf& b) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

// Turns arrays and spans into a `Buf`, so values from the tested code and from the reference can
// be compared with ==.
Buf buf(std::span<const std::uint8_t> s) { return Buf(s.begin(), s.end()); }

// Needs a buffer of at least 32 bytes, as `fixed` does.
StaticKey key_of(const Buf& b) { return StaticKey(fixed<32>(b)); }

// ---- primitives ----

TEST(NoisePrimitives, X25519MatchesRfc7748) {
  // RFC 7748 section 6.1: Alice's and Bob's keys and their shared secret.
  const Buf alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Buf alice_pub = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Buf bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Buf bob_pub = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Buf shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each private key must give the published public key. Below, each side combines its own private
  // key with the other's public key, and both must reach the same secret.
  EXPECT_EQ(buf(*noise::primitive::x25519_public(fixed<32>(alice))), alice_pub);
  EXPECT_EQ(buf(*noise::primitive::x25519_public(fixed<32>(bob))), bob_pub);
  EXPECT_EQ(buf(*noise::primitive::x25519(fixed<32>(alice), fixed<32>(bob_pub))), shared);
  EXPECT_EQ(buf(*noise::primitive::x25519(fixed<32>(bob), fixed<32>(alice_pub))), shared);
  // The public key a StaticKey reports is the same function's.
  EXPECT_EQ(buf(key_of(alice).public_key()), alice_pub);
}

TEST(NoisePrimitives, X25519RefusesAnAllZeroResult) {
  // The point of order one (u = 1... encoded as 0) gives an all-zero secret.
  const std::array<std::uint8_t, 32> zero{};
  // The 64 hex digits make an ordinary nonzero 32-byte private key, so the refusal is due to the
  // peer's point. With that point the result would be the same for whatever private key is used,
  // and so would hold no secret.
  EXPECT_FALSE(noise::primitive::x25519(fixed<32>(hex(std::string(64, '7'))), zero));
}

TEST(NoisePrimitives, ChaChaPolyMatchesRfc8439) {
  // RFC 8439 section 2.8.2.
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const Buf key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Buf nonce = hex("070000004041424344454647");
  const Buf aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Buf expected =
      hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a"
          "71de0a9e"
          "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b"
          "7a9de576d2"
          "6586cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
  const Buf plain(text.begin(), text.end());
  // The sealed form is one buffer, the ciphertext followed by the 16-byte tag; the last line of
  // `expected` is that tag.
  auto sealed = noise::primitive::aead_seal(fixed<32>(key), fixed<12>(nonce), aad, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(to_hex(*sealed), to_hex(expected));
  // Opens the published bytes and not our own output, so a fault shared by seal and open could not
  // hide itself.
  auto opened = noise::primitive::aead_open(fixed<32>(key), fixed<12>(nonce), aad, expected);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // One flipped bit in the ciphertext is enough for the tag check to fail, and then no plaintext
  // is returned.
  Buf damaged = expected;
  damaged[0] ^= 1;
  EXPECT_FALSE(noise::primitive::aead_open(fixed<32>(key), fixed<12>(nonce), aad, damaged));
}

TEST(NoisePrimitives, HmacMatchesRfc4231) {
  struct Case {
    // `key` and `data` are raw bytes, while `mac` is lower-case hex, the form `to_hex` gives.
    std::string key, data, mac;
  };
  const std::vector<Case> cases = {
      // Test case 1.
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // Test case 2.
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    // The function returns the 32 raw bytes in a std::string, so they are converted to hex before
    // the comparison.
    const std::string mac = common::hmac_sha256(c.key, c.data);
    EXPECT_EQ(to_hex(Buf(mac.begin(), mac.end())), c.mac) << c.data;
  }
}

TEST(NoisePrimitives, HkdfMatchesRfc5869WithEmptySaltAndInfo) {
  // RFC 5869 test case 3: the framework's HKDF is this one (its info is
  // always empty; an empty salt is the chaining key of zero length).
  const Buf ikm(22, 0x0b);
  std::array<std::uint8_t, 32> out1{};
  std::array<std::uint8_t, 32> out2{};
  // One call fills two 32-byte outputs, which are the first 64 bytes of the HKDF stream.
  noise::noise_hkdf({}, ikm, out1, out2);
  Buf okm = reference::cat(buf(out1), buf(out2));
  // The published output is 42 bytes long: all 32 of `out1` and the first 10 of `out2`. The second
  // output is thus checked in part, which also proves the chaining from the first.
  okm.resize(42);
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// ---- handshakes against the reference ----

Buf auth_prologue() { return reference::bytes_of(labels::kAuthPrologue); }
// Both ends mix the prologue into the handshake hash, so its last byte ties a handshake to its
// kind: 2 for a pairing, 1 for a session. Ends that disagree on it cannot read each other's
// messages.
Buf channel_prologue(bool pair) {
  Buf p = reference::bytes_of(labels::kChannelPrologue);
  p.push_back(pair ? 2 : 1);
  return p;
}

// The ephemeral keys are fixed as well as the static ones. That makes the handshake output
// repeatable, without which a byte-for-byte comparison with the reference would be impossible.
const Buf kDesktopStatic = hex("a8abababababababababababababababababababababababababababababab6b");
const Buf kDesktopEphemeral = hex("2a2b2c2d2e2f303132333435363738393a3b3c3d3e3f40414243444546474849");
const Buf kPeerStatic = hex("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
const Buf kPeerEphemeral = hex("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
// The pre-shared key is used only for the pairing kind. Sessions pass an empty buffer or a null
// pointer in its place.
const Buf kPsk = hex("54686973206973206d7920417573747269616e20706572737065637469766521");

TEST(NoiseHandshake, InAgreesWithTheReferenceByteForByte) {
  // Gives a pair: the waiting initiator and the first message it has already written. The `_with`
  // form takes the ephemeral key from the caller, where `AuthInitiator::start` is given none.
  auto started = noise::start_auth_with(key_of(kDesktopStatic), key_of(kDesktopEphemeral));
  ASSERT_TRUE(started);
  reference::InInitiator ref_desktop(auth_prologue(), kDesktopStatic, kDesktopEphemeral);
  const Buf ref_msg1 = ref_desktop.write1();
  // Message 1 is two plain 32-byte public keys, the ephemeral and the static one. No key has been
  // agreed yet, so there is no tag, and 32 + 32 = 64.
  ASSERT_EQ(ref_msg1.size(), 64u);
  EXPECT_EQ(to_hex(buf(started->second)), to_hex(ref_msg1));

  reference::InResponder relay(auth_prologue(), kPeerEphemeral);
  ASSERT_TRUE(relay.read1(buf(started->second)));
  // The relay learns who the desktop is from message 1 itself; it was not given this key
  // beforehand.
  EXPECT_EQ(relay.rs, buf(key_of(kDesktopStatic).public_key()));
  auto [msg2, relay_transport] = relay.write2();
  // Message 2 is a 32-byte ephemeral key and the 16-byte tag of an empty payload, 48 in all.
  ASSERT_EQ(msg2.size(), 48u);
  auto ref_transport = ref_desktop.read2(msg2);
  ASSERT_TRUE(ref_transport);

  // `finish` is called on a moved initiator and uses it up, so one started handshake can give at
  // most one transport.
  auto transport = std::move(started->first).finish(msg2);
  ASSERT_TRUE(transport);
  // Both directions, several messages (the counters advance alike).
  for (int i = 0; i < 3; ++i) {
    const Buf text = reference::bytes_of("control message " + std::to_string(i));
    auto sealed = transport->seal(text);
    ASSERT_TRUE(sealed);
    // Sealing depends on the key, the message counter and the text alone, so equal bytes mean
    // equal keys and equal counters. Each side must seal exactly once per round, or the counters
    // would drift apart and the later rounds would fail.
    EXPECT_EQ(*sealed, ref_transport->seal(text));
    EXPECT_EQ(relay_transport.open(*sealed), std::optional<Buf>(text));
    const Buf answer = relay_transport.seal(reference::bytes_of("answer"));
    // The answers run under the other direction's key with a counter of their own, so the two
    // directions do not have to take turns.
    EXPECT_EQ(buf(*transport->open(answer)), reference::bytes_of("answer"));
  }
}

struct IkCase {
  // True selects the pairing kind with the pre-shared key, false the session kind without it.
  bool pair;
  const char* name;
};

class NoiseIk : public ::testing::TestWithParam<IkCase> {};

TEST_P(NoiseIk, AgreesWithTheReferenceByteForByte) {
  const bool pair = GetParam().pair;
  const Buf desktop_pub = buf(key_of(kDesktopStatic).public_key());
  // The phone has to know the desktop's public key in advance, since its first message is already
  // encrypted to it.
  reference::IkInitiator phone(pair, channel_prologue(pair), kPeerStatic, kPeerEphemeral, desktop_pub,
                               pair ? kPsk : Buf{});
  // The payload is two 16-bit big-endian numbers, 0001 and 0003, the lowest and highest version
  // offered. The message has 32 bytes of ephemeral key, 32 + 16 of encrypted static key and 4 + 16
  // of payload, which makes 100.
  const Buf hs1 = phone.write1(hex("00010003"));
  ASSERT_EQ(hs1.size(), 100u);

  auto responder = noise::read_hs1_with(key_of(kDesktopStatic), pair, hs1, key_of(kDesktopEphemeral));
  ASSERT_TRUE(responder) << static_cast<int>(responder.error());
  EXPECT_EQ(responder->is_pair(), pair);
  // The phone's static key arrives encrypted, so a match here shows that the desktop both
  // decrypted and kept it.
  EXPECT_EQ(buf(responder->peer_static()), buf(key_of(kPeerStatic).public_key()));
  ASSERT_TRUE(responder->offered());
  EXPECT_EQ(responder->offered()->first, 1);
  EXPECT_EQ(responder->offered()->second, 3);

  const PairingSecret secret(fixed<32>(kPsk));
  // The responder is moved from and can answer once. The secret must be passed for a pairing and
  // must be null for a session; the NoiseHs2 cases check that both mix-ups fail.
  auto written =
      std::move(*responder).write_hs2(pair ? &secret : nullptr, 1, 2, HandshakeDecision::Accept(2));
  ASSERT_TRUE(written);

  // The reference desktop, from the same keys, writes the same bytes.
  reference::IkResponder ref_desktop(pair, channel_prologue(pair), kDesktopStatic, kDesktopEphemeral,
                                     pair ? kPsk : Buf{});
  // The reference has to read message 1 before it can write message 2, because the answer is built
  // on the state the first message leaves.
  ASSERT_EQ(ref_desktop.read1(hs1), std::optional<Buf>(hex("00010003")));
  // The seven bytes are 00 for accepted, then 0001 and 0002 for the desktop's own range, then 0002
  // for the chosen version. They match the arguments 1, 2 and Accept(2) above.
  auto [ref_hs2, ref_desktop_transport] = ref_desktop.write2(hex("00000100020002"));
  EXPECT_EQ(to_hex(buf(written->message)), to_hex(ref_hs2));

  auto read = phone.read2(buf(written->message));
  ASSERT_TRUE(read);
  EXPECT_EQ(to_hex(read->first), "00000100020002");
  ASSERT_TRUE(written->established);
  auto& established = *written->established;

  // The check code: on pair channels only, the same on both ends.
  if (pair) {
    ASSERT_TRUE(established.code);
    // The code is recomputed from the phone's handshake hash and compared with the desktop's,
    // which proves that both ends would show the same number.
    const Bytes32 digest = labelled_hash(labels::kCheckCode, fixed<32>(phone.sym.h));
    // The first four digest bytes are read as a big-endian number and reduced to six digits. For
    // example, 00 1e 84 85 is 2000005, which gives 5. The casts come before the shifts because a
    // byte of 128 or more shifted by 24 as a signed int would overflow.
    const std::uint32_t value = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                                (std::uint32_t{digest[2]} << 8) | digest[3];
    EXPECT_EQ(established.code->value(), value % 1'000'000);
  } else {
    EXPECT_FALSE(established.code);
  }

  // The responder may send only after it opened the phone's first message.
  auto& transport = established.transport;
  // The early seal is refused without closing the transport and without using up a counter. The
  // seal further down still equals the reference's first one.
  EXPECT_EQ(transport.seal(reference::bytes_of("early")).error(), NoiseError::NotYet);
  auto& phone_transport = read->second;
  const Buf hello = reference::bytes_of("hello from the phone");
  // Opening the phone's first message proves that the phone finished the handshake, and this is
  // what unlocks sending.
  auto opened = transport.open(phone_transport.seal(hello));
  ASSERT_TRUE(opened);
  EXPECT_EQ(buf(*opened), hello);
  auto sealed = transport.seal(reference::bytes_of("answer"));
  ASSERT_TRUE(sealed);
  // The reference transport has sealed nothing before this, so both sides are at their first
  // counter.
  EXPECT_EQ(*sealed, ref_desktop_transport.seal(reference::bytes_of("answer")));
  EXPECT_EQ(phone_transport.open(*sealed), std::optional<Buf>(reference::bytes_of("answer")));
}

INSTANTIATE_TEST_SUITE_P(Patterns, NoiseIk, ::testing::Values(IkCase{false, "IK"}, IkCase{true, "IKpsk2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The desktop's answer to a phone computes what it must and nothing twice:
// its ephemeral key's public half and the four DHs (es, ss, ee, se). The
// desktop key's object is made by the first handshake of the process alone.
TEST(NoiseHandshake, AnIkAnswerMakesFiveX25519OperationsOnceTheDesktopKeyIsMade) {
  const Buf desktop_pub = buf(key_of(kDesktopStatic).public_key());
  // The same count is required for both kinds: the pre-shared key is mixed in by hashing and adds
  // no X25519 operation.
  for (bool pair : {false, true}) {
    // Round 0 is there to get the desktop key's one-time work done, and only round 1 is measured.
    for (int round = 0; round < 2; ++round) {
      reference::IkInitiator phone(pair, channel_prologue(pair), kPeerStatic, kPeerEphemeral, desktop_pub,
                                   pair ? kPsk : Buf{});
      const Buf hs1 = phone.write1(hex("00010003"));
      const PairingSecret secret(fixed<32>(kPsk));
      // Read after the phone has written its message and the secret is made, so the difference
      // covers the desktop's own work from `read_hs1` on.
      const auto before = noise::primitive::x25519_operations();
      auto responder = E2eResponder::read_hs1(key_of(kDesktopStatic), pair, hs1);
      ASSERT_TRUE(responder);
      auto written =
          std::move(*responder).write_hs2(pair ? &secret : nullptr, 1, 2, HandshakeDecision::Accept(2));
      ASSERT_TRUE(written);
      // This runs inside the counted span. The total can still be 5 only because the reference
      // does its arithmetic apart from the counted function.
      ASSERT_TRUE(phone.read2(buf(written->message)));
      if (round == 1) {
        // One operation for the public half of the ephemeral key and four for the shared secrets.
        // A larger number would mean that something is computed twice.
        EXPECT_EQ(noise::primitive::x25519_operations() - before, 5U) << "pair " << pair;
      }
    }
  }
}

TEST(NoiseHandshake, AWrongPairingSecretFailsThePhonesRead) {
  const Buf desktop_pub = buf(key_of(kDesktopStatic).public_key());
  reference::IkInitiator phone(true, channel_prologue(true), kPeerStatic, kPeerEphemeral, desktop_pub, kPsk);
  // Reading message 1 succeeds, because the pairing secret first enters the handshake in message
  // 2.
  auto responder = E2eResponder::read_hs1(key_of(kDesktopStatic), true, phone.write1(hex("00010001")));
  ASSERT_TRUE(responder);
  Buf other = kPsk;
  other[0] ^= 1;
  const PairingSecret secret(fixed<32>(other));
  // The desktop cannot notice the wrong secret at this point and writes a normal accepting answer.
  // Only the phone finds out, when the tag does not fit.
  auto written = std::move(*responder).write_hs2(&secret, 1, 1, HandshakeDecision::Accept(1));
  ASSERT_TRUE(written);
  EXPECT_FALSE(phone.read2(buf(written->message)));
}

// ---- the fixed-size wrappers ----

TEST(NoiseAuth, RefusesMessagesOfOtherSizesOrForAnotherKey) {
  // One byte below and one above the only valid size of 48. Each size needs its own initiator,
  // since `finish` uses it up even when it fails.
  for (std::size_t size : {47u, 49u}) {
    auto started = AuthInitiator::start(key_of(kDesktopStatic));
    ASSERT_TRUE(started);
    EXPECT_EQ(std::move(started->first).finish(Buf(size, 1)).error(), NoiseError::BadLength) << size;
  }
  // A message 2 made for another desktop's message 1.
  auto started = AuthInitiator::start(key_of(kDesktopStatic));
  // This message 2 has the right size but answers another first message, so the handshake hashes
  // differ. The result is Rejected and not BadLength, which shows that decryption was really
  // tried.
  auto other = AuthInitiator::start(key_of(kPeerStatic));
  reference::InResponder relay(auth_prologue(), kPeerEphemeral);
  ASSERT_TRUE(relay.read1(buf(other->second)));
  auto [msg2, unused] = relay.write2();
  EXPECT_EQ(std::move(started->first).finish(msg2).error(), NoiseError::Rejected);
}

TEST(NoiseAuth, RefusesAPayloadInMessage2) {
  // 48 bytes can carry no payload; a relay that sends one makes a longer
  // message, which is refused by size before it is read.
  auto started = AuthInitiator::start(key_of(kDesktopStatic));
  reference::InResponder relay(auth_prologue(), kPeerEphemeral);
  ASSERT_TRUE(relay.read1(buf(started->second)));
  // One payload byte makes the message 49 bytes long.
  auto [msg2, unused] = relay.write2(Buf{1});
  EXPECT_EQ(std::move(started->first).finish(msg2).error(), NoiseError::BadLength);
}

TEST(NoiseAuth, InnerHandshakeReportsAnUnexpectedPayload) {
  // Through the inner state with a chosen ephemeral key, the payload itself
  // reaches the check.
  noise::HandshakeState hs(noise::Pattern::IN, true, auth_prologue(), key_of(kDesktopStatic), std::nullopt,
                           key_of(kDesktopEphemeral));
  // No remote static key is given to the state, since the desktop does not know one for the relay
  // in this pattern. The message is written with an empty payload, as the wrapper's is.
  auto msg1 = hs.write_message({});
  reference::InResponder relay(auth_prologue(), kPeerEphemeral);
  ASSERT_TRUE(relay.read1(*msg1));
  auto [msg2, unused] = relay.write2(Buf{7});
  auto payload = hs.read_message(msg2);
  ASSERT_TRUE(payload);
  // The inner state hands the payload over instead of refusing it. Keeping message 2 empty is
  // therefore the task of the code around it, which does so through the fixed size.
  EXPECT_EQ(*payload, Buf{7});
}

TEST(NoiseE2e, RefusesHs1OfOtherSizesAndOfTheOtherKind) {
  // One byte below and one above the fixed size of 100.
  for (std::size_t size : {99u, 101u}) {
    EXPECT_EQ(E2eResponder::read_hs1(key_of(kDesktopStatic), false, Buf(size, 0)).error(),
              NoiseError::BadLength);
  }
  const Buf desktop_pub = buf(key_of(kDesktopStatic).public_key());
  // Both kinds write a first message of 100 bytes, because the pre-shared key adds none. The
  // mismatch therefore gets past the size check and has to be found by decryption.
  for (bool made_as_pair : {true, false}) {
    reference::IkInitiator phone(made_as_pair, channel_prologue(made_as_pair), kPeerStatic, kPeerEphemeral,
                                 desktop_pub, made_as_pair ? kPsk : Buf{});
    const Buf hs1 = phone.write1(hex("00010001"));
    EXPECT_EQ(E2eResponder::read_hs1(key_of(kDesktopStatic), !made_as_pair, hs1).error(),
              NoiseError::Rejected);
  }
  // The same prologue but a channel prologue of the other kind byte.
  reference::IkInitiator phone(false, channel_prologue(true), kPeerStatic, kPeerEphemeral, desktop_pub);
  EXPECT_EQ(E2eResponder::read_hs1(key_of(kDesktopStatic), false, phone.write1(hex("00010001"))).error(),
            NoiseError::Rejected);
}

struct Hs2Case {
  const char* name;
  bool pair;
  HandshakeDecision decision;
  // Kept apart from `pair`, so that a case can pass a secret where none belongs or leave out one
  // that is needed.
  bool with_secret;
  std::optional<std::string> payload;  // hex, or nothing when write_hs2 must fail
};

class NoiseHs2 : public ::testing::TestWithParam<Hs2Case> {};

TEST_P(NoiseHs2, WritesThePayloadOrRefusesTheCall) {
  const auto& c = GetParam();
  const Buf desktop_pub = buf(key_of(kDesktopStatic).public_key());
  reference::IkInitiator phone(c.pair, channel_prologue(c.pair), kPeerStatic, kPeerEphemeral, desktop_pub,
                               c.pair ? kPsk : Buf{});
  // The phone offers just version 1, and the desktop's range below is 1 to 1 as well, so 1 is the
  // single version that can be accepted.
  auto responder = E2eResponder::read_hs1(key_of(kDesktopStatic), c.pair, phone.write1(hex("00010001")));
  ASSERT_TRUE(responder);
  const PairingSecret secret(fixed<32>(kPsk));
  auto written = std::move(*responder).write_hs2(c.with_secret ? &secret : nullptr, 1, 1, c.decision);
  // A forbidden combination gives Failed and no message. The test returns here because the checks
  // below read the message.
  if (!c.payload) {
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), NoiseError::Failed);
    return;
  }
  ASSERT_TRUE(written);
  // A refusal still produces a message, but no transport comes with it. Both outcomes are
  // encrypted, and the phone must be able to read either one.
  EXPECT_EQ(written->established.has_value(), c.decision.accept);
  auto read = phone.read2(buf(written->message));
  ASSERT_TRUE(read);
  EXPECT_EQ(to_hex(read->first), *c.payload);
}

// In a refusal the first byte is the reason and the chosen version is 0: Busy in a session gives
// 05, then 0001, 0001 and 0000. Of the refusals tried on the pairing kind, only VersionMismatch
// may be written; the others fail the call. Accept(0) and Accept(2) fail because they lie outside
// the range 1 to 1.
INSTANTIATE_TEST_SUITE_P(
    Decisions, NoiseHs2,
    ::testing::Values(
        Hs2Case{"AcceptSession", false, HandshakeDecision::Accept(1), false, "00000100010001"},
        Hs2Case{"BusySession", false, HandshakeDecision::Refuse(RefuseReason::Busy), false, "05000100010000"},
        Hs2Case{"RevokedSession", false, HandshakeDecision::Refuse(RefuseReason::Revoked), false,
                "02000100010000"},
        Hs2Case{"VersionMismatchPair", true, HandshakeDecision::Refuse(RefuseReason::VersionMismatch), true,
                "01000100010000"},
        Hs2Case{"RevokedPairFails", true, HandshakeDecision::Refuse(RefuseReason::Revoked), true,
                std::nullopt},
        Hs2Case{"UnknownPairFails", true, HandshakeDecision::Refuse(RefuseReason::UnknownDevice), true,
                std::nullopt},
        Hs2Case{"ExpiredPairFails", true, HandshakeDecision::Refuse(RefuseReason::Expired), true,
                std::nullopt},
        Hs2Case{"VersionZeroFails", false, HandshakeDecision::Accept(0), false, std::nullopt},
        Hs2Case{"VersionAboveFails", false, HandshakeDecision::Accept(2), false, std::nullopt},
        Hs2Case{"PairWithoutSecretFails", true, HandshakeDecision::Accept(1), false, std::nullopt},
        Hs2Case{"SessionWithSecretFails", false, HandshakeDecision::Accept(1), true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the transport ----

struct LinkPair {
  // The tested transport is on one side and the reference on the other, so a message opened here
  // was not sealed by the same code.
  Transport desktop;
  reference::RefTransport relay;
};

// Runs a whole IN handshake and returns both ends before a message has been sent. The keys are
// fixed but the counters start anew, so each call gives an independent link. The steps are not
// checked here, because the handshake test above already covers them.
LinkPair link_pair() {
  auto started = noise::start_auth_with(key_of(kDesktopStatic), key_of(kDesktopEphemeral));
  reference::InResponder relay(auth_prologue(), kPeerEphemeral);
  relay.read1(buf(started->second));
  auto [msg2, relay_transport] = relay.write2();
  return {std::move(*std::move(started->first).finish(msg2)), relay_transport};
}

TEST(NoiseTransport, RefusesAllUseAfterAFailedOpen) {
  auto link = link_pair();
  Buf sealed = link.relay.seal(reference::bytes_of("one"));
  // Sealed before the damage is done and left intact, so that its later refusal can come only from
  // the closed transport.
  const Buf next = link.relay.seal(reference::bytes_of("two"));
  sealed[3] ^= 0x40;
  EXPECT_EQ(link.desktop.open(sealed).error(), NoiseError::Decrypt);
  // The failure is permanent: one message that does not open ends both directions, and there is no
  // way back to a working state in this test.
  EXPECT_TRUE(link.desktop.failed());
  // Even a valid message, and any seal, are refused from now on.
  EXPECT_EQ(link.desktop.open(next).error(), NoiseError::Closed);
  EXPECT_EQ(link.desktop.seal(reference::bytes_of("x")).error(), NoiseError::Closed);
}

TEST(NoiseTransport, ImpossibleLengthsFailTheTransport) {
  // 15 bytes cannot even hold the 16-byte tag, and 65536 is one more than the largest Noise
  // message. Each size gets a fresh link because the first failure closes it.
  for (std::size_t size : {std::size_t{15}, std::size_t{65'536}}) {
    auto link = link_pair();
    EXPECT_EQ(link.desktop.open(Buf(size, 0)).error(), NoiseError::Decrypt) << size;
    // An untouched message is refused too, which shows that a bad length counts as a full fault
    // and not as a skipped message.
    EXPECT_EQ(link.desktop.open(link.relay.seal({})).error(), NoiseError::Closed);
  }
}

TEST(NoiseTransport, SealsUpTo65519Bytes) {
  auto link = link_pair();
  auto sealed = link.desktop.seal(Buf(65'519, 'a'));
  ASSERT_TRUE(sealed);
  // The 16-byte tag is added to the text: 65519 + 16 = 65535, the largest message allowed. One
  // more byte of text would make 65536.
  EXPECT_EQ(sealed->size(), 65'535u);
  EXPECT_EQ(link.desktop.seal(Buf(65'520, 'a')).error(), NoiseError::TooLong);
  // Too long is the caller's fault, not the transport's: it goes on.
  EXPECT_TRUE(link.desktop.seal(Buf(1, 'a')));
}

TEST(NoiseTransport, AnExhaustedNonceClosesIt) {
  auto link = link_pair();
  // Moves the counter to its last value, since sealing that many messages is out of reach. Noise
  // reserves this value, so it must not be used to seal.
  link.desktop.set_send_nonce_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(link.desktop.seal(Buf(1, 'a')).error(), NoiseError::Closed);
  EXPECT_TRUE(link.desktop.failed());
  // Running out of counters on the sending side also ends receiving, although the relay's message
  // is valid and its own counter is still at the start.
  EXPECT_EQ(link.desktop.open(link.relay.seal({})).error(), NoiseError::Closed);
}

}  // namespace
}  // namespace mirbex::tunnel
