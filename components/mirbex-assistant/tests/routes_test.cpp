// The assistant routes over loopback HTTP: what a client sends and reads
// back, the texts of refusals, and what is (not) written.

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/media_types.hpp"

using namespace mirbex::assistant;
using namespace assistant_testing;

namespace {

// A reply without an "error" member gives "", so comparing a success with an expected refusal
// fails on the text instead of passing unnoticed.
std::string error_of(const Reply& reply) { return body_of(reply).value("error", ""); }

class Routes : public AssistantTest {
 protected:
  // The base fixture goes first, then the service is started and put behind HTTP, so a test can
  // send requests from its first line.
  void SetUp() override {
    AssistantTest::SetUp();
    start();
    serve();
  }
  // Counts the assistants table, which holds no built-in ones: it is 0 in a fresh fixture although
  // the list route already shows 13 entries.
  std::int64_t user_rows() { return count("SELECT COUNT(*) FROM assistants"); }
};

TEST_F(Routes, CreateAnswers201AndTheAssistantIsListedReadAndStored) {
  // The blanks around the name are trimmed and those around the description are kept, so the two
  // fields are sent with the same padding style and read back differently.
  auto created =
      create_ok(R"({"id":"writer","name":"  Writer  ","description":" as sent ","preset_agent_type":"codex",
      "enabled_skills":["docx"],"recommended_prompts":["hello"],"recommended_prompts_i18n":{"en-US":["x"]},
      "name_i18n":{"fr-FR":"Écrivain"},"models":["m1"]})");
  const auto data = body_of(created)["data"];
  EXPECT_EQ(data["id"], "writer");
  EXPECT_EQ(data["source"], "user");
  EXPECT_EQ(data["name"], "Writer");
  EXPECT_EQ(data["description"], " as sent ");
  EXPECT_EQ(data["enabled"], true);
  EXPECT_EQ(data["sort_order"], 0);
  EXPECT_EQ(data["prompts"], mirbex::Json::array({"hello"}));
  // Translations of user assistants do not reach their definitions.
  EXPECT_FALSE(data.contains("name_i18n"));
  EXPECT_EQ(text("SELECT recommended_prompts_i18n FROM assistant_definitions WHERE assistant_key = 'writer'"),
            "{}");
  // No defaults were sent, so nothing has to be remembered. A fixed model default in the request
  // would write a row here, as the update test shows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences"), 0);

  const auto list = body_of(request("GET", "/api/assistants"))["data"];
  // 13 built-in assistants and the one just created. The list is expected to hold both kinds in
  // one array.
  ASSERT_EQ(list.size(), 14u);
  const auto detail = request("GET", "/api/assistants/writer");
  EXPECT_EQ(detail.status, 200);
  // No rule file was written for this assistant; the storage mode tells where its rules belong,
  // not that a file is there.
  EXPECT_EQ(body_of(detail)["data"]["rules"]["storage_mode"], "user_file");
}

TEST_F(Routes, AnIdCanBeLeftToTheServer) {
  // A missing id and an empty one are treated alike, although the id validator refuses "" when
  // asked directly.
  for (const char* body : {R"({"name":"A","preset_agent_type":"codex"})",
                           R"({"id":"","name":"B","preset_agent_type":"codex"})"}) {
    const auto id = body_of(create_ok(body))["data"]["id"].get<std::string>();
    EXPECT_TRUE(id.starts_with("custom-")) << id;
    // "custom-" is 7 characters, the time 13, the hyphen 1 and the hex digits 4, which makes 25.
    EXPECT_EQ(id.size(), 25u);
  }
}

TEST_F(Routes, CreateChecksRunInTheirOrderAndWriteNothingWhenRefused) {
  // This row is needed by two cases below: "writer" collides with it by case alone (400), and a
  // second "Writer" is an exact duplicate (409).
  create_ok(R"({"id":"Writer","name":"W","preset_agent_type":"codex"})");
  const auto before = user_rows();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Many rows leave out the agent type, which is itself refused while no provider exists. When
  // such a row gets another text, that other check ran first: "a/b" without an agent type is
  // answered about its separator, "Word-Creator" about its case. A name that is missing fails
  // while the body is read, a blank one gets its own text.
  const Case cases[] = {
      {R"({"id":"x","preset_agent_type":"codex"})", 400, "Invalid JSON request body."},
      {R"({"id":"x","name":" \t\u3000 ","preset_agent_type":"codex"})", 400, "name is required"},
      // The name is checked before the id.
      {R"({"id":"a/b","name":"  "})", 400, "name is required"},
      {R"({"id":"a/b","name":"n"})", 400, "Invalid assistant id: must not contain a path separator"},
      {R"({"id":" writer","name":"n"})", 400, "Invalid assistant id: must not contain whitespace"},
      {R"({"id":"team.notes","name":"n"})", 400, "Invalid assistant id: must not contain '.'"},
      {R"({"id":"store-x","name":"n"})", 400,
       "Invalid assistant id: must not start with 'store-' (kept for assistants installed from the "
       "marketplace)"},
      {R"({"id":"writer","name":"n"})", 400,
       "Invalid assistant id: differs only in case from the id of another assistant"},
      {R"({"id":"Word-Creator","name":"n"})", 400,
       "Invalid assistant id: differs only in case from the id of another assistant"},
      {R"({"id":"word-creator","name":"n"})", 400, "Id conflicts with built-in assistant"},
      {R"({"id":"moltbook","name":"n"})", 400, "Id belongs to a built-in assistant that has been retired"},
      {R"({"id":"x","name":"n","defaults":{"model":{"mode":"sometimes"}}})", 400,
       "defaults.model.mode must be 'auto' or 'fixed', got 'sometimes'"},
      {R"({"id":"x","name":"n","defaults":{"skills":{"value":[]}}})", 400, "Invalid JSON request body."},
      {R"({"id":"x","name":"n","defaults":{"mcps":{"mode":"fixed","value":null}}})", 400,
       "Invalid JSON request body."},
      {R"({"id":"x","name":"n"})", 400,
       "Cannot create assistant: no providers configured. Add a provider before creating an assistant, or "
       "pass an "
       "explicit `preset_agent_type` in the request body."},
      {R"({"id":"x","name":"n","preset_agent_type":""})", 400,
       "Cannot create assistant: no providers configured. Add a provider before creating an assistant, or "
       "pass an "
       "explicit `preset_agent_type` in the request body."},
      {R"({"id":"Writer","name":"n","preset_agent_type":"codex"})", 409,
       "Assistant with id 'Writer' already exists"},
      {R"({"id":"x","name":"n","name":"m","preset_agent_type":"codex"})", 400, "Invalid JSON request body."},
      {R"({"id":"x","name":5,"preset_agent_type":"codex"})", 400, "Invalid JSON request body."},
      {R"({"id":"x","name":"n","enabled_skills":"docx","preset_agent_type":"codex"})", 400,
       "Invalid JSON request body."},
      {"{\"id\":\"" + std::string(10'000, 'a') + "\",\"name\":\"n\",\"preset_agent_type\":\"codex\"}", 400,
       "Invalid assistant id: must not be longer than 200 bytes"},
  };
  for (const auto& c : cases) {
    const auto reply = request("POST", "/api/assistants", c.body);
    // The body is cut to 80 characters in the message because one case carries an id of 10,000.
    EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80) << "\n" << reply.body;
    EXPECT_EQ(error_of(reply), c.error) << c.body.substr(0, 80);
  }
  // One comparison after the loop covers the rows together: a refused create that still wrote
  // something would raise the count.
  EXPECT_EQ(user_rows(), before);
  EXPECT_EQ(request("POST", "/api/assistants", "").status, 415);

  // With a provider, the agent type defaults to the built-in engine.
  add_provider(false);
  // The provider added with false does not lift the refusal; the same body is taken once one has
  // been added with true. The id "x" is still free because each earlier attempt to use it was
  // refused.
  EXPECT_EQ(request("POST", "/api/assistants", R"({"id":"x","name":"n"})").status, 400);
  add_provider(true);
  EXPECT_EQ(body_of(create_ok(R"({"id":"x","name":"n"})"))["data"]["preset_agent_type"], "mirbex");
}

// An assistant's name and description, in each language given, count
// characters, and each of its lists of skills holds 256 names: at the limit
// taken, past it or with a NUL character refused 400 naming the field, on
// create and update alike; an import refuses that item with the same text
// and takes the others.
TEST_F(Routes, NamesAndDescriptionsAreBoundedOnEveryRoad) {
  // Repeats a piece of text, not a char, because "é" takes two bytes in UTF-8. A name of 256 of
  // them is 512 bytes, so its being accepted shows that the limit counts characters.
  auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Each list of skills at its limit: 256 names, one of 256 characters.
  mirbex::Json skills = mirbex::Json::array();
  // 255 generated names and the long one below make 256, which puts the count and the length of
  // one name at their limits together.
  for (int i = 0; i < 255; ++i) skills.push_back("skill-" + std::to_string(i));
  skills.push_back(repeat("s", 256));
  // A valid assistant with its fields at their limits. It is also the target of the refused
  // updates below, so it must come through the loop unchanged.
  const mirbex::Json kept{{"id", "kept"},
                          {"name", repeat("é", 256)},
                          {"description", repeat("é", 4096)},
                          {"preset_agent_type", "codex"},
                          {"enabled_skills", skills},
                          {"custom_skill_names", skills},
                          {"disabled_builtin_skills", skills}};
  create_ok(mirbex::common::json::to_text(kept));
  // Both texts are remembered as stored, to be compared again after the refused updates.
  const auto stored_name = text("SELECT name FROM assistants WHERE id = 'kept'");
  const auto stored_skills = text("SELECT enabled_skills FROM assistants WHERE id = 'kept'");
  ASSERT_TRUE(stored_skills.has_value());
  // Text that cannot be parsed turns into a null value, which differs from the list and so fails
  // the comparison.
  EXPECT_EQ(mirbex::common::json::parse(*stored_skills).value_or(mirbex::Json()), skills);
  mirbex::Json too_many = skills;
  too_many.push_back("one-more");
  // The fields are used twice: laid over a valid body for the create and the import, and sent
  // alone as the update.
  struct Case {
    mirbex::Json fields;
    // The field is the path reported in the details, with the language ("name_i18n.fr-FR") or the
    // index ("enabled_skills[1]") of the offending entry. The error starts with the same path.
    std::string field, error;
  } cases[] = {
      {{{"name", repeat("é", 257)}}, "name", "name is 257 characters; the limit is 256 characters"},
      // (Within the bound every string of a request has, which the sweep
      // of every route checks: route_bounds_sweep_test.cpp.)
      {{{"name", std::string(10'000, 'n')}}, "name", "name is 10000 characters; the limit is 256 characters"},
      {{{"name", std::string("a\0b", 3)}}, "name", "name must not contain a NUL character"},
      {{{"description", repeat("d", 4097)}},
       "description",
       "description is 4097 characters; the limit is 4096 characters"},
      {{{"description", std::string("d\0", 2)}},
       "description",
       "description must not contain a NUL character"},
      {{{"name_i18n", {{"fr-FR", repeat("é", 257)}}}},
       "name_i18n.fr-FR",
       "name_i18n.fr-FR is 257 characters; the limit is 256 characters"},
      {{{"description_i18n", {{"fr-FR", std::string("d\0", 2)}}}},
       "description_i18n.fr-FR",
       "description_i18n.fr-FR must not contain a NUL character"},
      {{{"enabled_skills", too_many}},
       "enabled_skills",
       "enabled_skills holds 257 entries; the limit is 256 entries"},
      {{{"enabled_skills", mirbex::Json::array({"pdf", repeat("s", 257)})}},
       "enabled_skills[1]",
       "enabled_skills[1] is 257 characters; the limit is 256 characters"},
      {{{"custom_skill_names", too_many}},
       "custom_skill_names",
       "custom_skill_names holds 257 entries; the limit is 256 entries"},
      {{{"disabled_builtin_skills", mirbex::Json::array({std::string("a\0b", 3)})}},
       "disabled_builtin_skills[0]",
       "disabled_builtin_skills[0] must not contain a NUL character"},
  };
  // Counts "kept" as well. It is read again after the loop, so the loop has to leave the table as
  // it found it.
  const auto before = user_rows();
  for (const auto& c : cases) {
    // Names the case in a failure, since the expectations in the loop body are shared.
    SCOPED_TRACE(c.field);
    mirbex::Json create{{"id", "new-one"}, {"name", "n"}, {"preset_agent_type", "codex"}};
    // Assigning replaces a key that is already there: a case about the name overwrites the valid
    // "n".
    for (const auto& [key, value] : c.fields.items()) create[key] = value;
    const auto created = request("POST", "/api/assistants", mirbex::common::json::to_text(create));
    EXPECT_EQ(created.status, 400) << created.body.substr(0, 200);
    EXPECT_EQ(error_of(created), c.error);
    EXPECT_EQ(body_of(created)["details"]["field"], c.field);
    // Only the bad fields are sent, and to an assistant that exists, so the field is the one
    // ground for refusing.
    const auto updated = request("PUT", "/api/assistants/kept", mirbex::common::json::to_text(c.fields));
    EXPECT_EQ(updated.status, 400) << updated.body.substr(0, 200);
    EXPECT_EQ(error_of(updated), c.error);
    EXPECT_EQ(body_of(updated)["details"]["field"], c.field);

    // Copied from the create body, so the import gets the same bad field under another id. The
    // valid item "fine" behind it shows whether one refusal stops the batch.
    mirbex::Json imported = create;
    imported["id"] = "imported-one";
    const mirbex::Json batch{
        {"assistants",
         mirbex::Json::array({imported, {{"id", "fine"}, {"name", "f"}, {"preset_agent_type", "codex"}}})}};
    const auto reply = request("POST", "/api/assistants/import", mirbex::common::json::to_text(batch));
    // "256 entries" is told from "256 characters" on purpose: too many entries refuses the whole
    // request, while one text that is too long refuses just its item.
    if (c.error.ends_with("must not contain a NUL character") || c.error.ends_with("256 entries")) {
      // The request's reader refuses a NUL in any text of the import, and a
      // list past its count, whole (a list's count is the reader's bound).
      EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 200);
      // The path is put in front of the usual text, as in "assistants[0].name must not contain a
      // NUL character".
      EXPECT_EQ(error_of(reply), "assistants[0]." + c.error);
      EXPECT_EQ(body_of(reply)["details"]["field"], "assistants[0]." + c.field);
      // The delete at the end of the loop has to be skipped here: with the request refused whole,
      // "fine" was never imported.
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    const auto data = body_of(reply)["data"];
    EXPECT_EQ(data["failed"], 1);
    EXPECT_EQ(data["errors"][0]["id"], "imported-one");
    // The text is the one create and update give, behind the prefix that names the kind of error.
    EXPECT_EQ(data["errors"][0]["error"], "Bad request: " + c.error);
    // Without this, "fine" would be skipped as already present in the next round, and the row
    // count after the loop would be one too high.
    ASSERT_EQ(request("DELETE", "/api/assistants/fine").status, 200);
  }
  EXPECT_EQ(user_rows(), before);
  // The name and the skills are still those of the create, so none of the refused updates was
  // applied in part.
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'kept'"), stored_name);
  EXPECT_EQ(text("SELECT enabled_skills FROM assistants WHERE id = 'kept'"), stored_skills);
}

TEST_F(Routes, ABodyOverTheLimitIsRefusedWhole) {
  std::string huge = R"({"name":"n","preset_agent_type":"codex","enabled_skills":[)";
  while (huge.size() < 11 * 1024 * 1024) huge += R"("skill-name-of-some-length",)";
  // The loop leaves a comma behind its last entry. Closing with one more entry keeps the JSON
  // valid, so that size is the only thing wrong with the body.
  huge += R"("last"]})";
  const auto reply = request("POST", "/api/assistants", huge);
  EXPECT_EQ(reply.status, 413);
  // The count can be compared with 0 directly, as this test has created nothing else.
  EXPECT_EQ(user_rows(), 0);
}

TEST_F(Routes, TheListIsInDisplayOrderAndAnUnreadableRowIsLeftOut) {
  for (const char* id : {"a", "b", "c", "d"})
    create_ok(std::string(R"({"id":")") + id + R"(","name":"n","preset_agent_type":"codex"})");
  // The four assistants are set up so that both sort keys matter: a smaller sort_order comes
  // first, and among equal ones the later last_used_at. That gives a (-1), then d (200), then c
  // (100).
  EXPECT_EQ(request("PATCH", "/api/assistants/a/state", R"({"sort_order":-1})").status, 200);
  // Zero is what a new assistant has anyway. The request matters because a state change is
  // mirrored to assistant_overrides, where the row of "b" is counted further down.
  EXPECT_EQ(request("PATCH", "/api/assistants/b/state", R"({"sort_order":0})").status, 200);
  EXPECT_EQ(request("PATCH", "/api/assistants/c/state", R"({"last_used_at":100})").status, 200);
  EXPECT_EQ(request("PATCH", "/api/assistants/d/state", R"({"last_used_at":200})").status, 200);
  // Written straight to the table, past the routes, to get a stored value that cannot be read as
  // JSON.
  exec("UPDATE assistant_definitions SET recommended_prompts = 'not json' WHERE assistant_key = 'b'");
  const auto list = body_of(request("GET", "/api/assistants"))["data"];
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item["id"]);
  // The three index reads below would run past the end of a shorter list, so this stops the test
  // instead of going on.
  ASSERT_GE(ids.size(), 4u);
  EXPECT_EQ(ids[0], "a");
  EXPECT_EQ(ids[1], "d");
  EXPECT_EQ(ids[2], "c");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "b"), 0);
  // 13 built-in assistants and a, c and d. One bad row costs its own entry and not the whole
  // answer.
  EXPECT_EQ(ids.size(), 13u + 3u);
  // Its legacy override is no orphan and stays.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'b'"), 1);
  // An override of no live assistant is cleaned away by the list.
  exec(
      "INSERT INTO assistant_overrides (assistant_id, enabled, sort_order, updated_at) VALUES ('ghost', 1, "
      "0, 1)");
  // Sent for its effect on the table; the reply is of no interest.
  request("GET", "/api/assistants");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'ghost'"), 0);
}

TEST_F(Routes, DetailReadsRulesInTheAskedLanguage) {
  // Takes the whole target, query included, so that a missing locale and an empty one can be sent
  // as different requests.
  const auto with = [&](const std::string& target) {
    return body_of(request("GET", target))["data"]["rules"];
  };
  const auto english = with("/api/assistants/word-creator?locale=en-US");
  EXPECT_EQ(english["storage_mode"], "builtin_asset");
  EXPECT_TRUE(english["content"].get<std::string>().starts_with("# Word Creator"));
  EXPECT_TRUE(
      with("/api/assistants/word-creator")["content"].get<std::string>().starts_with("# Word 文档创作"));
  // An empty locale counts as none: the same Chinese text comes back as without the parameter.
  EXPECT_TRUE(with("/api/assistants/word-creator?locale=")["content"].get<std::string>().starts_with(
      "# Word 文档创作"));
  // For these built-in assistants, a language that has no text gives empty content, not the text
  // of another language.
  EXPECT_EQ(with("/api/assistants/morph-ppt-3d?locale=ru-RU")["content"], "");
  EXPECT_EQ(with("/api/assistants/word-creator?locale=uk-UA")["content"], "");

  create_ok(R"({"id":"writer","name":"n","preset_agent_type":"codex"})");
  // A user assistant does fall back: there is no French file, so "writer.md" answers for fr-FR.
  write_file(rules() / "writer.md", "plain rule");
  EXPECT_EQ(with("/api/assistants/writer?locale=fr-FR")["content"], "plain rule");
  write_file(rules() / "writer.md", "   ");
  write_file(rules() / "writer.en-US.md", "english rule");
  // With the plain file blank and no language asked for, the English file answers. When fr-FR is
  // asked for, the plain file is returned as it is, its three spaces included.
  EXPECT_EQ(with("/api/assistants/writer")["content"], "english rule");
  EXPECT_EQ(with("/api/assistants/writer?locale=fr-FR")["content"], "   ");

  // The escape is decoded before the locale is checked, so the rule meets "../x" and names the
  // separator. A check on the raw query would see no slash.
  const auto unsafe = request("GET", "/api/assistants/writer?locale=..%2Fx");
  EXPECT_EQ(unsafe.status, 400);
  EXPECT_EQ(error_of(unsafe), "Invalid locale: must not contain a path separator");
  // A NUL in any query parameter is refused before the route, naming it.
  EXPECT_EQ(error_of(request("GET", "/api/assistants/word-creator?locale=en%00US")),
            "locale must not contain a NUL character");
  // Unlike a NUL, this control character gets as far as the locale rule, which is why the text
  // differs from the one above.
  EXPECT_EQ(error_of(request("GET", "/api/assistants/word-creator?locale=en%01US")),
            "Invalid locale: must not contain control characters");
  // Two values for one parameter are refused; neither the first nor the last is picked.
  EXPECT_EQ(request("GET", "/api/assistants/writer?locale=a&locale=b").status, 400);
  // "writer" exists, but ids are looked up exactly as written, so another case is simply not
  // found.
  const auto missing = request("GET", "/api/assistants/Writer");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "assistant 'Writer' not found");
}

TEST_F(Routes, UpdateOfAUserAssistantRewritesItsRowsAndDefaults) {
  create_ok(R"({"id":"writer","name":"n","preset_agent_type":"codex","enabled_skills":["a"],
      "defaults":{"model":{"mode":"fixed","value":"m1"},"skills":{"mode":"fixed","value":["a"]}}})");
  // A fixed model default is also remembered as the last model. The query names no assistant
  // because this test has just one with preferences.
  EXPECT_EQ(text("SELECT last_model_id FROM assistant_preferences"), "m1");
  // The agent changes from "codex" to "mirbex" here, which is what triggers the reset checked
  // below. An empty name is taken by an update, although a create refuses it.
  auto updated =
      request("PUT", "/api/assistants/writer",
              R"({"name":"","preset_agent_type":"mirbex","prompts":["p"],"recommended_prompts_i18n":{}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  const auto data = body_of(updated)["data"];
  EXPECT_EQ(data["name"], "");
  EXPECT_EQ(data["prompts"], mirbex::Json::array({"p"}));
  // A changed agent puts the model and permission defaults back to "auto".
  EXPECT_EQ(text("SELECT default_model_mode FROM assistant_definitions WHERE assistant_key = 'writer'"),
            "auto");
  EXPECT_FALSE(data.contains("models"));
  // The user turns the model default back to "auto": the remembered model goes.
  ASSERT_EQ(
      request("PUT", "/api/assistants/writer", R"({"defaults":{"model":{"mode":"fixed","value":"m2"}}})")
          .status,
      200);
  // A fixed value has just been set again, so that there is a remembered model for "auto" to
  // clear.
  ASSERT_EQ(request("PUT", "/api/assistants/writer", R"({"defaults":{"model":{"mode":"auto"}}})").status,
            200);
  EXPECT_EQ(text("SELECT last_model_id FROM assistant_preferences"), std::nullopt);
  // None of the updates sent the skills, so the list from the create is still there: a field that
  // is left out keeps its value.
  EXPECT_EQ(text("SELECT enabled_skills FROM assistants WHERE id = 'writer'"), R"(["a"])");

  // An update that changes nothing is accepted for a user assistant; a built-in one answers 400 to
  // the same body.
  EXPECT_EQ(request("PUT", "/api/assistants/writer", "{}").status, 200);
  const auto missing = request("PUT", "/api/assistants/nobody", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "assistant 'nobody' not found");
  // The id does not exist, yet the answer is about the mode: the defaults are checked before the
  // assistant is looked up.
  EXPECT_EQ(error_of(request("PUT", "/api/assistants/nobody", R"({"defaults":{"model":{"mode":"x"}}})")),
            "defaults.model.mode must be 'auto' or 'fixed', got 'x'");
  // Built by hand to send a body without declaring it as JSON. The 415 comes before the unknown id
  // is noticed.
  const auto no_json = RequestBuilder::put("/api/assistants/nobody").body("{}").send(port);
  EXPECT_EQ(no_json.status, 415);
  // A retired id has its own text, so it can be told from an id that never existed.
  EXPECT_EQ(error_of(request("PUT", "/api/assistants/moltbook", R"({"name":"x"})")),
            "Id belongs to a built-in assistant that has been retired");
}

TEST_F(Routes, BuiltInsChangeOnlyTheirAgentAndTheirModelAndPermissionDefaults) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string only =
      "Only 'preset_agent_type', 'defaults.model', and 'defaults.permission' can be overridden "
      "on built-in assistants";
  // The rows run in order on one assistant, and the last two succeed: they leave the agent "codex"
  // and the permission " x " that the queries after the loop read. A null name counts as not sent
  // and is taken, while a real one is forbidden, as is a default for the skills.
  const Case cases[] = {
      {"{}", 400, "'preset_agent_type' is required when updating a built-in assistant"},
      {R"({"preset_agent_type":"codex","name":"x"})", 403, "Forbidden."},
      {R"({"preset_agent_type":"codex","defaults":{"skills":{"mode":"auto"}}})", 403, "Forbidden."},
      {R"({"preset_agent_type":"codex","defaults":{"model":{"mode":"x"}}})", 400,
       "defaults.model.mode must be 'auto' or 'fixed', got 'x'"},
      {R"({"preset_agent_type":"codex","name":null})", 200, ""},
      {R"({"preset_agent_type":"codex","defaults":{"permission":{"mode":"fixed","value":" x "}}})", 200, ""},
  };
  for (const auto& c : cases) {
    const auto reply = request("PUT", "/api/assistants/cowork", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << "\n" << reply.body;
    // The rows that succeed have no error text to compare; their status has been checked already.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(reply), c.error) << c.body;
    }
  }
  // Overlays are keyed by definition and not by the assistant's id, hence the join.
  EXPECT_EQ(text("SELECT agent_backend_override FROM assistant_overlays o JOIN assistant_definitions d USING "
                 "(definition_id) WHERE d.assistant_key = 'cowork'"),
            "codex");
  // The value is stored with its blanks, unlike a name, which is trimmed on create.
  EXPECT_EQ(text("SELECT default_permission_value FROM assistant_definitions WHERE assistant_key = 'cowork'"),
            " x ");
  // Another agent resets the model and permission defaults.
  ASSERT_EQ(request("PUT", "/api/assistants/cowork", R"({"preset_agent_type":"gemini"})").status, 200);
  EXPECT_EQ(text("SELECT default_permission_mode FROM assistant_definitions WHERE assistant_key = 'cowork'"),
            "auto");
  // Read back over HTTP to show that the override, not the agent the assistant shipped with, is
  // what a client sees.
  EXPECT_EQ(body_of(request("GET", "/api/assistants/cowork"))["data"]["engine"]["agent_backend"], "gemini");
  // The same choice must reach the older overrides table, which is keyed by the assistant's id.
  EXPECT_EQ(text("SELECT preset_agent_type FROM assistant_overrides WHERE assistant_id = 'cowork'"),
            "gemini");
}

TEST_F(Routes, StateChangesWriteTheOverlayAndItsMirror) {
  // The two fields are sent together; the requests that follow leave them out and must not reset
  // them.
  const auto patched =
      request("PATCH", "/api/assistants/cowork/state", R"({"enabled":false,"sort_order":3})");
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(body_of(patched)["data"]["enabled"], false);
  // Joined into one text so that a single query checks both columns: false is stored as 0, which
  // gives "0:3".
  EXPECT_EQ(
      text("SELECT enabled || ':' || sort_order FROM assistant_overrides WHERE assistant_id = 'cowork'"),
      "0:3");
  ASSERT_EQ(request("PATCH", "/api/assistants/cowork/state", R"({"last_used_at":5})").status, 200);
  // A null does not clear the time. It counts as not sent, so the 5 from the request before is
  // still there.
  const auto kept =
      body_of(request("PATCH", "/api/assistants/cowork/state", R"({"last_used_at":null})"))["data"];
  EXPECT_EQ(kept["last_used_at"], 5);
  EXPECT_EQ(kept["sort_order"], 3);
  EXPECT_EQ(request("PATCH", "/api/assistants/cowork/state", "{}").status, 200);
  // 2147483648 is 2^31, one more than a signed 32-bit number can hold. It is refused while the
  // body is read, with the same text as broken JSON, and is not wrapped to a negative order.
  EXPECT_EQ(error_of(request("PATCH", "/api/assistants/cowork/state", R"({"sort_order":2147483648})")),
            "Invalid JSON request body.");
  EXPECT_EQ(error_of(request("PATCH", "/api/assistants/cowork/state", "{not json")),
            "Invalid JSON request body.");
  // A user id needs its legacy row.
  create_ok(R"({"id":"writer","name":"n","preset_agent_type":"codex"})");
  // Removes the row behind the service's back while the definition stays. Even an empty change is
  // then answered 404.
  exec("DELETE FROM assistants WHERE id = 'writer'");
  EXPECT_EQ(request("PATCH", "/api/assistants/writer/state", "{}").status, 404);
}

TEST_F(Routes, EnablingARevokedMarketplaceAssistantIsRefused) {
  create_ok(R"({"id":"shop","name":"n","preset_agent_type":"codex"})");
  // Turns the assistant into a marketplace one without an install: the record is tied to it by
  // assistant_key, and its status is already 'revoked'.
  exec(
      "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
      "tier, "
      "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
      "updated_at, "
      "status, rule_locales) VALUES ('assistant', 'shop-item', 'shop', '1', 'aa', 1, 'community', 'a', 'A', "
      "1, 1, 1, 1, "
      "1, 'revoked', '')");
  const auto refused = request("PATCH", "/api/assistants/shop/state", R"({"enabled":true})");
  EXPECT_EQ(refused.status, 409);
  // Clients can tell this refusal from other 409 answers by the code.
  EXPECT_EQ(body_of(refused)["code"], "ASSISTANT_REVOKED");
  // The refusal comes before the write, so no overlay row is left behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overlays"), 0);
  // Revoking blocks switching on, not switching off.
  EXPECT_EQ(request("PATCH", "/api/assistants/shop/state", R"({"enabled":false})").status, 200);
  // A marketplace assistant changes only its agent and two defaults.
  EXPECT_EQ(request("PUT", "/api/assistants/shop", R"({"preset_agent_type":"gemini"})").status, 200);
  // The new agent goes into the assistant's own row here; for a built-in one it is kept as an
  // override.
  EXPECT_EQ(text("SELECT preset_agent_type FROM assistants WHERE id = 'shop'"), "gemini");
  EXPECT_EQ(request("PUT", "/api/assistants/shop", R"({"description":"d"})").status, 403);
}

TEST_F(Routes, ImportSkipsWhatIsThereAndReportsWhatItRefuses) {
  create_ok(R"({"id":"existing","name":"n","preset_agent_type":"codex"})");
  // The 13 items come to 3 + 4 + 6. Imported are the first "team.notes", "my notes" and the one
  // without an id. Skipped are the second "team.notes", "existing", "word-creator" and "game-3d".
  // An import takes ids with a dot or a space that a create refuses, but the kept prefixes and ids
  // that differ in case alone fail on both roads.
  const auto reply = request("POST", "/api/assistants/import", R"({"assistants":[
      {"id":"team.notes","name":" Notes ","preset_agent_type":"codex","defaults":{"model":{"mode":"fixed","value":"m"}}},
      {"id":"my notes","name":"n","preset_agent_type":"codex"},
      {"id":"team.notes","name":"again","preset_agent_type":"codex"},
      {"id":"existing","name":"n"},
      {"id":"word-creator","name":"n"},
      {"id":"game-3d","name":"n"},
      {"id":"Word-Creator","name":"n","preset_agent_type":"codex"},
      {"id":"store-x","name":"n","preset_agent_type":"codex"},
      {"id":"Local-y","name":"n","preset_agent_type":"codex"},
      {"id":"a/b","name":"n"},
      {"id":"spaces","name":"   ","preset_agent_type":"codex"},
      {"id":"no-agent","name":"n"},
      {"name":"generated","preset_agent_type":"codex"}]})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto data = body_of(reply)["data"];
  EXPECT_EQ(data["imported"], 3);
  // Of the skipped items, "existing" has no agent type and there is no provider, so being present
  // is checked before the agent.
  EXPECT_EQ(data["skipped"], 4);
  EXPECT_EQ(data["failed"], 6);
  const auto errors = data["errors"];
  // The loop below reads six entries by index, so a shorter list has to end the test here.
  ASSERT_EQ(errors.size(), 6u);
  // In the order of the request, with the id as it was sent. The blank name is the one text
  // without the "Bad request: " prefix.
  const std::pair<const char*, const char*> expected[] = {
      {"Word-Creator",
       "Bad request: Invalid assistant id: differs only in case from the id of another assistant"},
      {"store-x",
       "Bad request: Invalid assistant id: must not start with 'store-' (kept for assistants installed from "
       "the "
       "marketplace)"},
      {"Local-y",
       "Bad request: Invalid assistant id: must not start with 'local-' (kept for assistants imported from a "
       "package "
       "file)"},
      {"a/b", "Bad request: Invalid assistant id: must not contain a path separator"},
      {"spaces", "name is required"},
      {"no-agent",
       "Bad request: Cannot create assistant: no providers configured. Add a provider before creating an "
       "assistant, "
       "or pass an explicit `preset_agent_type` in the request body."},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(errors[i]["id"], expected[i].first);
    EXPECT_EQ(errors[i]["error"], expected[i].second);
  }
  // The first item with this id is stored, its name trimmed; the later one named "again" was
  // skipped and did not overwrite it.
  EXPECT_EQ(text("SELECT name FROM assistants WHERE id = 'team.notes'"), "Notes");
  // The item asked for a fixed model, yet the stored mode is "auto": an import does not take over
  // the defaults it is sent.
  EXPECT_EQ(text("SELECT default_model_mode FROM assistant_definitions WHERE assistant_key = 'team.notes'"),
            "auto");
  // The item without an id was given one by the server, which is recognised by its prefix.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_definitions WHERE assistant_key LIKE 'custom-%'"), 1);

  const auto empty = body_of(request("POST", "/api/assistants/import", R"({"assistants":[]})"))["data"];
  // The whole object is compared, so the counts must be there as 0 and the errors as an empty
  // list, not left out.
  EXPECT_EQ(empty.dump(), R"({"errors":[],"failed":0,"imported":0,"skipped":0})");
  EXPECT_EQ(request("POST", "/api/assistants/import", "{}").status, 400);
  // A missing name makes the request unreadable and refuses it whole, while the blank name above
  // failed just its own item.
  EXPECT_EQ(request("POST", "/api/assistants/import", R"({"assistants":[{"id":"x"}]})").status, 400);
  // "import" is not taken for the id of an assistant: reading or deleting at this path is answered
  // 405, not 404.
  EXPECT_EQ(request("GET", "/api/assistants/import").status, 405);
  EXPECT_EQ(request("DELETE", "/api/assistants/import").status, 405);
}

TEST_F(Routes, ImportIntoAForeignRuleFileIsRefused) {
  create_ok(R"({"id":"writer","name":"n","preset_agent_type":"codex"})");
  // The install record alone is enough; no assistant "shop" is created. An import accepts the dot
  // in "shop.en-US", so the id rules do not stop it, and the clash has to be found from the key
  // and the rule_locales of this record.
  exec(
      "INSERT INTO market_installs (kind, item_id, assistant_key, version, package_sha256, package_size, "
      "tier, "
      "author_id, author_name, catalog_cert_serial, catalog_sequence, catalog_issued_at, installed_at, "
      "updated_at, "
      "status, rule_locales) VALUES ('assistant', 'i', 'shop', '1', 'aa', 1, 'community', 'a', 'A', 1, 1, 1, "
      "1, "
      "1, 'active', 'en-US')");
  // "shop.en-US.md" is the marketplace assistant's English rule.
  const auto data = body_of(request("POST", "/api/assistants/import", R"({"assistants":[
      {"id":"shop.en-US","name":"n","preset_agent_type":"codex"}]})"))["data"];
  ASSERT_EQ(data["errors"].size(), 1u) << data;
  EXPECT_EQ(data["errors"][0]["error"],
            "Forbidden: Cannot change the rule or skill files of a marketplace assistant");
}

TEST_F(Routes, DeleteRemovesRowsAndFilesOfThatAssistantOnly) {
  // The fixed model default is there to give this assistant a preferences row, so that its removal
  // can be seen.
  create_ok(
      R"({"id":"writer","name":"n","preset_agent_type":"codex","defaults":{"model":{"mode":"fixed","value":"m"}}})");
  // Its id begins with the deleted one, to catch a removal that goes by prefix.
  create_ok(R"({"id":"writer2","name":"n","preset_agent_type":"codex"})");
  // A create would refuse the dot, so this neighbour has to come in by import. Its plain rule file
  // "writer.en.md" looks just like a translation of the rule of "writer".
  request("POST", "/api/assistants/import",
          R"({"assistants":[{"id":"writer.en","name":"dotted","preset_agent_type":"codex"}]})");
  // A state change leaves an overlay and an override behind, which the delete has to take along.
  ASSERT_EQ(request("PATCH", "/api/assistants/writer/state", R"({"sort_order":1})").status, 200);
  for (const char* name :
       {"writer.md", "writer.en-US.md", "writer.zh-CN.md", "writer.en.md", "writer2.en-US.md"})
    write_file(rules() / name, "x");
  write_file(work() / "assistant-skills" / "writer.md", "x");
  write_file(avatars() / "writer.png", png_bytes());
  // Taken before the delete: afterwards the definition can no longer be picked out by its key
  // alone once the id is used again.
  const auto definition_id =
      text("SELECT definition_id FROM assistant_definitions WHERE assistant_key = 'writer'");

  const auto deleted = request("DELETE", "/api/assistants/writer");
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"success":true})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'writer'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overrides WHERE assistant_id = 'writer'"), 0);
  // The definition is only marked as deleted and its row stays, while the overlay and the
  // preferences that point to it are removed for good.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM assistant_definitions WHERE definition_id = ? AND deleted_at IS NOT NULL",
            *definition_id),
      1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_overlays WHERE definition_id = ?", *definition_id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_preferences WHERE definition_id = ?", *definition_id), 0);
  for (const char* gone : {"writer.md", "writer.en-US.md", "writer.zh-CN.md"})
    EXPECT_FALSE(std::filesystem::exists(rules() / gone)) << gone;
  EXPECT_FALSE(std::filesystem::exists(work() / "assistant-skills" / "writer.md"));
  EXPECT_FALSE(std::filesystem::exists(avatars() / "writer.png"));
  // The other assistants' files stay, "writer.en.md" being the dotted one's.
  EXPECT_TRUE(std::filesystem::exists(rules() / "writer.en.md"));
  EXPECT_TRUE(std::filesystem::exists(rules() / "writer2.en-US.md"));

  // The marked definition does not count as an assistant, so a second delete finds nothing.
  const auto again = request("DELETE", "/api/assistants/writer");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(error_of(again), "assistant 'writer' not found");
  EXPECT_EQ(request("DELETE", "/api/assistants/cowork").status, 403);
  // The id is free again, for a new definition.
  create_ok(R"({"id":"writer","name":"new","preset_agent_type":"codex"})");
  // Two definitions now share this key, the marked one and the new one, so the query has to ask
  // for the one without a deletion time.
  EXPECT_NE(
      text("SELECT definition_id FROM assistant_definitions WHERE assistant_key = 'writer' AND deleted_at IS "
           "NULL"),
      definition_id);
}

TEST_F(Routes, ADeleteThatCannotRemoveTheDefinitionSaysSoAndTheAssistantStaysWhole) {
  create_ok(R"({"id":"writer","name":"n","preset_agent_type":"codex"})");
  // Makes exactly the step that marks the definition fail, and leaves the other tables writable.
  // That way a delete that had removed the other rows first would be noticed.
  exec(
      "CREATE TRIGGER refuse_soft_delete BEFORE UPDATE OF deleted_at ON assistant_definitions BEGIN SELECT "
      "RAISE(ABORT, 'disk says no'); END");
  const auto refused = request("DELETE", "/api/assistants/writer");
  EXPECT_EQ(refused.status, 500);
  // The assistant's row is still there after the failure, so the client can send the same delete
  // again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'writer'"), 1);
  exec("DROP TRIGGER refuse_soft_delete");
  // Nothing half-deleted comes back at the next start: the retry succeeds.
  EXPECT_EQ(request("DELETE", "/api/assistants/writer").status, 200);
  start();
  // Asked of the restarted service directly, as nothing was served over HTTP again after start().
  EXPECT_EQ(run(service->get("writer")).error().kind(), AssistantError::Kind::NotFound);
}

TEST_F(Routes, DeleteWaitsForNoMarketplaceWorkOnTheId) {
  create_ok(R"({"id":"writer","name":"n","preset_agent_type":"codex"})");
  {
    // The work lasts as long as this object lives, so it needs a name: a discarded result would
    // end before the delete is sent.
    const auto work = service->begin_market_work("writer");
    const auto refused = request("DELETE", "/api/assistants/writer");
    EXPECT_EQ(refused.status, 409);
    // The delete is turned away at once and does not wait; the reason tells the client that it may
    // try again later.
    EXPECT_EQ(body_of(refused)["details"]["reason"], "install_in_progress");
    EXPECT_EQ(count("SELECT COUNT(*) FROM assistants WHERE id = 'writer'"), 1);
  }
  // Leaving the block ended the work, and the same request now goes through.
  EXPECT_EQ(request("DELETE", "/api/assistants/writer").status, 200);
  EXPECT_FALSE(service->is_market_work_in_progress("writer"));
}

TEST_F(Routes, AvatarsAreServedWithTheirContentType) {
  const auto builtin = request("GET", "/api/assistants/cowork/avatar");
  EXPECT_EQ(builtin.status, 200);
  EXPECT_EQ(builtin.header("content-type"), "image/jpeg");
  EXPECT_EQ(builtin.header("x-content-type-options"), "nosniff");
  // These are the first three bytes of a JPEG, so the body is checked against the content type and
  // not just the header.
  EXPECT_TRUE(builtin.body.starts_with("\xFF\xD8\xFF"));

  // No assistant "drawn" is created: the route finds the picture by the file's name.
  write_file(avatars() / "drawn.svg", svg_bytes());
  const auto svg = request("GET", "/api/assistants/drawn/avatar");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.header("content-type"), "image/svg+xml");
  const auto policy = svg.header("content-security-policy");
  // The policy is dereferenced below, so a missing header has to end the test here.
  ASSERT_TRUE(policy);
  // An SVG can carry scripts and links to other resources. With this policy and the sandbox, a
  // browser that opens the picture as a page neither loads nor runs them.
  EXPECT_NE(policy->find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy->find("sandbox"), std::string::npos);

  const auto missing = request("GET", "/api/assistants/nobody/avatar");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "avatar 'nobody' not found");
  // The lookup is exact about case, so a caller has to pass the extension in lower case.
  EXPECT_EQ(content_type_for_extension("PNG"), "application/octet-stream");
  EXPECT_EQ(content_type_for_extension("jpeg"), "image/jpeg");
  EXPECT_EQ(content_type_for_extension(std::nullopt), "application/octet-stream");
  // Only the avatar kinds: other images the common table knows are not served as such.
  EXPECT_EQ(content_type_for_extension("svgz"), "application/octet-stream");
  EXPECT_EQ(content_type_for_extension("bmp"), "application/octet-stream");
  // Compared with the common table and not with fixed texts, so that the two cannot drift apart
  // for the avatar kinds.
  for (const char* ext : {"png", "jpg", "jpeg", "webp", "gif", "svg"})
    EXPECT_EQ(content_type_for_extension(ext), mirbex::common::content_type_for_path(std::string("a.") + ext))
        << ext;
}

TEST(PackageBody, TakesTheBytesUpToTheLimit) {
  // The request is filled in by hand, so the function is tested without sending a package over
  // HTTP.
  mirbex::http::Request request;
  request.body = std::string(kPackageBodyLimit, 'x');
  // A body of exactly the limit is still taken.
  EXPECT_EQ(package_body(request)->size(), kPackageBodyLimit);
  request.body.clear();
  // The flag alone decides: the body is empty here and far below the limit, and it is refused all
  // the same.
  request.body_too_large = true;
  const auto refused = package_body(request);
  ASSERT_FALSE(refused);
  // A package that is too large is answered 422 with a short code, whereas a JSON body past its
  // limit gets 413.
  EXPECT_EQ(refused.error().status(), 422);
  EXPECT_EQ(refused.error().text(), "archive_too_large");
}

}  // namespace
