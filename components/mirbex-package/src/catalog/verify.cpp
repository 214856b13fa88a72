// Verification of a marketplace envelope: trust root, certificate, catalog,
// brand, expiry and the anti-rollback state, one code per refusal.

#include "mirbex/package/catalog.hpp"

namespace mirbex::package {
namespace {

// Checks an envelope along a chain: the trust root supplies the key for the certificate, and the
// certificate supplies the key for the catalog. Each signature is verified before the payload it
// covers is parsed, and the brand, the expiry and the saved state are compared only on verified
// contents. The first failed step decides the error code, so reordering the steps changes what
// callers see. Nothing is stored here; the accepted result carries the values from which the next
// state can be written.
constexpr std::string_view kCertType = "vqj-market-cert+jws";
constexpr std::string_view kCatalogType = "vqj-market-catalog+jws";

}  // namespace

std::string_view catalog_error_text(CatalogError error) {
  switch (error) {
    case CatalogError::now_invalid:
      return "now_invalid";
    case CatalogError::trust_root_invalid:
      return "trust_root_invalid";
    case CatalogError::state_invalid:
      return "state_invalid";
    case CatalogError::envelope_too_large:
      return "envelope_too_large";
    case CatalogError::envelope_malformed:
      return "envelope_malformed";
    case CatalogError::cert_malformed:
      return "cert_malformed";
    case CatalogError::cert_unknown_root:
      return "cert_unknown_root";
    case CatalogError::cert_bad_signature:
      return "cert_bad_signature";
    case CatalogError::cert_wrong_brand:
      return "cert_wrong_brand";
    case CatalogError::cert_expired:
      return "cert_expired";
    case CatalogError::cert_rollback:
      return "cert_rollback";
    case CatalogError::catalog_malformed:
      return "catalog_malformed";
    case CatalogError::catalog_wrong_key:
      return "catalog_wrong_key";
    case CatalogError::catalog_bad_signature:
      return "catalog_bad_signature";
    case CatalogError::catalog_wrong_brand:
      return "catalog_wrong_brand";
    case CatalogError::catalog_cert_mismatch:
      return "catalog_cert_mismatch";
    case CatalogError::catalog_outlives_cert:
      return "catalog_outlives_cert";
    case CatalogError::catalog_expired:
      return "catalog_expired";
    case CatalogError::catalog_rollback:
      return "catalog_rollback";
    case CatalogError::catalog_sequence_reused:
      return "catalog_sequence_reused";
  }
  // Reached only by a value outside the enumeration.
  return "envelope_malformed";
}

std::expected<Accepted, CatalogError> verify_envelope(std::string_view envelope, std::string_view trust_root,
                                                      std::optional<std::string_view> saved_state,
                                                      std::uint64_t now_seconds) {
  using std::unexpected;
  // Tested while still unsigned, so that the conversion to a signed number below cannot turn a
  // huge time negative.
  if (now_seconds > static_cast<std::uint64_t>(kMaxSafeInteger)) return unexpected(CatalogError::now_invalid);
  const auto now = static_cast<std::int64_t>(now_seconds);
  const auto root = parse_trust_root(trust_root);
  if (!root) return unexpected(CatalogError::trust_root_invalid);
  // No saved state means that there is nothing to compare with, so the rollback checks are left
  // out. A state that is present but unreadable is an error, as otherwise a damaged one would
  // silently switch those checks off.
  std::optional<SavedState> state;
  if (saved_state) {
    state = parse_state(*saved_state);
    if (!state) return unexpected(CatalogError::state_invalid);
  }
  // Comes before parsing, so an oversized envelope costs no parsing work.
  if (envelope.size() > kEnvelopeMaxBytes) return unexpected(CatalogError::envelope_too_large);

  // Both members are plain strings that hold signed tokens, so a depth of 1 is passed. Exactly
  // these two members are allowed.
  const auto doc = parse_strict(envelope, 1);
  const auto* members = doc ? doc->as_object() : nullptr;
  const Json* cert_member = members ? find_member(*members, "cert") : nullptr;
  const Json* catalog_member = members ? find_member(*members, "catalog") : nullptr;
  if (!members || members->size() != 2 || !cert_member || !cert_member->as_string() || !catalog_member ||
      !catalog_member->as_string()) {
    return unexpected(CatalogError::envelope_malformed);
  }

  const auto cert_token = parse_jws(*cert_member->as_string(), kCertType);
  if (!cert_token) return unexpected(CatalogError::cert_malformed);
  const PublicKey* root_key = nullptr;
  // The key id only selects the root key; the proof is the signature check that follows.
  // parse_trust_root has refused duplicate ids, so the first match is the only one.
  for (const auto& k : root->keys) {
    if (k.kid == cert_token->kid) {
      root_key = &k.key;
      break;
    }
  }
  if (!root_key) return unexpected(CatalogError::cert_unknown_root);
  if (!root_key->verify(cert_token->signing_input, cert_token->signature)) {
    return unexpected(CatalogError::cert_bad_signature);
  }
  const auto cert = parse_certificate(cert_token->payload);
  // An unreadable token and a signed payload with wrong contents share one code.
  if (!cert) return unexpected(CatalogError::cert_malformed);
  if (cert->brand != root->brand) return unexpected(CatalogError::cert_wrong_brand);
  // expires_at is exclusive: with a value of 1000, the certificate is accepted at 999 and refused
  // at 1000.
  if (now >= cert->expires_at) return unexpected(CatalogError::cert_expired);
  // An equal serial passes, because the same certificate may sign many catalogs.
  if (state && cert->serial < state->cert_serial) return unexpected(CatalogError::cert_rollback);

  const auto catalog_token = parse_jws(*catalog_member->as_string(), kCatalogType);
  if (!catalog_token) return unexpected(CatalogError::catalog_malformed);
  // The catalog must name the key of this certificate; a root key does not qualify unless the
  // certificate carries that same key.
  if (catalog_token->kid != cert->key.kid()) return unexpected(CatalogError::catalog_wrong_key);
  if (!cert->key.verify(catalog_token->signing_input, catalog_token->signature)) {
    return unexpected(CatalogError::catalog_bad_signature);
  }
  auto catalog = parse_catalog(catalog_token->payload);
  if (!catalog) return unexpected(CatalogError::catalog_malformed);
  if (catalog->brand != root->brand) return unexpected(CatalogError::catalog_wrong_brand);
  // Binds the catalog to one certificate serial, so it cannot be paired with another certificate
  // that reuses the key.
  if (catalog->cert_serial != cert->serial) return unexpected(CatalogError::catalog_cert_mismatch);
  // An equal expiry is allowed.
  if (catalog->expires_at > cert->expires_at) return unexpected(CatalogError::catalog_outlives_cert);
  if (now >= catalog->expires_at) return unexpected(CatalogError::catalog_expired);

  // Taken over the payload exactly as signed, not over the parsed catalog, so any change in its
  // bytes counts as a different catalog.
  auto digest = sha256_hex(catalog_token->payload);
  // Sequences are compared only under the same serial, and a newer certificate starts a new count.
  // With a saved serial 3 and sequence 40, serial 3 with sequence 39 is a rollback, sequence 40
  // passes only with the same digest, and serial 4 may begin at sequence 1.
  if (state && cert->serial == state->cert_serial) {
    if (catalog->sequence < state->sequence) return unexpected(CatalogError::catalog_rollback);
    if (catalog->sequence == state->sequence && !same_digest(digest, state->payload_sha256)) {
      return unexpected(CatalogError::catalog_sequence_reused);
    }
  }
  // Read before the catalog is moved into the result.
  const auto sequence = catalog->sequence;
  return Accepted{std::move(digest), cert->serial, sequence, std::move(*catalog), cert->expires_at};
}

}  // namespace mirbex::package
