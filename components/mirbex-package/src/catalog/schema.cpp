// Readers of the trust root, certificate, catalog and saved state.

#include <unordered_set>

#include "mirbex/common/text.hpp"
#include "mirbex/package/catalog.hpp"
#include "mirbex/package/text.hpp"

namespace mirbex::package {
namespace {

// Turns JSON bytes into typed records and refuses the whole document at the first rule it breaks.
// Each public parser goes through top_level, then reads members with small helpers that return
// null or an empty optional for an absent member and for one of the wrong type alike. Catalog
// lists pass through read_elements, which skips unknown kinds so that a catalog may list them
// without being refused. The helpers return pointers into the parsed document, so records copy
// what they keep before it goes away. state_json writes the form that parse_state reads.
constexpr std::size_t kDocumentDepth = 32;
constexpr std::size_t kMaxRootKeys = 8;
// Applies to the entries and to the revocations separately, and counts elements of unknown kinds
// too.
constexpr std::size_t kMaxCatalogElements = 5000;
// 2^31 - 1, the largest signed 32-bit value.
constexpr std::int64_t kMaxPackageSize = 2147483647;

std::optional<Json> top_level(std::string_view bytes) {
  auto value = parse_strict(bytes, kDocumentDepth);
  if (!value || !value->as_object()) return std::nullopt;
  return value;
}

// The result points into the document and must not outlive it.
const std::string* text(const JsonObject& o, std::string_view key) {
  const Json* v = find_member(o, key);
  return v ? v->as_string() : nullptr;
}

// A non-negative integer.
std::optional<std::int64_t> integer(const JsonObject& o, std::string_view key) {
  const Json* v = find_member(o, key);
  const auto* i = v ? v->as_integer() : nullptr;
  if (!i || *i < 0) return std::nullopt;
  return *i;
}

const JsonArray* array(const JsonObject& o, std::string_view key) {
  const Json* v = find_member(o, key);
  return v ? v->as_array() : nullptr;
}

const JsonObject* object(const JsonObject& o, std::string_view key) {
  const Json* v = find_member(o, key);
  return v ? v->as_object() : nullptr;
}

const Json* member(const JsonObject& o, std::string_view key) { return find_member(o, key); }

// Absent is fine; present must be a string that passes `test`. The outer
// optional is the verdict, the inner one the value.
template <typename Test>
std::optional<std::optional<std::string>> optional_text(const JsonObject& o, std::string_view key,
                                                        Test test) {
  const Json* v = member(o, key);
  // An engaged outer optional around an empty inner one: accepted, with no value. A bare nullopt
  // further down means refused.
  if (!v) return std::optional<std::string>{};
  const auto* s = v->as_string();
  if (!s || !test(*s)) return std::nullopt;
  return std::optional<std::string>{*s};
}

// One to 32 characters starting with a lowercase letter; digits and dashes may follow.
bool is_brand(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Uppercase is refused, so a digest has one spelling and can be compared as text.
bool is_lower_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_schema_version_1(const JsonObject& o) {
  const Json* v = member(o, "schema_version");
  return v && v->as_integer() && *v->as_integer() == 1;
}

// Characters from `min` to `max`, no controls, line or paragraph separators,
// bidirectional embeddings, overrides or isolates; TAB and LF only when
// allowed.
bool is_catalog_text(std::string_view s, std::size_t min, std::size_t max, bool tab_lf = false) {
  // Limits count code points, not bytes: "é" takes two bytes in UTF-8 and counts once.
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto step = common::text::decode_utf8(s, pos);
    const char32_t c = step.code_point;
    // A step of length zero still advances by one byte, otherwise the loop would never end.
    pos += step.length == 0 ? 1 : step.length;
    ++chars;
    // Has to precede the control range below, which contains both characters.
    if (c == 0x09 || c == 0x0A) {
      if (!tab_lf) return false;
      continue;
    }
    // Covers the C0 controls, DEL with the C1 controls, the separators and embeddings from U+2028
    // to U+202E, and the isolates from U+2066 to U+2069.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return false;
    }
  }
  return chars >= min && chars <= max;
}

bool is_catalog_item_id(std::string_view id) { return is_item_id_shape(id) && !is_reserved_device_name(id); }

// Members that are not looked up here are ignored, so extra ones do not refuse an entry, unlike in
// the trust root and the saved state.
std::optional<Entry> parse_entry(Kind kind, const JsonObject& o) {
  Entry e;
  e.kind = kind;
  const auto* id = text(o, "id");
  if (!id || !is_catalog_item_id(*id)) return std::nullopt;
  e.id = *id;
  const auto* version = text(o, "version");
  if (!version || !is_version(*version)) return std::nullopt;
  e.version = *version;
  const auto* tier = text(o, "tier");
  if (!tier) return std::nullopt;
  // Any string other than "official" gives the community tier, so an unknown tier never gains the
  // official one. A missing tier refuses the entry.
  e.tier = *tier == "official" ? Tier::official : Tier::community;

  const auto* author = object(o, "author");
  if (!author || author->empty()) return std::nullopt;
  const auto* author_id = text(*author, "id");
  const auto* author_name = text(*author, "name");
  // The author id needs only the shape of an item id; the reserved device names refused for items
  // are not tested here.
  if (!author_id || !is_item_id_shape(*author_id) || !author_name || !is_catalog_text(*author_name, 1, 100)) {
    return std::nullopt;
  }
  e.author = EntryAuthor{*author_id, *author_name};

  const auto* package = object(o, "package");
  if (!package || package->empty()) return std::nullopt;
  const auto* sha = text(*package, "sha256");
  if (!sha || !is_lower_hex_digest(*sha)) return std::nullopt;
  const Json* size = member(*package, "size");
  // Zero is refused, which is why the integer helper, whose lower limit is zero, would not be
  // enough.
  if (!size || !size->as_integer() || *size->as_integer() < 1 || *size->as_integer() > kMaxPackageSize) {
    return std::nullopt;
  }
  // A missing path is valid: the entry is kept, and Catalog::install_block later answers
  // no_public_package for it.
  auto path = optional_text(*package, "path", is_package_path);
  if (!path) return std::nullopt;
  e.package = PackageRef{*sha, *size->as_integer(), std::move(*path)};

  auto min_app = optional_text(o, "min_app_version", is_version);
  if (!min_app) return std::nullopt;
  e.min_app_version = std::move(*min_app);

  const auto* display = object(o, "display");
  if (!display) return std::nullopt;
  // One row per text member: the JSON key, the Display field it fills, the length limits and
  // whether TAB and LF may occur.
  struct DisplayField {
    std::string_view key;
    std::string Display::*field;
    std::size_t min, max;
    bool tab_lf;
  };
  // Each key must be present as a string. Only the name must be non-empty, and only the
  // description may span lines.
  static constexpr DisplayField kDisplayFields[] = {
      {"name", &Display::name, 1, 100, false},        {"name_en", &Display::name_en, 0, 100, false},
      {"summary", &Display::summary, 0, 500, false},  {"description", &Display::description, 0, 10000, true},
      {"category", &Display::category, 0, 40, false}, {"icon", &Display::icon, 0, 16, false},
  };
  for (const auto& f : kDisplayFields) {
    const auto* value = text(*display, f.key);
    if (!value || !is_catalog_text(*value, f.min, f.max, f.tab_lf)) return std::nullopt;
    e.display.*f.field = *value;
  }
  return e;
}

// A version of "*" leaves r.version empty, which Catalog::revocation reads as matching each
// version. A missing version is refused rather than taken as a wildcard.
std::optional<Revocation> parse_revocation(Kind kind, const JsonObject& o) {
  Revocation r;
  r.kind = kind;
  const auto* id = text(o, "id");
  if (!id || !is_catalog_item_id(*id)) return std::nullopt;
  r.id = *id;
  const auto* version = text(o, "version");
  if (!version) return std::nullopt;
  if (*version != "*") {
    if (!is_version(*version)) return std::nullopt;
    r.version = *version;
  }
  const auto* reason = text(o, "reason");
  if (!reason || !is_catalog_text(*reason, 1, 500)) return std::nullopt;
  r.reason = *reason;
  auto at = integer(o, "revoked_at");
  if (!at) return std::nullopt;
  r.revoked_at = *at;
  return r;
}

// The kind of one element of "entries" or "revoked": nothing refuses the
// catalog, an unrecognised kind is skipped.
enum class ElementKind { refused, skipped, known };

// Writes kind only when the result is known. An element that is no object or has no string kind
// refuses the catalog, while an unfamiliar kind string does not.
ElementKind element_kind(const Json& element, Kind& kind) {
  const auto* o = element.as_object();
  const auto* k = o ? text(*o, "kind") : nullptr;
  if (!k) return ElementKind::refused;
  auto parsed = parse_kind(*k);
  if (!parsed) return ElementKind::skipped;
  kind = *parsed;
  return ElementKind::known;
}

// Reads each element of a catalog list with `parse` and hands it to `keep`;
// elements of an unrecognised kind are counted in `skipped`. False refuses
// the whole catalog.
template <typename Parse, typename Keep>
bool read_elements(const JsonArray& elements, Parse parse, Keep keep, std::size_t& skipped) {
  for (const auto& element : elements) {
    Kind kind{};
    switch (element_kind(element, kind)) {
      case ElementKind::refused:
        return false;
      case ElementKind::skipped:
        ++skipped;
        // Goes on with the next element; nothing but the kind of a skipped one has been checked.
        continue;
      case ElementKind::known:
        break;
    }
    // The dereference is valid because a known kind was read from this very object.
    auto parsed = parse(kind, *element.as_object());
    // keep can refuse as well, as it does for a duplicate entry.
    if (!parsed || !keep(std::move(*parsed))) return false;
  }
  return true;
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view text) {
  if (text == "assistant") return Kind::assistant;
  if (text == "skill") return Kind::skill;
  return std::nullopt;
}

std::string_view kind_text(Kind kind) { return kind == Kind::assistant ? "assistant" : "skill"; }

// Slash-separated segments, none empty and none starting with a dot. "a/b.zip" passes; "/a",
// "a//b", "a/" and "../x" fail. A segment thus cannot be "." or "..", and the path is always
// relative.
bool is_package_path(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  bool segment_start = true;
  for (char c : s) {
    if (c == '/') {
      // A slash at the start of a segment means a leading or doubled slash.
      if (segment_start) return false;
      segment_start = true;
      continue;
    }
    const bool base =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!base && (segment_start || c != '.')) return false;
    segment_start = false;
  }
  // Still at a segment start means the text ended in a slash.
  return !segment_start;
}

std::optional<TrustRoot> parse_trust_root(std::string_view bytes) {
  auto doc = top_level(bytes);
  if (!doc) return std::nullopt;
  const auto& o = *doc->as_object();
  // Exactly three members, so an unexpected one refuses the trust root instead of being ignored.
  if (o.size() != 3 || !is_schema_version_1(o)) return std::nullopt;
  const auto* brand = text(o, "brand");
  const auto* keys = array(o, "keys");
  if (!brand || !is_brand(*brand) || !keys || keys->empty() || keys->size() > kMaxRootKeys)
    return std::nullopt;
  TrustRoot root{*brand, {}};
  for (const auto& element : *keys) {
    const auto* ko = element.as_object();
    if (!ko || ko->size() != 2) return std::nullopt;
    const auto* kid = text(*ko, "kid");
    const Json* jwk = member(*ko, "key");
    if (!kid || !jwk) return std::nullopt;
    auto key = PublicKey::from_jwk(*jwk);
    // The stated id must equal the thumbprint computed from the key, so an id cannot be attached
    // to a different key.
    if (!key || key->kid() != *kid) return std::nullopt;
    for (const auto& earlier : root.keys) {
      // Ids stay unique, which lets verify_envelope take the first match.
      if (earlier.kid == *kid) return std::nullopt;
    }
    root.keys.push_back(TrustRootKey{*kid, std::move(*key)});
  }
  return root;
}

// Extra members are tolerated here. issued_at serves only to require a lifetime that is not empty
// and is not kept in the result.
std::optional<Certificate> parse_certificate(std::string_view bytes) {
  auto doc = top_level(bytes);
  if (!doc) return std::nullopt;
  const auto& o = *doc->as_object();
  if (!is_schema_version_1(o)) return std::nullopt;
  const auto* brand = text(o, "brand");
  if (!brand || !is_brand(*brand)) return std::nullopt;
  auto serial = integer(o, "serial");
  auto issued = integer(o, "issued_at");
  auto expires = integer(o, "expires_at");
  // Serials start at 1, and issued_at equal to expires_at is refused.
  if (!serial || *serial < 1 || !issued || !expires || *issued >= *expires) return std::nullopt;
  const Json* jwk = member(o, "key");
  // A missing key and an invalid one both end in the refusal below.
  auto key = jwk ? PublicKey::from_jwk(*jwk) : std::nullopt;
  if (!key) return std::nullopt;
  return Certificate{*brand, *serial, *expires, std::move(*key)};
}

std::optional<Catalog> parse_catalog(std::string_view bytes) {
  auto doc = top_level(bytes);
  if (!doc) return std::nullopt;
  const auto& o = *doc->as_object();
  if (!is_schema_version_1(o)) return std::nullopt;
  Catalog c;
  const auto* brand = text(o, "brand");
  if (!brand || !is_brand(*brand)) return std::nullopt;
  c.brand = *brand;
  auto sequence = integer(o, "sequence");
  if (!sequence || *sequence < 1) return std::nullopt;
  auto cert_serial = integer(o, "cert_serial");
  if (!cert_serial || *cert_serial < 1) return std::nullopt;
  auto issued = integer(o, "issued_at");
  auto expires = integer(o, "expires_at");
  if (!issued || !expires || *issued >= *expires) return std::nullopt;
  const auto* min_client = text(o, "min_client_version");
  if (!min_client || !is_version(*min_client)) return std::nullopt;
  const auto* entries = array(o, "entries");
  const auto* revoked = array(o, "revoked");
  // Checked before the reserve calls below, which therefore ask for at most 5000 elements each.
  if (!entries || entries->size() > kMaxCatalogElements || !revoked ||
      revoked->size() > kMaxCatalogElements) {
    return std::nullopt;
  }
  c.sequence = *sequence;
  c.cert_serial = *cert_serial;
  c.issued_at = *issued;
  c.expires_at = *expires;
  c.min_client_version = *min_client;

  // Duplicates are judged per kind: an assistant and a skill may share an id, two skills may not,
  // even with different versions. The NUL separates the kind from the id.
  std::unordered_set<std::string> seen;  // kind text, a NUL, then the id
  const auto keep_entry = [&](Entry entry) {
    std::string key(kind_text(entry.kind));
    key.push_back('\0');
    key += entry.id;
    // insert reports false for a key already present, and that refuses the whole catalog.
    if (!seen.insert(std::move(key)).second) return false;
    c.entries.push_back(std::move(entry));
    return true;
  };
  // Revocations may repeat an id, since several versions of one item can be revoked one by one.
  const auto keep_revocation = [&](Revocation revocation) {
    c.revocations.push_back(std::move(revocation));
    return true;
  };
  c.entries.reserve(entries->size());
  c.revocations.reserve(revoked->size());
  // Both lists add to the same skipped count.
  if (!read_elements(*entries, parse_entry, keep_entry, c.skipped) ||
      !read_elements(*revoked, parse_revocation, keep_revocation, c.skipped)) {
    return std::nullopt;
  }
  return c;
}

// A saved state is exact: three members, both numbers at least 1 and a well-formed digest. An
// unreadable one gives nullopt, which verify_envelope treats differently from having no state.
std::optional<SavedState> parse_state(std::string_view bytes) {
  auto doc = top_level(bytes);
  if (!doc) return std::nullopt;
  const auto& o = *doc->as_object();
  if (o.size() != 3) return std::nullopt;
  auto serial = integer(o, "cert_serial");
  auto sequence = integer(o, "sequence");
  const auto* digest = text(o, "payload_sha256");
  if (!serial || *serial < 1 || !sequence || *sequence < 1 || !digest || !is_lower_hex_digest(*digest)) {
    return std::nullopt;
  }
  return SavedState{*serial, *sequence, *digest};
}

std::string state_json(std::int64_t cert_serial, std::int64_t sequence, std::string_view payload_sha256) {
  std::string out = "{\"cert_serial\":" + std::to_string(cert_serial) +
                    ",\"sequence\":" + std::to_string(sequence) + ",\"payload_sha256\":\"";
  // A malformed digest is left out, so it cannot break the JSON quoting; the empty string written
  // instead is refused by parse_state. The two numbers are written as given.
  if (is_lower_hex_digest(payload_sha256)) out += payload_sha256;
  out += "\"}";
  return out;
}

}  // namespace mirbex::package
