// Creating and cloning a conversation in the running server, as the
// desktop client does on first use: the routes are mounted behind
// authentication, the rows land in the server's database and the temporary
// workspace below its work folder.

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_agent.hpp"
#include "mirbex/db/repository/sqlite_conversation.hpp"
#include "mirbex/http/testing/request_builder.hpp"

namespace {

using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::RequestBuilder;
namespace common = mirbex::common;
namespace db = mirbex::db;

// Creates a conversation over HTTP and follows its id into the workspace folder, the conversation
// row and the ACP session row. It then tries a clone, an agent type that is refused and a request
// without the token. The rows are read through repositories on the server's own database, so they
// show what was stored and not just what was answered.
const std::string kToken = "create-conversation-token-0123456789-abcd";

TEST(CreateConversationInServer, CreateAndCloneAnswer201AndStoreTheirRows) {
  common::testing::TempDir folder;
  InProcessServer server([&](AppConfig& config) {
    config.data_dir = folder.path / "data";
    // Kept apart from the data folder, so the workspace check below shows which of the two is
    // used.
    config.work_dir = folder.path / "work";
    config.local = true;
    config.local_token = mirbex::app::LocalToken::create(kToken);
    config.jwt_secret = "create-conversation-test-secret";
  });
  const auto send = [&](RequestBuilder builder) {
    return builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
        .header("x-mirbex-local-token", kToken)
        .send(server.port());
  };

  const auto created = send(RequestBuilder::post("/api/conversations")
                                .json(R"({"type":"acp","name":"hello","extra":{"backend":"claude"}})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const auto reply = common::json::parse(created.body);
  ASSERT_TRUE(reply) << created.body;
  const std::string id = (*reply)["data"]["id"].get<std::string>();
  // The folder name joins the backend from "extra" and the new id: for id "abc" it would be
  // work/conversations/claude-temp-abc.
  EXPECT_TRUE(std::filesystem::is_directory(folder.path / "work" / "conversations" / ("claude-temp-" + id)));

  common::async::Runtime rt(1);
  db::SqliteConversationRepository conversations(server.app().database());
  auto read = rt.block_on(conversations.get(id));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const std::optional<db::ConversationRow> row = *read;
  if (!row) {
    // FAIL() returns from the test, so the row is dereferenced below only when there is one.
    FAIL() << "no conversation row";
  }
  EXPECT_EQ(row->name, "hello");
  // The request names no source; this value is filled in by the server.
  EXPECT_EQ(row->source, "mirbex");
  auto read_session = rt.block_on(db::SqliteAcpSessionRepository(server.app().database()).get(id));
  ASSERT_TRUE(read_session.has_value()) << read_session.error().to_string();
  const std::optional<db::AcpSessionRow> session = *read_session;
  if (!session) {
    FAIL() << "no ACP session row";
  }
  EXPECT_EQ(session->agent_backend, "claude");

  // The clone wraps its fields in "conversation". No MCP server "gone" was created by this test,
  // yet 201 is expected: an unknown id does not refuse the clone.
  const auto cloned =
      send(RequestBuilder::post("/api/conversations/clone")
               .json(R"({"conversation":{"type":"mirbex","extra":{"mcp_server_ids":["gone"]}}})"));
  ASSERT_EQ(cloned.status, 201) << cloned.body;

  // Sent with the token, so the 400 comes from the agent type and not from authentication.
  const auto refused =
      send(RequestBuilder::post("/api/conversations").json(R"({"type":"codex","extra":{}})"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(
      refused.body,
      R"({"success":false,"error":"This agent type is no longer supported for new conversations.","code":"BAD_REQUEST"})");

  // Without the local token the route is not reached.
  EXPECT_NE(RequestBuilder::post("/api/conversations")
                .header("Host", "127.0.0.1:" + std::to_string(server.port()))
                .json(R"({"type":"acp","extra":{}})")
                .send(server.port())
                .status,
            201);
}

}  // namespace
