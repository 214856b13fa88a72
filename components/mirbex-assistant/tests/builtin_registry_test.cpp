// The built-in assistants: the shipped content, the manifest's typing rules
// and the choice between the embedded folder and a folder on disk.

#include <gtest/gtest.h>

#include <set>

#include "assistant_fixture.hpp"
#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/builtin.hpp"
#include "mirbex/assistant/retired.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/text.hpp"

using namespace mirbex::assistant;
using assistant_testing::builtin_record;
using assistant_testing::write_asset_folder;
using mirbex::common::testing::LogCapture;
using mirbex::common::testing::ScopedEnv;
using mirbex::common::testing::TempDir;

namespace {

// The test below compares whole sets, so an extra id fails as well as a missing one. The size,
// thirteen, also stands as a plain number in the BuiltinSource table and lies behind the 38 rule
// files.
const std::set<std::string> kShippedIds = {"word-creator",
                                           "ppt-creator",
                                           "excel-creator",
                                           "morph-ppt",
                                           "morph-ppt-3d",
                                           "pitch-deck-creator",
                                           "dashboard-creator",
                                           "academic-paper",
                                           "financial-model-creator",
                                           "cowork",
                                           "ui-ux-pro-max",
                                           "beautiful-mermaid",
                                           "word-form-creator"};

// The JPEG's size from its first start-of-frame segment.
std::pair<int, int> jpeg_size(const std::string& bytes) {
  // Starts at 2 to step over the two-byte start-of-image marker. There is no increment here
  // because the step depends on the length of the segment just read, and `i + 9 < size` keeps the
  // furthest read, `i + 8`, inside the string.
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    // The length is big-endian. The casts matter because a plain char may be signed, and a byte of
    // 0x80 or more would then spoil the result. Bytes 00 10 give 16.
    const auto length =
        (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    // 0xC0 is a baseline frame and 0xC2 a progressive one. After the length comes one precision
    // byte at `i + 4`, then the height before the width, so 04 00 at `i + 5` reads as a height of
    // 1024.
    if (marker == 0xC0 || marker == 0xC2) {
      const int height =
          (static_cast<unsigned char>(bytes[i + 5]) << 8) | static_cast<unsigned char>(bytes[i + 6]);
      const int width =
          (static_cast<unsigned char>(bytes[i + 7]) << 8) | static_cast<unsigned char>(bytes[i + 8]);
      return {width, height};
    }
    // The length counts its own two bytes but not the marker's two, hence the 2. A segment at 2
    // with length 16 puts the next marker at 20.
    i += 2 + static_cast<std::size_t>(length);
  }
  return {0, 0};
}

TEST(ShippedAssistants, ThirteenWithTheirRulesAndAvatars) {
  const auto registry = BuiltinAssistantRegistry::load_embedded();
  std::set<std::string> ids;
  std::size_t rule_files = 0;
  for (const auto* record : registry.all()) {
    ids.insert(record->id);
    EXPECT_FALSE(is_retired_builtin_id(record->id));
    EXPECT_EQ(record->preset_agent_type, "mirbex");
    EXPECT_EQ(record->name_i18n.at("en-US"), record->name);
    EXPECT_EQ(record->prompts_i18n.at("en-US"), record->prompts);
    EXPECT_EQ(record->prompts.size(), 3u);
    EXPECT_FALSE(record->enabled_skills.empty());
    const auto avatar = registry.avatar_asset(record->id);
    ASSERT_TRUE(avatar) << record->id;
    EXPECT_EQ(avatar->extension, "jpg");
    EXPECT_EQ(sniff_image_format(avatar->bytes), "jpg");
    EXPECT_EQ(jpeg_size(avatar->bytes), std::make_pair(1024, 1024)) << record->id;
    // Rules in English, Russian and Chinese (3D Morph without Russian);
    // Ukrainian has texts but no rules.
    for (const char* locale : {"en-US", "ru-RU", "zh-CN"}) {
      const auto rule = registry.rule_bytes(record->id, locale);
      // The locale is wrapped in a string_view because comparing two `const char*` would compare
      // addresses, not text.
      const bool expected = !(record->id == "morph-ppt-3d" && std::string_view(locale) == "ru-RU");
      EXPECT_EQ(rule.has_value(), expected) << record->id << " " << locale;
      if (!rule) continue;
      ++rule_files;
      EXPECT_TRUE(mirbex::common::text::is_valid_utf8(*rule));
      EXPECT_TRUE(rule->starts_with("# ")) << record->id << " " << locale;
      EXPECT_GE(rule->size(), 900u) << record->id << " " << locale;
    }
    EXPECT_FALSE(registry.rule_bytes(record->id, "uk-UA"));
  }
  EXPECT_EQ(ids, kShippedIds);
  // 13 assistants in 3 locales make 39, less the one Russian file that 3D Morph lacks.
  EXPECT_EQ(rule_files, 38u);
  for (const auto& id : kShippedIds) EXPECT_TRUE(registry.has(id));
  EXPECT_FALSE(registry.has("Word-Creator"));
}

struct ManifestCase {
  const char* name;
  std::string manifest;
  bool accepted;
  std::size_t assistants = 0;
};

TEST(BuiltinManifest, OneFaultRefusesTheWholeManifest) {
  const std::string a = builtin_record("a");
  // A missing `version` or `assistants` is accepted, but an explicit null is not; null is fine for
  // the optional texts but not for a list; and `skill_file` refuses the manifest by being present,
  // even as null. In that row the fault sits in the second record, so the sound first one shows
  // that nothing is kept in part.
  const ManifestCase cases[] = {
      {"records", R"({"version":"1.0.0","assistants":[)" + a + "," + builtin_record("b") + "]}", true, 2},
      {"no version", R"({"assistants":[)" + a + "]}", true, 1},
      {"no assistants", R"({"version":"1"})", true, 0},
      {"unknown keys", R"({"x":1,"assistants":[)" + builtin_record("a", R"("colour":"red")") + "]}", true, 1},
      {"null optional texts",
       R"({"assistants":[)" + builtin_record("a", R"("description":null,"avatar":null,"rule_file":null)") +
           "]}",
       true, 1},
      {"same id twice", R"({"assistants":[)" + a + "," + builtin_record("a", R"("name":"later")") + "]}",
       true, 1},
      {"legacy skill_file in the second record",
       R"({"assistants":[)" + a + "," + builtin_record("b", R"("skill_file":null)") + "]}", false},
      {"no agent type",
       R"({"assistants":[{"id":"a","name":"A"}]}", false},
      {"null list", R"({"assistants":[)" +
           builtin_record("a", R"("enabled_skills":null)") + "]}",
       false},
      {"number in a list", R"({"assistants":[)" + builtin_record("a", R"("prompts":[1])") + "]}", false},
      {"record of another type", R"({"assistants":["a"]})", false},
      {"null assistants", R"({"assistants":null})", false},
      {"null version", R"({"version":null})", false},
      {"trailing text", R"({"assistants":[]} x)", false},
      {"not an object", R"([1])", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The capture has to exist before the load, which is when the warning is written.
    LogCapture log("mirbex_assistant::builtin", spdlog::level::warn);
    const auto registry = BuiltinAssistantRegistry::load_from_dir(write_asset_folder(dir.path, c.manifest));
    EXPECT_EQ(registry.size(), c.assistants) << c.name;
    EXPECT_EQ(log.count("Built-in manifest parse failed: "), c.accepted ? 0 : 1) << c.name << "\n"
                                                                                 << log.text();
    if (!c.accepted) {
      EXPECT_FALSE(registry.has("a")) << c.name;
    }
  }
  {
    // The table showed that a repeated id leaves one assistant, but not which; the name shows that
    // the later record wins.
    TempDir dir;
    const auto registry = BuiltinAssistantRegistry::load_from_dir(write_asset_folder(
        dir.path,
        R"({"assistants":[)" + builtin_record("a") + "," + builtin_record("a", R"("name":"later")") + "]}"));
    EXPECT_EQ(registry.find("a")->name, "later");
  }
}

TEST(BuiltinManifest, TheRetiredSkillFileKeyAndTypeFaultsAreDescribed) {
  auto skill = parse_manifest_value(mirbex::Json::parse(
      R"({"assistants":[{"id":"a","name":"A","preset_agent_type":"x","skill_file":null}]})"));
  ASSERT_FALSE(skill);
  // This message is compared whole, while the two type faults below are searched for the name of
  // the struct that failed to parse: `true` stands where a record belongs, and 5 where the whole
  // document does.
  EXPECT_EQ(skill.error(), "builtin assistant legacy field `skill_file` is no longer supported");
  auto record = parse_manifest_value(mirbex::Json::parse(R"({"assistants":[true]})"));
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().find("struct BuiltinAssistant"), std::string::npos) << record.error();
  auto document = parse_manifest_value(mirbex::Json::parse("5"));
  ASSERT_FALSE(document);
  EXPECT_NE(document.error().find("struct BuiltinManifest"), std::string::npos) << document.error();
}

TEST(BuiltinSource, TheVariableChoosesAFolderOrFallsBackToTheEmbeddedOne) {
  TempDir dir;
  // Holds a single assistant, so the registry's size tells the sources apart: 1 for this folder,
  // 13 for the embedded set, 0 for a path without a manifest.
  const auto folder =
      write_asset_folder(dir.path / "assets", R"({"assistants":[)" + builtin_record("only") + "]}");
  std::filesystem::create_directories(dir.path / "empty");
  assistant_testing::write_file(dir.path / "plain-file", "x");
  struct SourceCase {
    const char* name;
    std::optional<std::string> value;
    std::size_t assistants;
    const char* logged;
  };
  // What decides on the fallback is whether the path exists. A missing path and an empty value
  // both lead to the embedded set with a warning; an existing path without a manifest, even a
  // regular file, gives an empty registry instead.
  const SourceCase cases[] = {
      {"unset", std::nullopt, 13, nullptr},
      {"a folder", folder.string(), 1, nullptr},
      {"a missing path", (dir.path / "missing").string(), 13,
       "MIRBEX_BUILTIN_ASSISTANTS_PATH points to missing directory; falling back to embedded assets"},
      {"empty", "", 13,
       "MIRBEX_BUILTIN_ASSISTANTS_PATH points to missing directory; falling back to embedded assets"},
      {"a folder without manifest", (dir.path / "empty").string(), 0, "Built-in manifest missing at "},
      {"a regular file", (dir.path / "plain-file").string(), 0, "Built-in manifest missing at "},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("MIRBEX_BUILTIN_ASSISTANTS_PATH", c.value);
    LogCapture log("mirbex_assistant::builtin", spdlog::level::warn);
    const auto registry = BuiltinAssistantRegistry::load();
    EXPECT_EQ(registry.size(), c.assistants) << c.name;
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1) << c.name << "\n" << log.text();
    } else {
      EXPECT_EQ(log.text(), "") << c.name;
    }
  }
  // The table matched this warning without its path, which depends on the temporary folder. Here
  // the message must name the full path of the assistants.json that was looked for.
  ScopedEnv env;
  env.set("MIRBEX_BUILTIN_ASSISTANTS_PATH", (dir.path / "empty").string());
  LogCapture log("mirbex_assistant::builtin", spdlog::level::warn);
  BuiltinAssistantRegistry::load();
  EXPECT_TRUE(log.contains((dir.path / "empty" / "assistants.json").string())) << log.text();
}

TEST(BuiltinFiles, RulesAndAvatarsAreReadFromTheFolderAtEachCall) {
  TempDir dir;
  // The records differ in how they name files: with a `{locale}` placeholder or without, and with
  // an avatar that has an upper-case extension, is an emoji, has no extension, is nothing but an
  // extension, or names a file that isn't written.
  const auto folder = write_asset_folder(
      dir.path,
      R"({"assistants":[)" +
          builtin_record("a", R"("rule_file":"rules/a.{locale}.md","avatar":"avatars/a.JPG")") + "," +
          builtin_record("emoji", R"("avatar":"🤖","rule_file":"rules/shared.md")") + "," +
          builtin_record("bare", R"("avatar":"avatars/picture")") + "," +
          builtin_record("dotted", R"("avatar":".png")") + "," +
          builtin_record("missing", R"("avatar":"avatars/none.png")") + "]}",
      {{"rules/a.en-US.md", "first"},
       {"rules/shared.md", "one for all"},
       {"avatars/a.JPG", "jpeg"},
       {"avatars/picture", "bytes"}});
  const auto registry = BuiltinAssistantRegistry::load_from_dir(folder);
  EXPECT_EQ(registry.rule_bytes("a", "en-US"), "first");
  // The placeholder leads to rules/a.fr-FR.md, which doesn't exist, and English isn't used in its
  // place. An empty locale finds nothing either.
  EXPECT_FALSE(registry.rule_bytes("a", "fr-FR"));
  EXPECT_FALSE(registry.rule_bytes("a", ""));
  EXPECT_EQ(registry.rule_bytes("emoji", "fr-FR"), "one for all");
  EXPECT_FALSE(registry.rule_bytes("nobody", "en-US"));
  // Changes the file after the registry was loaded and the rule read once: the same object must
  // return the new text, so the bytes can't be cached.
  assistant_testing::write_file(folder / "rules/a.en-US.md", "edited");
  EXPECT_EQ(registry.rule_bytes("a", "en-US"), "edited");

  const auto jpg = registry.avatar_asset("a");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->bytes, "jpeg");
  // The extension comes from the file's name, in lower case: `a.JPG` gives `jpg`, although the
  // bytes are just the word jpeg and no image.
  EXPECT_EQ(jpg->extension, "jpg");
  const auto bare = registry.avatar_asset("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->extension, std::nullopt);
  // No file stands behind these three: the emoji isn't a path into the folder, and neither `.png`
  // nor avatars/none.png was written.
  EXPECT_FALSE(registry.avatar_asset("emoji"));
  EXPECT_FALSE(registry.avatar_asset("dotted"));
  EXPECT_FALSE(registry.avatar_asset("missing"));
}

}  // namespace
