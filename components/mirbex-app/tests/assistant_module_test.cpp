// The assistant module in the running server: its storage bootstrap before
// the first request, its routes behind authentication, and what a restart
// keeps.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/database.hpp"
#include "mirbex/http/testing/request_builder.hpp"

using mirbex::app::AppConfig;
using mirbex::app::LocalToken;
using mirbex::app::testing::InProcessServer;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

namespace {

// Drives whole servers over HTTP against data folders that the tests prepare or reuse. Persistence
// is checked by destroying one server and starting another on the same folder, and the failing
// start by damaging the database between two servers. The remaining tests look at requests without
// credentials and at the marketplace status under several launch settings.
const std::string kAssistantToken = "assistant-token-0123456789-abcdefghij";

// The returned callback holds its own copy of the path, so it stays valid after the caller's
// argument is gone. Two servers given the same path share their stored state; different paths keep
// them apart.
std::function<void(AppConfig&)> assistant_local_mode_in(const std::filesystem::path& data) {
  return [data](AppConfig& config) {
    config.data_dir = data;
    config.work_dir = data;
    config.local = true;
    config.local_token = LocalToken::create(kAssistantToken);
  };
}

Reply assistant_request(const InProcessServer& server, RequestBuilder builder) {
  return builder.header("Host", "127.0.0.1:" + std::to_string(server.port()))
      .header("x-mirbex-local-token", kAssistantToken)
      .send(server.port());
}

// Keeps the order of the reply, which the callers compare as well as the ids. A failed status is
// recorded without ending the helper.
std::vector<std::string> listed_assistant_ids(const InProcessServer& server) {
  const auto reply = assistant_request(server, RequestBuilder::get("/api/assistants"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> ids;
  // The parsed document needs a name: the loop below refers into it, and a temporary could be
  // destroyed before the first item is read.
  const auto body = mirbex::common::json::parse(reply.body).value();
  for (const auto& item : body["data"]) ids.push_back(item["id"]);
  return ids;
}

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened yields an empty
// string, which fails the comparisons with non-empty content.
std::string assistant_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssistantModule, TheBuiltInsServeFromTheFirstRequestAndARestartKeepsTheUsersAssistants) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  const auto picture = folder.path / "picked.png";
  // The eight bytes of the PNG signature followed by six of plain text, 14 in all: enough to look
  // like a PNG by its start, though no decodable picture.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  // The temporary stream closes at the end of this statement, so the picture is complete on disk
  // before the server is asked to use it.
  std::ofstream(picture, std::ios::binary) << png;
  std::vector<std::string> before;
  {
    InProcessServer server(assistant_local_mode_in(data));
    EXPECT_EQ(listed_assistant_ids(server).size(), 13u);
    const auto created = assistant_request(
        server, std::move(RequestBuilder::post("/api/assistants")
                              .json(R"({"id":"notes","name":"Notes","preset_agent_type":"codex","avatar":")" +
                                    picture.string() + "\"}")));
    ASSERT_EQ(created.status, 201) << created.body;
    // A sort order of -1 is meant to bring the new assistant ahead of the built-ins, which the
    // check on the first listed id confirms.
    ASSERT_EQ(
        assistant_request(
            server,
            std::move(RequestBuilder::patch("/api/assistants/notes/state").json(R"({"sort_order":-1})")))
            .status,
        200);
    // Changes the state of a built-in as well, so the restart is tested for more than the
    // assistant the user created.
    ASSERT_EQ(
        assistant_request(
            server,
            std::move(RequestBuilder::patch("/api/assistants/cowork/state").json(R"({"enabled":false})")))
            .status,
        200);
    // The rule text is put straight into the data folder, not sent through a route. Its name joins
    // the assistant id and the locale, "notes" and "en-US", and the detail request after the
    // restart must find it.
    std::filesystem::create_directories(data / "assistant-rules");
    std::ofstream(data / "assistant-rules" / "notes.en-US.md") << "my rule";
    before = listed_assistant_ids(server);
    EXPECT_EQ(before.front(), "notes");
  }
  // The first server was destroyed at the end of the block above, so the two never hold the data
  // folder at the same time.
  InProcessServer again(assistant_local_mode_in(data));
  EXPECT_EQ(listed_assistant_ids(again), before);
  // The avatar was given as a path outside the data folder; equal bytes here show that the server
  // keeps a copy of its own under the assistant's id.
  EXPECT_EQ(assistant_file_bytes(data / "assistant-avatars" / "notes.png"), png);
  EXPECT_EQ(assistant_file_bytes(data / "assistant-rules" / "notes.en-US.md"), "my rule");
  const auto detail = assistant_request(again, RequestBuilder::get("/api/assistants/notes?locale=en-US"));
  EXPECT_NE(detail.body.find("my rule"), std::string::npos) << detail.body;
  const auto cowork = assistant_request(again, RequestBuilder::get("/api/assistants/cowork"));
  // Searches the raw body, so it depends on the JSON being written without a space after the
  // colon.
  EXPECT_NE(cowork.body.find(R"("enabled":false)"), std::string::npos) << cowork.body;
  const auto avatar = assistant_request(again, RequestBuilder::get("/api/assistants/cowork/avatar"));
  EXPECT_EQ(avatar.status, 200);
  EXPECT_EQ(avatar.header("content-type"), "image/jpeg");
}

// A first server creates the database and its tables, then a row whose prompts column is not JSON
// is inserted, and the second start has to throw.
TEST(AssistantModule, AFailingStorageBootstrapStopsTheStart) {
  mirbex::common::testing::TempDir folder;
  const auto data = folder.path / "data";
  { InProcessServer first(assistant_local_mode_in(data)); }
  {
    auto db = mirbex::db::Database::open(data / "mirbex-backend.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->execute("INSERT INTO assistants (id, name, preset_agent_type, prompts, created_at, updated_at) "
                    "VALUES ('broken', 'B', 'gemini', 'not json', 1, 1)"));
    // Closed before the next server opens the same database file.
    db->close();
  }
  try {
    InProcessServer refused(assistant_local_mode_in(data));
    // Reached when the constructor returns normally. An exception of another type would leave the
    // test body and be reported by GoogleTest as a failure.
    ADD_FAILURE() << "the server started over a legacy row it cannot read";
  } catch (const std::runtime_error& e) {
    // The message must name the failing step, so a start that fails for some unrelated reason does
    // not pass.
    EXPECT_NE(std::string(e.what()).find("router.assistant.bootstrap"), std::string::npos) << e.what();
  }
}

TEST(AssistantModule, TheRoutesAreBehindAuthentication) {
  InProcessServer server;
  EXPECT_EQ(RequestBuilder::get("/api/assistants").send(server.port()).status, 401);
  EXPECT_EQ(RequestBuilder::get("/api/assistants/cowork/avatar").send(server.port()).status, 401);
  EXPECT_EQ(RequestBuilder::get("/api/market/catalog").send(server.port()).status, 401);
}

TEST(AssistantModule, TheMarketplaceOfTheLaunchShowsInItsStatus) {
  mirbex::common::testing::TempDir data{"mirbex-market-module"};
  const auto config_file = data.path / "market.json";
  std::ofstream(config_file) << R"({"schema_version":1,"static_base":"https://market.example",)"
                                R"("download_hosts":["market.example"],"trust_root":{}})";
  // Each case pairs an optional config file and brand with the code expected in the status. The
  // third supplies both, but the file's trust root is an empty object.
  const struct {
    const char* name;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> brand;
    std::string code;
  } cases[] = {
      {"not configured", std::nullopt, std::nullopt, "not_configured"},
      {"brand without a file", std::nullopt, "mirbex", "incomplete_environment"},
      {"a refused file", config_file, "mirbex", "trust_root_invalid"},
  };
  for (const auto& c : cases) {
    // A folder per case keeps one server's stored state from reaching the next.
    const auto folder = data.path / c.name;
    InProcessServer server([&](AppConfig& config) {
      // Local mode and the token are applied first, then the market fields on top of them.
      assistant_local_mode_in(folder)(config);
      config.market_config_path = c.path;
      config.market_brand = c.brand;
    });
    const auto reply = assistant_request(server, RequestBuilder::get("/api/market/catalog"));
    ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    const auto status = mirbex::common::json::parse(reply.body).value()["data"];
    // The status is the same in all three cases; the code alone tells the reasons apart.
    EXPECT_EQ(status["status"], "disabled") << c.name;
    EXPECT_EQ(status["code"], c.code) << c.name;
    EXPECT_EQ(status["client_version"], "0.1.49") << c.name;
    // Holds even for the two cases that were given a brand.
    EXPECT_FALSE(status.contains("brand")) << c.name;
    const auto refresh = assistant_request(server, RequestBuilder::post("/api/market/catalog/refresh"));
    EXPECT_EQ(refresh.status, 409) << c.name;
  }
}

}  // namespace
