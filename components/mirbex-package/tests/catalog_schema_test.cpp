/*
 * Builds trust roots, certificates, catalogs and saved states as JSON and checks which of them the
 * package's parsers accept, then checks the version and install rules that a parsed catalog
 * applies. Most cases start from a document that parses and change one member, so a refusal can be
 * put down to that member. The helpers produce a JSON value, to_jcs turns it into text, and the
 * parser under test reads that text. Keys are generated afresh in each test that needs them, so no
 * test depends on another.
 */
#include <gtest/gtest.h>

#include <string>

#include "mirbex/package/testing/catalog_documents.hpp"
#include "mirbex/package/catalog.hpp"

using namespace mirbex::package;
using namespace mirbex::package::testing;

namespace {

TEST(CatalogSchema, TrustRoots) {
  const auto a = TestKey::generate();
  const auto b = TestKey::generate();
  EXPECT_TRUE(parse_trust_root(trust_root_text({&a, &b})));

  // Takes the key list as raw JSON, so it can build roots with too many, no or repeated keys. The
  // optional extra becomes an unknown "note" member.
  const auto root_with = [&](Json keys, std::optional<Json> extra = std::nullopt) {
    JsonObject o{{"schema_version", Json(1)}, {"brand", Json("mirbex")}, {"keys", std::move(keys)}};
    if (extra) o.emplace_back("note", *extra);
    return to_jcs(Json(std::move(o)));
  };
  // The kid is passed apart from the key so that a test can pair one key with the kid of another.
  const auto key_element = [](const TestKey& k, std::string kid) {
    return Json(JsonObject{{"kid", Json(std::move(kid))}, {"key", k.jwk()}});
  };
  // A root may hold one to eight keys. The first eight of these nine are accepted, all nine are
  // refused, and so is an empty list.
  JsonArray nine;
  std::vector<TestKey> many;
  for (int i = 0; i < 9; ++i) many.push_back(TestKey::generate());
  for (const auto& k : many) nine.push_back(key_element(k, k.kid()));
  JsonArray eight(nine.begin(), nine.begin() + 8);

  EXPECT_TRUE(parse_trust_root(root_with(Json(eight))));
  EXPECT_FALSE(parse_trust_root(root_with(Json(nine))));
  EXPECT_FALSE(parse_trust_root(root_with(Json(JsonArray{}))));
  // The only fault here is the added "note" member. A trust root refuses unknown members, while
  // the certificate and catalog tests below accept the same kind of addition.
  EXPECT_FALSE(parse_trust_root(root_with(Json(JsonArray{key_element(a, a.kid())}), Json("x"))));
  // Key a is listed under b's kid, so the parser has to check that a kid belongs to the key beside
  // it.
  EXPECT_FALSE(parse_trust_root(root_with(Json(JsonArray{key_element(a, b.kid())}))));
  EXPECT_FALSE(
      parse_trust_root(root_with(Json(JsonArray{key_element(a, a.kid()), key_element(a, a.kid())}))));
  // A brand with a capital letter is refused, and so is one of 33 characters.
  EXPECT_FALSE(parse_trust_root(trust_root_text({&a}, "Mirbex")));
  EXPECT_FALSE(parse_trust_root(trust_root_text({&a}, std::string(33, 'm'))));
}

TEST(CatalogSchema, Certificates) {
  const auto k = TestKey::generate();
  // An unknown member does not spoil a certificate.
  EXPECT_TRUE(parse_certificate(to_jcs(with_member(cert_json({}, k), "note", Json("extra")))));
  // Serials start above zero. The catalog test holds sequence and cert_serial to the same rule.
  EXPECT_FALSE(parse_certificate(to_jcs(with_member(cert_json({}, k), "serial", Json(0)))));
  // The expiry must be later than the issue time; equal times leave no period of validity and are
  // refused.
  EXPECT_FALSE(parse_certificate(to_jcs(cert_json({.issued_at = 9000, .expires_at = 9000}, k))));
  // Passing nullopt to with_member takes the member out, so this certificate has no key at all.
  EXPECT_FALSE(parse_certificate(to_jcs(with_member(cert_json({}, k), "key", std::nullopt))));
}

TEST(CatalogSchema, Catalogs) {
  const auto parse = [](const Json& doc) { return parse_catalog(to_jcs(doc)); };
  const auto catalog = parse(with_member(catalog_json({}), "note", Json("x")));
  // The lines below dereference the result, so the test has to stop here if parsing failed.
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->entries.size(), 1u);
  EXPECT_EQ(catalog->entries[0].tier, Tier::official);
  // A description may contain a line feed; the summary case further down shows that a summary may
  // not.
  EXPECT_EQ(catalog->entries[0].display.description, "line\nline");

  EXPECT_FALSE(parse(catalog_json({.issued_at = 5000, .expires_at = 5000})));
  EXPECT_FALSE(parse(catalog_json({.sequence = 0})));
  EXPECT_FALSE(parse(catalog_json({.cert_serial = 0})));

  // An unknown kind is skipped and counted instead of failing the catalog. The "dark" entry and
  // the revocation of "x" both have the kind "theme", which gives skipped = 2 and leaves "writer"
  // as the one entry.
  const auto theme =
      parse(catalog_json({.entries = {entry_json("writer"), entry_json("dark", "1.0.0", "theme")},
                          .revoked = {with_member(revocation_json("x"), "kind", Json("theme"))}}));
  ASSERT_TRUE(theme);
  EXPECT_EQ(theme->skipped, 2u);
  EXPECT_EQ(theme->entries.size(), 1u);

  // Changes one member inside the nested display object and puts the object back into the entry. A
  // value replaces the member, nullopt removes it.
  const auto display_without = [](const char* key, std::optional<Json> v) {
    auto e = entry_json("writer");
    auto display = *find_member(*e.as_object(), "display");
    return with_member(e, "display", with_member(display, key, std::move(v)));
  };
  // The icon has to be present but may be empty, whereas an empty name is refused. An icon of 17
  // characters is too long.
  EXPECT_FALSE(parse(catalog_json({.entries = {display_without("icon", std::nullopt)}})));
  EXPECT_TRUE(parse(catalog_json({.entries = {display_without("icon", Json(""))}})));
  EXPECT_FALSE(parse(catalog_json({.entries = {display_without("name", Json(""))}})));
  EXPECT_FALSE(parse(catalog_json({.entries = {display_without("summary", Json("a\nb"))}})));
  EXPECT_FALSE(parse(catalog_json({.entries = {display_without("icon", Json(std::string(17, 'i')))}})));

  // Entries are unique by kind and id together. The same id under another kind is fine, but a
  // second version of the same kind and id fails the whole catalog.
  EXPECT_TRUE(
      parse(catalog_json({.entries = {entry_json("writer"), entry_json("writer", "1.0.0", "skill")}})));
  EXPECT_FALSE(parse(catalog_json({.entries = {entry_json("writer"), entry_json("writer", "2.0.0")}})));
  // A missing kind is an error, unlike the unknown kind above, which is only skipped.
  EXPECT_FALSE(parse(catalog_json({.entries = {with_member(entry_json("w"), "kind", std::nullopt)}})));

  const auto with_package = [](const char* key, std::optional<Json> v) {
    auto e = entry_json("writer");
    auto package = *find_member(*e.as_object(), "package");
    return with_member(e, "package", with_member(package, key, std::move(v)));
  };
  // The text in what is printed when a case fails, since the entry itself would be hard to
  // recognise. The largest accepted size is 2147483647; one more is refused, as is zero. A path is
  // optional, but when present it must be relative, without "..", a trailing slash or a leading
  // dot.
  const struct {
    const char* what;
    Json entry;
    bool accepted;
  } packages[] = {
      {"size 0", with_package("size", Json(0)), false},
      {"size 2^31", with_package("size", Json(std::int64_t{2147483648})), false},
      {"size 2^31 - 1", with_package("size", Json(std::int64_t{2147483647})), true},
      {"parent part", with_package("path", Json("a/../b")), false},
      {"absolute", with_package("path", Json("/a")), false},
      {"trailing slash", with_package("path", Json("a/")), false},
      {"hidden", with_package("path", Json(".hidden")), false},
      {"dotted name", with_package("path", Json("v1/writer-1.0.0.zip")), true},
      {"no path", with_package("path", std::nullopt), true},
      {"upper-case digest", with_package("sha256", Json(std::string(64, 'A'))), false},
      {"min app version", with_member(entry_json("writer"), "min_app_version", Json("2.0.0")), true},
      {"bad min app version", with_member(entry_json("writer"), "min_app_version", Json("2.0")), false},
      {"device name id", entry_json("com1"), false},
  };
  for (const auto& c : packages) {
    EXPECT_EQ(parse(catalog_json({.entries = {c.entry}})).has_value(), c.accepted) << c.what;
  }
}

TEST(CatalogSchema, StateDocuments) {
  const auto digest = digest_of('d');
  const auto text = state_json(5, 40, digest);
  // The members come in this fixed order and not in canonical order, which would put
  // payload_sha256 before sequence. The exact text is pinned.
  EXPECT_EQ(text, R"({"cert_serial":5,"sequence":40,"payload_sha256":")" + digest + R"("})");
  const auto state = parse_state(text);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->cert_serial, 5);
  EXPECT_EQ(state->sequence, 40);

  // A digest that lost its first character is not written as it stands: the field is left empty.
  // The next check shows that such a state is refused when read back, so a bad digest cannot pass
  // as a saved one.
  EXPECT_EQ(state_json(5, 40, digest.substr(1)), R"({"cert_serial":5,"sequence":40,"payload_sha256":""})");
  EXPECT_FALSE(parse_state(state_json(5, 40, digest.substr(1))));
  EXPECT_FALSE(
      parse_state(R"({"cert_serial":5,"sequence":40,"payload_sha256":")" + std::string(64, 'D') + R"("})"));
  // A saved state takes no unknown members, and the case above shows that its digest must be in
  // lower case.
  EXPECT_FALSE(parse_state(R"({"cert_serial":5,"sequence":40,"payload_sha256":")" + digest + R"(","x":1})"));
}

TEST(CatalogPolicy, ClientVersions) {
  // Each client is held against the minimum 1.4.0. A pre-release ranks below its own release, so
  // 1.4.0-beta.2 fails while 1.4.1-beta passes on its higher numbers. Build text after "+" does
  // not affect the rank, but a malformed suffix, such as an empty one or one with an underscore,
  // makes the client fail.
  const struct {
    const char* client;
    bool satisfies;
  } cases[] = {
      {"1.4.0", true},   {"1.4.0-beta.2", false}, {"1.4.1-beta", true},   {"1.4.0+build.7", true},
      {"1.3.99", false}, {"1.4.0+", false},       {"1.4.0-", false},      {"v1.4.0", false},
      {"2.0.0", true},   {"1.4.0-rc+b", false},   {"1.5.0-rc+b.1", true}, {"1.4.0+a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(client_satisfies(c.client, "1.4.0"), c.satisfies) << c.client;

  // Parts are compared as numbers: 2 is less than 10, although "2" sorts after "10" as text.
  EXPECT_EQ(compare_versions("1.2.3", "1.10.0"), std::strong_ordering::less);
  EXPECT_EQ(compare_versions("2.0.0", "2.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("2.0.1", "2.0.0"), std::strong_ordering::greater);
  // The result is empty, not an ordering, because a plain version may not carry a pre-release
  // suffix.
  EXPECT_FALSE(compare_versions("2.0.0-rc", "2.0.0"));
}

TEST(CatalogPolicy, InstallBlocks) {
  // The path sits inside the package object, so that object is copied, stripped of its path and
  // put back into the entry.
  auto with_path = entry_json("nopath");
  auto package = *find_member(*with_path.as_object(), "package");
  auto no_path = with_member(with_path, "package", with_member(package, "path", std::nullopt));
  const auto catalog = parse_catalog(to_jcs(catalog_json({
      .min_client_version = "1.2.0",
      .entries = {entry_json("writer", "1.0.0"), entry_json("fixed", "1.2.3"), entry_json("other", "2.0.0"),
                  with_member(entry_json("newer"), "min_app_version", Json("3.0.0")), no_path},
      .revoked = {revocation_json("writer"), revocation_json("fixed", "1.2.3"),
                  revocation_json("other", "1.0.0")},
  })));
  ASSERT_TRUE(catalog);
  // The lookup result is dereferenced unchecked, so the id must be an assistant in the catalog
  // above.
  const auto block = [&](const char* id, const char* client) {
    return catalog->install_block(*catalog->entry(Kind::assistant, id), client);
  };
  // A revocation without a version covers every version of the item. One with a version covers
  // just that version: "fixed" 1.2.3 is blocked, while "other" 2.0.0 is untouched by the
  // revocation of 1.0.0.
  EXPECT_EQ(block("writer", "9.0.0"), InstallBlock::revoked);
  EXPECT_EQ(block("fixed", "9.0.0"), InstallBlock::revoked);
  EXPECT_EQ(block("other", "9.0.0"), std::nullopt);
  // The catalog's own minimum of 1.2.0 and the entry's min_app_version are reported with different
  // codes. Client 1.1.9 fails the first, and client 2.0.0 passes it but fails the 3.0.0 that
  // "newer" asks for.
  EXPECT_EQ(block("other", "1.1.9"), InstallBlock::client_too_old);
  EXPECT_EQ(block("newer", "2.0.0"), InstallBlock::app_too_old);
  EXPECT_EQ(block("newer", "3.0.0"), std::nullopt);
  // An entry without a package path parses, but it cannot be installed.
  EXPECT_EQ(block("nopath", "9.0.0"), InstallBlock::no_public_package);
  EXPECT_FALSE(catalog->entry(Kind::skill, "writer"));
  // Revocations can be looked up for versions that the catalog does not list, such as 7.7.7 here.
  EXPECT_TRUE(catalog->revocation(Kind::assistant, "writer", "7.7.7"));
  EXPECT_FALSE(catalog->revocation(Kind::assistant, "fixed", "1.2.4"));
}

}  // namespace
