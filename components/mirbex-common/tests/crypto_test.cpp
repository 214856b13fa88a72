/*
 * Checks the base64 codecs, string encryption, sealed values, constant-time comparison and key
 * file reading, with GoogleTest cases that pin results, error kinds and exact message texts. The
 * base64 cases come first because an encrypted string is base64 text over nonce, ciphertext and
 * tag, and the later tests decode, alter and re-encode it to reach chosen failures. Sealing puts
 * the prefix "enc:v1:" in front of that text, and opening uses the prefix to tell sealed values
 * from plain ones. The tests share only the key helper, and each builds its own inputs.
 */
#include "mirbex/common/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace mirbex::common;
using CryptoKind = CryptoError::Kind;

namespace {

// Fills every byte with one value, so two different fills are enough to get a right key and a
// wrong one.
DataKey key_of(std::uint8_t fill) {
  DataKey k;
  k.fill(fill);
  return k;
}

TEST(Base64, StandardRoundTripAndPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    EXPECT_EQ(base64::decode(c.text).value(), c.bytes);
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // Besides missing, extra or misplaced padding, whitespace and URL-safe symbols, this refuses
  // stray bits. In "Zg==" the g is 32 (100000) and its low four bits are unused zeros; h is 33
  // (100001), so "Zh==" would be a second spelling of the same byte.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zm8", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", " Zg==",
                          "Zg==\n", "Zm 9v", "Zm9v\r\n", "Zm-v", "Zm_v", "Zg=a"}) {
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64::decode("Zm$v").error(), "Invalid symbol 36, offset 2.");
  EXPECT_EQ(base64::decode("Zh==").error(), "Invalid last symbol 104, offset 1.");
}

TEST(Base64, UrlSafeUnpadded) {
  // The bits 11111011 11111111 split into 62, 63 and 60, so this pair reaches both symbols that
  // differ from the standard alphabet.
  EXPECT_EQ(base64::encode_url_unpadded("\xfb\xff"), "-_8");
  EXPECT_EQ(base64::decode_url_unpadded("-_8").value(), "\xfb\xff");
  EXPECT_EQ(base64::encode_url_unpadded("f"), "Zg");
  for (const char* bad : {"Zg==", "Z", "+/8", "Zh"}) EXPECT_FALSE(base64::decode_url_unpadded(bad)) << bad;
}

// Every length across whole blocks and the two short tails, every byte value,
// and a bad symbol at every offset (inside a block of four and in the tail).
TEST(Base64, LongTextsRoundTripAndBadSymbolsAreFoundWhereTheyStand) {
  std::string bytes;
  // 7 is odd, so the first 256 steps already give every byte value once before the pattern
  // repeats.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const auto plain = bytes.substr(0, n);
    ASSERT_EQ(base64::decode(base64::encode(plain)).value(), plain) << n;
    ASSERT_EQ(base64::decode_url_unpadded(base64::encode_url_unpadded(plain)).value(), plain) << n;
  }
  const std::string text = base64::encode_url_unpadded(bytes.substr(0, 17));  // 23 symbols
  for (std::size_t at = 0; at < text.size(); ++at) {
    auto bad = text;
    bad[at] = '$';
    // When the tested offset is the last one, '$' must be written again, or '.' would replace it
    // and symbol 36 would not be there to report.
    bad[text.size() - 1] = at + 1 == text.size() ? '$' : '.';  // a second, later bad symbol
    EXPECT_EQ(base64::decode_url_unpadded(bad).error(), fmt::format("Invalid symbol 36, offset {}.", at));
  }
  // Five symbols leave one over after a block of four, and its 6 bits cannot form a byte. If that
  // leftover symbol is itself invalid, the symbol error is expected instead of the length error.
  EXPECT_EQ(base64::decode_url_unpadded("Zm9vZ").error(), "Invalid input length.");
  EXPECT_EQ(base64::decode_url_unpadded("Zm9v$").error(), "Invalid symbol 36, offset 4.");
  EXPECT_EQ(base64::decode_url_unpadded("Zm9vYh").error(), "Invalid last symbol 104, offset 5.");
}

TEST(Crypto, RoundTripWithFreshNonce) {
  const auto key = key_of(7);
  for (const std::string plain :
       {"", "x", "sk-live-0123456789abcdef", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91"}) {
    const auto a = encrypt_string(plain, key).value();
    const auto b = encrypt_string(plain, key).value();
    // The same text under the same key must differ between calls, so ciphertexts cannot be
    // compared to find equal plaintexts.
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_string(a, key).value(), plain);
    EXPECT_EQ(decrypt_string(b, key).value(), plain);
    // 4 * ceil((n + 28) / 3) characters.
    EXPECT_EQ(a.size(), 4 * ((plain.size() + 28 + 2) / 3));
    EXPECT_EQ(base64::decode(a)->size(), plain.size() + 28);
  }
}

TEST(Crypto, LengthFacts) {
  const auto key = key_of(1);
  const auto raw = encrypt_string("a", key).value();
  // One byte plus 28 of nonce and tag is 29: nine groups of three and two bytes left, hence ten
  // groups of four symbols and a single '='. The seven-character prefix brings the sealed form to
  // 47.
  EXPECT_EQ(raw.size(), 40u);
  EXPECT_TRUE(raw.ends_with("=") && !raw.ends_with("=="));
  EXPECT_EQ(seal_secret("a", key).value().size(), 47u);
}

TEST(Crypto, FailuresAndTheirTexts) {
  const auto key = key_of(1);
  const auto other = key_of(2);
  const auto sealed = encrypt_string("the secret", key).value();

  const auto wrong = decrypt_string(sealed, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, CryptoKind::DecryptionFailed);
  EXPECT_EQ(wrong.error().display(), "Decryption failed: invalid key or corrupted data");

  const std::array<std::uint8_t, 16> short_key{};
  // "AAAA" decodes to just 3 bytes, too few for a nonce, yet the key error is expected: key length
  // is checked before the payload's length.
  for (const auto& r : {encrypt_string("x", short_key), decrypt_string(sealed, short_key),
                        seal_secret("x", short_key), open_secret("enc:v1:AAAA", short_key)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CryptoKind::InvalidKeyLength);
    EXPECT_EQ(r.error().display(), "AES-256 key must be exactly 32 bytes, got 16");
  }

  // Every single changed byte of nonce, ciphertext or tag is caught.
  const auto raw = base64::decode(sealed).value();
  // The flip is made on decoded bytes and then re-encoded, so the base64 stays valid and the
  // refusal must come from decryption.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string bad = raw;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    const auto r = decrypt_string(base64::encode(bad), key);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, CryptoKind::DecryptionFailed) << i;
  }
  // A cut tag.
  EXPECT_EQ(decrypt_string(base64::encode(raw.substr(0, raw.size() - 1)), key).error().kind,
            CryptoKind::DecryptionFailed);

  const auto b64 = decrypt_string("not base64!", key);
  EXPECT_EQ(b64.error().kind, CryptoKind::InvalidBase64);
  EXPECT_TRUE(b64.error().display().starts_with("Invalid base64: ")) << b64.error().display();
  EXPECT_EQ(CryptoError{CryptoKind::CiphertextTooShort}.display(), "Ciphertext too short");
  EXPECT_EQ((CryptoError{CryptoKind::Rng, "boom"}).display(), "RNG failure: boom");
  EXPECT_EQ((CryptoError{CryptoKind::CipherInit, "boom"}).display(), "Failed to create cipher: boom");
  EXPECT_EQ((CryptoError{CryptoKind::Encryption, "boom"}).display(), "Encryption failed: boom");
}

TEST(Crypto, DecodedLengthBoundaries) {
  const auto key = key_of(3);
  struct Case {
    std::size_t bytes;
    CryptoKind kind;
  };
  // Below 12 bytes there is no whole nonce, which is the only case called too short. From 12 to 27
  // the tag cannot be complete, and 28 is a nonce and tag around empty ciphertext; these all
  // report a failed decryption.
  for (const auto c : {Case{0, CryptoKind::CiphertextTooShort}, Case{11, CryptoKind::CiphertextTooShort},
                       Case{12, CryptoKind::DecryptionFailed}, Case{27, CryptoKind::DecryptionFailed},
                       Case{28, CryptoKind::DecryptionFailed}}) {
    const auto r = decrypt_string(base64::encode(std::string(c.bytes, 'k')), key);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind, c.kind) << c.bytes;
  }
}

// Sealing of bytes that are not UTF-8 (possible only by hand) is refused on
// opening, and the message carries no plaintext.
TEST(Crypto, InvalidUtf8Plaintext) {
  const auto key = key_of(4);
  // The literal is split because c and d are hex digits and would otherwise be read as part of the
  // \xff escape.
  const auto sealed = encrypt_string(
                          "ab\xff"
                          "cd",
                          key)
                          .value();
  const auto r = decrypt_string(sealed, key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CryptoKind::InvalidUtf8);
  EXPECT_EQ(r.error().display(),
            "Invalid UTF-8 in decrypted data: invalid utf-8 sequence of 1 bytes from index 2");
  // In order: an overlong form of NUL, the surrogate U+D800, a value just above U+10FFFF, and a
  // three-byte sequence cut after two.
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_EQ(decrypt_string(encrypt_string(bad, key).value(), key).error().kind, CryptoKind::InvalidUtf8);
  }
}

TEST(Crypto, SealAndOpen) {
  const auto key = key_of(9);
  EXPECT_EQ(seal_secret("", key).value(), "");
  EXPECT_EQ(seal_secret("", std::array<std::uint8_t, 3>{}).value(), "") << "no key check for empty values";
  EXPECT_EQ(open_secret("", key).value(), "");
  EXPECT_FALSE(is_sealed(""));

  const auto sealed = seal_secret("tok", key).value();
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_TRUE(is_sealed(sealed));
  EXPECT_EQ(open_secret(sealed, key).value(), "tok");
  EXPECT_NE(seal_secret("tok", key).value(), sealed);

  // Sealing a sealed value seals it again.
  const auto twice = seal_secret(sealed, key).value();
  // Sealing does not detect an already sealed value, so a value sealed twice must be opened twice.
  EXPECT_EQ(open_secret(twice, key).value(), sealed);

  // The bare prefix counts as sealed but carries zero bytes, so opening it fails instead of giving
  // an empty string.
  EXPECT_EQ(open_secret("enc:v1:", key).error().kind, CryptoKind::CiphertextTooShort);
  EXPECT_EQ(open_secret("enc:v1:@@@@", key).error().kind, CryptoKind::InvalidBase64);
  EXPECT_EQ(open_secret(seal_secret("x", key).value(), key_of(10)).error().kind,
            CryptoKind::DecryptionFailed);
  // The prefix match is exact and case-sensitive. Anything else, even a near miss, comes back
  // unchanged as plain text and not as an error.
  for (const char* plain : {"ENC:V1:whatever", "enc:v1", "enc:v", "plain-key", "Enc:v1:AAAA"}) {
    EXPECT_EQ(open_secret(plain, key).value(), plain);
    EXPECT_FALSE(is_sealed(plain));
  }
  EXPECT_TRUE(is_sealed("enc:v1:"));
}

TEST(Crypto, ConstantTimeEq) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("token", "token"));
  EXPECT_FALSE(constant_time_eq("token", "tok"));
  EXPECT_FALSE(constant_time_eq("tok", "token"));
  EXPECT_FALSE(constant_time_eq("token", "tokem"));
  // The explicit length keeps the NUL in the view; built from the literal alone, it would stop at
  // "a" and compare equal.
  EXPECT_FALSE(constant_time_eq(std::string_view("a\0", 2), "a")) << "a trailing NUL still counts";
  EXPECT_FALSE(constant_time_eq("", "x"));
}

TEST(Crypto, ReadKeyFile) {
  const mirbex::common::testing::TempDir tmp("mirbex-key");
  const fs::path& dir = tmp.path;
  auto write = [&](const char* name, std::size_t n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i * 7));
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the returned path is read.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const auto k32 = read_key_file(write("k32", 32));
  ASSERT_TRUE(k32);
  EXPECT_EQ((*k32)[0], 0);
  // 31 * 7 is 217, above 127, so this also shows that high bytes arrive unchanged.
  EXPECT_EQ((*k32)[31], static_cast<std::uint8_t>(31 * 7));
  // The size must be exactly 32: a longer file is refused, not cut down to its first 32 bytes.
  EXPECT_FALSE(read_key_file(write("k31", 31)));
  EXPECT_FALSE(read_key_file(write("k33", 33)));
  EXPECT_FALSE(read_key_file(write("k0", 0)));
  EXPECT_FALSE(read_key_file(dir / "missing"));
  EXPECT_FALSE(read_key_file(dir));
  // A link is never followed, even to a good key.
  fs::create_symlink(dir / "k32", dir / "linked");
  EXPECT_FALSE(read_key_file(dir / "linked"));
}

}  // namespace
