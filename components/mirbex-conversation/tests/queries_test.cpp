// Reading and changing stored conversations over loopback HTTP as a client
// does: pages with and without a cursor, filters and the page cap, the
// backfill of older extra settings, masks per caller kind, another user's
// conversation, the associated list and the active count, and every refusal
// and merge of the update.

#include "mirbex/conversation/queries.hpp"

#include <string>
#include <thread>
#include <vector>

#include "messages_fixture.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/db/repository/sqlite_assistant.hpp"

namespace conversation_testing {
namespace {

using mirbex::conversation::backfill_cron_job_id_alias;

// Headers that make a request count as a client's, which gets masked MCP transports; the same call
// without them sees the real values. The content type is part of the list so that it also serves
// for a PATCH with a JSON body.
const std::vector<std::pair<std::string, std::string>> kClient = {{"x-mirbex-client", "web"},
                                                                  {"Content-Type", "application/json"}};

// Adds direct access to the stored rows to the route fixture: a test writes rows with put, acts
// over HTTP, and checks with stored_row what really reached the database, apart from what the
// answer claims.
class ConversationQueriesTest : public ConversationRoutesTest {
 protected:
  // The parts of a row that a test may choose. Tests fill it with designated initializers, which
  // C++ accepts only in declaration order, so moving a field here breaks the callers that name it
  // together with others.
  struct Stored {
    std::string id;
    std::string extra = "{}";
    std::int64_t updated_at = 1;
    std::string type = "acp";
    std::string user_id = kUser;
    std::optional<std::string> source;
    bool pinned = false;
    std::optional<std::string> model;
  };

  // Stores one row through the repository, or through plain SQL where extra is unreadable. The
  // ASSERT macros return from this function alone: after a failed write the test is marked as
  // failed but its body carries on.
  void put(const Stored& stored) {
    mirbex::db::ConversationRow row;
    row.id = stored.id;
    row.user_id = stored.user_id;
    row.name = "conversation " + stored.id;
    row.type = stored.type;
    // Text that is not JSON is written afterwards, as an older database
    // could hold it.
    const bool readable = mirbex::common::json::parse(stored.extra).has_value();
    // Unreadable text goes in as an empty object first, so that the row exists and the UPDATE
    // below has something to overwrite.
    row.extra = readable ? stored.extra : "{}";
    row.model = stored.model;
    row.source = stored.source;
    row.pinned = stored.pinned;
    row.status = mirbex::common::ConversationStatus::Finished;
    row.created_at = 1;
    row.updated_at = stored.updated_at;
    auto done = run(service->conversation_repo()->create(row));
    ASSERT_TRUE(done) << done.error().to_string();
    if (!readable) {
      // The index over extra's scheduled-job id refuses such text today.
      ASSERT_TRUE(db.value().execute("DROP INDEX IF EXISTS idx_conversations_cron_job_id"));
      // Goes past the repository, straight to the table. The values are bound in the order of the
      // question marks: the new extra first, then the id.
      auto written =
          db.value().execute("UPDATE conversations SET extra = ? WHERE id = ?", stored.extra, stored.id);
      ASSERT_TRUE(written) << written.error().to_string();
    }
  }

  // Reads the row from the repository rather than over HTTP, so it shows the text as stored,
  // without masks. The outer check is for a failed read, the inner one for an absent row; either
  // records a failure and gives back an empty row, so that the caller's comparisons can still run.
  mirbex::db::ConversationRow stored_row(const std::string& id) {
    auto row = run(service->conversation_repo()->get(id));
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : mirbex::db::ConversationRow{};
  }

  Reply patch(const std::string& id, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    return request("PATCH", "/api/conversations/" + id, body, std::move(headers));
  }
};

TEST_F(ConversationQueriesTest, PagesTwentyFiveWithAndWithoutCursorAndCapsTheLimit) {
  // A user without conversations gets an empty page with status fields, not an error.
  EXPECT_EQ(data_of("/api/conversations"), Json::parse(R"({"items":[],"total":0,"has_more":false})"));
  for (int i = 0; i < 25; ++i) {
    char id[8];
    // Two digits keep the ids in the same order as their times: c00 has updated_at 100 and c24 has
    // 124. Three characters and the terminator fit well within the eight bytes.
    std::snprintf(id, sizeof id, "c%02d", i);
    put({.id = id, .updated_at = 100 + i});
  }
  // The newest row of all belongs to someone else. Were the list not limited to the caller, it
  // would come first and the total would be 26 instead of 25.
  put({.id = "other", .updated_at = 500, .user_id = store_user("other")});

  const Json first = data_of("/api/conversations");
  // Without a limit a page holds 20 items, newest first, so 25 rows give c24 down to c05 and leave
  // five for the next page.
  ASSERT_EQ(first["items"].size(), 20u);
  EXPECT_EQ(first["items"][0]["id"], "c24");
  EXPECT_EQ(first["items"][19]["id"], "c05");
  EXPECT_EQ(first["total"], 25);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_FALSE(first["items"][0].contains("runtime"));

  // The cursor is the id of the last item already seen and is itself left out: after c05 comes
  // c04. The total still counts the whole list, not what remains behind the cursor.
  const Json rest = data_of("/api/conversations?cursor=c05");
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{"c04", "c03", "c02", "c01", "c00"}));
  EXPECT_EQ(rest["total"], 25);
  EXPECT_EQ(rest["has_more"], false);

  struct Case {
    std::string query;
    std::size_t items;
    bool has_more;
  };
  // A limit of 0 acts like no limit given and yields the usual 20. A cursor that matches no
  // conversation gives an empty last page instead of an error, while the total stays at 25.
  const std::vector<Case> cases = {
      {"?limit=0", 20, true},       {"?limit=500", 25, false},
      {"?limit=7", 7, true},        {"?limit=1000", 25, false},  // the largest limit
      {"?cursor=nobody", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = data_of("/api/conversations" + c.query);
    EXPECT_EQ(page["items"].size(), c.items);
    EXPECT_EQ(page["has_more"], c.has_more);
    EXPECT_EQ(page["total"], 25);
  }
  // Values that cannot be read at all: text, a negative number, 4294967296, which is one more than
  // 32 unsigned bits can hold, and a pinned value that is neither true nor false.
  for (const std::string query : {"?limit=abc", "?limit=-1", "?limit=4294967296", "?pinned=yes"}) {
    SCOPED_TRACE(query);
    const auto reply = request("GET", "/api/conversations" + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body_of(reply)["success"], false);
  }
}

// A limit above the largest page is refused, naming the largest page; it is
// never cut to it.
TEST_F(ConversationQueriesTest, ALimitAboveOneThousandIsRefusedNamingTheCap) {
  // Rows already up to date: the page is read, not a thousand backfills
  // written.
  for (int i = 0; i < 1005; ++i)
    put({.id = "c" + std::to_string(10000 + i), .extra = R"({"skills":[]})", .updated_at = i});
  // 1005 rows are five more than the largest page, so a full page must still report that there is
  // more.
  const Json page = data_of("/api/conversations?limit=1000");
  EXPECT_EQ(page["items"].size(), mirbex::conversation::kConversationPageCap);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["total"], 1005);
  // 4294967295 still fits in 32 unsigned bits, so it is refused for its size with the cap's
  // message. The cursor c10500 names a stored row, which shows that a valid cursor does not get a
  // large limit through.
  for (const std::string query :
       {"?limit=1001", "?limit=5000", "?limit=4294967295", "?cursor=c10500&limit=5000"}) {
    SCOPED_TRACE(query);
    const auto reply = request("GET", "/api/conversations" + query);
    EXPECT_EQ(reply.status, 400);
    // Compares the whole body as text, which also fixes the order of its keys.
    EXPECT_EQ(reply.body, R"({"success":false,"error":"limit must be at most 1000","code":"BAD_REQUEST"})");
  }
}

TEST_F(ConversationQueriesTest, FiltersBySourcePinnedAndScheduledJobUnderEitherName) {
  put({.id = "tg", .updated_at = 4, .source = "telegram"});
  put({.id = "pin", .updated_at = 3, .source = "mirbex", .pinned = true});
  put({.id = "snake", .extra = R"({"cron_job_id":"j1"})", .updated_at = 2});
  put({.id = "camel", .extra = R"({"cronJobId":"j1"})", .updated_at = 1});
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // Expected ids stand in order of falling updated_at. The source is matched with its case, so
  // Telegram finds nothing, and two filters given together must both hold: j1 has two
  // conversations, but neither is pinned.
  const std::vector<Case> cases = {
      {"?source=telegram", {"tg"}},
      {"?source=Telegram", {}},
      {"?pinned=true", {"pin"}},
      {"?pinned=false", {"tg", "snake", "camel"}},
      {"?cron_job_id=j1", {"snake", "camel"}},
      {"?cron_job_id=j1&pinned=true", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Json page = data_of("/api/conversations" + c.query);
    EXPECT_EQ(ids_of(page), c.ids);
    // The total follows the filter as well: for the source telegram it is 1, not the 4 rows
    // stored.
    EXPECT_EQ(page["total"], c.ids.size());
  }
}

TEST_F(ConversationQueriesTest, OlderExtraIsBackfilledOnceWithoutMovingUpdatedAt) {
  // Carries three old forms at once: the job id only under its camel-case name, skills under
  // enabled_skills and out of order, and loaded_skills. The key z stands for settings the backfill
  // must leave alone.
  put({.id = "old",
       .extra = R"({"cronJobId":"j1","enabled_skills":["b","a"],"loaded_skills":["x"],"z":1})",
       .updated_at = 50});
  // Where both names are present and differ, the value of cron_job_id wins, so "j2" replaces
  // "other".
  put({.id = "split", .extra = R"({"cron_job_id":"j2","cronJobId":"other","skills":[]})", .updated_at = 40});
  // A job id that is a number is not copied to the other name, and with skills already present
  // this row must stay byte for byte as it was.
  put({.id = "numeric", .extra = R"({"cron_job_id":7,"skills":["s"]})", .updated_at = 30});
  put({.id = "broken", .extra = "{not json", .updated_at = 20});

  const Json page = data_of("/api/conversations");
  EXPECT_EQ(ids_of(page), (std::vector<std::string>{"old", "split", "numeric"}));
  EXPECT_EQ(page["total"], 4);  // the unreadable row is counted but left out
  EXPECT_EQ(page["items"][0]["extra"]["cron_job_id"], "j1");
  EXPECT_EQ(page["items"][0]["extra"]["cronJobId"], "j1");
  EXPECT_EQ(page["items"][0]["extra"]["skills"], Json::parse(R"(["a","b"])"));

  // The answer's backfill was also written to the row: skills are sorted, and both older skill
  // keys are gone. Keys are ordered by bytes, which puts cronJobId before cron_job_id because a
  // capital J sorts before the underscore.
  EXPECT_EQ(stored_row("old").extra, R"({"cronJobId":"j1","cron_job_id":"j1","skills":["a","b"],"z":1})");
  // The list is ordered by updated_at, so a backfill that moved it would lift old conversations to
  // the top merely because someone had looked at them.
  EXPECT_EQ(stored_row("old").updated_at, 50);
  EXPECT_EQ(stored_row("split").extra, R"({"cronJobId":"j2","cron_job_id":"j2","skills":[]})");
  EXPECT_EQ(stored_row("split").updated_at, 40);
  EXPECT_EQ(stored_row("numeric").extra, R"({"cron_job_id":7,"skills":["s"]})");
  EXPECT_EQ(data_of("/api/conversations")["items"][0]["id"], "old");  // place in the list kept

  // The single read backfills too and carries the runtime summary.
  put({.id = "single", .extra = R"({"cronJobId":"j3"})", .updated_at = 10});
  const Json one = data_of("/api/conversations/single");
  EXPECT_EQ(one["extra"]["cron_job_id"], "j3");
  EXPECT_TRUE(one.contains("runtime"));
  EXPECT_EQ(stored_row("single").updated_at, 10);

  // The list leaves out an unreadable row, but a read of that one conversation has nothing else to
  // give and answers with an error. The text in the database stays untouched, so nothing is lost
  // by reading.
  const auto broken = request("GET", "/api/conversations/broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(body_of(broken)["code"], "INTERNAL_ERROR");
  EXPECT_EQ(stored_row("broken").extra, "{not json");
}

// Calls the function directly, with neither server nor database. It changes the value in place and
// returns whether it did so, and both the flag and the resulting text are checked.
TEST(ConversationBackfill, CronJobIdAliasCases) {
  struct Case {
    std::string in;
    std::string out;
    bool changed;
  };
  // A text under cron_job_id wins over cronJobId: "a" and "b" become "a" twice. A number there
  // does not count, so 1 and "b" become "b" twice, while a lone number is left as it is. Equal
  // names and a value that is not an object report no change.
  const std::vector<Case> cases = {
      {R"({"cronJobId":"a"})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
      {R"({"cron_job_id":"a"})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
      {R"({"cron_job_id":"a","cronJobId":"b"})", R"({"cronJobId":"a","cron_job_id":"a"})", true},
      {R"({"cron_job_id":"a","cronJobId":"a"})", R"({"cronJobId":"a","cron_job_id":"a"})", false},
      {R"({"cron_job_id":1,"cronJobId":"b"})", R"({"cronJobId":"b","cron_job_id":"b"})", true},
      {R"({"cron_job_id":1})", R"({"cron_job_id":1})", false},
      {R"([1])", R"([1])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Json value = Json::parse(c.in);
    EXPECT_EQ(backfill_cron_job_id_alias(value), c.changed);
    EXPECT_EQ(mirbex::common::json::to_text(value), c.out);
  }
}

TEST_F(ConversationQueriesTest, AnotherUsersConversationAnswersAsMissing) {
  put({.id = "theirs", .user_id = store_user("other")});
  // One id exists for another user and one does not exist at all. Both must give the same status
  // and wording, so that the answer does not tell a caller which ids are in use.
  for (const std::string id : {"theirs", "nowhere"}) {
    for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "", ""}, {"GET", "/associated", ""}, {"PATCH", "", R"({"name":"mine"})"}}) {
      std::string target = "/api/conversations/";
      target += id;
      target += path;
      SCOPED_TRACE(method + " " + target);
      const auto reply = request(method, target, body);
      EXPECT_EQ(reply.status, 404);
      EXPECT_EQ(body_of(reply)["error"], "Conversation " + id + " not found");
    }
  }
  // The refused PATCH carried a new name; the row still has the one that put gave it.
  EXPECT_EQ(stored_row("theirs").name, "conversation theirs");
}

TEST_F(ConversationQueriesTest, SessionMcpTransportsMaskedForClientsOnly) {
  const std::string extra =
      R"({"session_mcp_servers":[{"name":"s","transport":{"type":"stdio","command":"run","args":[],"env":{"TOKEN":"secret-value-123456"}}},{"name":"bare"}],"workspace":"/w"})";
  // The second server in this list has no transport, so masking must also cope with an entry that
  // has nothing to mask.
  put({.id = "a", .extra = extra, .updated_at = 3, .type = "mirbex"});
  put({.id = "b", .extra = R"({"workspace":"/w"})", .updated_at = 2});
  put({.id = "c", .extra = R"({"workspace":"/w"})", .updated_at = 1});
  // Picks the one secret out of a conversation as answered, so that each route can be compared on
  // the same value.
  auto token_of = [](const Json& conversation) {
    return conversation["extra"]["session_mcp_servers"][0]["transport"]["env"]["TOKEN"];
  };
  // The same conversation is read through the single read, the list, the associated list and the
  // answer to an update. With the client headers the token must differ from the stored one;
  // without them it must come back unchanged.
  EXPECT_EQ(token_of(data_of("/api/conversations/a")), "secret-value-123456");
  EXPECT_NE(token_of(data_of("/api/conversations/a", kClient)), "secret-value-123456");
  EXPECT_NE(token_of(data_of("/api/conversations", kClient)["items"][0]), "secret-value-123456");
  EXPECT_EQ(token_of(data_of("/api/conversations")["items"][0]), "secret-value-123456");
  EXPECT_NE(token_of(data_of("/api/conversations/b/associated", kClient)[0]), "secret-value-123456");
  EXPECT_NE(token_of(body_of(patch("a", R"({"name":"n"})", kClient))["data"]), "secret-value-123456");
  EXPECT_EQ(token_of(body_of(patch("a", R"({"name":"n"})"))["data"]), "secret-value-123456");
  // Masking touches the answers, not the row: after a client's rename the real token is still
  // stored, so no masked text was written back over it.
  EXPECT_NE(stored_row("a").extra.find("secret-value-123456"), std::string::npos);

  // The associated list: same workspace text, never the conversation itself.
  std::vector<std::string> ids;
  for (const auto& item : data_of("/api/conversations/b/associated")) ids.push_back(item["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // An empty workspace is not treated as a folder shared with others: the list is empty.
  put({.id = "none", .extra = R"({"workspace":""})"});
  EXPECT_EQ(data_of("/api/conversations/none/associated"), Json::array());
}

TEST_F(ConversationQueriesTest, ActiveCountCountsLiveTasksOfAllUsers) {
  EXPECT_EQ(data_of("/api/conversations/active-count"), Json::parse(R"({"count":0})"));
  put({.id = "mine"});
  put({.id = "theirs", .user_id = store_user("other")});
  // The count follows running tasks, not rows: one is started for each of two users, and the
  // caller sees both.
  run_acp_agent("mine");
  run_acp_agent("theirs");
  EXPECT_EQ(data_of("/api/conversations/active-count"), Json::parse(R"({"count":2})"));
  // The word clone is taken as a fixed path that does not accept GET. Were it read as a
  // conversation id, the answer would be 404.
  EXPECT_EQ(request("GET", "/api/conversations/clone").status, 405);
}

TEST_F(ConversationQueriesTest, UpdateRefusalsWriteNothing) {
  // These rows start at updated_at 5, so any write by a refused update would show in the time even
  // where the text came out the same.
  put({.id = "acp", .extra = R"({"created_by":"u1","workspace":"/nowhere"})", .updated_at = 5});
  put({.id = "gem", .updated_at = 5, .type = "gemini"});
  put({.id = "eng", .extra = "{oops", .updated_at = 5, .type = "mirbex"});
  const std::string frozen = "extra.skills and MCP snapshots are immutable post-creation";
  const std::string creator =
      "extra.created_by and extra.created_by_device are set at creation only and cannot be changed";
  struct Case {
    std::string id;
    std::string body;
    int status;
    std::string error;
  };
  // The frozen keys are refused for being present, whatever their value, so null and an empty list
  // fail too, and a harmless key beside them does not help. On "eng" even "u1" is refused as
  // creator, since its stored extra cannot be read to show that it is the same. A case with an
  // empty error checks the status alone.
  const std::vector<Case> cases = {
      {"acp", R"({"extra":{"skills":null}})", 400, frozen},
      {"acp", R"({"extra":{"session_mcp_servers":[]}})", 400, frozen},
      {"acp", R"({"extra":{"mcp_statuses":1,"name":"x"}})", 400, frozen},
      {"acp", R"({"extra":{"created_by":"u2"}})", 400, creator},
      {"acp", R"({"extra":{"created_by_device":"d"}})", 400, creator},
      {"eng", R"({"extra":{"created_by":"u1"}})", 400, creator},
      {"acp", R"({"extra":{"current_mode_id":"plan"}})", 400,
       "ACP runtime current mode/model must be changed via /mode or /model, not conversation.extra"},
      {"gem", R"({"model":{"provider_id":"p","model":"m"}})", 400,
       "top-level `model` is only accepted for mirbex conversations; pass model via `extra` for gemini"},
      {"acp", R"({"extra":{"workspace":"/definitely/missing/folder"}})", 400, ""},
      {"eng", R"({"extra":{"a":1}})", 500, ""},
      {"acp", R"({"pinned":"yes"})", 400, "Invalid JSON request body."},
      {"acp", R"({"name":"a","name":"b"})", 400, "Invalid JSON request body."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reply = patch(c.id, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(body_of(reply)["error"], c.error);
    }
  }
  // Sent without the patch helper in order to give another content type, which is refused although
  // the body itself is valid JSON.
  EXPECT_EQ(
      request("PATCH", "/api/conversations/acp", R"({"name":"x"})", {{"content-type", "text/plain"}}).status,
      415);
  EXPECT_EQ(stored_row("acp").extra, R"({"created_by":"u1","workspace":"/nowhere"})");
  EXPECT_EQ(stored_row("acp").updated_at, 5);
  // Stored extra that is not JSON is kept, never replaced by the patch.
  EXPECT_EQ(stored_row("eng").extra, "{oops");
  EXPECT_EQ(stored_row("eng").updated_at, 5);
  // A refused update must not tell listeners that the list changed.
  EXPECT_TRUE(sent("conversation.listChanged").empty());
}

// A rename and a mode written through the extra hold the bounds of a
// creation: past them, or with a NUL character, refused naming the field and
// nothing written.
TEST_F(ConversationQueriesTest, ARenameAndAModeInTheExtraAreBounded) {
  put({.id = "c", .updated_at = 5, .type = "mirbex"});
  std::string at_limit;
  // The letter takes two bytes in UTF-8, so the name is 256 characters but 512 bytes long. It
  // shows that the limit counts characters: a count of bytes would refuse it.
  for (int i = 0; i < 256; ++i) at_limit += "é";
  struct Case {
    // Bodies are built as JSON values, not as text, so that the NUL character reaches the server
    // properly escaped.
    Json body;
    std::string field, error;
  } cases[] = {
      {Json{{"name", at_limit + "é"}}, "name", "name is 257 characters; the limit is 256 characters"},
      {Json{{"name", std::string(10000, 'n')}}, "name",
       "name is 10000 characters; the limit is 256 characters"},
      {Json{{"name", std::string("a\0", 2)}}, "name", "name must not contain a NUL character"},
      {Json{{"extra", Json{{"session_mode", std::string(65, 'm')}}}}, "extra.session_mode",
       "extra.session_mode is 65 characters; the limit is 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const auto reply = patch("c", mirbex::common::json::to_text(c.body));
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(body_of(reply)["error"], c.error);
    EXPECT_EQ(body_of(reply)["details"]["field"], c.field);
    EXPECT_EQ(stored_row("c").updated_at, 5);
  }
  // Exactly 256 characters is still accepted; the first case above, one letter longer, is not.
  EXPECT_EQ(patch("c", Json{{"name", at_limit}}.dump()).status, 200);
  EXPECT_EQ(stored_row("c").name, at_limit);
}

TEST_F(ConversationQueriesTest, UpdateMergesOneLevelWithKeysSortedAndStripsServerSettings) {
  // The stored keys are out of order, and b holds an object, to show both the sorting and the
  // depth of the merge.
  put({.id = "c",
       .extra = R"({"c":1,"a":1,"b":{"x":1},"created_by":"u1"})",
       .updated_at = 5,
       .type = "mirbex"});
  // Repeating the stored creator is allowed, as nothing changes. The current mode, refused for an
  // ACP conversation, is accepted for this type. The two MCP configurations are dropped without an
  // error, and the rest of the patch still applies.
  const auto reply = patch(
      "c",
      R"({"name":"","pinned":true,"extra":{"b":{"y":2},"a":null,"d":[1],"created_by":"u1","current_mode_id":"x",
          "team_mcp_stdio_config":{"binary_path":"/bin/sh"},"guide_mcp_config":{"binary_path":"/bin/sh"}}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto row = stored_row("c");
  // The merge replaces whole top-level values: b becomes {"y":2} and does not keep x. A null is
  // stored as null and does not remove the key, while c, which the patch does not name, stays.
  EXPECT_EQ(row.extra, R"({"a":null,"b":{"y":2},"c":1,"created_by":"u1","current_mode_id":"x","d":[1]})");
  EXPECT_EQ(row.name, "");
  EXPECT_TRUE(row.pinned);
  // The times come from the fixture's clock, which stands still until a test moves it, so they can
  // be compared exactly.
  EXPECT_EQ(row.pinned_at, *clock);
  EXPECT_EQ(row.updated_at, *clock);
  const Json data = body_of(reply)["data"];
  EXPECT_FALSE(data["extra"].contains("team_mcp_stdio_config"));
  EXPECT_EQ(data["pinned"], true);
  const auto changed = sent("conversation.listChanged");
  // One update sends one event, even though it changed the name, the pin and the settings
  // together.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["conversation_id"], "c");
  EXPECT_EQ(changed[0]["action"], "updated");

  // Unpin; a patch that is not an object keeps the settings, written compact.
  *clock += 10;
  ASSERT_EQ(patch("c", R"({"pinned":false,"extra":[1,2]})").status, 200);
  EXPECT_FALSE(stored_row("c").pinned);
  // Unpinning clears the time of pinning as well, so no old pin time stays behind.
  EXPECT_EQ(stored_row("c").pinned_at, std::nullopt);
  EXPECT_EQ(stored_row("c").extra, row.extra);
  EXPECT_EQ(stored_row("c").updated_at, *clock);
  // An empty body moves only updated_at.
  *clock += 10;
  ASSERT_EQ(patch("c", "{}").status, 200);
  EXPECT_EQ(stored_row("c").updated_at, *clock);
  EXPECT_EQ(stored_row("c").name, "");
}

TEST_F(ConversationQueriesTest, ModelChangeFoundByBytesStopsTheAgentTask) {
  // The model is stored in the form the service itself writes: this order of keys, no spaces, and
  // a null for a missing use_model. Only then can giving the same model again match byte for byte.
  put({.id = "eng",
       .extra = R"({"model":{"old":1},"w":1})",
       .type = "mirbex",
       .model = R"({"provider_id":"p","model":"m","use_model":null})"});
  // A running task is needed to see whether the update stops it.
  run_acp_agent("eng");
  // The stored model again: no stop.
  ASSERT_EQ(patch("eng", R"({"model":{"provider_id":"p","model":"m"}})").status, 200);
  EXPECT_EQ(tasks->active_count(), 1u);
  EXPECT_EQ(stored_row("eng").extra, R"({"model":{"old":1},"w":1})");  // no "extra": legacy model kept
  // Another model: stored compact, the task stopped, the legacy extra model dropped.
  const auto reply = patch("eng", R"({"model":{"use_model":"u","model":"m2","provider_id":"p"},"extra":{}})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(tasks->active_count(), 0u);
  EXPECT_EQ(stored_row("eng").model, R"({"provider_id":"p","model":"m2","use_model":"u"})");
  EXPECT_EQ(stored_row("eng").extra, R"({"w":1})");
  EXPECT_EQ(body_of(reply)["data"]["model"]["use_model"], "u");
  // A stored text in another form counts as a change.
  put({.id = "spaced", .type = "mirbex", .model = R"({"model":"m","provider_id":"p","use_model":null})"});
  // The spaced row holds the same three values with the first two keys swapped. The comparison
  // looks at the text and not at the meaning, so this task is stopped too.
  run_acp_agent("spaced");
  ASSERT_EQ(patch("spaced", R"({"model":{"provider_id":"p","model":"m"}})").status, 200);
  EXPECT_EQ(tasks->active_count(), 0u);
}

// A model given to the update is carried into the assistant's stored data:
// the snapshot's resolved model always, the remembered choice where the
// assistant's default model mode is "auto".
TEST_F(ConversationQueriesTest, ModelUpdateCarriesTheModelIntoTheAssistantData) {
  auto definitions = std::make_shared<mirbex::db::SqliteAssistantDefinitionRepository>(*db);
  auto preferences = std::make_shared<mirbex::db::SqliteAssistantPreferenceRepository>(*db);
  // The repositories must be in deps before the service is rebuilt, and the routes are served
  // again afterwards so that requests reach the new service. With the old one the update would not
  // see them.
  deps.assistant_definition_repo = definitions;
  deps.assistant_preference_repo = preferences;
  rebuild_service();
  serve(mirbex::conversation::conversation_routes);
  mirbex::db::UpsertAssistantDefinitionParams definition;
  definition.definition_id = "def-writer";
  definition.assistant_key = "writer";
  definition.source = "user";
  definition.owner_type = "user";
  definition.name = "writer";
  definition.name_i18n = definition.description_i18n = definition.recommended_prompts_i18n = "{}";
  definition.avatar_type = "none";
  definition.agent_backend = "mirbex";
  definition.rule_resource_type = "none";
  definition.recommended_prompts = definition.custom_skill_names = "[]";
  definition.default_skill_ids = definition.default_disabled_builtin_skill_ids = definition.default_mcp_ids =
      "[]";
  // The mode that lets the choice be remembered for the assistant; the other modes are fixed.
  definition.default_model_mode = "auto";
  definition.default_permission_mode = "fixed";
  definition.default_skills_mode = definition.default_mcps_mode = "fixed";
  ASSERT_TRUE(run(definitions->upsert(definition)));

  put({.id = "eng", .type = "mirbex"});
  mirbex::db::AssistantSnapshotInput snapshot;
  snapshot.conversation_id = "eng";
  snapshot.assistant_definition_id = "def-writer";
  snapshot.assistant_key = "writer";
  snapshot.assistant_source = "user";
  snapshot.assistant_name = "writer";
  snapshot.assistant_avatar_type = "none";
  snapshot.agent_backend = "mirbex";
  snapshot.default_model_mode = "auto";
  // An old value that differs from the one sent, so that an update which skips the snapshot would
  // be noticed.
  snapshot.resolved_model_id = "old-model";
  snapshot.default_permission_mode = "fixed";
  snapshot.resolved_permission_value = "default";
  snapshot.default_skills_mode = snapshot.default_mcps_mode = "fixed";
  snapshot.resolved_skill_ids = snapshot.resolved_disabled_builtin_skill_ids = snapshot.resolved_mcp_ids =
      "[]";
  auto stored = run(service->conversation_repo()->upsert_assistant_snapshot(snapshot));
  ASSERT_TRUE(stored) << stored.error().to_string();

  ASSERT_EQ(patch("eng", R"({"model":{"provider_id":"p","model":"m","use_model":"u"}})").status, 200);
  auto kept = run(service->conversation_repo()->get_assistant_snapshot("eng"));
  ASSERT_TRUE(kept && *kept);
  // The patch gives both "m" and "u", and use_model is the one carried over. The permission value
  // checked next must survive, as only the model was sent.
  EXPECT_EQ((*kept)->resolved_model_id, "u");
  EXPECT_EQ((*kept)->resolved_permission_value, "default");
  auto remembered = run(preferences->get("def-writer"));
  ASSERT_TRUE(remembered && *remembered);
  EXPECT_EQ((*remembered)->last_model_id, "u");
}

// Overlapping updates of one conversation each merge into what the other
// wrote: no patch is lost.
TEST_F(ConversationQueriesTest, OverlappingMergesKeepEveryPatch) {
  put({.id = "c", .type = "mirbex"});
  constexpr int kWriters = 16;
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  // Each thread writes its own element and the vector never grows, so no lock is needed. The
  // values are read after every thread has been joined.
  std::vector<int> statuses(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    // The number is captured by value, because the loop goes on changing its own copy while the
    // threads run.
    writers.emplace_back([this, i, &statuses] {
      // Builds a patch with a key of its own for each writer, such as {"extra":{"k3":3}} for
      // number 3. As no two writers share a key, a missing one can only mean a lost merge.
      statuses[i] =
          patch("c", R"({"extra":{"k)" + std::to_string(i) + R"(":)" + std::to_string(i) + "}}").status;
    });
  }
  for (auto& writer : writers) writer.join();
  for (int status : statuses) EXPECT_EQ(status, 200);
  const Json stored = Json::parse(stored_row("c").extra);
  // The default of -1 is no writer's number, so a lost key fails the comparison.
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(stored.value("k" + std::to_string(i), -1), i);
}

TEST_F(ConversationQueriesTest, ExtraMergeReplacesTopLevelKeysAndOnlyUpdateExtraMovesUpdatedAt) {
  struct Case {
    std::string stored, patch, merged;
  };
  // Either side may be something other than an object, and then the stored value stays as it was.
  // An empty workspace is merged like any other value and is not refused as a missing folder.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"x":1}})", R"({"a":null,"b":{"y":2},"c":[1]})", R"({"a":null,"b":{"y":2},"c":[1]})"},
      {R"({"c":1,"a":1})", R"({"b":1})", R"({"a":1,"b":1,"c":1})"},
      {R"({"a":1})", R"([1])", R"({"a":1})"},
      {R"([1])", R"({"a":1})", R"([1])"},
      {R"({"a":1})", R"({"workspace":""})", R"({"a":1,"workspace":""})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case runs through both methods, on a fresh row each time: the merged text must be the
    // same, and only the time may differ.
    for (const bool keeping_time : {false, true}) {
      SCOPED_TRACE(c.stored + " + " + c.patch + (keeping_time ? " keeping time" : ""));
      const std::string id = "m" + std::to_string(n++);
      put({.id = id, .extra = c.stored, .updated_at = 5});
      // Taken before the call as a lower bound; equality is allowed because both may fall within
      // the same millisecond.
      const std::int64_t before = mirbex::common::now_ms();
      auto merged = keeping_time ? run(service->update_extra_keeping_time(id, Json::parse(c.patch)))
                                 : run(service->update_extra(id, Json::parse(c.patch)));
      ASSERT_TRUE(merged) << merged.error().to_string();
      const auto row = stored_row(id);
      EXPECT_EQ(row.extra, c.merged);
      if (keeping_time) {
        EXPECT_EQ(row.updated_at, 5);
      } else {
        EXPECT_GE(row.updated_at, before);
      }
    }
  }

  // A workspace that does not exist is refused and nothing is written.
  put({.id = "ws", .extra = R"({"a":1})", .updated_at = 5});
  // A path inside the test's own directory that is never created, so the folder is missing on
  // every machine.
  const auto missing_dir = (dir.path / "no-such-folder").string();
  auto refused = run(service->update_extra("ws", Json{{"workspace", missing_dir}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(stored_row("ws").extra, R"({"a":1})");
  EXPECT_EQ(stored_row("ws").updated_at, 5);

  // The service itself reports an unknown id by its kind of error; there is no HTTP status to look
  // at here.
  auto unknown = run(service->update_extra("nope", Json{{"a", 1}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), mirbex::conversation::ConversationError::Kind::NotFound);
}

}  // namespace
}  // namespace conversation_testing
