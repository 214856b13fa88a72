#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>

#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/testing/support.hpp"

using namespace mirbex::package;
using namespace mirbex::package::testing;

namespace {

std::string unhex(std::string_view hex) { return *mirbex::common::text::hex_decode(hex); }

Json jwk_of(std::string x) {
  return Json(JsonObject{{"kty", Json("OKP")}, {"crv", Json("Ed25519")}, {"x", Json(std::move(x))}});
}

// RFC 8037, Appendix A: the key of RFC 8032's first test.
const std::string kRfcX = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

TEST(CatalogKeys, Rfc8037KeyThumbprintAndSignature) {
  const auto key = PublicKey::from_jwk(jwk_of(kRfcX));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kid(), "kPrK_qmxVWaYVA9wwBF6Iuo3vVzz7TxHCTwXBygrS4k");  // RFC 8037 A.3
  // RFC 8037 A.4 (header {"alg":"EdDSA"}): the signature over its signing input.
  const std::string input = "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc";
  const auto sig = decode_base64url(
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->verify(input, *sig));
  EXPECT_FALSE(key->verify(input + "x", *sig));
  // RFC 8032 7.1, test 1: the empty message.
  EXPECT_TRUE(key->verify("", unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb88215"
                                    "90a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")));
}

TEST(CatalogKeys, RefusedJwks) {
  const std::string small_order_neutral =
      b64url(unhex("0100000000000000000000000000000000000000000000000000000000000000"));
  const std::string order_two =
      b64url(unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  const std::string order_four = b64url(std::string(32, '\0'));
  const std::string y_is_p =
      b64url(unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
  const std::string not_on_curve =
      b64url(unhex("0200000000000000000000000000000000000000000000000000000000000000"));
  std::string leftover_bits = kRfcX;
  leftover_bits.back() = 'p';  // 'o' + 1: a non-zero bit past the 32nd byte
  const struct {
    const char* what;
    Json jwk;
  } cases[] = {
      {"fourth member",
       Json(JsonObject{
           {"kty", Json("OKP")}, {"crv", Json("Ed25519")}, {"x", Json(kRfcX)}, {"use", Json("sig")}})},
      {"wrong kty", Json(JsonObject{{"kty", Json("EC")}, {"crv", Json("Ed25519")}, {"x", Json(kRfcX)}})},
      {"wrong crv", Json(JsonObject{{"kty", Json("OKP")}, {"crv", Json("X25519")}, {"x", Json(kRfcX)}})},
      {"padded x", jwk_of(kRfcX + "=")},
      {"plus in x", jwk_of("+" + kRfcX.substr(1))},
      {"slash in x", jwk_of("/" + kRfcX.substr(1))},
      {"42 characters", jwk_of(kRfcX.substr(0, 42))},
      {"44 characters", jwk_of(kRfcX + "A")},
      {"leftover bits", jwk_of(leftover_bits)},
      {"neutral element", jwk_of(small_order_neutral)},
      {"order two", jwk_of(order_two)},
      {"order four", jwk_of(order_four)},
      {"y equal to p", jwk_of(y_is_p)},
      {"not on the curve", jwk_of(not_on_curve)},
      {"not an object", Json(kRfcX)},
  };
  for (const auto& c : cases) EXPECT_FALSE(PublicKey::from_jwk(c.jwk)) << c.what;
}

TEST(CatalogKeys, CanonicalY) {
  EXPECT_FALSE(is_canonical_y(unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  EXPECT_FALSE(is_canonical_y(unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));
  EXPECT_TRUE(is_canonical_y(unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  EXPECT_TRUE(is_canonical_y(unhex("edfffffffffffffffffffffffffffffffffffffffffffffffffffffffffeff7f")));
}

TEST(CatalogKeys, KidDependsOnXOnly) {
  const auto a = TestKey::generate();
  const auto b = TestKey::generate();
  EXPECT_EQ(a.kid(), PublicKey::from_jwk(a.jwk())->kid());
  EXPECT_EQ(a.kid().size(), 43u);
  EXPECT_NE(a.kid(), b.kid());
}

// L, the order of the base point, as little-endian bytes added to S.
std::string add_group_order(std::string_view s_le) {
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, "27742317777372353535851937790883648493");
  BN_set_bit(l, 252);
  BIGNUM* s = BN_lebin2bn(reinterpret_cast<const unsigned char*>(s_le.data()), 32, nullptr);
  BN_add(s, s, l);
  std::string out(32, '\0');
  BN_bn2lebinpad(s, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(l);
  BN_free(s);
  return out;
}

TEST(CatalogKeys, StrictVerification) {
  const auto key = TestKey::generate();
  const auto public_key = PublicKey::from_jwk(key.jwk());
  ASSERT_TRUE(public_key);
  const std::string message = "signed bytes";
  const auto sig = key.sign(message);
  EXPECT_TRUE(public_key->verify(message, sig));
  EXPECT_FALSE(public_key->verify(message, sig.substr(0, 63)));
  // S + L satisfies the same equation but is not the canonical S.
  EXPECT_FALSE(public_key->verify(message, sig.substr(0, 32) + add_group_order(sig.substr(32))));
}

// With R the neutral element and S = h * a, the cofactorless equation
// S B = R + h A holds; a strict verifier refuses the small-order R.
TEST(CatalogKeys, SmallOrderRIsRefused) {
  const auto key = TestKey::generate();
  const auto public_key = PublicKey::from_jwk(key.jwk());
  ASSERT_TRUE(public_key);
  const std::string message = "forged";
  const std::string r = unhex("0100000000000000000000000000000000000000000000000000000000000000");

  unsigned char h_seed[64];
  unsigned int n = 0;
  EVP_Digest(key.seed.data(), key.seed.size(), h_seed, &n, EVP_sha512(), nullptr);
  h_seed[0] &= 248;
  h_seed[31] &= 127;
  h_seed[31] |= 64;
  const std::string hash_input = r + key.public_key + message;
  unsigned char h[64];
  EVP_Digest(hash_input.data(), hash_input.size(), h, &n, EVP_sha512(), nullptr);

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, "27742317777372353535851937790883648493");
  BN_set_bit(l, 252);
  BIGNUM* a = BN_lebin2bn(h_seed, 32, nullptr);
  BIGNUM* hh = BN_lebin2bn(h, 64, nullptr);
  BIGNUM* s = BN_new();
  BN_mod_mul(s, hh, a, l, ctx);
  std::string s_bytes(32, '\0');
  BN_bn2lebinpad(s, reinterpret_cast<unsigned char*>(s_bytes.data()), 32);
  BN_free(s);
  BN_free(hh);
  BN_free(a);
  BN_free(l);
  BN_CTX_free(ctx);

  // OpenSSL alone accepts the forgery; ours does not.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.public_key.data()), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey);
  const std::string sig = r + s_bytes;
  const int openssl_verdict =
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), 64,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EXPECT_EQ(openssl_verdict, 1);
  EXPECT_FALSE(public_key->verify(message, sig));
}

TEST(CatalogKeys, KeysAndSignaturesOfTheOpensslCommand) {
  if (!have_tool("openssl")) GTEST_SKIP() << "openssl is not installed";
  mirbex::common::testing::TempDir dir("mirbex-keys");
  const auto q = [&](const char* name) { return shell_quote((dir.path / name).string()); };
  write_file(dir.path / "message", "catalog bytes");
  ASSERT_EQ(run_command("openssl genpkey -algorithm ed25519 -out " + q("key.pem") + " 2>/dev/null"), 0);
  ASSERT_EQ(run_command("openssl pkey -in " + q("key.pem") + " -pubout -outform DER -out " + q("pub.der")),
            0);
  ASSERT_EQ(run_command("openssl pkeyutl -sign -inkey " + q("key.pem") + " -rawin -in " + q("message") +
                        " -out " + q("sig")),
            0);
  const auto der = read_file(dir.path / "pub.der");
  ASSERT_EQ(der.size(), 44u);
  const auto key = PublicKey::from_jwk(jwk_of(b64url(der.substr(12))));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->verify("catalog bytes", read_file(dir.path / "sig")));
  EXPECT_FALSE(key->verify("catalog byteS", read_file(dir.path / "sig")));
}

TEST(CatalogKeys, SameDigest) {
  const std::string d(64, 'a');
  std::string changed = d;
  changed[40] = 'b';
  EXPECT_TRUE(same_digest(d, d));
  EXPECT_FALSE(same_digest(d, changed));
  EXPECT_FALSE(same_digest(d, d.substr(1)));
}

TEST(CatalogJws, Profile) {
  const auto key = TestKey::generate();
  const std::string type = "vqj-market-cert+jws";
  const std::string good = make_jws(key, type, R"({"x":1})");
  const auto jws = parse_jws(good, type);
  ASSERT_TRUE(jws);
  EXPECT_EQ(jws->kid, key.kid());
  EXPECT_EQ(jws->payload, R"({"x":1})");
  EXPECT_EQ(jws->signing_input, good.substr(0, good.rfind('.')));
  EXPECT_TRUE(PublicKey::from_jwk(key.jwk())->verify(jws->signing_input, jws->signature));

  const auto with_header = [&](const std::string& header) {
    const std::string input = b64url(header) + "." + b64url("{}");
    return input + "." + b64url(key.sign(input));
  };
  const std::string kid = key.kid();
  const std::string sig_segment = good.substr(good.rfind('.') + 1);
  const struct {
    const char* what;
    std::string token;
  } refused[] = {
      {"space after colon",
       with_header(R"({"alg": "Ed25519","kid":")" + kid + R"(","typ":"vqj-market-cert+jws"})")},
      {"EdDSA", with_header(R"({"alg":"EdDSA","kid":")" + kid + R"(","typ":"vqj-market-cert+jws"})")},
      {"other order", with_header(R"({"kid":")" + kid + R"(","alg":"Ed25519","typ":"vqj-market-cert+jws"})")},
      {"crit member",
       with_header(R"({"alg":"Ed25519","crit":[],"kid":")" + kid + R"(","typ":"vqj-market-cert+jws"})")},
      {"kid of 42",
       with_header(R"({"alg":"Ed25519","kid":")" + kid.substr(1) + R"(","typ":"vqj-market-cert+jws"})")},
      {"kid of 44", with_header(R"({"alg":"Ed25519","kid":")" + kid + R"(A","typ":"vqj-market-cert+jws"})")},
      {"other type", make_jws(key, "vqj-market-catalog+jws", "{}")},
      {"three dots", good + ".x"},
      {"empty signature", good.substr(0, good.rfind('.') + 1)},
      {"63-byte signature", good.substr(0, good.rfind('.') + 1) + b64url(std::string(63, 'a'))},
      {"65-byte signature", good.substr(0, good.rfind('.') + 1) + b64url(std::string(65, 'a'))},
      {"padded payload", good.substr(0, good.find('.') + 1) + b64url(R"({"x":1})") + "=." + sig_segment},
      {"long header", std::string(513, 'A') + "." + b64url("{}") + "." + sig_segment},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_jws(c.token, type)) << c.what;
}

TEST(CatalogBase64Url, OneFormPerByteString) {
  EXPECT_EQ(decode_base64url("AQID"), std::string("\x01\x02\x03"));
  EXPECT_EQ(decode_base64url(""), std::string());
  EXPECT_FALSE(decode_base64url("AQI="));
  EXPECT_FALSE(decode_base64url("AQJ"));  // leftover bits
  EXPECT_FALSE(decode_base64url("A"));
  EXPECT_FALSE(decode_base64url("A+B/"));
  EXPECT_FALSE(decode_base64url("AQ ID"));
}

}  // namespace
