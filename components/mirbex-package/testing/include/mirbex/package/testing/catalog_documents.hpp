/*
 * Builds the JSON documents that make up a signed catalog, with defaults that fit together, so a
 * test changes just the field it is about. Entries and revocations go into the catalog fields,
 * which become a catalog value; certificate fields and a test key become a certificate value.
 * Nothing is signed here: the caller turns both values into tokens and passes those to the
 * envelope builder. The trust root and the envelope come back as canonical text, the other
 * documents as values that can still be edited.
 */
#pragma once
// Builders of trust roots, certificates, catalogs and envelopes for the
// catalog tests; every field can be replaced.

#include <map>
#include <string>
#include <vector>

#include "mirbex/package/json.hpp"
#include "mirbex/package/testing/support.hpp"

namespace mirbex::package::testing {

// Sixty-four equal characters, the length of a SHA-256 in hex. A letter outside a to f gives a
// digest of the right length but wrong alphabet.
inline std::string digest_of(char c) { return std::string(64, c); }

// The package digest, size and path are fixed and describe no real file. The description holds a
// line feed, so the default entry also exercises multi-line text.
inline Json entry_json(std::string id, std::string version = "1.0.0", std::string kind = "assistant") {
  return Json(JsonObject{
      {"kind", Json(std::move(kind))},
      {"id", Json(std::move(id))},
      {"version", Json(std::move(version))},
      {"tier", Json("official")},
      {"author", Json(JsonObject{{"id", Json("acme")}, {"name", Json("Acme")}})},
      {"package",
       Json(JsonObject{{"sha256", Json(digest_of('a'))}, {"size", Json(100)}, {"path", Json("p/a.zip")}})},
      {"display", Json(JsonObject{{"name", Json("Writer")},
                                  {"name_en", Json("")},
                                  {"summary", Json("")},
                                  {"description", Json("line\nline")},
                                  {"category", Json("")},
                                  {"icon", Json("")}})},
  });
}

// The default version "*" is not of the three-part form that is_version accepts.
inline Json revocation_json(std::string id, std::string version = "*") {
  return Json(JsonObject{{"kind", Json("assistant")},
                         {"id", Json(std::move(id))},
                         {"version", Json(std::move(version))},
                         {"reason", Json("unsafe")},
                         {"revoked_at", Json(1000)}});
}

// Replaces (or adds, or with `remove` drops) one member of an object.
inline Json with_member(Json value, const std::string& key, std::optional<Json> replacement) {
  // Throws std::bad_variant_access when value is not an object. value is a copy unless moved in,
  // so one base document can serve many cases; nested members are changed by rebuilding the inner
  // object first.
  auto& members = std::get<JsonObject>(value.value);
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == key) {
      if (replacement) {
        // Replaces in place, so the member keeps its position.
        it->second = std::move(*replacement);
      } else {
        members.erase(it);
      }
      // Returns at once because erase invalidates the iterator. If a key occurs twice, just the
      // first is touched.
      return value;
    }
  }
  // A new member goes to the end; dropping a key that is absent changes nothing.
  if (replacement) members.emplace_back(key, std::move(*replacement));
  return value;
}

// The defaults agree with CertFields: same brand, cert_serial 5 equal to its serial, and the span
// 1000 to 5000 inside 500 to 9000. Change them together unless the mismatch is what is tested.
struct CatalogFields {
  std::string brand = "mirbex";
  std::int64_t sequence = 40;
  std::int64_t cert_serial = 5;
  std::int64_t issued_at = 1000;
  std::int64_t expires_at = 5000;
  std::string min_client_version = "1.0.0";
  JsonArray entries{entry_json("writer")};
  JsonArray revoked{};
};

inline Json catalog_json(const CatalogFields& f) {
  return Json(JsonObject{{"schema_version", Json(1)},
                         {"brand", Json(f.brand)},
                         {"sequence", Json(f.sequence)},
                         {"cert_serial", Json(f.cert_serial)},
                         {"issued_at", Json(f.issued_at)},
                         {"expires_at", Json(f.expires_at)},
                         {"min_client_version", Json(f.min_client_version)},
                         {"entries", Json(f.entries)},
                         {"revoked", Json(f.revoked)}});
}

struct CertFields {
  std::string brand = "mirbex";
  std::int64_t serial = 5;
  std::int64_t issued_at = 500;
  std::int64_t expires_at = 9000;
};

// The certificate carries whatever key.jwk() returns.
inline Json cert_json(const CertFields& f, const TestKey& key) {
  return Json(JsonObject{{"schema_version", Json(1)},
                         {"brand", Json(f.brand)},
                         {"serial", Json(f.serial)},
                         {"issued_at", Json(f.issued_at)},
                         {"expires_at", Json(f.expires_at)},
                         {"key", key.jwk()}});
}

// The pointers must not be null and are used only during the call. Keys are listed in the given
// order without a check for repeats, and an empty vector gives an empty list.
inline std::string trust_root_text(const std::vector<const TestKey*>& keys, std::string brand = "mirbex") {
  JsonArray list;
  for (const auto* k : keys) list.emplace_back(JsonObject{{"kid", Json(k->kid())}, {"key", k->jwk()}});
  return to_jcs(
      Json(JsonObject{{"schema_version", Json(1)}, {"brand", Json(std::move(brand))}, {"keys", Json(list)}}));
}

// Takes both tokens as plain strings without checking them, so damaged or mismatched pairs can be
// wrapped too.
inline std::string envelope_text(const std::string& cert_token, const std::string& catalog_token) {
  return to_jcs(Json(JsonObject{{"cert", Json(cert_token)}, {"catalog", Json(catalog_token)}}));
}

}  // namespace mirbex::package::testing
