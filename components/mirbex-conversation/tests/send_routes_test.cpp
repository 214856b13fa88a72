// Sending over loopback HTTP as a client does: the 202 answer, the stored
// user row byte for byte, the announcement and the event order, every
// refusal with its exact body (and nothing left behind), a store that fails,
// and a conversation whose agent cannot be set up.

#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/http/testing/invalid_body.hpp"
#include "send_fixture.hpp"

namespace conversation_testing {
namespace {

using mirbex::common::testing::LogCapture;
using mirbex::common::testing::wait_until;
using mirbex::conversation::TurnOutcome;

class SendRoutesTest : public SendTest {
 protected:
  void SetUp() override {
    SendTest::SetUp();
    if (HasFatalFailure()) return;
    serve_send();
  }
};

TEST_F(SendRoutesTest, AcceptedSendIsStoredAnnouncedAndAnswered202) {
  LogCapture log("mirbex_conversation::service", spdlog::level::info);
  store_with_extra("c1", "mirbex", "{}");
  // Kept exactly: surrounding blanks, quotes, a backslash, a line break, and
  // characters beyond ASCII.
  const std::string text = "  say \"hi\" \\ \n été 你好\t";
  const auto reply = send("c1", mirbex::common::json::to_text(Json{{"content", text}}));
  ASSERT_EQ(reply.status, 202) << reply.body;
  const Json body = body_of(reply);
  EXPECT_EQ(reply.body.rfind(R"({"success":true,"data":{"msg_id":")", 0), 0U) << reply.body;
  EXPECT_FALSE(body.contains("message"));
  const Json& data = body["data"];
  const std::string msg_id = data["msg_id"];
  const std::string turn_id = data["turn_id"];
  EXPECT_EQ(msg_id.size(), 8U);
  EXPECT_EQ(turn_id.rfind("turn_", 0), 0U);
  EXPECT_EQ(turn_id.size(), 13U);
  EXPECT_TRUE(data["runtime"].is_object());

  const auto rows = messages("c1");
  ASSERT_GE(rows.size(), 1U);
  const auto& row = rows[0];
  EXPECT_EQ(row.id, msg_id);
  EXPECT_EQ(row.msg_id, msg_id);
  EXPECT_EQ(row.type, "text");
  EXPECT_EQ(row.content, "{\"content\":\"  say \\\"hi\\\" \\\\ \\n été 你好\\t\"}");
  EXPECT_EQ(row.position, mirbex::common::MessagePosition::Right);
  EXPECT_EQ(row.status, mirbex::common::MessageStatus::Finish);
  EXPECT_FALSE(row.hidden);

  // The answer goes out first; the announcement follows it.
  ASSERT_TRUE(wait_until([&] { return !sent("message.userCreated").empty(); }));
  const auto announced = sent("message.userCreated");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0], (Json{{"content", text},
                                {"conversation_id", "c1"},
                                {"created_at", row.created_at},
                                {"hidden", false},
                                {"msg_id", msg_id},
                                {"position", "right"},
                                {"status", "finish"}}));
  // Only the conversation's user hears of it.
  for (const auto& m : seen) {
    if (m.name == "message.userCreated") {
      EXPECT_EQ(m.owner_id, kUser);
    }
  }

  // The turn was handed over; the turn task of this build ends it at once.
  EXPECT_EQ(turn_ended("c1"), TurnOutcome::Error);
  const auto kinds = bus_kinds("c1");
  ASSERT_GE(kinds.size(), 2U);
  EXPECT_EQ(kinds[0], "Changed");
  EXPECT_EQ(kinds[1], "MessageUpserted");
  // The acceptance line is written once the turn was handed over, beside
  // the turn itself.
  ASSERT_TRUE(wait_until([&] { return log.count("Message accepted, agent work scheduled") == 1; }));
  EXPECT_TRUE(log.contains("turn_id=" + turn_id));

  // The claim is free again once the turn ended: the next send is accepted.
  ASSERT_TRUE(wait_until([&] { return !state->is_claimed("c1"); }));
  EXPECT_EQ(send("c1", R"({"content":"again"})").status, 202);
}

// A caller of the service (a chat channel, which finds the message again by
// it after a crash) names the id its stored message takes; a request's JSON
// never carries one.
TEST_F(SendRoutesTest, AServiceCallerNamesTheIdItsStoredMessageTakes) {
  store_with_extra("c1", "mirbex", "{}");
  mirbex::api_types::conversation::SendMessageRequest request;
  request.content = "kept by its key";
  request.message_id = "chat-key-1";
  auto sent = run(service->send_message(kUser, "c1", request, tasks));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->msg_id, "chat-key-1");
  const auto rows = messages("c1");
  ASSERT_GE(rows.size(), 1U);
  EXPECT_EQ(rows[0].id, "chat-key-1");
  ASSERT_TRUE(wait_until([&] { return !state->is_claimed("c1"); }));
  const auto reply = send("c1", R"({"content":"x","message_id":"chosen"})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_NE(body_of(reply)["data"]["msg_id"], "chosen");
}

TEST_F(SendRoutesTest, HiddenSendIsAnnouncedToClientsButNotOnTheConversationBus) {
  store_with_extra("c1", "mirbex", "{}");
  const auto reply = send("c1", R"({"content":"job run","hidden":true,"files":[],"inject_skills":["x"]})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  const auto rows = messages("c1");
  ASSERT_GE(rows.size(), 1U);
  EXPECT_TRUE(rows[0].hidden);
  ASSERT_TRUE(wait_until([&] { return !sent("message.userCreated").empty(); }));
  const auto announced = sent("message.userCreated");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0]["hidden"], true);
  turn_ended("c1");
  const auto kinds = bus_kinds("c1");
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "Changed");
  // Rows the turn itself stores (an error tip) may follow; the user row is
  // never among them.
  for (const auto& p : bus_seen()) {
    if (const auto* upserted = std::get_if<mirbex::conversation::event::MessageUpserted>(&p.event)) {
      EXPECT_NE(upserted->row.id, rows[0].id);
    }
  }
}

TEST_F(SendRoutesTest, RefusalsAnswerTheirExactBodiesAndLeaveNothing) {
  LogCapture log("mirbex_conversation::service::send", spdlog::level::info);
  const std::string other = store_user("someone-else");
  store_with_extra("mine", "mirbex", "{}");
  store_with_extra("theirs", "mirbex", "{}", other);
  store_with_extra("team", "mirbex", R"({"teamId":" t-1 "})");
  store_with_extra("old", "codex", "{}");
  store_with_extra("revoked", "acp", "{}");
  store_with_extra("removed", "acp", "{}");
  store_with_extra("busy", "mirbex", "{}");
  // Held as well: the checks of the row itself come before its hold.
  store_with_extra("theirs-held", "acp", "{}", other);
  store_with_extra("team-held", "acp", R"({"teamId":"t-2"})");
  store_with_extra("old-held", "codex", "{}");
  for (const char* id : {"revoked", "theirs-held", "team-held", "old-held"}) {
    sql(std::string(
            "INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, "
            "reason, held_at) VALUES ('") +
        id + "', 'key-r', 'item-r', '1.0.0', 'revoked', 1)");
  }
  sql("INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
      "held_at, "
      "assistant_uninstalled_at) VALUES ('removed', 'key-u', 'item-u', '1.0.0', 'revoked', 1, 2)");
  auto running = state->try_claim_turn("busy", "turn_running");
  ASSERT_TRUE(running.has_value());

  struct Case {
    std::string id;
    std::string body;
    std::string content_type;
    int status;
    std::string reply;
  };
  const auto invalid = mirbex::http::testing::invalid_body_reply;
  const std::string blank =
      R"({"success":false,"error":"Message content must not be empty","code":"BAD_REQUEST"})";
  const std::vector<Case> cases = {
      {"mine", R"({"content":""})", "application/json", 400, blank},
      // Spaces, a tab, line breaks, a no-break space and an ideographic space.
      {"mine", "{\"content\":\" \\t\\r\\n\xC2\xA0\xE3\x80\x80\"}", "application/json", 400, blank},
      {"mine", R"({"content":"x","hidden":null})", "application/json", 400, invalid("hidden", "a boolean")},
      {"mine", R"({"content":"x","files":null})", "application/json", 400, invalid("files", "an array")},
      {"mine", R"({"hidden":false})", "application/json", 400,
       invalid("content", mirbex::http::testing::kRequired)},
      {"mine", R"({"content":"x","content":"y"})", "application/json", 400,
       invalid("content", mirbex::http::testing::kGivenOnce)},
      {"mine", R"({"content":"x"})", "text/plain", 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {"missing", R"({"content":"x"})", "application/json", 404,
       R"({"success":false,"error":"Conversation missing not found","code":"NOT_FOUND"})"},
      // Another user's conversation reads exactly as a missing one.
      {"theirs", R"({"content":"x"})", "application/json", 404,
       R"({"success":false,"error":"Conversation theirs not found","code":"NOT_FOUND"})"},
      {"team", R"({"content":"x"})", "application/json", 403,
       // The public text of the code, and the cause with the key that makes it so.
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN","details":{"cause":"Team-owned conversations must be sent through Team API","field":"extra.teamId"}})"},
      {"old", R"({"content":"x"})", "application/json", 410,
       R"({"success":false,"error":"This historical conversation can no longer be continued. Please start a new conversation.","code":"CONVERSATION_ARCHIVED"})"},
      {"busy", R"({"content":"x"})", "application/json", 409,
       R"({"success":false,"error":"conversation busy is already running","code":"CONFLICT"})"},
      {"theirs-held", R"({"content":"x"})", "application/json", 404,
       R"({"success":false,"error":"Conversation theirs-held not found","code":"NOT_FOUND"})"},
      {"team-held", R"({"content":"x"})", "application/json", 403,
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN","details":{"cause":"Team-owned conversations must be sent through Team API","field":"extra.teamId"}})"},
      {"old-held", R"({"content":"x"})", "application/json", 410,
       R"({"success":false,"error":"This historical conversation can no longer be continued. Please start a new conversation.","code":"CONVERSATION_ARCHIVED"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    const auto reply = request("POST", "/api/conversations/" + c.id + "/messages", c.body,
                               {{"Content-Type", c.content_type}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // The held ones carry the assistant in their details.
  const auto revoked = send("revoked", R"({"content":"x"})");
  EXPECT_EQ(revoked.status, 409);
  EXPECT_EQ(body_of(revoked)["code"], "ASSISTANT_REVOKED");
  EXPECT_NE(revoked.body.find("key-r"), std::string::npos) << revoked.body;
  const auto removed = send("removed", R"({"content":"x"})");
  EXPECT_EQ(removed.status, 409);
  EXPECT_EQ(body_of(removed)["code"], "ASSISTANT_REMOVED");

  EXPECT_EQ(count("messages"), 0);
  EXPECT_TRUE(sent("message.userCreated").empty());
  EXPECT_TRUE(bus_seen().empty());
  for (const char* id :
       {"mine", "theirs", "team", "old", "revoked", "removed", "theirs-held", "team-held", "old-held"}) {
    EXPECT_FALSE(state->is_claimed(id)) << id;
  }
  EXPECT_EQ(state->active_turn_id_for("busy"), "turn_running");
  EXPECT_EQ(log.count("Ordinary send rejected for team-owned conversation"), 2);
  EXPECT_TRUE(log.contains("team_id=t-1 outcome=rejected error_code=FORBIDDEN"));
}

TEST_F(SendRoutesTest, ConversationsThatOnlyLookTeamOwnedOrHeldAreSentTo) {
  store_with_extra("blank-team", "mirbex", R"({"teamId":"  "})");
  store_with_extra("acknowledged", "mirbex", "{}");
  sql("INSERT INTO market_conversation_holds (conversation_id, assistant_key, item_id, version, reason, "
      "held_at, "
      "acknowledged_at) VALUES ('acknowledged', 'k', 'i', '1.0.0', 'revoked', 1, 2)");
  for (const char* id : {"blank-team", "acknowledged"}) {
    const auto reply = send(id, R"({"content":"hello"})");
    EXPECT_EQ(reply.status, 202) << id << ": " << reply.body;
  }
}

TEST_F(SendRoutesTest, FailedStoreAnswersTheErrorStoresNothingAndFreesTheClaim) {
  store_with_extra("c1", "mirbex", "{}");
  sql("CREATE TABLE squat (id TEXT PRIMARY KEY)");
  sql("INSERT INTO squat VALUES ('x')");
  struct Case {
    std::string trigger;  // what every insert of a message meets
    int tries;            // inserts made before the send gives up
  };
  const std::vector<Case> cases = {
      // Any other failure is not tried again.
      {"SELECT RAISE(ABORT, 'refused')", 1},
      // A store that keeps finding its id taken gives up after three ids.
      {"INSERT INTO squat VALUES ('x')", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    LogCapture log("mirbex_conversation::service::send", spdlog::level::info);
    sql("CREATE TRIGGER refuse_rows BEFORE INSERT ON messages BEGIN " + c.trigger + "; END");
    const auto reply = send("c1", R"({"content":"hello"})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(body_of(reply)["code"], "INTERNAL_ERROR");
    EXPECT_EQ(reply.body.find("refused"), std::string::npos) << "the database's text stays in the log";
    EXPECT_EQ(log.count("Failed to insert user message"), 1);
    EXPECT_EQ(log.count("already taken"), c.tries - 1);
    EXPECT_EQ(count("messages"), 0);
    EXPECT_TRUE(sent("message.userCreated").empty());
    EXPECT_TRUE(bus_seen().empty());
    EXPECT_FALSE(state->is_claimed("c1"));
    sql("DROP TRIGGER refuse_rows");
  }
  EXPECT_EQ(send("c1", R"({"content":"hello"})").status, 202);
}

TEST_F(SendRoutesTest, AgentThatCannotBeSetUpLeavesTheMessageAndAnErrorTip) {
  LogCapture log({"mirbex_conversation::service", "mirbex_conversation::service::send"}, spdlog::level::info);
  // An ACP conversation naming a custom agent without its id: its task
  // options cannot be built.
  store_with_extra("c1", "acp", R"({"agent_source":"custom"})");
  const auto reply = send("c1", R"({"content":"hello"})");
  ASSERT_EQ(reply.status, 202) << reply.body;
  const Json data = body_of(reply)["data"];
  // The options are read after the answer: the failure is recorded then,
  // as for an agent that fails to start, and ends the turn once.
  EXPECT_EQ(turn_ended("c1"), TurnOutcome::Error);

  const auto rows = messages("c1");
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].id, data["msg_id"]);
  EXPECT_EQ(rows[1].type, "tips");
  const Json tip = Json::parse(rows[1].content);
  EXPECT_EQ(tip["source"], "send_failed");
  EXPECT_EQ(tip["type"], "error");
  EXPECT_EQ(tip["code"], "BAD_REQUEST");
  const auto streamed = sent("message.stream");
  ASSERT_EQ(streamed.size(), 1U);
  EXPECT_EQ(streamed[0]["turn_id"], data["turn_id"]);

  // The conversation is free again, its turn ended once.
  EXPECT_FALSE(state->is_claimed("c1"));
  int ends = 0;
  for (const auto& p : bus_seen())
    ends += std::holds_alternative<mirbex::conversation::event::TurnEnded>(p.event);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(log.count("Failed to build task options for message send"), 1);
  EXPECT_TRUE(log.contains("error_code=BAD_REQUEST"));
  EXPECT_EQ(log.count("Message accepted, agent work scheduled"), 0);
  EXPECT_EQ(send("c1", R"({"content":"again"})").status, 202);
}

}  // namespace
}  // namespace conversation_testing
