/*
 * Signs complete certificate and catalog chains with fresh keys and checks what verify_envelope
 * makes of them. A chain holds the fields and the functions that turn them into tokens and an
 * envelope, so a case can change a field or replace a whole step. The large table runs each change
 * against a new chain, with an optional saved state, time and trust root, and expects either
 * success or one exact error code. Several cases contain two faults on purpose, which fixes the
 * order in which the checks are made.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mirbex/package/testing/catalog_documents.hpp"
#include "mirbex/package/catalog.hpp"

using namespace mirbex::package;
using namespace mirbex::package::testing;

namespace {

constexpr std::uint64_t kNow = 2000;

// One correctly signed chain; each case changes one thing.
struct Chain {
  // The root key signs the certificate, and the certificate carries the signer's key, which signs
  // the catalog. The trust root lists only the root key.
  TestKey root = TestKey::generate();
  TestKey signer = TestKey::generate();
  CertFields cert{};
  CatalogFields catalog{};
  // The builders take the chain as an argument and capture nothing, so they use its fields and
  // keys as they are at the time of the call. Changes made after construction therefore reach the
  // tokens.
  std::function<std::string(const Chain&)> cert_token = [](const Chain& c) {
    return make_jws(c.root, "vqj-market-cert+jws", to_jcs(cert_json(c.cert, c.signer)));
  };
  std::function<std::string(const Chain&)> catalog_token = [](const Chain& c) {
    return make_jws(c.signer, "vqj-market-catalog+jws", to_jcs(catalog_json(c.catalog)));
  };
  // Goes through the chain's own builders, so a replaced cert_token or catalog_token also ends up
  // in the envelope.
  std::function<std::string(const Chain&)> envelope = [](const Chain& c) {
    return envelope_text(c.cert_token(c), c.catalog_token(c));
  };
  std::string trust_root() const { return trust_root_text({&root}); }
};

// The digest is taken over the canonical payload text before it is base64url-encoded, the same
// text that catalog_token signs.
std::string catalog_payload_digest(const Chain& c) { return sha256_hex(to_jcs(catalog_json(c.catalog))); }

// Flips one character of a token's payload segment, keeping its signature.
std::string altered_payload(const std::string& token, const std::string& new_payload) {
  // The two dots separate header, payload and signature. Everything up to the first dot and from
  // the second one on is kept, so the old signature now stands beside a payload it was not made
  // for.
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return token.substr(0, first + 1) + b64url(new_payload) + token.substr(second);
}

TEST(VerifyEnvelope, AcceptsACorrectChain) {
  Chain c;
  const auto result = verify_envelope(c.envelope(c), c.trust_root(), std::nullopt, kNow);
  ASSERT_TRUE(result) << catalog_error_text(result.error());
  EXPECT_EQ(result->cert_serial, 5);
  EXPECT_EQ(result->sequence, 40);
  // This is the certificate's expiry, not the catalog's.
  EXPECT_EQ(result->cert_expires_at, 9000);
  EXPECT_EQ(result->payload_sha256, catalog_payload_digest(c));
  EXPECT_EQ(result->catalog.entries.size(), 1u);
}

TEST(VerifyEnvelope, EachCodeInItsTestingOrder) {
  struct Case {
    const char* what;
    std::function<void(Chain&)> change;
    std::optional<std::string> state;  // saved state, "digest" replaced by the chain's payload digest
    std::uint64_t now = kNow;
    // An empty value means that the envelope must be accepted.
    std::optional<CatalogError> expected;
    // Replaces the chain's own trust root when set.
    std::optional<std::string> trust_root;
  };
  const std::string state_5_40 = R"({"cert_serial":5,"sequence":40,"payload_sha256":"digest"})";
  // Shared, because the key is captured by a lambda inside another lambda and each copy has to
  // refer to the same key.
  const auto stranger = std::make_shared<TestKey>(TestKey::generate());
  // The early cases pair two faults to show which is reported. An unreadable envelope "x" with the
  // trust root "{}" gives trust_root_invalid, and an envelope over the size limit with the state
  // "{}" gives state_invalid. The first case uses 2^53, one above the largest integer that the
  // JSON reader accepts.
  const std::vector<Case> cases = {
      {"now is 2^53", [](Chain&) {}, std::nullopt, 9007199254740992ull, CatalogError::now_invalid},
      {"bad trust root before the envelope",
       [](Chain& c) { c.envelope = [](const Chain&) { return std::string("x"); }; }, std::nullopt, kNow,
       CatalogError::trust_root_invalid, std::string("{}")},
      {"bad state before the size",
       [](Chain& c) { c.envelope = [](const Chain&) { return std::string(kEnvelopeMaxBytes + 1, ' '); }; },
       std::string("{}"), kNow, CatalogError::state_invalid},
      {"envelope one byte too large",
       [](Chain& c) { c.envelope = [](const Chain&) { return std::string(kEnvelopeMaxBytes + 1, ' '); }; },
       std::nullopt, kNow, CatalogError::envelope_too_large},
      {"third member",
       [](Chain& c) {
         c.envelope = [](const Chain& c) {
           // Both tokens are good; the additional member alone makes the envelope malformed.
           return to_jcs(Json(JsonObject{
               {"cert", Json(c.cert_token(c))}, {"catalog", Json(c.catalog_token(c))}, {"x", Json("y")}}));
         };
       },
       std::nullopt, kNow, CatalogError::envelope_malformed},
      {"cert as a number",
       [](Chain& c) {
         c.envelope = [](const Chain& c) {
           return to_jcs(Json(JsonObject{{"cert", Json(1)}, {"catalog", Json(c.catalog_token(c))}}));
         };
       },
       std::nullopt, kNow, CatalogError::envelope_malformed},
      {"tokens nested",
       [](Chain& c) {
         c.envelope = [](const Chain& c) {
           return to_jcs(Json(JsonObject{{"cert", Json(JsonObject{{"t", Json(c.cert_token(c))}})},
                                         {"catalog", Json(c.catalog_token(c))}}));
         };
       },
       std::nullopt, kNow, CatalogError::envelope_malformed},
      {"cert token of the catalog type",
       [](Chain& c) {
         c.cert_token = [](const Chain& c) {
           // The key and payload are right and only the token type is wrong, so a catalog type
           // cannot stand in for a certificate.
           return make_jws(c.root, "vqj-market-catalog+jws", to_jcs(cert_json(c.cert, c.signer)));
         };
       },
       std::nullopt, kNow, CatalogError::cert_malformed},
      {"cert signed by a stranger",
       [stranger](Chain& c) {
         c.cert_token = [stranger](const Chain& c) {
           // The signature itself is correct, but the trust root does not list the key, which is
           // reported apart from a bad signature.
           return make_jws(*stranger, "vqj-market-cert+jws", to_jcs(cert_json(c.cert, c.signer)));
         };
       },
       std::nullopt, kNow, CatalogError::cert_unknown_root},
      {"cert altered after signing",
       [](Chain& c) {
         c.cert_token = [](const Chain& c) {
           const auto token = make_jws(c.root, "vqj-market-cert+jws", to_jcs(cert_json(c.cert, c.signer)));
           auto changed = c.cert;
           // The expiry moves from 9000 to 9001. The new payload would be a valid certificate, so
           // only the signature can give the change away.
           changed.expires_at += 1;
           return altered_payload(token, to_jcs(cert_json(changed, c.signer)));
         };
       },
       std::nullopt, kNow, CatalogError::cert_bad_signature},
      {"cert payload breaks the schema",
       [](Chain& c) {
         c.cert_token = [](const Chain& c) {
           // The broken payload is signed properly, so the signature check passes and the schema
           // is what fails. The code is the same as for a wrong token type.
           return make_jws(c.root, "vqj-market-cert+jws",
                           to_jcs(with_member(cert_json(c.cert, c.signer), "serial", Json(0))));
         };
       },
       std::nullopt, kNow, CatalogError::cert_malformed},
      {"cert of another brand", [](Chain& c) { c.cert.brand = "other"; }, std::nullopt, kNow,
       CatalogError::cert_wrong_brand},
      {"cert expires now",
       [](Chain& c) {
         // An expiry equal to the current time already counts as expired. The catalog expires at
         // the same moment, so this also shows that the certificate's expiry is reported first.
         c.cert.expires_at = kNow;
         c.catalog.expires_at = kNow;
       },
       std::nullopt, kNow, CatalogError::cert_expired},
      {"cert serial below the state",
       [](Chain& c) {
         // The saved state has serial 5. The catalog's cert_serial follows the change, so the two
         // still match and the rollback is the only fault.
         c.cert.serial = 4;
         c.catalog.cert_serial = 4;
       },
       state_5_40, kNow, CatalogError::cert_rollback},
      {"catalog token of the cert type",
       [](Chain& c) {
         c.catalog_token = [](const Chain& c) {
           return make_jws(c.signer, "vqj-market-cert+jws", to_jcs(catalog_json(c.catalog)));
         };
       },
       std::nullopt, kNow, CatalogError::catalog_malformed},
      {"catalog names another kid",
       [](Chain& c) {
         c.catalog_token = [](const Chain& c) {
           // The signer still signs, but the token names the root's kid instead of the signer's.
           return make_jws(c.signer, "vqj-market-catalog+jws", to_jcs(catalog_json(c.catalog)), c.root.kid());
         };
       },
       std::nullopt, kNow, CatalogError::catalog_wrong_key},
      {"catalog with a wrong signature",
       [](Chain& c) {
         c.catalog_token = [](const Chain& c) {
           auto token = make_jws(c.signer, "vqj-market-catalog+jws", to_jcs(catalog_json(c.catalog)));
           // The last dot ends the signed part. The root signs exactly those bytes, which gives a
           // well-formed signature from the wrong key while the header stays as it was.
           const auto dot = token.rfind('.');
           return token.substr(0, dot + 1) + b64url(c.root.sign(token.substr(0, dot)));
         };
       },
       std::nullopt, kNow, CatalogError::catalog_bad_signature},
      {"catalog payload breaks the schema", [](Chain& c) { c.catalog.sequence = 0; }, std::nullopt, kNow,
       CatalogError::catalog_malformed},
      {"catalog of another brand", [](Chain& c) { c.catalog.brand = "other"; }, std::nullopt, kNow,
       CatalogError::catalog_wrong_brand},
      {"catalog of the previous cert", [](Chain& c) { c.catalog.cert_serial = 4; }, std::nullopt, kNow,
       CatalogError::catalog_cert_mismatch},
      {"catalog outlives its cert", [](Chain& c) { c.catalog.expires_at = c.cert.expires_at + 1; },
       std::nullopt, kNow, CatalogError::catalog_outlives_cert},
      {"catalog expiring with its cert", [](Chain& c) { c.catalog.expires_at = c.cert.expires_at; },
       std::nullopt, kNow, std::nullopt},
      {"catalog expires now", [](Chain& c) { c.catalog.expires_at = kNow; }, std::nullopt, kNow,
       CatalogError::catalog_expired},
      {"sequence below the state", [](Chain& c) { c.catalog.sequence = 39; }, state_5_40, kNow,
       CatalogError::catalog_rollback},
      {"same sequence, same payload", [](Chain&) {}, state_5_40, kNow, std::nullopt},
      {"same sequence, other payload", [](Chain&) {},
       R"({"cert_serial":5,"sequence":40,"payload_sha256":")" + digest_of('0') + R"("})", kNow,
       CatalogError::catalog_sequence_reused},
      {"newer cert resets the sequence",
       [](Chain& c) {
         // Sequences are compared only under the same certificate serial. With serial 6 above the
         // saved 5, sequence 1 is accepted although 40 was saved.
         c.cert.serial = 6;
         c.catalog.cert_serial = 6;
         c.catalog.sequence = 1;
       },
       state_5_40, kNow, std::nullopt},
      {"issue time in the future",
       [](Chain& c) {
         // Both issue times lie after the current time of 2000, and the envelope is still
         // accepted.
         c.catalog.issued_at = 3000;
         c.cert.issued_at = 2500;
       },
       std::nullopt, kNow, std::nullopt},
  };
  for (const auto& test_case : cases) {
    // A new chain for each case keeps one change from leaking into the next.
    Chain c;
    test_case.change(c);
    std::optional<std::string> state = test_case.state;
    if (state) {
      const auto at = state->find("digest");
      // Done after the change, so that the digest belongs to the catalog actually sent. A state
      // without the placeholder, such as the one with another payload's digest, is used as
      // written.
      if (at != std::string::npos) state->replace(at, 6, catalog_payload_digest(c));
    }
    const auto trust_root = test_case.trust_root.value_or(c.trust_root());
    // The view points into the local state string, which outlives the call.
    const auto result =
        verify_envelope(c.envelope(c), trust_root,
                        state ? std::optional<std::string_view>(*state) : std::nullopt, test_case.now);
    if (test_case.expected) {
      // Reading error() needs a failed result, so an unexpected success has to stop the test here.
      ASSERT_FALSE(result.has_value()) << test_case.what;
      // Comparing the texts makes a mismatch print the names of the codes and not their numbers.
      EXPECT_EQ(catalog_error_text(result.error()), catalog_error_text(*test_case.expected))
          << test_case.what;
    } else {
      EXPECT_TRUE(result.has_value())
          << test_case.what << ": " << (result ? "" : catalog_error_text(result.error()));
    }
  }
}

TEST(VerifyEnvelope, EnvelopeOfExactlyTheLimitIsRead) {
  Chain c;
  auto envelope = c.envelope(c);
  // JSON allows white space after the document, so spaces bring it to the exact limit without
  // changing its meaning. The plain envelope must be shorter than the limit, or the unsigned
  // subtraction would wrap around.
  envelope.append(kEnvelopeMaxBytes - envelope.size(), ' ');
  EXPECT_TRUE(verify_envelope(envelope, c.trust_root(), std::nullopt, kNow));
}

TEST(VerifyEnvelope, CodesHaveTheirNumbers) {
  // Pins the numbers at both ends and in between. Inserting or moving a code ahead of one of these
  // shifts its number and fails the test.
  EXPECT_EQ(static_cast<int>(CatalogError::now_invalid), 0);
  EXPECT_EQ(static_cast<int>(CatalogError::cert_malformed), 5);
  EXPECT_EQ(static_cast<int>(CatalogError::catalog_malformed), 11);
  EXPECT_EQ(static_cast<int>(CatalogError::catalog_sequence_reused), 19);
  EXPECT_EQ(catalog_error_text(CatalogError::catalog_outlives_cert), "catalog_outlives_cert");
}

}  // namespace
