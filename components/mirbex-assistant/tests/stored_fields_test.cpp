// The stored text forms, the responses built from stored rows, avatars'
// stored pairs and the validation of defaults.

#include <gtest/gtest.h>

#include <functional>

#include "mirbex/assistant/avatar.hpp"
#include "mirbex/assistant/builtin.hpp"
#include "mirbex/assistant/codec.hpp"
#include "mirbex/assistant/defaults.hpp"
#include "mirbex/assistant/service.hpp"
#include "mirbex/common/record.hpp"

using namespace mirbex::assistant;
using mirbex::api_types::assistant::AssistantDefaultListRequest;
using mirbex::api_types::assistant::AssistantDefaultScalarRequest;
using mirbex::api_types::assistant::AssistantDefaultsRequest;

namespace {

// Base row for the tests in this namespace, each of which changes only the fields it is about.
// List columns start as "[]" and map columns as "{}", the encoded forms of empty, while fields not
// set here keep the row type's own initial values.
mirbex::db::AssistantDefinitionRow definition() {
  mirbex::db::AssistantDefinitionRow row;
  row.definition_id = "asstdef_1";
  row.assistant_key = "writer";
  row.source = "user";
  row.owner_type = "user";
  row.name = "Writer";
  row.name_i18n = "{}";
  row.description_i18n = "{}";
  row.avatar_type = "none";
  row.agent_backend = "mirbex";
  row.rule_resource_type = "user_file";
  row.recommended_prompts = "[]";
  row.recommended_prompts_i18n = "{}";
  row.default_model_mode = "auto";
  row.default_permission_mode = "auto";
  // Skills are fixed to an empty list while model, permission and mcps are auto, so the detail
  // test can show a fixed default that has no value to print.
  row.default_skills_mode = "fixed";
  row.default_skill_ids = "[]";
  row.custom_skill_names = "[]";
  row.default_disabled_builtin_skill_ids = "[]";
  row.default_mcps_mode = "auto";
  row.default_mcp_ids = "[]";
  return row;
}

std::string message_of(const AssistantError& e) { return e.to_string(); }

// Encoding has one exact spelling, without spaces, while decoding accepts any valid JSON of the
// right shape plus absent or empty text. The cases below mark where that tolerance ends.
TEST(StoredTexts, AreCompactAndDecodedStrictly) {
  EXPECT_EQ(encode_str_list(StrList{}), "[]");
  // An absent list stays absent instead of turning into "[]", so a caller can still tell "not
  // given" from "given but empty".
  EXPECT_EQ(encode_str_list(std::optional<StrList>()), std::nullopt);
  EXPECT_EQ(encode_str_list(StrList{"a", "b \"q\""}), R"(["a","b \"q\""])");
  EXPECT_EQ(encode_str_map(StrMap{}), "{}");
  EXPECT_EQ(encode_list_map(ListMap{{"en", {"x"}}}), R"({"en":["x"]})");

  // Decoding drops that distinction: a null column, an empty string and "[]" all read as an empty
  // list.
  EXPECT_EQ(decode_str_list(std::nullopt).value(), StrList{});
  EXPECT_EQ(decode_str_list("").value(), StrList{});
  EXPECT_EQ(decode_str_list("[]").value(), StrList{});
  EXPECT_EQ(decode_str_map("").value(), StrMap{});
  // A repeated key is no error; the later entry wins, so "k" ends as "b".
  EXPECT_EQ(decode_str_map(R"({"k":"a","k":"b"})").value(), (StrMap{{"k", "b"}}));
  // Only a zero-length text stands for empty. A lone space, text after the closing bracket, the
  // JSON null literal and an element that is not a string all fail.
  const std::pair<const char*, const char*> list_faults[] = {
      {"[1]", "decode list: "}, {" ", "decode list: "}, {"[] x", "decode list: "}, {"null", "decode list: "}};
  for (const auto& [text, prefix] : list_faults) {
    auto decoded = decode_str_list(text);
    ASSERT_FALSE(decoded) << text;
    // A stored text that does not decode is an Internal error, not a BadRequest, since it comes
    // from the database and not from the caller.
    EXPECT_EQ(decoded.error().kind(), AssistantError::Kind::Internal);
    EXPECT_TRUE(decoded.error().message().starts_with(prefix)) << decoded.error().message();
  }
  // The same strictness holds for maps, and "[]" is refused here because an empty array is not an
  // empty object.
  for (const char* text : {" ", "null", "[]", R"({"a":1})"}) {
    auto decoded = decode_str_map(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_TRUE(decoded.error().message().starts_with("decode map: ")) << decoded.error().message();
  }
  // Each value must be an array; a bare string is not wrapped into a list of one.
  EXPECT_FALSE(decode_list_map(R"({"a":"b"})"));
}

// Two stored lists are compared after decoding, so spacing does not matter, while the order of the
// elements does.
TEST(StoredTexts, ListsCompareByTheirStrings) {
  EXPECT_TRUE(same_json_list(std::nullopt, "[]"));
  EXPECT_TRUE(same_json_list("", "[]"));
  EXPECT_TRUE(same_json_list(R"([ "a" ])", R"(["a"])"));
  EXPECT_FALSE(same_json_list(R"(["a","b"])", R"(["b","a"])"));
  // A text that does not parse equals nothing, not even an identical copy of itself, so a false
  // result does not prove that the two texts differ.
  EXPECT_FALSE(same_json_list("not json", "not json"));
  EXPECT_EQ(normalize_json_array_string(std::nullopt).value(), "[]");
  EXPECT_EQ(normalize_json_array_string("").value(), "[]");
  // Normalizing decodes and encodes again: spaces between elements go, but duplicates and order
  // stay. It neither sorts nor removes repeats.
  EXPECT_EQ(normalize_json_array_string(R"([ "a" , "a" ])").value(), R"(["a","a"])");
  EXPECT_FALSE(normalize_json_array_string(" "));
  EXPECT_FALSE(normalize_json_array_string("[1]"));
}

TEST(AssistantSummaries, FillAndLeaveOutTheirKeys) {
  auto row = definition();
  // Without an overlay the summary falls back to enabled true and sort order 0, and takes
  // preset_agent_type from the row's agent_backend.
  auto bare = definition_to_response(row, std::nullopt).value();
  // Comparing the whole text pins the key order as well as the values, and shows that empty or
  // unset members are left out instead of being written as null or [].
  EXPECT_EQ(mirbex::common::record::write_text(bare),
            R"({"id":"writer","source":"user","name":"Writer","enabled":true,"sort_order":0,)"
            R"("preset_agent_type":"mirbex"})");

  // "generated" is a stored source that responses do not show: the expected text below still
  // reports "user".
  row.source = "generated";
  row.default_model_mode = "fixed";
  row.default_model_value = "gpt-x";
  row.name_i18n = R"({"fr-FR":"Écrivain"})";
  // Stored and response names differ: default_skill_ids comes out as enabled_skills, and
  // recommended_prompts_i18n as prompts_i18n.
  row.default_skill_ids = R"(["docx"])";
  row.recommended_prompts_i18n = R"({"en-US":["hi"]})";
  row.avatar_type = "user_asset";
  // A local path never appears in the response; the avatar route built from the assistant key,
  // /api/assistants/writer/avatar, takes its place.
  row.avatar_value = "/work/assistant-avatars/writer.png";
  // Filled by position, so reordering the row's fields would silently change this test. After the
  // id come enabled, sort order, agent and last-used time; "codex" replaces the row's "mirbex",
  // and the final 1 and 2 do not reach the summary.
  mirbex::db::AssistantOverlayRow overlay{"asstdef_1", false, -3, "codex", 1700, 1, 2};
  auto full = definition_to_response(row, overlay).value();
  EXPECT_EQ(
      mirbex::common::record::write_text(full),
      R"({"id":"writer","source":"user","name":"Writer","name_i18n":{"fr-FR":"Écrivain"},)"
      R"("avatar":"/api/assistants/writer/avatar","enabled":false,"sort_order":-3,"preset_agent_type":"codex",)"
      R"("enabled_skills":["docx"],"prompts_i18n":{"en-US":["hi"]},"models":["gpt-x"],"last_used_at":1700})");

  // models is filled only when the mode is fixed and a value exists. This step removes the value
  // and keeps the mode; the next one sets the mode to auto and leaves a value behind, and both
  // must give an empty list.
  row.default_model_value.reset();
  EXPECT_TRUE(definition_to_response(row, overlay)->models.empty());
  row.default_model_mode = "auto";
  row.default_model_value = "kept";
  EXPECT_TRUE(definition_to_response(row, overlay)->models.empty());
  row.source = "builtin";
  EXPECT_EQ(definition_to_response(row, overlay)->source,
            mirbex::api_types::assistant::AssistantSource::Builtin);

  // The first stored text that does not parse fails the conversion.
  row.name_i18n = "{";
  // Two texts are broken on purpose. The expected "decode map: " prefix shows that the error came
  // from name_i18n, because a fault in the prompts list would start with "decode list: ".
  row.recommended_prompts = "not json";
  auto broken = definition_to_response(row, overlay);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("decode map: ")) << message_of(broken.error());
}

// Arguments two to four are the overlay, the preference row and the rule text. With all three
// empty, the detail is built from the definition alone.
TEST(AssistantDetails, TakeTheRuleTextOrTheInlineRule) {
  auto row = definition();
  row.default_mcps_mode = "fixed";
  row.default_mcp_ids = R"(["fs"])";
  auto detail = definition_to_detail_response(row, std::nullopt, std::nullopt, "").value();
  // Empty groups such as prompts, capabilities and preferences still appear as {}, and
  // rules.content is written even when it is "". The fixed but empty skills list prints only its
  // mode, while the fixed mcps list also prints its value.
  EXPECT_EQ(
      mirbex::common::record::write_text(detail),
      R"({"id":"writer","source":"user","profile":{"name":"Writer"},"state":{"enabled":true,"sort_order":0},)"
      R"("engine":{"agent_backend":"mirbex"},"rules":{"content":"","storage_mode":"user_file"},"prompts":{},)"
      R"("defaults":{"model":{"mode":"auto"},"permission":{"mode":"auto"},"skills":{"mode":"fixed"},)"
      R"("mcps":{"mode":"fixed","value":["fs"]}},"capabilities":{},"preferences":{}})");
  row.rule_inline_content = "inline rule";
  // An empty rule text falls back to the inline rule stored in the row.
  EXPECT_EQ(definition_to_detail_response(row, std::nullopt, std::nullopt, "")->rules.content, "inline rule");
  // Only zero length triggers that fallback: two spaces count as rule text and are returned
  // untrimmed.
  EXPECT_EQ(definition_to_detail_response(row, std::nullopt, std::nullopt, "  ")->rules.content, "  ");
  // Also filled by position: "m" is the last model id, and the encoded list ["s"] has to come out
  // decoded as last_skill_ids.
  mirbex::db::AssistantPreferenceRow preference{"asstdef_1", "m", std::nullopt, R"(["s"])", "[]", "[]", 1, 1};
  auto with_preference = definition_to_detail_response(row, std::nullopt, preference, "").value();
  EXPECT_EQ(with_preference.preferences.last_model_id, "m");
  EXPECT_EQ(with_preference.preferences.last_skill_ids, StrList{"s"});
}

TEST(StoredAvatars, AreClassifiedByWhatTheTextNames) {
  // Surrounding blanks are trimmed first, and nothing left means "none". A URL or a name with an
  // image extension is an asset, with the source choosing between user_asset and builtin_asset;
  // other text is an emoji. ".png" has nothing before its extension, so it lands among the emoji.
  const std::tuple<const char*, std::optional<std::string>, StoredAvatar> cases[] = {
      {"user", std::nullopt, {"none", std::nullopt}},
      {"user", "  ", {"none", std::nullopt}},
      {"user", " 🤖 ", {"emoji", "🤖"}},
      {"user", "smile.png", {"user_asset", "smile.png"}},
      {"user", ".png", {"emoji", ".png"}},
      {"user", "https://x/y", {"user_asset", "https://x/y"}},
      {"builtin", "avatars/a.jpg", {"builtin_asset", "avatars/a.jpg"}},
  };
  for (const auto& [source, avatar, stored] : cases) EXPECT_EQ(serialize_avatar(source, avatar), stored);

  auto row = definition();
  // Values that already work as an address (https, data, file or an avatar route, even one for
  // another assistant) are shown as stored. A plain path or file name is replaced by the route of
  // this row's own key, "writer".
  const std::pair<std::string, std::optional<std::string>> shown[] = {
      {"https://cdn/x.png", "https://cdn/x.png"},
      {"data:image/png;base64,AA", "data:image/png;base64,AA"},
      {"file:///tmp/x.png", "file:///tmp/x.png"},
      {"/api/assistants/other/avatar", "/api/assistants/other/avatar"},
      {"/work/assistant-avatars/writer.png", "/api/assistants/writer/avatar"},
      {"smile.png", "/api/assistants/writer/avatar"},
  };
  for (const auto& [value, display] : shown) {
    row.avatar_type = "user_asset";
    row.avatar_value = value;
    EXPECT_EQ(avatar_display_value(row), display) << value;
  }
  row.avatar_type = "emoji";
  row.avatar_value = "🤖";
  EXPECT_EQ(avatar_display_value(row), "🤖");
}

// Scalar defaults such as the model need a value when fixed, while list defaults may be fixed to
// nothing. Modes are matched exactly, without trimming or case folding.
TEST(Defaults, ModesAreExactAndFixedValuesRequired) {
  // The second member is the expected refusal; an empty string means the request is accepted.
  const std::tuple<AssistantDefaultScalarRequest, std::string> scalars[] = {
      {{"auto", "ignored"}, ""},
      {{"fixed", " x "}, ""},
      {{"fixed", "   "}, "defaults.model.value is required when mode='fixed'"},
      {{"fixed", std::nullopt}, "defaults.model.value is required when mode='fixed'"},
      {{"Auto", std::nullopt}, "defaults.model.mode must be 'auto' or 'fixed', got 'Auto'"},
      {{" auto", std::nullopt}, "defaults.model.mode must be 'auto' or 'fixed', got ' auto'"},
  };
  for (const auto& [request, refusal] : scalars) {
    // The first argument is the field path that opens each refusal message, so one validator can
    // serve several defaults.
    auto valid = validate_scalar_default("defaults.model", request);
    EXPECT_EQ(valid ? std::string() : valid.error().message(), refusal) << request.mode;
  }
  // Blanks count only for the check that a value is present. The accepted value keeps its spaces,
  // so " x " is stored as given.
  EXPECT_EQ(validate_scalar_default("p", {"fixed", " x "})->value, " x ");
  // Under auto a supplied value is accepted but dropped, so a leftover choice cannot take effect.
  EXPECT_EQ(validate_scalar_default("p", {"auto", "v"})->value, std::nullopt);
  EXPECT_EQ(validate_list_default("p", {"auto", {"a"}})->value, "[]");
  // A fixed empty list is valid and means "none", unlike a fixed scalar without a value, which is
  // refused above.
  EXPECT_EQ(validate_list_default("p", {"fixed", {}})->value, "[]");
  // Order, repeats and empty strings pass through unchanged; validation does not clean up the
  // list.
  EXPECT_EQ(validate_list_default("p", {"fixed", {"b", "a", "b", ""}})->value, R"(["b","a","b",""])");

  // Model and mcps are both invalid, and only the model's message comes back: checking stops at
  // the first fault, with the model ahead of mcps.
  AssistantDefaultsRequest both_wrong;
  both_wrong.model = AssistantDefaultScalarRequest{"sometimes", std::nullopt};
  both_wrong.mcps = AssistantDefaultListRequest{"never", {}};
  auto overrides = SerializedDetailOverrides::from_parts(std::nullopt, both_wrong);
  ASSERT_FALSE(overrides);
  EXPECT_EQ(overrides.error().message(), "defaults.model.mode must be 'auto' or 'fixed', got 'sometimes'");

  AssistantDefaultsRequest auto_model;
  auto_model.model = AssistantDefaultScalarRequest{"auto", "x"};
  // An empty prompts vector is a real override and becomes "[]", whereas the nullopt passed in the
  // last check of this test leaves no override at all.
  auto parts = SerializedDetailOverrides::from_parts(std::vector<std::string>{}, auto_model).value();
  EXPECT_EQ(parts.recommended_prompts, "[]");
  EXPECT_EQ(parts.default_model_mode, "auto");
  // The value is an optional inside an optional. The outer one says the request set the model
  // default; the inner one is empty because auto carries no value, so "x" is gone. Merging the two
  // levels would lose the difference between clearing a value and not mentioning it.
  ASSERT_TRUE(parts.default_model_value.has_value());
  EXPECT_EQ(*parts.default_model_value, std::nullopt);
  // Skills were not part of the request, so their mode stays unset, in contrast to the model's set
  // but empty value.
  EXPECT_FALSE(parts.default_skills_mode);
  EXPECT_TRUE(SerializedDetailOverrides::from_parts(std::nullopt, std::nullopt)->empty());
}

// An error has two faces: to_string keeps the full message, while to_api_error picks the status,
// the code and the text a client sees.
TEST(ErrorMapping, EachVariantHasItsOneHttpError) {
  struct Case {
    AssistantError error;
    std::string display;
    int status;
    std::string code;
    // Expected response body; an empty string skips the body check in the loop below.
    std::string body;
  };
  // Conflict, market refused, package conflict and revoked all share status 409, so clients must
  // tell them apart by code. Forbidden and internal errors replace the message with a fixed
  // sentence: "secret detail" shows in the display text but not in the body. A refused market
  // request also repeats its reason under details.
  const Case cases[] = {
      {AssistantError::not_found("x"), "Not found: x", 404, "NOT_FOUND",
       R"({"success":false,"error":"x","code":"NOT_FOUND"})"},
      {AssistantError::bad_request("b"), "Bad request: b", 400, "BAD_REQUEST",
       R"({"success":false,"error":"b","code":"BAD_REQUEST"})"},
      {AssistantError::forbidden("f"), "Forbidden: f", 403, "FORBIDDEN",
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})"},
      {AssistantError::conflict("c"), "Conflict: c", 409, "CONFLICT",
       R"({"success":false,"error":"c","code":"CONFLICT"})"},
      {AssistantError::internal("secret detail"), "Internal error: secret detail", 500, "INTERNAL_ERROR",
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {AssistantError::market_refused("install_in_progress"), "Marketplace refused: install_in_progress", 409,
       "MARKET_REFUSED",
       R"({"success":false,"error":"The marketplace request was refused (install_in_progress).","code":"MARKET_REFUSED","details":{"reason":"install_in_progress"}})"},
      {AssistantError::package_rejected("archive_too_large"), "Package rejected: archive_too_large", 422,
       "PACKAGE_REJECTED", ""},
      {AssistantError::package_conflict("p"), "Package conflict: p", 409, "PACKAGE_CONFLICT", ""},
      {AssistantError::catalog_rejected("c"), "Catalog rejected: c", 422, "CATALOG_REJECTED", ""},
      {AssistantError::market_unreachable("m"), "Marketplace unreachable: m", 502, "MARKET_UNREACHABLE", ""},
      {AssistantError::revoked("store-a"), "Assistant revoked: store-a", 409, "ASSISTANT_REVOKED", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    const auto api = c.error.to_api_error();
    EXPECT_EQ(api.status(), c.status) << c.display;
    EXPECT_EQ(api.code(), c.code) << c.display;
    if (!c.body.empty()) {
      EXPECT_EQ(api.body_text(), c.body);
    }
  }
  // The debug form names the variant and quotes the message, unlike the display form "Not found:
  // x".
  EXPECT_EQ(AssistantError::not_found("x").debug(), R"(NotFound("x"))");
  // Not-found and conflict keep their kind and message when they come from the database. A failed
  // query becomes an internal error with a prefix, so by the table above its client gets a 500
  // with the generic text.
  EXPECT_EQ(AssistantError::from_db(mirbex::db::DbError::not_found("x")), AssistantError::not_found("x"));
  EXPECT_EQ(AssistantError::from_db(mirbex::db::DbError::conflict("c")), AssistantError::conflict("c"));
  EXPECT_EQ(AssistantError::from_db(mirbex::db::DbError::query("boom")),
            AssistantError::internal("Database query failed: boom"));
}

}  // namespace

namespace {

// A shipped built-in with every field set, some texts needing escapes.
BuiltinAssistant full_builtin() {
  BuiltinAssistant b;
  b.id = "writer";
  b.name = "Writer";
  // The second name is given as UTF-8 bytes, so the checks also cover text outside ASCII.
  b.name_i18n = {{"en", "Writer"}, {"zh", "\xe5\x86\x99\xe4\xbd\x9c"}};
  b.description = "Writes \"well\"";
  // The line break must be escaped in JSON, which has more than one valid spelling for it; the
  // "escape form" case below relies on that.
  b.description_i18n = {{"en", "Writes\nlong texts"}};
  b.avatar = "writer.svg";
  b.preset_agent_type = "mirbex";
  b.enabled_skills = {"docx", "pdf"};
  b.custom_skill_names = {"house style"};
  b.disabled_builtin_skills = {"web"};
  b.rule_file = "writer/{locale}.md";
  b.prompts = {"Draft a letter", "Tab\there"};
  b.prompts_i18n = {{"en", {"Draft a letter"}}, {"fr", {"Une lettre", "Deux"}}};
  return b;
}

// The row a write of `p` leaves.
mirbex::db::AssistantDefinitionRow row_of(const mirbex::db::UpsertAssistantDefinitionParams& p) {
  mirbex::db::AssistantDefinitionRow r;
  r.definition_id = p.definition_id;
  r.assistant_key = p.assistant_key;
  r.source = p.source;
  r.owner_type = p.owner_type;
  r.source_ref = p.source_ref;
  r.source_version = p.source_version;
  r.source_hash = p.source_hash;
  r.name = p.name;
  r.name_i18n = p.name_i18n;
  r.description = p.description;
  r.description_i18n = p.description_i18n;
  r.avatar_type = p.avatar_type;
  r.avatar_value = p.avatar_value;
  r.agent_backend = p.agent_backend;
  r.rule_resource_type = p.rule_resource_type;
  r.rule_resource_ref = p.rule_resource_ref;
  r.rule_inline_content = p.rule_inline_content;
  r.recommended_prompts = p.recommended_prompts;
  r.recommended_prompts_i18n = p.recommended_prompts_i18n;
  r.default_model_mode = p.default_model_mode;
  r.default_model_value = p.default_model_value;
  r.default_permission_mode = p.default_permission_mode;
  r.default_permission_value = p.default_permission_value;
  r.default_skills_mode = p.default_skills_mode;
  r.default_skill_ids = p.default_skill_ids;
  r.custom_skill_names = p.custom_skill_names;
  r.default_disabled_builtin_skill_ids = p.default_disabled_builtin_skill_ids;
  r.default_mcps_mode = p.default_mcps_mode;
  r.default_mcp_ids = p.default_mcp_ids;
  return r;
}

}  // namespace

// The field-wise check agrees with writing the definition and comparing:
// an unchanged row holds the built-in, a change of any one field does not
// (the model and permission defaults are the row's own and always kept).
TEST(BuiltinDefinition, HeldExactlyWhenAWriteWouldChangeNothing) {
  using Row = mirbex::db::AssistantDefinitionRow;
  // One deviation from the baseline: change edits the stored row, shipped edits the built-in. A
  // null shipped leaves the built-in as it is.
  struct Case {
    const char* name;
    std::function<void(Row&)> change;
    std::function<void(BuiltinAssistant&)> shipped;
  };
  // The table names deviations but no expected results, since the loop works those out. The
  // spaced, trailing and escape-form cases keep the same JSON meaning and alter only the stored
  // bytes, and "prompts cut" drops the closing bracket so that the text no longer parses.
  const Case cases[] = {
      {"unchanged", [](Row&) {}, nullptr},
      {"definition id", [](Row& r) { r.definition_id = "asstdef_other"; }, nullptr},
      {"key", [](Row& r) { r.assistant_key = "writer2"; }, nullptr},
      {"source", [](Row& r) { r.source = "user"; }, nullptr},
      {"owner", [](Row& r) { r.owner_type = "user"; }, nullptr},
      {"source ref", [](Row& r) { r.source_ref = "other"; }, nullptr},
      {"no source ref", [](Row& r) { r.source_ref.reset(); }, nullptr},
      {"source version", [](Row& r) { r.source_version = "1"; }, nullptr},
      {"source hash", [](Row& r) { r.source_hash = "h"; }, nullptr},
      {"name", [](Row& r) { r.name = "Writer "; }, nullptr},
      {"name i18n value", [](Row& r) { r.name_i18n = R"({"en":"Writer","zh":"x"})"; }, nullptr},
      {"name i18n spaced", [](Row& r) { r.name_i18n.insert(1, " "); }, nullptr},
      {"name i18n trailing", [](Row& r) { r.name_i18n += " "; }, nullptr},
      {"description", [](Row& r) { r.description = "Writes well"; }, nullptr},
      {"no description", [](Row& r) { r.description.reset(); }, nullptr},
      {"description i18n escape form",
       [](Row& r) { r.description_i18n = R"({"en":"Writes\u000along texts"})"; }, nullptr},
      {"description i18n empty", [](Row& r) { r.description_i18n = "{}"; }, nullptr},
      {"avatar type", [](Row& r) { r.avatar_type = "emoji"; }, nullptr},
      {"avatar value", [](Row& r) { r.avatar_value = "other.svg"; }, nullptr},
      {"agent", [](Row& r) { r.agent_backend = "claude"; }, nullptr},
      {"rule type", [](Row& r) { r.rule_resource_type = "none"; }, nullptr},
      {"rule ref", [](Row& r) { r.rule_resource_ref.reset(); }, nullptr},
      {"rule inline", [](Row& r) { r.rule_inline_content = "text"; }, nullptr},
      {"prompts order", [](Row& r) { r.recommended_prompts = R"(["Tab\there","Draft a letter"])"; }, nullptr},
      {"prompts cut", [](Row& r) { r.recommended_prompts.pop_back(); }, nullptr},
      {"prompts i18n",
       [](Row& r) { r.recommended_prompts_i18n = R"({"en":["Draft a letter"],"fr":["Une lettre"]})"; },
       nullptr},
      {"skills mode", [](Row& r) { r.default_skills_mode = "auto"; }, nullptr},
      {"skills", [](Row& r) { r.default_skill_ids = R"(["docx"])"; }, nullptr},
      {"custom skills", [](Row& r) { r.custom_skill_names = "[]"; }, nullptr},
      {"disabled skills", [](Row& r) { r.default_disabled_builtin_skill_ids = R"(["web","x"])"; }, nullptr},
      {"mcps mode", [](Row& r) { r.default_mcps_mode = "fixed"; }, nullptr},
      {"mcps", [](Row& r) { r.default_mcp_ids = R"(["m"])"; }, nullptr},
      {"model kept", [](Row& r) { r.default_model_mode = "fixed", r.default_model_value = "m1"; }, nullptr},
      {"permission kept",
       [](Row& r) { r.default_permission_mode = "fixed", r.default_permission_value = "p"; }, nullptr},
      {"shipped without rule", [](Row&) {}, [](BuiltinAssistant& b) { b.rule_file.reset(); }},
      {"shipped without avatar", [](Row&) {}, [](BuiltinAssistant& b) { b.avatar.reset(); }},
      {"shipped emoji avatar", [](Row&) {}, [](BuiltinAssistant& b) { b.avatar = " \xe2\x9c\x8d "; }},
      {"shipped empty lists", [](Row&) {},
       [](BuiltinAssistant& b) {
         b.prompts.clear();
         b.prompts_i18n.clear();
         b.name_i18n.clear();
       }},
      {"shipped prompt with quote", [](Row&) {},
       [](BuiltinAssistant& b) { b.prompts.push_back("say \"hi\""); }},
  };
  const mirbex::assistant::DefinitionIdentity identity{"asstdef_1", "writer"};
  // The null last argument means there is no earlier row to take model and permission defaults
  // from. The result is the baseline that each case copies, so edits do not carry over from one
  // case to the next.
  const auto written = row_of(builtin_definition_params(full_builtin(), identity, nullptr));
  for (const auto& c : cases) {
    auto shipped = full_builtin();
    // An empty std::function tests as false; calling it without this guard would throw
    // std::bad_function_call.
    if (c.shipped) c.shipped(shipped);
    auto row = written;
    c.change(row);
    // Writes the built-in over the changed row and looks for any difference. Passing &row matters:
    // through it the write sees the row's model and permission defaults, so "model kept" gives
    // back "m1" and counts as unchanged.
    const bool rewrite_changes_nothing = row_of(builtin_definition_params(shipped, identity, &row)) == row;
    EXPECT_EQ(holds_builtin_definition(row, shipped, identity), rewrite_changes_nothing) << c.name;
  }
  // The check above tells both ways.
  EXPECT_TRUE(holds_builtin_definition(written, full_builtin(), identity));
  EXPECT_FALSE(holds_builtin_definition(
      written,
      [] {
        auto b = full_builtin();
        // Drops a single French prompt from the built-in, so the row differs only deep inside a
        // map of lists.
        b.prompts_i18n["fr"].pop_back();
        return b;
      }(),
      identity));
}

// The encoding check agrees with the encoder on texts of every shape.
TEST(StoredFields, EncodingCheckAgreesWithTheEncoder) {
  // Covers no elements, an empty element, several elements, and characters that need escaping: a
  // quote, a backslash and a control character.
  const StrList lists[] = {{}, {""}, {"a"}, {"a", "b"}, {"q\"", "\\", "\x01", "long text without escapes"}};
  for (const auto& list : lists) {
    const auto text = encode_str_list(list);
    EXPECT_TRUE(is_encoding_of(text, list)) << text;
    // Tries each proper prefix, starting with the empty text. For the empty list these are "" and
    // "[": decoding would accept "" as an empty list, but it is not what the encoder writes, so
    // the check must refuse it.
    for (std::size_t cut = 0; cut < text.size(); ++cut)
      EXPECT_FALSE(is_encoding_of(text.substr(0, cut), list));
    EXPECT_FALSE(is_encoding_of(text + "]", list)) << text;
    // This text decodes to the list holding "a", which is among the lists above, yet the space
    // before the bracket is not the encoder's spelling. It must therefore fail for that list as
    // well as the others.
    EXPECT_FALSE(is_encoding_of(R"(["a" ])", list)) << text;
  }
  // The middle map has a key with an empty list, which must not be confused with a map that lacks
  // the key.
  const ListMap maps[] = {{}, {{"en", {}}}, {{"en", {"x"}}, {"fr", {"y", "z\n"}}}};
  for (const auto& map : maps) {
    const auto text = encode_list_map(map);
    EXPECT_TRUE(is_encoding_of(text, map)) << text;
    EXPECT_FALSE(is_encoding_of(text.substr(0, text.size() - 1), map)) << text;
  }
  EXPECT_FALSE(is_encoding_of(R"({"en":"x"})", StrMap{{"en", "y"}}));
  // The text has one entry more than the map. A check that stopped once the map's own entries had
  // matched would wrongly accept it.
  EXPECT_FALSE(is_encoding_of(R"({"en":"x","fr":"y"})", StrMap{{"en", "x"}}));
  EXPECT_TRUE(is_encoding_of(R"({"en":"x","fr":"y"})", StrMap{{"en", "x"}, {"fr", "y"}}));
}
