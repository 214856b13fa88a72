// The small pieces of the tunnel: error texts, names, the strict base64url
// codec and identifiers, the relay address, secrets, the check code and the
// QR text.

#include <gtest/gtest.h>

#include <string>

#include "mirbex/common/base64.hpp"
#include "mirbex/tunnel/devices/names.hpp"
#include "mirbex/tunnel/error.hpp"
#include "mirbex/tunnel/proto/b64u.hpp"
#include "mirbex/tunnel/proto/host.hpp"
#include "mirbex/tunnel/proto/ident.hpp"
#include "mirbex/tunnel/proto/qr.hpp"
#include "mirbex/tunnel/secret.hpp"

namespace mirbex::tunnel {
namespace {

// These texts are compared in full, so rewording one in the code means changing it here too.
TEST(TunnelErrorText, ShowsTheFixedTexts) {
  EXPECT_EQ(TunnelError::invalid_input("the device name is too long").display(),
            "invalid input: the device name is too long");
  EXPECT_EQ(TunnelError::relay_refused("not_allowed").display(),
            "the relay did not accept the request: not_allowed");
  EXPECT_EQ(TunnelError::relay_refused("offline").display(), "the relay did not accept the request: offline");
  // The reason appears under its enumerator name, so renaming the enumerator changes the text.
  EXPECT_EQ(TunnelError::unavailable(Unconfigured::NoAdminToken).display(),
            "remote control is not available: NoAdminToken");
  // The database's own message is left out of the text.
  EXPECT_EQ(TunnelError::storage(db::DbError::query("disk I/O error")).display(), "storage failed");
  EXPECT_EQ(TunnelError::key_unreadable().display(), "the stored desktop key cannot be read");
  EXPECT_EQ(TunnelError::roster_full().display(), "the device roster is full");
}

// ---- names ----

TEST(CleanName, RemovesHiddenCharactersAndCountsBeforeTrimming) {
  // 65 characters with the space: refused, although trimming would bring it down to 64.
  EXPECT_FALSE(clean_name(std::string(64, 'a') + " "));
  const std::string zwsp = "\u200B";
  // 64 characters but 68 bytes, since a zero width space takes three bytes in UTF-8. It passes, so
  // the limit counts characters and not bytes.
  std::string sixty_four = zwsp + std::string(62, 'b') + zwsp;
  EXPECT_EQ(clean_name(sixty_four), std::string(62, 'b'));
  // A name with nothing left is an empty result and not a failure; sanitize_device_name is what
  // swaps in the fallback.
  EXPECT_EQ(clean_name("\x01\x02\x7f"), "");
  EXPECT_EQ(sanitize_device_name("\x01\x02\x7f", "iPhone"), "iPhone");
  // U+3000 is the ideographic space, trimmed at both ends like an ordinary one.
  EXPECT_EQ(clean_name("\u3000Pixel\u3000"), "Pixel");
  // A direction override, a byte order mark and a tag character vanish from the middle of a name
  // as well.
  EXPECT_EQ(clean_name("a\u202Eb\uFEFFc\U000E0041d"), "abcd");
  EXPECT_EQ(clean_name("Ünïcödé 電話"), "Ünïcödé 電話");
  // The fallback stands in for an empty name only; one that is too long is still refused.
  EXPECT_FALSE(sanitize_device_name(std::string(65, 'x'), "fallback"));
}

// ---- base64url and identifiers ----

TEST(B64u, DecodesOnlyCanonicalTextOfTheExactLength) {
  std::array<std::uint8_t, 32> bytes{};
  // The cast wraps at 256, giving 250, 1, 8 and so on up to 211.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 250);
  const std::string text = b64u::encode(bytes);
  // 256 bits at six bits a character need 43 characters, without filler.
  ASSERT_EQ(text.size(), 43u);
  EXPECT_EQ(b64u::decode_exact<32>(text), bytes);

  // The last character of 32 bytes carries 4 data bits and 2 spare ones:
  // setting its lowest bit makes the ending non-canonical.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string last_bits = text;
  // The last byte is 211, whose low four bits 0011 and two spare zeros give index 12, "M"; this
  // turns it into 13, "N". A lenient decoder would read the same bytes from both.
  last_bits.back() = alphabet[alphabet.find(text.back()) | 1];
  const std::vector<std::string> refused = {
      text + "A",                // 44 characters
      text + "AA",               // 45: length 1 modulo 4
      text.substr(0, 42) + "=",  // filler
      "+" + text.substr(1),      // standard alphabet
      "/" + text.substr(1),
      last_bits,
      "",
  };
  for (const auto& t : refused) EXPECT_FALSE(b64u::decode_exact<32>(t)) << t;

  std::array<std::uint8_t, 16> sixteen{};
  sixteen.fill(0xAB);
  const std::string text16 = b64u::encode(sixteen);
  // 128 bits fill 21 characters and leave two bits for a 22nd.
  ASSERT_EQ(text16.size(), 22u);
  EXPECT_EQ(b64u::decode_exact<16>(text16), sixteen);
  EXPECT_FALSE(b64u::decode_exact<16>(text16 + "A"));
  EXPECT_FALSE(b64u::decode_exact<16>(text16.substr(0, 21)));
  // Bytes of 0xAB encode without "+" or "/", so the filler at the end is all that sets this text
  // apart from the accepted one.
  EXPECT_FALSE(b64u::decode_exact<16>(common::base64::encode(std::string(16, '\xAB'))));
}

TEST(Ids, TextAndLogForms) {
  Bytes32 key{};
  key.fill(9);
  const DeviceId id = device_id_of(key);
  EXPECT_EQ(id.text().size(), 43u);
  EXPECT_EQ(id.log(), id.text().substr(0, 8));
  EXPECT_EQ(DeviceId::parse(id.text()), id);
  // The desktop and device labels differ, so the same key gives other ids.
  EXPECT_NE(desktop_id_of(key).bytes(), id.bytes());
}

// ---- the relay address ----

TEST(RelayHostParse, AcceptsNamesAndPorts) {
  auto plain = RelayHost::parse("Relay.Example.COM");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host(), "relay.example.com");
  EXPECT_EQ(plain->port(), 443);
  // The default port is left out of the authority, so the forms with and without ":443" share one
  // authority and one tag.
  EXPECT_EQ(plain->authority(), "relay.example.com");
  auto explicit443 = RelayHost::parse("relay.example.com:443");
  ASSERT_TRUE(explicit443);
  EXPECT_EQ(explicit443->authority(), plain->authority());
  EXPECT_EQ(explicit443->tag(), plain->tag());
  auto other = RelayHost::parse("relay.example.com:8443");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->authority(), "relay.example.com:8443");
  EXPECT_NE(other->tag(), plain->tag());
  // 63 characters is the longest label accepted; the refusals below include one of 64.
  EXPECT_TRUE(RelayHost::parse(std::string(63, 'a') + "." + std::string(63, 'b') + ".com"));
  EXPECT_TRUE(RelayHost::parse("localhost:65535"));
}

TEST(RelayHostParse, RefusesEachFault) {
  // No label here is longer than 63, so it is the total length that gets refused.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');  // 254 bytes
  ASSERT_EQ(long_name.size(), 254u);
  // The expected error also fixes which fault is reported first. "relay.example.com:1:2" counts as
  // a bad character and not a bad port, which fits a split at the last colon: the host part still
  // holds one.
  const std::vector<std::pair<std::string, RelayHostError>> cases = {
      {"", RelayHostError::Empty},
      {":443", RelayHostError::Empty},
      {"relay.example.com:", RelayHostError::BadPort},
      {"relay.example.com:0", RelayHostError::BadPort},
      {"relay.example.com:0443", RelayHostError::BadPort},
      {"relay.example.com:65536", RelayHostError::BadPort},
      {"relay.example.com:44a", RelayHostError::BadPort},
      {"relay.example.com:1:2", RelayHostError::BadCharacter},
      {"[::1]:443", RelayHostError::BadCharacter},
      {"https://relay.example.com", RelayHostError::BadPort},  // the text after the colon is no port
      {"relay_1.example.com", RelayHostError::BadCharacter},
      {"-relay.example.com", RelayHostError::BadLabel},
      {"relay-.example.com", RelayHostError::BadLabel},
      {"relay..example.com", RelayHostError::BadLabel},
      {"relay.example.com.", RelayHostError::BadLabel},
      {std::string(64, 'a') + ".com", RelayHostError::TooLong},
      {long_name, RelayHostError::TooLong},
      {"192.168.1.1", RelayHostError::NumericHost},
      {"relay.123", RelayHostError::NumericHost},
      {"r\xC3\xA9lay.example.com", RelayHostError::NotAscii},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = RelayHost::parse(text);
    // An assertion that stops the test, because error() may be read only from a failed parse.
    ASSERT_FALSE(parsed) << text;
    // Compared by name so that a mismatch prints readable words.
    EXPECT_EQ(relay_host_error_name(parsed.error()), relay_host_error_name(error)) << text;
  }
  // A port given as a number meets the same rule as one in text: zero is refused.
  EXPECT_EQ(RelayHost::from_parts("relay.example.com", 0).error(), RelayHostError::BadPort);
}

// ---- secrets ----

TEST(AdminTokenCreate, KeepsTheRules) {
  // The first text is one character short. The next two reach 32 bytes or more, so it is their
  // characters that are refused: a dot, then a letter outside ASCII.
  EXPECT_FALSE(AdminToken::create(std::string(31, 'a')));
  EXPECT_FALSE(AdminToken::create(std::string(31, 'a') + "."));
  EXPECT_FALSE(AdminToken::create(std::string(31, 'a') + "\xC3\xA9"));
  // 26 letters, two signs and four digits: exactly 32, the shortest length accepted.
  EXPECT_TRUE(AdminToken::create("abcdefghijklmnopqrstuvwxyz-_0123"));
  auto long_key = AdminToken::create(std::string(400, 'Z'));
  ASSERT_TRUE(long_key);
  // A long token is kept whole, neither cut nor changed.
  EXPECT_EQ(long_key->text(), std::string(400, 'Z'));
}

TEST(SecretWipe, WipesTheWholeBufferOfAText) {
  std::string text = "a secret that is long enough to live on the heap";
  // Address and capacity are noted first, so that the same buffer can be examined after the wipe.
  const char* data = text.data();
  const std::size_t capacity = text.capacity();
  // Shortening leaves the rest of the secret in the buffer beyond the new size, so a wipe that
  // covered only size() bytes would miss it.
  text.resize(3);
  wipe_text(text);
  EXPECT_TRUE(text.empty());
  // The buffer is the same (clear keeps it); every byte is zero.
  ASSERT_EQ(text.data(), data);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(data[i], '\0') << i;
}

TEST(SecretMove, LeavesTheSourceZeroed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x5A);
  StaticKey a(bytes);
  // Moving a plain byte array copies it, so without an explicit wipe in the move the key would
  // remain in both objects.
  StaticKey b(std::move(a));
  EXPECT_EQ(std::vector<std::uint8_t>(b.bytes().begin(), b.bytes().end()),
            std::vector<std::uint8_t>(32, 0x5A));
  for (auto byte : a.bytes()) EXPECT_EQ(byte, 0);  // NOLINT(bugprone-use-after-move): the wipe is the point
}

TEST(SasCode, MatchesTypedDigitsOnly) {
  const Sas code(4'711);
  // The number is padded with zeros to six digits.
  EXPECT_EQ(code.digits(), (std::array<std::uint8_t, 6>{0, 0, 4, 7, 1, 1}));
  EXPECT_TRUE(code.matches("004711"));
  // Spaces are ignored wherever they stand, but a tab is not, as the check with "\t" shows.
  EXPECT_TRUE(code.matches("  00 47 11  "));
  // The leading zeros are part of the code and have to be typed.
  EXPECT_FALSE(code.matches("4711"));
  EXPECT_FALSE(code.matches("004\t711"));
  EXPECT_FALSE(code.matches("0047110"));
  EXPECT_FALSE(code.matches("00471a"));
  // Fullwidth digits are refused as typed input, though appears_in counts them as digits when it
  // searches a name.
  EXPECT_FALSE(code.matches("００4711"));
}

TEST(SasCode, AppearsInTextsThatShowIt) {
  const Sas code(123'456);
  // Letters between the digits do not hide the code: 1, 2, 3, 4, 5, 6 in order are enough.
  EXPECT_TRUE(code.appears_in("Phone 1a2b3c4d5e6"));
  EXPECT_TRUE(code.appears_in("１23456"));           // fullwidth digit one
  EXPECT_TRUE(code.appears_in("٠١٢٣٤٥٦ x 123456"));  // Arabic-Indic digits, then the code
  EXPECT_TRUE(code.appears_in("12³456"));            // a superscript is any digit
  EXPECT_TRUE(code.appears_in("\U0001D7CF23456"));   // mathematical bold one
  EXPECT_FALSE(code.appears_in("12345"));
  EXPECT_FALSE(code.appears_in("123457"));
  // The search uses the padded form, so 7 is looked for as "000007".
  EXPECT_TRUE(Sas(7).appears_in("000007"));
}

TEST(QrText, HoldsThePayload) {
  std::array<std::uint8_t, 32> pub{};
  // Each field gets its own fill value, so two fields in swapped places would fail the checks
  // below.
  pub.fill(1);
  std::array<std::uint8_t, 32> secret{};
  secret.fill(2);
  std::array<std::uint8_t, 16> pairing{};
  pairing.fill(3);
  const std::array<std::uint8_t, 4> tag{4, 5, 6, 7};
  const std::string text = qr_text(pub, secret, pairing, tag);
  // 8 characters of prefix and 114 for the payload: 85 bytes are 680 bits, and 680 / 6 rounds up
  // to 114.
  ASSERT_EQ(text.size(), 122u);
  ASSERT_TRUE(text.starts_with("RTPAIR1."));
  auto payload = common::base64::decode_url_unpadded(text.substr(8));
  ASSERT_TRUE(payload);
  // One leading byte, then 32 + 32 + 16 + 4, which puts the fields at offsets 1, 33, 65 and 81.
  ASSERT_EQ(payload->size(), 85u);
  EXPECT_EQ((*payload)[0], 1);
  EXPECT_EQ(payload->substr(1, 32), std::string(32, '\x01'));
  EXPECT_EQ(payload->substr(33, 32), std::string(32, '\x02'));
  EXPECT_EQ(payload->substr(65, 16), std::string(16, '\x03'));
  EXPECT_EQ(payload->substr(81), std::string("\x04\x05\x06\x07"));
}

}  // namespace
}  // namespace mirbex::tunnel
