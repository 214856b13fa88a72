#pragma once
// The signed marketplace catalog: Ed25519 keys as JWKs, compact JWS tokens,
// the trust root, certificate, catalog and saved anti-rollback state, the
// install policy over a verified catalog, and the verification of a whole
// envelope. Everything is computed from its arguments alone.
//
// Keys and tokens have exactly one accepted encoding each: base64url that
// re-encodes to itself, a canonical y coordinate, no small-order key or R,
// a canonical S, and a byte-exact protected header.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/common/digest.hpp"
#include "mirbex/package/json.hpp"

namespace mirbex::package {

// --- keys and JWS ---------------------------------------------------------

// Unpadded URL-safe base64 whose re-encoding is the same text.
std::optional<std::string> decode_base64url(std::string_view text);

// True when the 255-bit y of an Ed25519 point encoding is below 2^255 - 19.
bool is_canonical_y(std::string_view key_bytes);

class PublicKey {
 public:
  // {"kty":"OKP","crv":"Ed25519","x":...} with exactly these three members,
  // a canonical encoding of a curve point that is not of small order.
  static std::optional<PublicKey> from_jwk(const Json& value);

  const std::string& x() const { return x_; }
  const std::string& raw() const { return raw_; }

  // The RFC 7638 thumbprint: 43 base64url characters.
  std::string kid() const;

  // Strict Ed25519: a small-order R or key, or a non-canonical S, fails.
  bool verify(std::string_view message, std::string_view signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  std::string x_;    // the JWK's "x" text as it stood
  std::string raw_;  // 32 bytes
};

// Equal lengths and bytes, compared without an early exit.
bool same_digest(std::string_view a, std::string_view b);

struct Jws {
  std::string kid;
  std::string payload;
  std::string signature;      // 64 bytes
  std::string signing_input;  // header segment "." payload segment, as received
};

std::optional<Jws> parse_jws(std::string_view token, std::string_view expected_type);

// --- schema ---------------------------------------------------------------

enum class Kind { assistant, skill };
std::optional<Kind> parse_kind(std::string_view text);
std::string_view kind_text(Kind kind);

struct TrustRootKey {
  std::string kid;
  PublicKey key;
};

struct TrustRoot {
  std::string brand;
  std::vector<TrustRootKey> keys;
};

struct Certificate {
  std::string brand;
  std::int64_t serial = 0;
  std::int64_t expires_at = 0;
  PublicKey key;
};

enum class Tier { official, community };

struct EntryAuthor {
  std::string id;
  std::string name;
};

struct PackageRef {
  std::string sha256;
  std::int64_t size = 0;
  std::optional<std::string> path;
};

struct Display {
  std::string name;
  std::string name_en;
  std::string summary;
  std::string description;
  std::string category;
  std::string icon;
};

struct Entry {
  Kind kind = Kind::assistant;
  std::string id;
  std::string version;
  Tier tier = Tier::community;
  EntryAuthor author;
  PackageRef package;
  std::optional<std::string> min_app_version;
  Display display;
};

struct Revocation {
  Kind kind = Kind::assistant;
  std::string id;
  std::optional<std::string> version;  // none: every version ("*")
  std::string reason;
  std::int64_t revoked_at = 0;
};

enum class InstallBlock { revoked, client_too_old, app_too_old, no_public_package };
std::string_view install_block_text(InstallBlock block);

struct Catalog {
  std::string brand;
  std::int64_t sequence = 0;
  std::int64_t cert_serial = 0;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::string min_client_version;
  std::vector<Entry> entries;
  std::vector<Revocation> revocations;
  std::size_t skipped = 0;  // elements of an unrecognised kind

  const Entry* entry(Kind kind, std::string_view id) const;
  const Revocation* revocation(Kind kind, std::string_view id, std::string_view version) const;
  std::optional<InstallBlock> install_block(const Entry& entry, std::string_view client_version) const;
};

struct SavedState {
  std::int64_t cert_serial = 0;
  std::int64_t sequence = 0;
  std::string payload_sha256;
};

std::optional<TrustRoot> parse_trust_root(std::string_view bytes);
std::optional<Certificate> parse_certificate(std::string_view bytes);
std::optional<Catalog> parse_catalog(std::string_view bytes);
std::optional<SavedState> parse_state(std::string_view bytes);

// {"cert_serial":N,"sequence":M,"payload_sha256":"D"} in this order; a digest
// that is not 64 lower-case hexadecimal digits is written empty.
std::string state_json(std::int64_t cert_serial, std::int64_t sequence, std::string_view payload_sha256);

bool is_package_path(std::string_view text);

// --- policy ---------------------------------------------------------------

// Whether a client version (with optional pre-release and build metadata)
// meets a plain three-part minimum.
bool client_satisfies(std::string_view client, std::string_view minimum);

// Both plain three-part versions; nothing otherwise.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// --- envelope verification -------------------------------------------------

inline constexpr std::size_t kEnvelopeMaxBytes = 8 * 1024 * 1024;

// In their numeric order; the testing order is verify_envelope's.
enum class CatalogError : std::uint8_t {
  now_invalid,
  trust_root_invalid,
  state_invalid,
  envelope_too_large,
  envelope_malformed,
  cert_malformed,
  cert_unknown_root,
  cert_bad_signature,
  cert_wrong_brand,
  cert_expired,
  cert_rollback,
  catalog_malformed,
  catalog_wrong_key,
  catalog_bad_signature,
  catalog_wrong_brand,
  catalog_cert_mismatch,
  catalog_outlives_cert,
  catalog_expired,
  catalog_rollback,
  catalog_sequence_reused,
};

std::string_view catalog_error_text(CatalogError error);

struct Accepted {
  std::string payload_sha256;
  std::int64_t cert_serial = 0;
  std::int64_t sequence = 0;
  Catalog catalog;
  std::int64_t cert_expires_at = 0;
};

std::expected<Accepted, CatalogError> verify_envelope(std::string_view envelope, std::string_view trust_root,
                                                      std::optional<std::string_view> saved_state,
                                                      std::uint64_t now);

// Lower-case hexadecimal SHA-256 (common/digest.hpp).
using common::sha256_hex;

}  // namespace mirbex::package
