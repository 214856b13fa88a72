#include <gtest/gtest.h>

#include <string>

#include "mirbex/package/assistant.hpp"
#include "mirbex/package/testing/support.hpp"

using namespace mirbex::package;
using namespace mirbex::package::testing;

namespace {

const std::string kManifest =
    R"({"schemaVersion":1,"kind":"assistant","id":"writer","version":"1.2.3","name":{"en":"Writer","zh-CN":"写作"},)"
    R"("author":{"id":"acme","name":"Acme"}})";

std::string png(std::uint32_t width, std::uint32_t height) {
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
  return b + std::string(17, '\0');
}

std::string jpeg_with_frame(std::uint16_t height, std::uint16_t width, bool app_segment_first) {
  std::string b("\xFF\xD8", 2);
  if (app_segment_first) b += std::string("\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 18);
  b += std::string("\xFF\xC0\x00\x11\x08", 5);
  b.push_back(static_cast<char>(height >> 8));
  b.push_back(static_cast<char>(height & 0xFF));
  b.push_back(static_cast<char>(width >> 8));
  b.push_back(static_cast<char>(width & 0xFF));
  return b + std::string(12, '\0');
}

std::vector<RawZipEntry> base_entries() {
  return {stored("manifest.json", kManifest), stored("personas/en.md", "You write.\n"),
          stored("personas/en-US.md", "You write, US.\n")};
}

std::string with(std::vector<RawZipEntry> extra, std::vector<RawZipEntry> entries = base_entries()) {
  for (auto& e : extra) entries.push_back(std::move(e));
  return raw_zip(entries);
}

std::string manifest_with(const std::string& members) {
  return R"({"schemaVersion":1,"kind":"assistant","id":"writer","version":"1.2.3","name":{"en":"W"},)"
         R"("author":{"id":"acme","name":"Acme"})" +
         members + "}";
}

std::optional<RejectCode> code_of(const std::string& archive) {
  auto result = inspect_assistant_package(archive);
  if (result) return std::nullopt;
  return result.error();
}

TEST(AssistantPackage, AcceptsAndOrdersPersonas) {
  const auto package = inspect_assistant_package(with({}));
  ASSERT_TRUE(package) << reject_code_text(package.error());
  ASSERT_EQ(package->personas.size(), 2u);
  EXPECT_EQ(package->personas[0].locale, "en");
  EXPECT_EQ(package->personas[1].locale, "en-US");
  EXPECT_EQ(package->manifest.id, "writer");
  EXPECT_EQ(package->manifest.name.size(), 2u);
  EXPECT_FALSE(package->avatar);
}

TEST(AssistantPackage, RejectCodesInTheirOrder) {
  RawZipEntry symlink = stored("manifest.json", "target", 0120777u << 16);
  RawZipEntry folder_with_data = stored("personas/", "x", 040755u << 16);
  std::vector<RawZipEntry> seventeen{stored("manifest.json", kManifest)};
  const char* locales[] = {"aa", "ab", "ac", "ad", "ae", "af", "ag", "ah", "ai",
                           "aj", "ak", "al", "am", "an", "ao", "ap", "aq"};
  for (const char* l : locales) seventeen.push_back(stored(std::string("personas/") + l + ".md", "x"));
  std::vector<RawZipEntry> twenty_five(25, stored("x", "y"));
  RawZipEntry encrypted = stored("manifest.json", kManifest);
  encrypted.flags = 1;
  RawZipEntry bad_crc = stored("personas/fr.md", "bonjour");
  bad_crc.crc = 7;

  struct Case {
    const char* what;
    std::string archive;
    RejectCode code;
  };
  const Case cases[] = {
      {"over 2 MiB", std::string(kPackageMaxBytes + 1, 'x'), RejectCode::archive_too_large},
      {"not a zip", "just some text that is not an archive", RejectCode::archive_invalid},
      {"empty upload", "", RejectCode::archive_invalid},
      {"cut short", with({}).substr(0, 100), RejectCode::archive_invalid},
      {"encrypted", with({}, {encrypted, stored("personas/en.md", "x")}), RejectCode::archive_unsupported},
      {"25 entries", raw_zip(twenty_five), RejectCode::too_many_entries},
      {"parent part", with({stored("../manifest.json", "x")}), RejectCode::entry_path_unsafe},
      {"absolute", with({stored("/manifest.json", "x")}), RejectCode::entry_path_unsafe},
      {"NUL in name", with({stored(std::string("personas/e\0n.md", 15), "x")}),
       RejectCode::entry_path_unsafe},
      {"backslash", with({stored("personas\\en.md", "x")}), RejectCode::entry_path_unsafe},
      {"drive letter", with({stored("C:manifest.json", "x")}), RejectCode::entry_path_unsafe},
      {"symlink named like the manifest", with({}, {symlink, stored("personas/en.md", "x")}),
       RejectCode::entry_symlink},
      {"upper-case locale", with({stored("personas/EN.md", "x")}), RejectCode::entry_not_allowed},
      {"txt persona", with({stored("personas/en.txt", "x")}), RejectCode::entry_not_allowed},
      {"capital folder", with({stored("Personas/en.md", "x")}), RejectCode::entry_not_allowed},
      {"readme", with({stored("README.md", "x")}), RejectCode::entry_not_allowed},
      {"sub folder", with({stored("personas/sub/", "", 040755u << 16)}), RejectCode::entry_not_allowed},
      {"macos folder", with({stored("__MACOSX/._manifest.json", "x")}), RejectCode::entry_not_allowed},
      {"manifest twice", with({stored("manifest.json", kManifest)}), RejectCode::entry_duplicate},
      {"folder with data", with({folder_with_data}), RejectCode::entry_too_large},
      {"persona of 65537 bytes", with({stored("personas/fr.md", std::string(65537, 'a'))}),
       RejectCode::entry_too_large},
      {"both avatars",
       with({stored("avatar.png", png(8, 8)), stored("avatar.jpg", jpeg_with_frame(8, 8, false))}),
       RejectCode::avatar_invalid},
      {"no manifest", raw_zip({stored("personas/en.md", "x")}), RejectCode::manifest_missing},
      {"no persona", raw_zip({stored("manifest.json", kManifest)}), RejectCode::persona_missing},
      {"seventeen personas", raw_zip(seventeen), RejectCode::too_many_entries},
      {"crc of a persona", with({bad_crc}), RejectCode::archive_invalid},
      {"manifest with null",
       raw_zip({stored("manifest.json", manifest_with(R"(,"minAppVersion":null)")),
                stored("personas/en.md", "x")}),
       RejectCode::manifest_invalid},
      {"manifest not an object", raw_zip({stored("manifest.json", "[]"), stored("personas/en.md", "x")}),
       RejectCode::manifest_invalid},
      {"manifest with license",
       raw_zip(
           {stored("manifest.json", manifest_with(R"(,"license":"MIT")")), stored("personas/en.md", "x")}),
       RejectCode::manifest_field_invalid},
      {"blank persona", with({stored("personas/fr.md", " \n\t\r\n")}), RejectCode::persona_invalid},
      {"persona with BOM", with({stored("personas/fr.md", "\xEF\xBB\xBFHi")}), RejectCode::persona_invalid},
      {"persona with NUL", with({stored("personas/fr.md", std::string("a\0b", 3))}),
       RejectCode::persona_invalid},
      {"persona not UTF-8", with({stored("personas/fr.md", "\xC3\x28")}), RejectCode::persona_invalid},
      {"png too wide", with({stored("avatar.png", png(1025, 10))}), RejectCode::avatar_invalid},
      {"jpeg scan before frame",
       with({stored("avatar.jpg", std::string("\xFF\xD8\xFF\xDA\x00\x08\0\0\0\0\0\0", 12))}),
       RejectCode::avatar_invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(c.archive), c.code)
        << c.what << ": got " << (code_of(c.archive) ? reject_code_text(*code_of(c.archive)) : "accepted");
  }
}

TEST(AssistantPackage, SizeLimitsAreExact) {
  EXPECT_EQ(code_of(with({stored("personas/fr.md", std::string(65536, 'a'))})), std::nullopt);
  EXPECT_EQ(code_of(with({stored("avatar.png", png(1024, 1024))})), std::nullopt);
  EXPECT_EQ(code_of(with({stored("avatar.jpg", jpeg_with_frame(600, 800, true))})), std::nullopt);
  // A deflated persona is read through the inflater and its size test.
  EXPECT_EQ(code_of(with({deflated("personas/fr.md", std::string(60000, 'b'))})), std::nullopt);
  EXPECT_EQ(code_of(with({deflated("personas/fr.md", std::string(65537, 'b'))})),
            RejectCode::entry_too_large);
}

TEST(AssistantPackage, ManifestFields) {
  struct Case {
    std::string members;  // appended to a valid manifest, or a whole manifest when it starts with "{"
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {R"(,"description":{},"prompts":{},"skills":[],"permissions":[])", true},
      {R"(,"description":{"en":"Line one\n\tLine two"})", true},
      {R"(,"prompts":{"en":["a","b","c","d","e","f"]})", true},
      {R"(,"prompts":{"en":["a","b","c","d","e","f","g"]})", false},
      {R"(,"prompts":{"en":[]})", false},
      {R"(,"skills":[{"source":"builtin","id":"search"},{"id":"notes","source":"store"}])", true},
      {R"(,"skills":[{"id":"search","source":"builtin"},{"id":"search","source":"store"}])", false},
      {R"(,"skills":[{"id":"con","source":"store"}])", false},
      {R"(,"skills":[{"id":"x","source":"web"}])", false},
      {R"(,"permissions":["shell","activeUser"])", true},
      {R"(,"permissions":["shell","shell"])", false},
      {R"(,"permissions":["Shell"])", false},
      {R"(,"minAppVersion":"2.0.0")", true},
      {R"(,"minAppVersion":"2.0")", false},
      {R"({"schemaVersion":2,"kind":"assistant","id":"w","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"skill","id":"w","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"store-w","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"local-w","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"local","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A"}})",
       true},
      {R"({"schemaVersion":1,"kind":"assistant","id":"aux","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"w","version":"1.0.0","name":{"en":"W"}})", false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"w","version":"1.0.0","name":{},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"w","version":"1.0.0","name":{"EN":"W"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"w","version":"1.0.0","name":{"en":"two\nlines"},"author":{"id":"a","name":"A"}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"w","version":"1.0.0","name":{"en":"W"},"author":{"id":"a","name":"A","x":1}})",
       false},
      {R"({"schemaVersion":1,"kind":"assistant","id":"w","version":"1.0.0","name":{"en":"W"},"author":{"name":"A","id":"con"}})",
       true},
  };
  for (const auto& c : cases) {
    const std::string manifest = c.members.starts_with("{") ? c.members : manifest_with(c.members);
    EXPECT_EQ(parse_manifest(manifest).has_value(), c.accepted) << manifest;
  }
}

TEST(AssistantPackage, WriteThenInspectGivesTheSameContents) {
  auto manifest = parse_manifest(manifest_with(
      R"(,"description":{"en":"Writes."},"prompts":{"en":["Draft a letter"]},"skills":[{"id":"notes","source":"store"}],)"
      R"("permissions":[],"minAppVersion":"1.0.0")"));
  ASSERT_TRUE(manifest);
  const Avatar avatar{png(64, 64), false};
  const auto bytes = write_assistant_package(*manifest, {{"zh-CN", "中文\r\n"}, {"en", "English"}}, avatar);
  ASSERT_TRUE(bytes);
  const auto package = inspect_assistant_package(*bytes);
  ASSERT_TRUE(package) << reject_code_text(package.error());
  EXPECT_EQ(package->manifest, *manifest);
  ASSERT_EQ(package->personas.size(), 2u);
  EXPECT_EQ(package->personas[0], (Persona{"en", "English"}));
  EXPECT_EQ(package->personas[1], (Persona{"zh-CN", "中文\r\n"}));
  EXPECT_EQ(package->avatar, avatar);

  // Writing the inspected package again gives the same bytes.
  std::vector<std::pair<std::string, std::string>> personas;
  for (const auto& p : package->personas) personas.emplace_back(p.locale, p.text);
  EXPECT_EQ(write_assistant_package(package->manifest, personas, package->avatar), bytes);

  // The manifest's members are in canonical order.
  const auto canonical = manifest->to_canonical_bytes();
  EXPECT_TRUE(canonical.starts_with(R"({"author":{"id":"acme","name":"Acme"},"description":)")) << canonical;
  EXPECT_NE(canonical.find(R"("schemaVersion":1,"skills":)"), std::string::npos);
}

TEST(AssistantPackage, WriterRefusesTwoPersonasOfOneLocale) {
  auto manifest = parse_manifest(kManifest);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(write_assistant_package(*manifest, {{"en", "a"}, {"en", "b"}}, std::nullopt));
}

TEST(AssistantPackage, JpegHeaders) {
  EXPECT_TRUE(avatar_is_valid(true, jpeg_with_frame(1024, 1, true)));
  EXPECT_FALSE(avatar_is_valid(true, jpeg_with_frame(0, 5, false)));
  EXPECT_FALSE(avatar_is_valid(true, jpeg_with_frame(5, 1025, false)));
  // Fill bytes before a marker are skipped.
  std::string filled("\xFF\xD8\xFF\xFF", 4);
  filled += jpeg_with_frame(10, 10, false).substr(2);
  EXPECT_TRUE(avatar_is_valid(true, filled));
  // A DHT segment (C4) is not a frame header; the walk goes past it.
  std::string dht("\xFF\xD8\xFF\xC4\x00\x04\0\0", 8);
  EXPECT_TRUE(avatar_is_valid(true, dht + jpeg_with_frame(10, 10, false).substr(2)));
  EXPECT_FALSE(avatar_is_valid(true, "\xFF\xD8\xFF\xE0\x00\x01"));
  EXPECT_FALSE(avatar_is_valid(true, png(8, 8)));
  EXPECT_FALSE(avatar_is_valid(false, jpeg_with_frame(8, 8, false)));
}

}  // namespace
