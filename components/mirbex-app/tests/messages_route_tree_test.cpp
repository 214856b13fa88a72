// The message routes in the running server, behind the route tree's
// authentication and global layers: stored messages read back as a client
// reads them, the search, another user's conversation answered as a missing
// one, and the router's own refusals as error envelopes.

#include <gtest/gtest.h>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/http/testing/request_builder.hpp"

namespace {

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::RequestBuilder;
namespace db = mirbex::db;
namespace common = mirbex::common;

// The server's config and the request header both take this one value, so the two cannot drift
// apart when it is changed.
const std::string kRouteTreeToken = "messages-route-tree-token-0123456789-abc";

// Writes one finished conversation and its texts straight through the repository. Message ids are
// built from the conversation's: "c1" with two texts gives c1-m0 and c1-m1, the ids the test names
// later. A failed ASSERT here returns from this helper alone, and the calling test goes on.
void store(db::SqliteConversationRepository& repo, common::async::Runtime& rt, const std::string& id,
           const std::string& user_id, const std::vector<std::string>& texts) {
  db::ConversationRow row;
  row.id = id;
  row.user_id = user_id;
  row.name = id;
  row.type = "acp";
  row.extra = "{}";
  row.status = common::ConversationStatus::Finished;
  ASSERT_TRUE(rt.block_on(repo.create(row)));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    db::MessageRow message;
    message.id = id + "-m" + std::to_string(i);
    message.conversation_id = id;
    message.type = "text";
    // The column holds JSON text, not the bare string. That is why a client finds the text at
    // items[0]["content"]["content"].
    message.content = common::json::to_text(mirbex::Json{{"content", texts[i]}});
    message.position = common::MessagePosition::Left;
    message.status = common::MessageStatus::Finish;
    // Rising times, 1 then 2, leave no tie between the messages, so a listing in either direction
    // has one right order.
    message.created_at = static_cast<std::int64_t>(i + 1);
    ASSERT_TRUE(rt.block_on(repo.insert_message(message)));
  }
}

TEST(MessageRouteTree, MessagesReadBackBehindTheServersLayers) {
  InProcessServer server([&](AppConfig& config) {
    config.local = true;
    config.local_token = mirbex::app::LocalToken::create(kRouteTreeToken);
    config.jwt_secret = "messages-route-tree-secret";
  });
  {
    // This runtime exists to drive the repository's async calls from the test thread. The block
    // ends it and the repository before the first request goes out.
    common::async::Runtime rt(1);
    db::SqliteConversationRepository repo(server.app().database());
    // The second user is real, with a generated id, because the conversation "theirs" must exist
    // and still be answered as missing.
    auto other = rt.block_on(db::SqliteUserRepository(server.app().database()).create_user("other", "hash"));
    ASSERT_TRUE(other) << other.error().to_string();
    store(repo, rt, "c1", "system_default_user", {"hello there", "second line"});
    store(repo, rt, "theirs", other->id, {"hello from them"});
  }
  // Takes the builder by value, so the stored cases below can be sent through a const reference
  // without being changed.
  const auto send = [&](RequestBuilder builder) {
    return builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
        .header("x-mirbex-local-token", kRouteTreeToken)
        .send(server.port());
  };

  const auto page = send(RequestBuilder::get("/api/conversations/c1/messages?order=desc"));
  ASSERT_EQ(page.status, 200) << page.body;
  const auto listed = common::json::parse(page.body);
  ASSERT_TRUE(listed) << page.body;
  EXPECT_EQ((*listed)["data"]["total"], 2);
  EXPECT_EQ((*listed)["data"]["items"][0]["content"]["content"], "second line");

  // The upper-case keyword must match the lower-case text. "hello from them" also holds the word,
  // so a search that crossed users would give a total of 2 here.
  const auto hits = send(RequestBuilder::get("/api/messages/search?keyword=HELLO"));
  ASSERT_EQ(hits.status, 200) << hits.body;
  const auto found = common::json::parse(hits.body);
  ASSERT_TRUE(found) << hits.body;
  EXPECT_EQ((*found)["data"]["total"], 1);
  EXPECT_EQ((*found)["data"]["items"][0]["message_id"], "c1-m0");
  EXPECT_EQ((*found)["data"]["items"][0]["preview_text"], "hello there");

  struct Case {
    RequestBuilder request;
    int status;
    std::string body;
  };
  // Bodies are compared as whole strings, so the order of keys and the exact wording count. Asking
  // for a single message in "theirs" names the conversation in the error, not the message. The
  // last two cases tell a known path with a wrong method (405) from a path that has no route
  // (404).
  const std::vector<Case> cases = {
      {RequestBuilder::get("/api/conversations/theirs/messages"), 404,
       R"({"success":false,"error":"Conversation theirs not found","code":"NOT_FOUND"})"},
      {RequestBuilder::get("/api/conversations/theirs/messages/theirs-m0"), 404,
       R"({"success":false,"error":"Conversation theirs not found","code":"NOT_FOUND"})"},
      {RequestBuilder::get("/api/conversations/c1/messages?page=x"), 400,
       R"({"success":false,"error":"Invalid query string.","code":"BAD_REQUEST"})"},
      {RequestBuilder::del("/api/conversations/c1/messages"), 405,
       R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})"},
      {RequestBuilder::get("/api/conversations/c1/messages/c1-m0/x"), 404,
       R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    const auto reply = send(c.request);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
  // Without the launch token nothing is read.
  EXPECT_NE(RequestBuilder::get("/api/conversations/c1/messages")
                .header("Host", "127.0.0.1:" + std::to_string(server.port()))
                .send(server.port())
                .status,
            200);
}

}  // namespace
