/*
 * Pins the exact JSON of the package and market records. Requests are checked from a table that
 * pairs an input, either JSON text or a query string, with the text the record writes back or with
 * the full error message. Replies are built by hand from two minimal builders, written with
 * `as_text`, and compared as a whole or, for the larger nested ones, by fragments. Member order is
 * part of what is compared. The reply tests keep changing the same objects, so the order of their
 * statements matters.
 */
#include "mirbex/api_types/market.hpp"

#include <gtest/gtest.h>

#include "mirbex/api_types/assistant_package.hpp"
#include "record_check.hpp"

namespace mirbex::api_types::market {
namespace {

using namespace testing;
using namespace assistant_package;

// Absent optional fields are written back as null here, unlike in the replies below, which leave
// them out. A record can also be read from an array, by position: `["Ann","1.0.0"]` fills
// `author_name` and `version`, and the missing `locale` becomes null. For the same reason `[]`
// reads where the fields are all optional. Error columns count from 1 and point at the end of what
// was refused: the string in `{"confirm":"true"}` ends at column 17, its closing brace at 18.
TEST(PackageAndMarketRequests, Read) {
  const ReadCase cases[] = {
      text_case<ExportAssistantPackageRequest>(R"({"author_name":"Ann"})",
                                               R"({"author_name":"Ann","version":null,"locale":null})"),
      text_case<ExportAssistantPackageRequest>(R"(["Ann","1.0.0"])",
                                               R"({"author_name":"Ann","version":"1.0.0","locale":null})"),
      text_case<ExportAssistantPackageRequest>("{}", "error: missing field `author_name` at line 1 column 2"),
      // The package service judges `on_conflict`.
      query_case<InstallAssistantPackageQuery>(
          "", R"({"expected_sha256":null,"locale":null,"on_conflict":null})"),
      query_case<InstallAssistantPackageQuery>(
          "on_conflict=replace&locale=de-DE&expected_sha256=ab",
          R"({"expected_sha256":"ab","locale":"de-DE","on_conflict":"replace"})"),
      query_case<InspectAssistantPackageQuery>("locale=ja-JP", R"({"locale":"ja-JP"})"),
      query_case<MarketEntriesQuery>("kind=skill", R"({"kind":"skill"})"),
      query_case<MarketEntriesQuery>("", R"({"kind":null})"),
      text_case<InspectMarketAssistantRequest>("{}", R"({"locale":null})"),
      text_case<InspectMarketAssistantRequest>("[]", R"({"locale":null})"),
      text_case<InstallMarketAssistantRequest>(R"({"expected_version":"1.2.0"})",
                                               "error: missing field `expected_sha256` at line 1 column 28"),
      text_case<InstallMarketAssistantRequest>(
          R"(["1.2.0","abc"])", R"({"expected_version":"1.2.0","expected_sha256":"abc","locale":null})"),
      // A false confirmation reads; the routes refuse it.
      text_case<MarketConfirmRequest>(R"({"confirm":false})", R"({"confirm":false})"),
      text_case<MarketConfirmRequest>("{}", "error: missing field `confirm` at line 1 column 2"),
      text_case<MarketConfirmRequest>(
          R"({"confirm":"true"})",
          "error: invalid type: string \"true\", expected a boolean at line 1 column "
          "17"),
  };
  check_reads(cases);
}

// Sets just the fields that the shortest written form needs and leaves the rest at their defaults.
// The first expectation in the next test spells these values out, so a change here must be made
// there too.
AssistantPackageInspection bare_inspection() {
  AssistantPackageInspection i;
  i.sha256 = "ab";
  i.size = 10;
  i.id = "writer";
  i.version = "1.0.0";
  i.install_id = "writer";
  i.name = {{"en-US", "Writer"}};
  i.author = {"u1", "Ann"};
  // Locale, text and count of invisible characters, in that order.
  i.resolved.name = {"en-US", "Writer", 0};
  i.resolved.rules_locale = "en-US";
  return i;
}

TEST(AssistantPackageInspection, Written) {
  AssistantPackageInspection i = bare_inspection();
  // `installed`, `locales` and `rules` weren't set, yet they are written as false and empty
  // arrays. `description`, `prompts`, `skills`, `permissions`, `min_app_version` and `avatar` are
  // left out while they hold nothing.
  EXPECT_EQ(
      as_text(i),
      R"({"sha256":"ab","size":10,"id":"writer","version":"1.0.0","install_id":"writer","installed":false,)"
      R"("name":{"en-US":"Writer"},"author":{"id":"u1","name":"Ann"},"locales":[],)"
      R"("resolved":{"name":{"locale":"en-US","text":"Writer","invisible_chars":0},"rules_locale":"en-US"},)"
      R"("rules":[]})");
  // Fills in the fields missing above. Their place in the text comes from the record and not from
  // the order of assignment: `author` was set first, in the builder, but is written after
  // `description` and `prompts`.
  i.installed = true;
  i.description = {{"en-US", "d"}};
  i.prompts = {{"en-US", {"p"}}};
  i.skills = {{"s1", "store"}};
  i.permissions = {"network"};
  i.min_app_version = "0.1.0";
  i.locales = {"en-US"};
  i.avatar = "avatar.png";
  // The count 1 goes with the text "d", which has no invisible character, so this also shows that
  // the writer puts out the stored number and doesn't count for itself.
  i.resolved.description = ResolvedText{"en-US", "d", 1};
  i.resolved.prompts = ResolvedPrompts{"en-US", {"p"}, 2};
  // The 9 is the length of "Be brief." in bytes.
  i.rules = {{"en-US", "Be brief.", 9, 0}};
  EXPECT_EQ(
      as_text(i),
      R"({"sha256":"ab","size":10,"id":"writer","version":"1.0.0","install_id":"writer","installed":true,)"
      R"("name":{"en-US":"Writer"},"description":{"en-US":"d"},"prompts":{"en-US":["p"]},)"
      R"("author":{"id":"u1","name":"Ann"},"skills":[{"id":"s1","source":"store"}],)"
      R"("permissions":["network"],"min_app_version":"0.1.0","locales":["en-US"],"avatar":"avatar.png",)"
      R"("resolved":{"name":{"locale":"en-US","text":"Writer","invisible_chars":0},)"
      R"("description":{"locale":"en-US","text":"d","invisible_chars":1},)"
      R"("prompts":{"locale":"en-US","items":["p"],"invisible_chars":2},"rules_locale":"en-US"},)"
      R"("rules":[{"locale":"en-US","content":"Be brief.","bytes":9,"invisible_chars":0}]})");

  // Each omission is given as kind, name and reason. The three kinds check the spelling of the
  // enum in JSON, where `RuleFile` becomes `rule_file`.
  ExportAssistantPackageResponse e{"writer-1.0.0.zip",
                                   "UEsDBA==",
                                   {{ExportOmissionKind::Skill, "s", "custom_skill"},
                                    {ExportOmissionKind::RuleFile, "x.md", "invalid_locale_name"},
                                    {ExportOmissionKind::Avatar, "avatar.gif", "blank"}}};
  EXPECT_EQ(
      as_text(e),
      R"({"file_name":"writer-1.0.0.zip","package_base64":"UEsDBA==","omitted":[{"kind":"skill","name":"s",)"
      R"("reason":"custom_skill"},{"kind":"rule_file","name":"x.md","reason":"invalid_locale_name"},)"
      R"({"kind":"avatar","name":"avatar.gif","reason":"blank"}]})");
}

// The numbers 3 to 7 and the size 10 all differ, so two swapped fields would show in the text.
// `assistant_id`, `revocation`, `listed` and `needs_reinstall` stay unset, for the tests to fill
// in or to check as defaults.
MarketInstallRecord install_record() {
  MarketInstallRecord r;
  r.kind = "assistant";
  r.id = "writer";
  r.version = "1.0.0";
  r.package_sha256 = "ab";
  r.package_size = 10;
  r.tier = "official";
  r.author = {"u1", "Ann"};
  r.catalog_cert_serial = 3;
  r.catalog_sequence = 4;
  r.catalog_issued_at = 5;
  r.installed_at = 6;
  r.updated_at = 7;
  r.status = "active";
  return r;
}

TEST(MarketReplies, Written) {
  // The short form of a catalog status. `attention` is written even at 0, while the unset catalog
  // fields don't appear.
  MarketCatalogStatus disabled;
  disabled.status = "disabled";
  disabled.code = "not_configured";
  EXPECT_EQ(as_text(disabled), R"({"status":"disabled","code":"not_configured","attention":0})");

  MarketCatalogStatus ok;
  ok.status = "ok";
  ok.brand = "b";
  ok.sequence = 1;
  ok.cert_serial = 2;
  ok.issued_at = 3;
  ok.expires_at = 4;
  ok.min_client_version = "0.1.0";
  ok.client_version = "0.1.49";
  ok.client_meets_minimum = true;
  ok.entries = 5;
  // Zero here and -1 in the next field are both written: a field is left out for being unset, not
  // for its value. "No entries revoked" thus stays distinct from "not known".
  ok.revoked = 0;
  ok.accepted_at = -1;
  ok.last_refresh = MarketLastRefresh{8, false, "timeout"};
  ok.attention = 2;
  EXPECT_EQ(
      as_text(ok),
      R"({"status":"ok","brand":"b","sequence":1,"cert_serial":2,"issued_at":3,"expires_at":4,)"
      R"("min_client_version":"0.1.0","client_version":"0.1.49","client_meets_minimum":true,"entries":5,)"
      R"("revoked":0,"accepted_at":-1,"last_refresh":{"at":8,"ok":false,"reason":"timeout"},"attention":2})");

  MarketInstallRecord record = install_record();
  // `needs_reinstall` is written from its default, false, whereas the unset `assistant_id`,
  // `revocation` and `listed` are missing from the text.
  EXPECT_EQ(
      as_text(record),
      R"({"kind":"assistant","id":"writer","version":"1.0.0","package_sha256":"ab","package_size":10,)"
      R"("tier":"official","author":{"id":"u1","name":"Ann"},"catalog_cert_serial":3,"catalog_sequence":4,)"
      R"("catalog_issued_at":5,"installed_at":6,"updated_at":7,"status":"active","needs_reinstall":false})");

  MarketEntry entry;
  entry.kind = "assistant";
  entry.id = "writer";
  entry.version = "1.1.0";
  entry.tier = "community";
  entry.author = {"u1", "Ann"};
  entry.package = {"cd", 11};
  // Positional: name, name_en, summary, description, category, icon.
  entry.display = {"Writer", "Writer", "s", "d", "c", "i"};
  entry.action = "install";
  EXPECT_EQ(
      as_text(entry),
      R"({"kind":"assistant","id":"writer","version":"1.1.0","tier":"community","author":{"id":"u1",)"
      R"("name":"Ann"},"package":{"sha256":"cd","size":11},"display":{"name":"Writer","name_en":"Writer",)"
      R"("summary":"s","description":"d","category":"c","icon":"i"},"invisible_chars":0,"action":"install"})");

  // The record is completed before it goes into `entry`, and `entry` before it goes into
  // `inspection`, so the nested text below shows all of these changes.
  record.assistant_id = "writer";
  record.status = "revoked_kept";
  record.revocation = MarketRevocationInfo{"unsafe", 1, 2, 0};
  record.listed = true;
  entry.min_app_version = "0.1.0";
  entry.install_block = "revoked";
  entry.installed = record;
  entry.action = "none";
  MarketInspection inspection{entry, bare_inspection(), "update", std::nullopt, {}};
  // From here on fragments are compared, since the entry and the package are matched in full
  // elsewhere. The fragments begin or end with neighbouring keys, so they check the position of a
  // member as well as its value.
  const std::string text = as_text(inspection);
  // An unset `installed_version` must be left out and not written as null.
  EXPECT_EQ(text.find("installed_version"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(,"min_app_version":"0.1.0","display":)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("install_block":"revoked","installed":{"kind":"assistant","id":"writer",)"
                      R"("assistant_id":"writer",)"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("status":"revoked_kept","revocation":{"reason":"unsafe","revoked_at":1,"applied_at":2,)"
                R"("invisible_chars":0},"needs_reinstall":false,"listed":true},"action":"none"})"),
      std::string::npos)
      << text;
  // `skills` is written as `[]` when empty, unlike the `skills` of the package inspection, which
  // disappears.
  EXPECT_TRUE(text.ends_with(R"(,"conflict":"update","skills":[]})")) << text;
  // Once set, `installed_version` appears between `conflict` and `skills`.
  inspection.installed_version = "1.0.0";
  inspection.skills = {{"pdf", "builtin", "builtin"}};
  EXPECT_TRUE(as_text(inspection)
                  .ends_with(R"(,"conflict":"update","installed_version":"1.0.0","skills":[{"id":"pdf",)"
                             R"("source":"builtin","state":"builtin"}]})"));

  const std::vector<MarketConversationHold> holds = {{"c1", "a1", "writer", "1.0.0", "revoked", 5, 0},
                                                     {"c2", "a1", "writer", "1.0.0", "r\u200b", -5, 1}};
  EXPECT_EQ(
      as_text(holds),
      R"([{"conversation_id":"c1","assistant_id":"a1","id":"writer","version":"1.0.0","reason":"revoked",)"
      R"("held_at":5,"invisible_chars":0},{"conversation_id":"c2","assistant_id":"a1","id":"writer",)"
      R"("version":"1.0.0","reason":"r)"
      "\u200b"
      R"(","held_at":-5,"invisible_chars":1}])");
  EXPECT_EQ(as_text(std::vector<MarketConversationHold>{}), "[]");

  MarketRefreshResult refresh{disabled, {install_record()}};
  // The start is enough: it shows that the catalog status has the same form when nested as when
  // written alone, and that the records follow as an array.
  EXPECT_TRUE(as_text(refresh).starts_with(
      R"({"catalog":{"status":"disabled","code":"not_configured","attention":0},"newly_revoked":[{"kind":)"));
  MarketInstallResult result;
  // `source`, `enabled` and `sort_order` aren't set here; "user", true and 0 in the expected text
  // are the assistant record's defaults.
  result.assistant.id = "writer";
  result.assistant.name = "Writer";
  result.assistant.preset_agent_type = "claude";
  result.record = install_record();
  result.outcome = "installed";
  EXPECT_TRUE(as_text(result).starts_with(
      R"({"assistant":{"id":"writer","source":"user","name":"Writer","enabled":true,"sort_order":0,)"
      R"("preset_agent_type":"claude"},"record":{"kind":"assistant",)"));
  EXPECT_TRUE(as_text(result).ends_with(R"(,"outcome":"installed"})"));
  // Set last, so that the check above sees the reply without it. It is written after `outcome`.
  result.local_twin = "writer-2";
  EXPECT_TRUE(as_text(result).ends_with(R"(,"outcome":"installed","local_twin":"writer-2"})"));
}

}  // namespace
}  // namespace mirbex::api_types::market
