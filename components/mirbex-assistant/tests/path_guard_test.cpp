// Ids, locales and spellings: what becomes a file name and what is refused.

#include "mirbex/assistant/path_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "mirbex/assistant/service.hpp"
#include "mirbex/assistant/spelling.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"

using namespace mirbex::assistant;

namespace {

// The refusal text of an id, or "" when it passes.
std::string id_refusal(std::string_view id) {
  // Both outcomes become plain text, so a table row can hold "" for an id that passes and the
  // exact message for one that does not.
  auto valid = validate_assistant_id(id);
  return valid ? std::string() : valid.error().message();
}

// Kept apart from id_refusal because the two validators disagree on purpose: "my.assistant" passes
// there and is refused here for its dot.
std::string new_id_refusal(std::string_view id) {
  auto valid = validate_new_assistant_id(id);
  return valid ? std::string() : valid.error().message();
}

// One id with the answer of both validators. A row with any_id empty and new_id filled is an id
// that stays usable where it is already stored but cannot be given to a new assistant.
struct IdCase {
  std::string id;
  std::string any_id;  // validate_assistant_id
  std::string new_id;  // validate_new_assistant_id
};

TEST(AssistantIds, AreSingleFileNameComponentsOnEveryDesktopDisk) {
  const std::string sep = "Invalid assistant id: must not contain a path separator";
  const std::string device = "Invalid assistant id: must not be a reserved device name";
  const std::string dot = "Invalid assistant id: must not contain '.'";
  const std::string space = "Invalid assistant id: must not contain whitespace";
  const std::string control = "Invalid assistant id: must not contain control characters";
  // The id with a NUL needs its length of 3 spelled out; built from the bare literal the string
  // would end at the NUL and be just "a", which passes. In the rows where the general rules refuse
  // an id, the rules for new ids give the same text, so new ids add rules and replace none.
  const IdCase cases[] = {
      {"", "Invalid assistant id: must not be empty", "Invalid assistant id: must not be empty"},
      {"writer", "", ""},
      {"a/b", sep, sep},
      {"a\\b", sep, sep},
      {"a/..:", sep, sep},  // the first rule met wins
      {"a..b", "Invalid assistant id: must not contain '..'", "Invalid assistant id: must not contain '..'"},
      {"c:x", "Invalid assistant id: must not contain ':'", "Invalid assistant id: must not contain ':'"},
      {"a\tb", control, control},
      {"a\u0085b", control, control},
      {std::string("a\0b", 3), control, control},
      // Device names Windows reserves, whatever follows the first dot.
      {"CON", device, device},
      {"con.md", device, device},
      {"nul .txt", device, device},
      {"aux.backup.md", device, device},
      {"com1", device, device},
      {"com0", device, device},
      {"LPT9", device, device},
      {"lpt9.backup", device, device},
      {"COM\u00B3", device, device},
      {"com10", "", ""},
      {"lpt", "", ""},
      {"conx", "", ""},
      {"console.md", "", dot},
      {" con", "", space},
      // Linux allows these names; the rules refuse them all the same.
      {"my.assistant", "", dot},
      {"my assistant", "", space},
      {"my\u00A0assistant", "", space},
      {"my\u3000assistant", "", space},
      {"local-x", "",
       "Invalid assistant id: must not start with 'local-' (kept for assistants imported from a package "
       "file)"},
      {"Store-abc", "",
       "Invalid assistant id: must not start with 'store-' (kept for assistants installed from the "
       "marketplace)"},
      {"STORE-", "",
       "Invalid assistant id: must not start with 'store-' (kept for assistants installed from the "
       "marketplace)"},
      {"store", "", ""},
      {"local", "", ""},
      {"\u00E9crivain", "", ""},
      // Only new ids have a length limit: a stored id stays usable.
      {std::string(200, 'a'), "", ""},
      {std::string(201, 'a'), "", "Invalid assistant id: must not be longer than 200 bytes"},
      {std::string(10'000, 'a'), "", "Invalid assistant id: must not be longer than 200 bytes"},
  };
  for (const auto& c : cases) {
    // The id is streamed after the comparison because the loop gives each row the same line number
    // in a failure.
    EXPECT_EQ(id_refusal(c.id), c.any_id) << "id " << c.id;
    EXPECT_EQ(new_id_refusal(c.id), c.new_id) << "new id " << c.id;
  }
}

TEST(AssistantIds, RefusalsAreLoggedWithTheIdAndTheReason) {
  // The capture has to exist before the validators run, since the counts below are read from it.
  mirbex::common::testing::LogCapture log("mirbex_assistant::path_guard", spdlog::level::warn);
  ASSERT_FALSE(validate_assistant_id("a/b"));
  ASSERT_FALSE(validate_new_assistant_id("a.b"));
  ASSERT_FALSE(validate_locale("x/y"));
  // Each count is exactly 1, so a refusal that was logged twice would fail here as well as one
  // that was not logged.
  EXPECT_EQ(
      log.count("rejected unsafe assistant id assistant_id=a/b reason=must not contain a path separator"), 1)
      << log.text();
  EXPECT_EQ(log.count("rejected the id of a new assistant assistant_id=a.b reason=must not contain '.'"), 1);
  EXPECT_EQ(log.count("rejected unsafe assistant locale locale=x/y reason=must not contain a path separator"),
            1);
  // Of a long refused text, a short beginning is quoted.
  log.clear();
  // The log was cleared just before, so the size measured below belongs to these two refusals
  // alone.
  ASSERT_FALSE(validate_new_assistant_id(std::string(10'000, 'a')));
  // The slash at the end is what makes this locale refusable; it stands far behind the part that
  // gets quoted.
  ASSERT_FALSE(validate_locale(std::string(5'000, 'l') + "/"));
  const auto logged = log.text();
  // Two quotes of 100 characters leave about 400 bytes for the fixed texts of both lines. Quoting
  // either input whole, 10,000 or 5,001 bytes, would break the bound.
  EXPECT_LT(logged.size(), 600u) << logged.size();
  EXPECT_EQ(log.count("assistant_id=" + std::string(100, 'a')), 1);
  EXPECT_EQ(log.count("locale=" + std::string(100, 'l')), 1);
}

TEST(AssistantLocales, PassUnlessTheyCouldLeaveTheirFolder) {
  // No locale and an empty one both pass. "xx_weird" passes too: this check looks at what a file
  // name can do, not at whether the text is a language tag.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"en-US", ""},
      {"xx_weird", ""},
      {"../x", "Invalid locale: must not contain a path separator"},
      {"en..US", "Invalid locale: must not contain '..'"},
      {"c:", "Invalid locale: must not contain ':'"},
      {std::string("en\0US", 5), "Invalid locale: must not contain control characters"},
  };
  for (const auto& [locale, refusal] : cases) {
    // The view borrows from the string in the table row, which outlives the call; a missing locale
    // leaves the view empty instead of pointing at "".
    std::optional<std::string_view> view;
    if (locale) view = *locale;
    auto valid = validate_locale(view);
    EXPECT_EQ(valid ? std::string() : valid.error().message(), refusal) << locale.value_or("<none>");
  }
}

TEST(LocaleTags, AreALanguageAndSubtagsOfLettersAndDigits) {
  // Case does not matter ("EN-us"), and a subtag may be digits alone ("419").
  for (const char* tag : {"en", "en-US", "zh-CN", "EN-us", "sr-Latn-RS", "es-419", "zh-Hans-CN"})
    EXPECT_TRUE(is_locale_tag(tag)) << tag;
  // The hyphens at the end, at the start and doubled each make an empty part. "english" fails by
  // the length of its language, "en-toolongpart" by that of its subtag.
  for (const char* other : {"", "e", "en_US", "english", "en-", "-en", "en--US", "en-toolongpart", "\u00E9n"})
    EXPECT_FALSE(is_locale_tag(other)) << other;
}

TEST(Spelling, FoldsByFullCaseMappingBothWays) {
  EXPECT_EQ(folded("Writer"), "writer");
  // The sharp s becomes "SS" in upper case and then "ss", which is why both spellings meet at
  // "strasse". Lowering alone would keep them apart.
  EXPECT_EQ(folded("stra\u00DFe"), "strasse");
  EXPECT_EQ(folded("STRASSE"), "strasse");
  // Upper then lower case: final sigma is chosen by position.
  EXPECT_EQ(folded("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  EXPECT_TRUE(spelling_twins("STRASSE", "stra\u00DFe"));
  EXPECT_TRUE(spelling_twins("writer", "Writer"));
  // Twins must differ as written: the same text twice folds alike but is the same name, not
  // another spelling of it.
  EXPECT_FALSE(spelling_twins("writer", "writer"));
  EXPECT_FALSE(spelling_twins("writer", "writers"));
  // No normalisation: a precomposed and a decomposed letter stay apart.
  EXPECT_FALSE(spelling_twins("\u00E9", "e\u0301"));
}

TEST(Spelling, AFileUnderItsExactNameIsNoOtherSpelling) {
  mirbex::common::testing::TempDir dir;
  std::filesystem::create_directories(dir.path);
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the checks look at the disk.
  std::ofstream(dir.path / "Foo.png") << "x";
  // The name asked for is the very one created, so the answer is the same on disks that ignore
  // case and disks that do not.
  EXPECT_FALSE(exists_under_another_name(dir.path / "Foo.png"));
  EXPECT_FALSE(exists_under_another_name(dir.path / "missing.png"));
  // The result reads the other way round from exists_under_another_name: true here means nothing
  // was refused.
  EXPECT_TRUE(refuse_another_spelling(dir.path / "Foo.png"));
  EXPECT_TRUE(refuse_another_spelling(dir.path / "missing.png"));
}

TEST(GeneratedUserIds, AreTimeAndFourHexDigitsAndPassTheRulesForNewIds) {
  // The length is fixed at 7 + 13 + 1 + 4 = 25 characters. The hex part has to keep its leading
  // zeros, or a small value would give fewer than four digits and fail the match.
  const std::regex form("custom-[0-9]{13}-[0-9a-f]{4}");
  for (int i = 0; i < 20; ++i) {
    const auto id = generate_user_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(validate_new_assistant_id(id)) << id;
  }
}

}  // namespace
