// The conversation services in the running server: start-up recovery of a
// database a killed server left before the first request is served, the
// confirmation routes behind authentication, and approval removals reaching
// the event socket.

#include <gtest/gtest.h>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/conversation/service.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "services/app_services.hpp"

namespace {

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::RequestBuilder;
namespace db = mirbex::db;
namespace common = mirbex::common;

// Fills a database with an interrupted turn, starts an in-process server on it, then checks the
// repaired rows, the confirmation routes and one approval event, in that order.
// leave_a_killed_turn has to finish before the server is constructed, since both use the same data
// folder. Stored rows are read straight from the server's database, the routes over HTTP with the
// token below. The last part registers an approval in the shared runtime state and withdraws it
// through the main service, so the socket must be registered before that.
const std::string kConversationToken = "conversation-module-token-0123456789-abc";

// What a server killed during a turn of conversation c1 leaves: the turn
// marked running and its answer's text row still streaming.
void leave_a_killed_turn(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  auto opened = db::init_database_staged(data / "mirbex-backend.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  // block_on drives each repository call to its end, so the conversation row exists before the
  // turn mark and the message that refer to c1.
  common::async::Runtime rt(1);
  db::SqliteConversationRepository repo(*opened);
  db::ConversationRow row;
  row.id = "c1";
  row.user_id = "system_default_user";
  row.name = "killed";
  row.type = "acp";
  row.extra = "{}";
  row.status = common::ConversationStatus::Running;
  ASSERT_TRUE(rt.block_on(repo.create(row)));
  ASSERT_TRUE(rt.block_on(repo.mark_turn_running("c1", "turn_killed")));
  db::MessageRow text;
  text.id = "m1";
  text.conversation_id = "c1";
  // The test finds this row by conversation, msg_id and type, so "m1" and "text" have to match its
  // lookup.
  text.msg_id = "m1";
  text.type = "text";
  text.content = R"({"content":"half"})";
  text.position = common::MessagePosition::Left;
  // Work is the state recovery has to change; with Finish stored here the later status check would
  // pass without any recovery.
  text.status = common::MessageStatus::Work;
  ASSERT_TRUE(rt.block_on(repo.insert_message(text)));
}

TEST(ConversationModule, RecoveryBeforeServingRoutesAndApprovalEventsOnTheSocket) {
  common::testing::TempDir folder;
  const auto data = folder.path / "data";
  leave_a_killed_turn(data);
  InProcessServer server([&](AppConfig& config) {
    // Must be the folder filled above; with another one the server would have no c1 to recover.
    config.data_dir = data;
    config.work_dir = data;
    config.local = true;
    config.local_token = mirbex::app::LocalToken::create(kConversationToken);
    config.jwt_secret = "conversation-module-test-secret";
  });
  auto& services = server.app().services();

  // Recovered before the server answered anything.
  {
    // Reads the rows through a repository of its own, before any request is sent, so no route can
    // have caused the repair.
    common::async::Runtime rt(1);
    db::SqliteConversationRepository repo(server.app().database());
    auto message = rt.block_on(repo.get_message_by_msg_id("c1", "m1", "text"));
    // Two layers are checked: that the query succeeded, and that it found a row.
    ASSERT_TRUE(message && message->has_value());
    EXPECT_EQ((*message)->status, common::MessageStatus::Finish);
    EXPECT_FALSE((*message)->hidden);
    auto turns = rt.block_on(repo.last_turns({"c1"}));
    ASSERT_TRUE(turns);
    EXPECT_EQ(turns->at("c1").outcome, "error");
    EXPECT_EQ(turns->at("c1").turn_id, "turn_killed");
  }

  // Adds the Host header, whose port is known only once the server runs, and the local token. A
  // request that does not go through this lambda carries no credential.
  const auto send = [&](RequestBuilder builder) {
    return builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
        .header("x-mirbex-local-token", kConversationToken)
        .send(server.port());
  };
  // c1 exists but has nothing pending, so the answer is an empty list and not a 404. This has to
  // come before call-1 is registered below.
  EXPECT_EQ(send(RequestBuilder::get("/api/conversations/c1/confirmations")).body,
            R"({"success":true,"data":[]})");
  EXPECT_EQ(send(RequestBuilder::get("/api/conversations/c1/approvals/check?action=exec")).body,
            R"({"success":true,"data":{"approved":false}})");
  // Neither the conversation nor confirmation x exists; the error expected is the one about the
  // conversation.
  EXPECT_EQ(send(RequestBuilder::post("/api/conversations/nope/confirmations/x/confirm")
                     .json(R"({"msg_id":"m","data":"allow"})"))
                .body,
            R"({"success":false,"error":"Conversation nope not found","code":"NOT_FOUND"})");
  EXPECT_NE(RequestBuilder::get("/api/conversations/c1/confirmations")
                .header("Host", "127.0.0.1:" + std::to_string(server.port()))
                .send(server.port())
                .status,
            200);

  // The three conversation services share one runtime state.
  const auto& main = services.conversation_service();
  ASSERT_TRUE(main);
  EXPECT_EQ(services.channel_conversation_service()->runtime_state(), services.runtime_state());
  EXPECT_EQ(services.cron_conversation_service()->runtime_state(), services.runtime_state());
  EXPECT_EQ(main->runtime_state(), services.runtime_state());
  EXPECT_EQ(main->delete_hooks().size(), 2U);  // the agent task, then the scheduled jobs
  EXPECT_TRUE(main->assistant_dispatcher());

  // A withdrawn approval reaches the event socket.
  mirbex::http::testing::WsClient events(
      server.port(), "/ws",
      {{"Host", "127.0.0.1:" + std::to_string(server.port())}, {"x-mirbex-local-token", kConversationToken}});
  events.send(R"({"name":"hello","data":{}})");
  ASSERT_TRUE(events.receive().has_value());  // registered
  mirbex::conversation::PendingTool tool;
  tool.conversation_id = "c1";
  tool.key = "call-1";
  tool.call_id = "call-1";
  tool.id = "call-1";
  tool.title = "tool";
  tool.kind = "other";
  services.runtime_state()->approvals().register_replacing(tool, false);
  main->end_turn_approvals("c1");
  std::optional<std::string> removal;
  while (auto message = events.receive()) {
    if (message->find("confirmation.remove") != std::string::npos) {
      removal = *message;
      break;
    }
  }
  EXPECT_EQ(
      removal.value_or("<none>"),
      R"({"name":"confirmation.remove","data":{"by":"system","call_id":"call-1","conversation_id":"c1","id":"call-1","outcome":"cancelled"}})");
  events.close();
}

}  // namespace
