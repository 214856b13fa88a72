// Who owns a rule file: dotted ids whose files look like another's locale,
// two spellings of one name, and the locales a marketplace install owns.

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;

namespace {

// Checks which assistant a rule file on disk belongs to when its name can be read two ways:
// `a.en-US.md` is either the en-US rule of `a` or the unlocalized rule of an assistant `a.en-US`.
// The fixture brings up the service before a test, which then puts rows and files in place by hand
// and asks the service to read, write, refuse or delete. A file that is not the asker's reads as
// empty text, while a write to it gives an error.
class Ownership : public AssistantTest {
 protected:
  void SetUp() override {
    AssistantTest::SetUp();
    start();
    serve();
  }

  // Puts the install row straight into the database, so no package is needed. `rule_locales` is
  // the text these tests turn on: a locale listed there makes that localized file the install's
  // own.
  void market_install(const std::string& key, const std::string& rule_locales) {
    exec(
        "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
        "tier, "
        "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
        "updated_at, status, rule_locales) VALUES ('assistant', ?, ?, '1.0.0', 'aa', 1, 'community', 'a', "
        "'A', "
        "1, 1, 1, 1, 1, 'active', ?)",
        key + "-item", key, rule_locales);
  }

  // A failed read comes back as `<error>`, so it cannot pass for the empty text that stands for
  // somebody else's file.
  std::string own(const std::string& id, std::optional<std::string> locale) {
    auto text = run(service->read_own_file(rules(), id, std::move(locale)));
    EXPECT_TRUE(text) << id;
    return text.value_or("<error>");
  }
};

TEST_F(Ownership, ADottedIdsFileIsNotAnotherAssistantsLocale) {
  create_ok(R"({"id":"a","name":"A","preset_agent_type":"codex"})");
  // New ids may not hold a dot; an older version's row may, and the start
  // carries it into a definition.
  exec(
      "INSERT INTO assistants (id, name, preset_agent_type, created_at, updated_at) VALUES ('a.en-US', "
      "'Dotted', 'codex', 1, 1)");
  start();
  write_file(rules() / "a.en-US.md", "dotted assistant's rule");
  write_file(rules() / "a.md", "a's rule");
  write_file(rules() / "a.fr.md", "a en français");

  EXPECT_EQ(own("a", "en-US"), "");
  EXPECT_EQ(own("a.en-US", std::nullopt), "dotted assistant's rule");
  const auto refused = run(service->write_rule("a", std::string("en-US"), "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "That file belongs to another assistant");
  // en-US comes before fr in the fallback order, yet the French text is returned: `a.en-US.md` is
  // not a candidate for `a`.
  EXPECT_EQ(run(service->rule_in_another_language("a", "de")).value_or("?"), "a en français");

  EXPECT_EQ(run(service->delete_rule("a")).value_or(false), true);
  EXPECT_TRUE(std::filesystem::exists(rules() / "a.en-US.md"));
  EXPECT_FALSE(std::filesystem::exists(rules() / "a.md"));
  EXPECT_FALSE(std::filesystem::exists(rules() / "a.fr.md"));
  // `value_or(true)` makes an error fail here too; a second delete must succeed and report that
  // nothing was removed.
  EXPECT_EQ(run(service->delete_rule("a")).value_or(true), false);
}

TEST_F(Ownership, AnotherSpellingOfAMarketAssistantOwnsNothing) {
  market_install("store-shop", "en-US");
  write_file(rules() / "store-shop.en-US.md", "market rule");
  write_file(rules() / "store-shop.zh-CN.md", "unlisted");
  write_file(rules() / "store-shop.md", "unlocalized");

  EXPECT_EQ(own("store-shop", "en-US"), "market rule");
  EXPECT_EQ(own("store-shop", "zh-CN"), "");
  EXPECT_EQ(own("store-shop", std::nullopt), "");
  EXPECT_EQ(own("Store-Shop", "en-US"), "");
  for (const auto& result : {run(service->refuse_foreign_file("Store-Shop", std::string("en-US"))),
                             run(service->refuse_foreign_file("store-shop", std::string("zh-CN")))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AssistantError::Kind::Forbidden);
  }
  EXPECT_TRUE(run(service->refuse_foreign_file("store-shop", std::string("en-US"))));
  // Removal takes every file under the market assistant's own id.
  EXPECT_TRUE(run(service->remove_assistant_md_files(rules(), "store-shop")));
  EXPECT_FALSE(std::filesystem::exists(rules() / "store-shop.zh-CN.md"));
  EXPECT_FALSE(std::filesystem::exists(rules() / "store-shop.md"));
}

TEST_F(Ownership, TheUnlocalizedFileOfADottedIdCanBelongToAMarketAssistant) {
  // The locale is listed as `EN-us` and the file is named `en-US`, so the match has to ignore
  // case.
  market_install("shop", "EN-us");
  write_file(rules() / "shop.en-US.md", "the market's en-US rule");
  EXPECT_EQ(own("shop.en-US", std::nullopt), "");
  const auto refused = run(service->refuse_foreign_file("shop.en-US", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AssistantError::Kind::Forbidden);
  // An install that lists no locale owns no localized file.
  market_install("bare", "");
  write_file(rules() / "bare.en-US.md", "x");
  EXPECT_EQ(own("bare", "en-US"), "");
  EXPECT_EQ(run(service->rule_in_another_language("bare", "fr")).value_or("?"), "");
}

TEST_F(Ownership, RuleInAnotherLanguageFollowsTheFallbackOrder) {
  // zh-CN and en-US lead; the others follow in byte order. `en-us` is not taken for `en-US`, so it
  // sorts between `de-DE` and `fr-FR`.
  EXPECT_EQ(rule_fallback_order({"fr-FR", "en-US", "de-DE", "zh-CN", "en-us"}),
            (std::vector<std::string>{"zh-CN", "en-US", "de-DE", "en-us", "fr-FR"}));
  // Whitespace alone counts as no rule, so the first choice, zh-CN, is passed over and English is
  // found.
  write_file(rules() / "w.zh-CN.md", " \n\t");
  write_file(rules() / "w.en-US.md", "english");
  write_file(rules() / "w.de-DE.md", "deutsch");
  EXPECT_EQ(run(service->rule_in_another_language("w", "ja-JP")).value_or("?"), "english");
  // The language asked for is left out of the search: zh-CN is blank, en-US is excluded, and de-DE
  // is next.
  EXPECT_EQ(run(service->rule_in_another_language("w", "en-US")).value_or("?"), "deutsch");
}

}  // namespace
