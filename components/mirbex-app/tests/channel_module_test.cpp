// The chat channels in the running server, tried as a new user would over
// loopback HTTP and /ws on a real database file: the fresh list, enabling a
// (scripted) bot with its status events, a restart that brings it back,
// disabling, credential tests, pairing, revocation, the settings sync, the
// Weixin login stream, bad bodies, and the races of enable, disable and sends.

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_stand_ins.hpp"
#include "commands/cmd_server.hpp"
#include "config/app_config.hpp"
#include "mirbex/app/testing/server.hpp"
#include "mirbex/channel/bridge/outbox.hpp"
#include "mirbex/channel/manager.hpp"
#include "mirbex/channel/pairing.hpp"
#include "mirbex/channel/session.hpp"
#include "mirbex/channel/testing/outbox_rows.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/db/repository/sqlite_channel.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/engine_agent/testing/stand_in_llm.hpp"
#include "mirbex/http/testing/client.hpp"
#include "mirbex/http/testing/invalid_body.hpp"
#include "mirbex/http/testing/request_builder.hpp"
#include "services/app_services.hpp"
#include "services/channel_services.hpp"

namespace {

namespace ch = mirbex::channel;
namespace db = mirbex::db;
namespace common = mirbex::common;
using common::testing::wait_until;
using mirbex::Json;
using mirbex::app::AppConfig;
using mirbex::app::testing::InProcessServer;
using mirbex::app::testing::channel_stand_ins::PluginBoard;
using mirbex::app::testing::channel_stand_ins::scripted_factory;
using mirbex::app::testing::channel_stand_ins::ScriptedLoginFlow;
using mirbex::http::testing::Reply;
using mirbex::http::testing::RequestBuilder;

// The same string goes into the server's configuration and into the header that send() and
// events() add. The two sides have to match, or requests are turned away with 403 as in the
// bad-bodies test.
const std::string kChannelToken = "channel-module-token-0123456789-abcdefgh";

// One data folder; servers on it start and stop as the test says.
class ChannelServer {
 public:
  // The board and the login flow are held here rather than by the server, so they live on over
  // restart(). Instance counts on the board therefore run on: one enable followed by one restart
  // of an enabled bot gives two instances, not one.
  explicit ChannelServer(std::shared_ptr<PluginBoard> board = std::make_shared<PluginBoard>(),
                         std::shared_ptr<ch::WeixinLoginFlow> login = nullptr,
                         const std::function<void(const std::filesystem::path&)>& prepare = {})
      : board_(std::move(board)), login_(std::move(login)) {
    // Has to come before start(), so that what it writes is already on disk when the first server
    // looks. It gets the path only; the folder itself may not exist yet, and the callback creates
    // what it needs.
    if (prepare) prepare(folder_.path / "data");
    start();
  }

  // Gives every server the same data folder, board and login flow, which is what makes a second
  // start a restart and not a fresh installation. The lambda borrows the local `data`, so it may
  // only be run before start() returns.
  void start() {
    const auto data = folder_.path / "data";
    server_ = std::make_unique<InProcessServer>([&](AppConfig& config) {
      config.data_dir = data;
      config.work_dir = data;
      config.local = true;
      config.local_token = mirbex::app::LocalToken::create(kChannelToken);
      config.channel_plugin_factory = scripted_factory(board_);
      config.weixin_login_flow = login_;
      // The built-in QR login, when no flow is injected, asks a closed port.
      config.chat_hosts.set("weixin_api_base", "https://127.0.0.1:1");
      // The engine's guide relay (a chat's engine turn) is the real program.
      config.relay_executable = MIRBEX_CORE_BINARY;
    });
  }
  // Tests that go through here must drop what belongs to the old server, such as its socket or a
  // repository taken from repo(), and ask for new ones afterwards.
  void restart() {
    // Stopped and destroyed before the next one is built. With start() alone, make_unique would
    // construct the new server while the old object was still alive on the same database file,
    // since the assignment replaces it only afterwards.
    server_->stop();
    server_.reset();
    start();
  }
  // The graceful stop, as a signal makes it.
  void stop() { server_->stop(); }

  // Adds what a request needs to get past the server's door: a Host naming the loopback port and
  // the launch token. A check of a request without the token has to build its own request and not
  // go through here.
  Reply send(RequestBuilder builder) const {
    return builder.header("Host", "127.0.0.1:" + std::to_string(port()))
        .header("x-mirbex-local-token", kChannelToken)
        .send(port());
  }
  Reply get(const std::string& path) const { return send(RequestBuilder::get(path)); }
  Reply post(const std::string& path, const std::string& json) const {
    return send(std::move(RequestBuilder::post(path).json(json)));
  }
  // The `data` of a 200 reply.
  Json data(const Reply& reply) const {
    // EXPECT and ADD_FAILURE are used because ASSERT needs a function returning void. A bad reply
    // thus marks the test failed, but the caller goes on with a null Json.
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto parsed = common::json::parse(reply.body);
    if (!parsed || !parsed->contains("data")) {
      ADD_FAILURE() << reply.body;
      return Json();
    }
    return (*parsed)["data"];
  }

  // Open the socket before the action whose event is awaited: an event published earlier is not
  // expected on it. The socket belongs to the server running now, so a restart calls for a new
  // one.
  std::unique_ptr<mirbex::http::testing::WsClient> events() const {
    auto ws = std::make_unique<mirbex::http::testing::WsClient>(
        port(), "/ws",
        std::vector<std::pair<std::string, std::string>>{{"Host", "127.0.0.1:" + std::to_string(port())},
                                                         {"x-mirbex-local-token", kChannelToken}});
    // The answer to this hello is awaited before the socket is handed out. The test's next step
    // usually goes over a separate HTTP connection, and without the wait its event could be
    // published before this socket is registered.
    ws->send(R"({"name":"hello","data":{}})");
    EXPECT_TRUE(ws->receive().has_value());  // registered
    return ws;
  }

  // Read from the running server each time, never kept, because a restart builds a new server that
  // may listen on another port.
  std::uint16_t port() const { return server_->port(); }
  mirbex::app::AppServices& services() const { return server_->app().services(); }
  const std::shared_ptr<ch::ChannelManager>& manager() const { return services().channels()->manager(); }
  // Bound to the database of the server running at the time of the call. After a restart take a
  // new one; a repository kept from before would still refer to the previous server's database.
  std::shared_ptr<db::SqliteChannelRepository> repo() const {
    return std::make_shared<db::SqliteChannelRepository>(server_->app().database());
  }
  // Lets a plain test body read a row by running the coroutine on a small runtime of its own. A
  // failed read fails the test and then looks like a missing row, so a caller unsure of the row
  // checks has_value() before using it.
  std::optional<db::ChannelPluginRow> row(const std::string& id) const {
    common::async::Runtime rt(1);
    auto found = rt.block_on(repo()->get_plugin(id));
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  std::size_t row_count() const {
    common::async::Runtime rt(1);
    auto rows = rt.block_on(repo()->get_all_plugins());
    return rows ? rows->size() : 0;
  }
  PluginBoard& board() { return *board_; }
  const std::filesystem::path& data_dir() const { return server_->data_dir(); }

 private:
  // Declared first so that it is destroyed last: members go in reverse order, and server_ has to
  // be gone before the folder its database lies in.
  common::testing::TempDir folder_{"mirbex-channel-module"};
  std::shared_ptr<PluginBoard> board_;
  std::shared_ptr<ch::WeixinLoginFlow> login_;
  std::unique_ptr<InProcessServer> server_;
};

// The next event of `name` on the socket (others skipped); null when the
// socket ended first.
Json next_event(mirbex::http::testing::WsClient& ws, std::string_view name) {
  // Skipped frames are consumed, so events must be asked for in the order they are published.
  // Waiting for "channel.user-authorized" first would swallow a "channel.pairing-requested" that
  // came before it. Frames that do not parse or carry no name are passed over as well.
  while (auto text = ws.receive()) {
    auto parsed = common::json::parse(*text);
    if (parsed && parsed->contains("name") && (*parsed)["name"] == name) return (*parsed)["data"];
  }
  return Json();
}

// Keeps the order of the list, so comparing the result with a fixed vector checks the sorting as
// well as the members.
std::vector<std::string> types_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry["type"].get<std::string>());
  return out;
}

// The pointer leads into `list`, which has to stay alive while it is used. Tests keep the list in
// a variable, or use the entry within the same expression, where the temporary still lives. Null
// means the type is not listed, so check it before reading fields.
const Json* entry_of(const Json& list, std::string_view type) {
  for (const auto& entry : list) {
    if (entry["type"] == type) return &entry;
  }
  return nullptr;
}

// The "credentials" object is required inside "config": a body with only a "bot_token" there is
// refused in the bad-bodies test.
const std::string kTelegramConfig =
    R"({"plugin_id":"telegram","config":{"credentials":{"token":"123:abc"}}})";

// One bot is followed through three servers on one folder. The board counts its instances: the
// first from the enable, the second from the restart, the third from enabling again with an empty
// configuration. The disable stops the third, and the last restart must leave the count at three.
TEST(ChannelModule, ANewUserEnablesABotSeesItRunAndFindsItBackAfterARestartUntilDisabled) {
  ChannelServer server;

  // The fresh list: one placeholder per built-in platform, sorted by type.
  const auto fresh = server.get("/api/channel/plugins");
  const auto listed = server.data(fresh);
  EXPECT_EQ(types_of(listed), (std::vector<std::string>{"dingtalk", "discord", "lark", "slack", "telegram",
                                                        "wecom", "weixin"}));
  // Searched in the raw body because the parsed form no longer shows the order of the fields,
  // which the expected text fixes along with their values.
  EXPECT_NE(fresh.body.find(R"({"plugin_id":"weixin","type":"weixin","name":"WeChat","enabled":false,)"
                            R"("status":"stopped","connected":false,"has_token":false,"active_users":0,)"
                            R"("is_extension":false})"),
            std::string::npos)
      << fresh.body;

  auto events = server.events();
  const auto enabled = server.post("/api/channel/plugins/enable", kTelegramConfig);
  // The outer "success" says the request was handled, the inner one how the action went. A refused
  // enable keeps the outer true and status 200, so both have to be looked at.
  EXPECT_EQ(enabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  const auto event = next_event(*events, "channel.plugin-status-changed");
  EXPECT_EQ(event["plugin_id"], "telegram") << event.dump();
  EXPECT_EQ(event["status"]["status"], "running") << event.dump();
  EXPECT_EQ(event["status"]["connected"], true) << event.dump();

  const auto running = server.data(server.get("/api/channel/plugins"));
  const auto* telegram = entry_of(running, "telegram");
  ASSERT_NE(telegram, nullptr);
  EXPECT_EQ((*telegram)["name"], "Telegram Bot");
  EXPECT_EQ((*telegram)["status"], "running");
  EXPECT_EQ((*telegram)["enabled"], true);
  EXPECT_EQ((*telegram)["has_token"], true);
  // Once a row is stored, the entry of a built-in platform leaves this field out, whereas the
  // placeholder of the fresh list carried it as false.
  EXPECT_FALSE(telegram->contains("is_extension"));
  EXPECT_TRUE(telegram->contains("created_at") && telegram->contains("last_connected"));

  // Stored sealed (bare Base64, no prefix), never in the clear.
  auto row = server.row("telegram");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, "running");
  EXPECT_EQ(row->config.find("123:abc"), std::string::npos);
  EXPECT_FALSE(row->config.starts_with("enc:"));
  auto opened = common::decrypt_string(row->config, server.services().data_key());
  ASSERT_TRUE(opened.has_value());
  // The stored text is the configuration as the server understood it, not the bytes sent: the
  // request had no inner "config", and it is stored as null.
  EXPECT_EQ(*opened, R"({"credentials":{"token":"123:abc"},"config":null})");
  // Kept to be compared after the later enable with an empty configuration, which must leave the
  // stored bytes untouched.
  const std::string sealed = row->config;

  // After a restart the stored bot is started again with what was stored.
  events.reset();
  server.restart();
  // Polled because the stored bot may still be starting when the new server already answers
  // requests.
  ASSERT_TRUE(wait_until([&] { return server.manager()->is_registered("telegram"); }));
  const auto instances = server.board().instances();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0]->stopped.load(), 1);  // the shutdown stopped the first
  EXPECT_EQ(instances[1]->started.load(), 1);
  EXPECT_EQ(common::record::write_text(*instances[1]->last_config()),
            R"({"credentials":{"token":"123:abc"},"config":null})");

  // An empty configuration reuses the stored one byte for byte.
  events = server.events();
  // The empty object means "use what is stored". It works only since a row exists by now; the
  // bad-bodies test shows the refusal when nothing has been saved.
  EXPECT_EQ(server.data(server.post("/api/channel/plugins/enable",
                                    R"({"plugin_id":"telegram","config":{}})"))["success"],
            true);
  EXPECT_EQ(server.row("telegram")->config, sealed);
  EXPECT_EQ(server.board().count(), 3u);
  EXPECT_EQ(server.board().instances()[1]->stopped.load(), 1);  // the running one went first

  const auto disabled = server.post("/api/channel/plugins/disable", R"({"plugin_id":"telegram"})");
  EXPECT_EQ(disabled.body, R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})");
  // The enable just above publishes status events to this socket too, so a "running" may come
  // before the "stopped" looked for. The null check ends the loop when the socket closes, where it
  // would otherwise spin forever.
  for (;;) {
    const auto change = next_event(*events, "channel.plugin-status-changed");
    ASSERT_FALSE(change.is_null());
    if (change["status"]["status"] == "stopped") {
      EXPECT_EQ(change["status"]["enabled"], false);
      break;
    }
  }
  EXPECT_FALSE(server.manager()->is_registered("telegram"));
  EXPECT_EQ(server.board().instances()[2]->stopped.load(), 1);
  // Disabling keeps the row and only changes its flag and status, so the stored credentials remain
  // for a later enable.
  row = server.row("telegram");
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->status, "stopped");

  // Disabled bots stay down after a restart.
  server.restart();
  // Still three: a disabled row gets no instance at the start, not even one that is created and
  // left unstarted.
  EXPECT_EQ(server.board().count(), 3u);
  EXPECT_EQ((*entry_of(server.data(server.get("/api/channel/plugins")), "telegram"))["status"], "stopped");
}

// Rows are written straight to the database, past the routes, to reach states the routes would not
// readily produce: an enabled bot with an empty configuration, one sealed under a foreign key, and
// a type without an implementation.
TEST(ChannelModule, StoredRowsComeBackAsTheirStateSays) {
  ChannelServer server;
  // Taken from a running server, as the rows have to be sealed with the key that the next server
  // on this folder will use to open them.
  const auto key = server.services().data_key();
  server.restart();  // the key file exists now; write the rows the next start finds
  common::DataKey other{};
  other[0] = 7;
  const auto sealed = *common::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", key);
  const auto foreign = *common::encrypt_string(R"({"credentials":{"token":"t"},"config":null})", other);
  // Each row is stored as "stopped", whatever its case. A "running" or "error" found later is
  // therefore the work of the restore, while "stopped" shows that the row was left as it was.
  struct Case {
    std::string id;
    std::string type;
    bool enabled;
    std::string config;
    std::string status_after;  // stored status after the restore
    bool registered;
  };
  const std::vector<Case> cases = {
      {"telegram", "telegram", true, sealed, "running", true},
      {"discord", "discord", false, sealed, "stopped", false},           // disabled: left alone
      {"slack", "slack", true, "", "error", false},                      // nothing stored to open
      {"wecom", "wecom", true, foreign, "error", false},                 // sealed under another key
      {"my-extension", "my-extension", true, sealed, "stopped", false},  // metadata only
  };
  {
    // The inner block drops the repository and its runtime before the restart replaces the server
    // whose database they use.
    common::async::Runtime rt(1);
    auto repo = server.repo();
    for (const auto& c : cases) {
      db::ChannelPluginRow row{c.id, c.type, c.id, c.enabled, c.config, "stopped", std::nullopt, 1, 1};
      ASSERT_TRUE(rt.block_on(repo->upsert_plugin(row)));
    }
  }
  server.restart();
  // The two failures are recorded while the bots are being restored, which may go on after
  // restart() has returned, so they are polled for before the table is checked.
  ASSERT_TRUE(wait_until([&] { return server.row("wecom")->status == "error"; }));
  ASSERT_TRUE(wait_until([&] { return server.row("slack")->status == "error"; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(server.row(c.id)->status, c.status_after);
    EXPECT_EQ(server.manager()->is_registered(c.id), c.registered);
  }
  const auto listed = server.data(server.get("/api/channel/plugins"));
  // No enabled extension contributes "my-extension": it is left out.
  EXPECT_EQ(entry_of(listed, "my-extension"), nullptr);
  // Tells a user that the stored credentials cannot be opened and must be entered again, which the
  // bare status "error" does not.
  EXPECT_EQ((*entry_of(listed, "wecom"))["credential_unreadable"], true);
  EXPECT_EQ((*entry_of(listed, "telegram"))["connected"], true);
}

// Checks what a credential test leaves behind as much as what it replies: an instance may be
// created, but none is started and no row is written.
TEST(ChannelModule, CredentialTestsUseAThrowAwayInstance) {
  ChannelServer server;
  // Both sides are compared as whole texts. A failed credential test still has the outer "success"
  // true; only the inner one is false, with the reason beside it.
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"plugin_id":"telegram","token":"good"})",
       R"({"success":true,"data":{"success":true,"bot_username":"scripted_bot"}})"},
      {R"({"plugin_id":"telegram","token":"bad-token","extra_config":null})",
       R"({"success":true,"data":{"success":false,"error":"Platform API error: 401 Unauthorized"}})"},
      {R"({"plugin_id":"Telegram","token":"good"})",
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: Telegram"}})"},
      {R"({"plugin_id":"lark","token":"good"})",
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin type: No implementation for lark"}})"},
      {R"({"plugin_id":"dingtalk","token":"client","extra_config":{"app_secret":"s"}})",
       R"({"success":true,"data":{"success":true,"bot_username":"scripted_bot"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(server.post("/api/channel/plugins/test", c.body).body, c.reply);
  }
  const auto instances = server.board().instances();
  // Five requests, three instances: "Telegram" fails because type names are case-sensitive, and
  // "lark" because the scripted factory has nothing for it. The two telegram requests made the
  // first two instances, so index 2 is the one for dingtalk.
  ASSERT_EQ(instances.size(), 3u);
  for (const auto& instance : instances) EXPECT_EQ(instance->started.load(), 0);
  const auto dingtalk = instances[2]->last_config();
  // For this platform the "token" of the request is the client id and "app_secret" the client
  // secret. The token field stays empty, so a plugin reading it would find nothing.
  EXPECT_EQ(dingtalk->credentials.client_id, "client");
  EXPECT_EQ(dingtalk->credentials.client_secret, "s");
  EXPECT_FALSE(dingtalk->credentials.token.has_value());
  EXPECT_EQ(server.row_count(), 0u);  // a test stores nothing
}

// All cases run against one server, so the counts at the end cover them together: a single row or
// instance left by any of them fails the test.
TEST(ChannelModule, BadBodiesGetTheirRepliesAndWriteNothing) {
  ChannelServer server;
  namespace ht = mirbex::http::testing;
  const std::string invalid = ht::kInvalidBodyReply;
  const auto in_field = ht::invalid_body_reply;
  // Three kinds of refusal share the table: bodies that cannot be read or name an unknown platform
  // get 400, plugin actions that fail get 200 with an inner "success" of false, and unknown
  // pairing codes get 404. Moving a case from one kind to another changes what clients see.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"/api/channel/plugins/enable", "not json", 400, invalid},
      {"/api/channel/plugins/enable", R"({"plugin_id":"telegram"})", 400, in_field("config", ht::kRequired)},
      {"/api/channel/plugins/enable", R"({"plugin_id":"telegram","plugin_id":"x","config":null})", 400,
       in_field("plugin_id", ht::kGivenOnce)},
      {"/api/channel/plugins/enable", R"({"plugin_id":7,"config":{}})", 400,
       in_field("plugin_id", "a string")},
      {"/api/channel/plugins/test", R"({"plugin_id":"telegram"})", 400, in_field("token", ht::kRequired)},
      {"/api/channel/plugins/disable", R"({})", 400, in_field("plugin_id", ht::kRequired)},
      {"/api/channel/pairings/approve", R"({"code":123456})", 400, in_field("code", "a string")},
      {"/api/channel/users/revoke", R"([])", 400, invalid},
      {"/api/channel/settings/sync", R"({"platform":"Telegram"})", 400,
       R"({"success":false,"error":"Invalid platform: Telegram","code":"BAD_REQUEST"})"},
      // Soft failures of the plugin actions.
      {"/api/channel/plugins/enable", R"({"plugin_id":"telegram","config":null})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin configuration: no configuration has )"
       R"(been saved for telegram; enter its credentials first"}})"},
      // A platform that does not exist is refused, naming the field.
      {"/api/channel/plugins/enable", R"({"plugin_id":"Telegram","config":{"credentials":{}}})", 400,
       R"({"success":false,"error":"Invalid plugin type: Telegram","code":"BAD_REQUEST",)"
       R"("details":{"field":"plugin_id"}})"},
      {"/api/channel/plugins/enable", R"({"plugin_id":"telegram","config":{"bot_token":"x"}})", 200,
       R"({"success":true,"data":{"success":false,"error":"Invalid plugin configuration: Invalid config: )"
       R"(missing field `credentials`"}})"},
      {"/api/channel/plugins/disable", R"({"plugin_id":"nobody"})", 200,
       R"({"success":true,"data":{"success":false,"error":"Record not found: Plugin 'nobody' not found"}})"},
      // Errors of the pairing routes.
      {"/api/channel/pairings/approve", R"({"code":"000000"})", 404,
       R"({"success":false,"error":"Pairing code not found: 000000","code":"NOT_FOUND"})"},
      {"/api/channel/pairings/reject", R"({"code":"000000"})", 404,
       R"({"success":false,"error":"Pairing code not found: 000000","code":"NOT_FOUND"})"},
      {"/api/channel/pairings/approve", R"({"code":" 000000"})", 404,
       R"({"success":false,"error":"Pairing code not found:  000000","code":"NOT_FOUND"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto reply = server.post(c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.reply);
  }
  // The body is one that would enable the bot if sent as JSON, so the refusal can come only from
  // its content type.
  const auto plain = server.send(std::move(RequestBuilder::post("/api/channel/plugins/enable")
                                               .header("content-type", "text/plain")
                                               .body(kTelegramConfig)));
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(plain.body,
            R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})");
  // Only the listed method reaches a channel handler.
  EXPECT_EQ(server.get("/api/channel/plugins/enable").status, 405);
  EXPECT_EQ(server.post("/api/channel/plugins", "{}").status, 405);
  // Without the launch token nothing is reached.
  EXPECT_EQ(RequestBuilder::get("/api/channel/plugins")
                .header("Host", "127.0.0.1:" + std::to_string(server.port()))
                .send(server.port())
                .status,
            403);
  // The board is checked next to the rows because either could change alone: a bot could be
  // created without being stored, or stored without being created.
  EXPECT_EQ(server.row_count(), 0u);
  EXPECT_EQ(server.board().count(), 0u);
  // The built-in QR login that cannot reach the platform ends the stream
  // with one error event.
  const auto login = server.get("/api/channel/weixin/login").body;
  // Only the beginning is fixed, since the rest of the message is the transport's own wording of
  // the failed connection.
  EXPECT_TRUE(login.starts_with("event: error\ndata: {\"message\":\"Failed to fetch QR code: ")) << login;
  // The search starts at 1 to step over the "event: " at position 0, so a hit would mean a second
  // event in the stream.
  EXPECT_EQ(login.find("event: ", 1), std::string::npos) << login;
}

// One chat user goes the whole way: code requested, listed, approved, admitted with sessions,
// revoked. Each step is made through one side, the services or HTTP, and checked through the other
// or on the socket.
TEST(ChannelModule, PairingAdmitsAChatUserWhoseSessionsGoWithTheRevoke) {
  ChannelServer server;
  auto events = server.events();
  // What the bridge does for an unknown chat user and a first message.
  common::async::Runtime rt(1);
  // Built in the test, but on the server's own database and event bus. That is why a code
  // requested here shows up in the HTTP list and its event on the server's socket.
  ch::PairingService pairing(server.repo(), server.services().event_bus());
  ch::SessionManager sessions(server.repo());
  auto code = rt.block_on(pairing.request_pairing("tg-7", "telegram", std::string("Ann")));
  ASSERT_TRUE(code.has_value());
  // Has to be read before waiting for the authorization event below, as next_event() throws away
  // what it passes over.
  const auto requested = next_event(*events, "channel.pairing-requested");
  EXPECT_EQ(requested["code"], *code);

  const auto pending = server.data(server.get("/api/channel/pairings"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["code"], *code);
  EXPECT_EQ(pending[0]["display_name"], "Ann");
  EXPECT_FALSE(pending[0].contains("status"));

  EXPECT_EQ(server.post("/api/channel/pairings/approve", R"({"code":")" + *code + R"("})").body,
            R"({"success":true,"data":{"success":true,"message":"Pairing approved"}})");
  const auto authorized = next_event(*events, "channel.user-authorized");
  EXPECT_EQ(authorized["platform_user_id"], "tg-7");
  // A decided code cannot be decided again.
  EXPECT_EQ(
      server.post("/api/channel/pairings/reject", R"({"code":")" + *code + R"("})").body,
      R"({"success":false,"error":"Pairing code already processed: )" + *code + R"(","code":"BAD_REQUEST"})");
  EXPECT_TRUE(server.data(server.get("/api/channel/pairings")).empty());

  const auto users = server.data(server.get("/api/channel/users"));
  ASSERT_EQ(users.size(), 1u);
  const std::string user_id = users[0]["id"].get<std::string>();
  // Two layers: the outer result says whether the lookup worked, the inner optional whether the
  // user is admitted. Both are checked before the double dereference reads the id.
  auto gate = rt.block_on(pairing.is_user_authorized("tg-7", "telegram"));
  ASSERT_TRUE(gate.has_value() && gate->has_value());
  EXPECT_EQ(**gate, user_id);
  // Sessions are kept per chat as well as per user, so the same user in "chat-1" and "chat-2" has
  // two of them.
  ASSERT_TRUE(rt.block_on(sessions.get_or_create_session(user_id, "chat-1", "mirbex", std::nullopt)));
  ASSERT_TRUE(rt.block_on(sessions.get_or_create_session(user_id, "chat-2", "mirbex", std::nullopt)));
  EXPECT_EQ(server.data(server.get("/api/channel/sessions")).size(), 2u);

  // The settings sync clears every session.
  EXPECT_EQ(server.post("/api/channel/settings/sync", R"({"platform":"lark"})").body,
            R"({"success":true,"data":{"success":true,"message":"Sessions cleared for lark"}})");
  // The sync named "lark" although these sessions belong to a telegram user: the platform in the
  // request does not limit what is cleared.
  EXPECT_TRUE(server.data(server.get("/api/channel/sessions")).empty());

  // A new session is needed here because the sync has just emptied the list; without it, the empty
  // list after the revoke would prove nothing.
  ASSERT_TRUE(rt.block_on(sessions.get_or_create_session(user_id, "chat-1", "mirbex", std::nullopt)));
  const std::string revoked = R"({"success":true,"data":{"success":true,"message":"User revoked"}})";
  EXPECT_EQ(server.post("/api/channel/users/revoke", R"({"user_id":")" + user_id + R"("})").body, revoked);
  EXPECT_TRUE(server.data(server.get("/api/channel/users")).empty());
  EXPECT_TRUE(server.data(server.get("/api/channel/sessions")).empty());
  // Revoking an id that matches no user gives the same reply as a real revoke, so repeating the
  // request does no harm.
  EXPECT_EQ(server.post("/api/channel/users/revoke", R"({"user_id":"nobody"})").body, revoked);
}

// Covers two things at once: each event of the flow reaches the client in the right form, and the
// bot token carried by the last one does not end up in the log.
TEST(ChannelModule, TheWeixinLoginStreamRelaysTheFlowsEvents) {
  auto flow = std::make_shared<ScriptedLoginFlow>(std::vector<ch::WeixinLoginEvent>{
      ch::WeixinLoginEvent::qr_ready("qr-data"), ch::WeixinLoginEvent::scanned(),
      ch::WeixinLoginEvent::done("acc-1", "secret-token", "https://ilink.example")});
  ChannelServer server(std::make_shared<PluginBoard>(), flow);
  // Captured at trace level, the most detailed one, because a token written only in a trace line
  // would count as leaked too. Only the loggers named here are watched.
  common::testing::LogCapture log(
      {"mirbex_channel::routes", "mirbex_http", "mirbex_app::router::trace", "mirbex_app::router::routes"},
      spdlog::level::trace);
  const auto reply = server.get("/api/channel/weixin/login");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  // The whole stream is compared, so the order of events, the blank line after each and the empty
  // object of "scanned" are all fixed.
  EXPECT_EQ(reply.body,
            "event: qr\ndata: {\"qrcodeData\":\"qr-data\"}\n\n"
            "event: scanned\ndata: {}\n\n"
            "event: done\ndata: {\"accountId\":\"acc-1\",\"botToken\":\"secret-token\","
            "\"baseUrl\":\"https://ilink.example\"}\n\n");
  // Polled because the client may have the last byte before the flow on the server's side has
  // wound up.
  EXPECT_TRUE(wait_until([&] { return flow->ended.load() == 1; }));
  // The stream's credentials go to the client only.
  EXPECT_TRUE(log.contains("/api/channel/weixin/login")) << log.text();
  // Means something only together with the check above it: the route's path being found shows that
  // the capture was taking in the log of this request.
  EXPECT_FALSE(log.contains("secret-token")) << log.text();
}

TEST(ChannelModule, AnExtensionsChannelPluginIsRecordedButNeverRun) {
  // Passed as `prepare`, so the manifest is on disk before the first start. It declares "room"
  // twice with different defaults, "#general" and "#second", to settle which one counts.
  const auto write_extension = [](const std::filesystem::path& data) {
    const auto folder = data / "extensions" / "chatx";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "mirbex-extension.json")
        << R"({"name":"chatx","version":"1.0.0","contributes":{"channelPlugins":[)"
           R"({"id":"matrix","name":"Matrix","credentialFields":[{"key":"homeserverToken"}],)"
           R"("configFields":[{"key":"room","default":"#general"},{"key":"room","default":"#second"}]}]}})";
  };
  ChannelServer server(std::make_shared<PluginBoard>(), nullptr, write_extension);
  const auto fresh = server.get("/api/channel/plugins");
  EXPECT_NE(fresh.body.find(
                R"({"plugin_id":"matrix","type":"matrix","name":"Matrix","enabled":false,)"
                R"("status":"stopped","connected":false,"has_token":false,"active_users":0,)"
                R"("is_extension":true,"extension_meta":{"credentialFields":[{"key":"homeserverToken"}],)"
                R"("configFields":[{"default":"#general","key":"room"},{"default":"#second","key":"room"}],)"
                R"("extensionName":"chatx"}})"),
            std::string::npos)
      << fresh.body;
  // The seven built-in platforms and the "matrix" of the extension.
  EXPECT_EQ(types_of(server.data(fresh)).size(), 8u);

  // Never enabled: nothing to disable, nothing written.
  EXPECT_EQ(server.post("/api/channel/plugins/disable", R"({"plugin_id":"matrix"})").body,
            R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})");
  // A configuration that is not an object fails the request itself, with the outer "success"
  // false, unlike the inner failures of the built-in platforms.
  EXPECT_EQ(server.post("/api/channel/plugins/enable", R"({"plugin_id":"matrix","config":"text"})").body,
            R"({"success":false,"error":"Extension plugin config must be an object","code":"BAD_REQUEST"})");
  // The disable just before succeeded without a row because an enabled extension contributes
  // "matrix". An id known to nobody is reported as not found instead.
  EXPECT_EQ(server.row_count(), 0u);

  // The manifest decides where a value goes: "homeserverToken" is declared as a credential field
  // and lands under "credentials". "limit" is not declared at all and is still kept, under
  // "config". "room" was not sent, so it gets the first declared default, "#general".
  EXPECT_EQ(server
                .post("/api/channel/plugins/enable",
                      R"({"plugin_id":"matrix","config":{"homeserverToken":"tok","limit":3}})")
                .body,
            R"({"success":true,"data":{"success":true,"message":"Plugin enabled"}})");
  const auto row = server.row("matrix");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->type, "matrix");
  EXPECT_EQ(row->name, "Matrix");
  // Enabled and stopped at once is the normal state for an extension's plugin, since the server
  // records it but has nothing to run. Code reading these rows must not take "enabled" to mean
  // running.
  EXPECT_EQ(row->status, "stopped");
  EXPECT_TRUE(row->enabled);
  EXPECT_EQ(*common::decrypt_string(row->config, server.services().data_key()),
            R"({"credentials":{"homeserverToken":"tok"},"config":{"limit":3,"room":"#general"}})");
  EXPECT_EQ(server.board().count(), 0u);  // nothing created or started
  EXPECT_FALSE(server.manager()->is_registered("matrix"));

  EXPECT_EQ(server.post("/api/channel/plugins/test", R"({"plugin_id":"matrix","token":"x"})").body,
            R"({"success":true,"data":{"success":true}})");
  const auto listed = server.data(server.get("/api/channel/plugins"));
  const auto* matrix = entry_of(listed, "matrix");
  ASSERT_NE(matrix, nullptr);
  EXPECT_EQ((*matrix)["enabled"], true);
  EXPECT_EQ((*matrix)["is_extension"], true);
  EXPECT_EQ((*matrix)["extension_meta"]["extensionName"], "chatx");
  EXPECT_EQ(server.post("/api/channel/plugins/disable", R"({"plugin_id":"matrix"})").body,
            R"({"success":true,"data":{"success":true,"message":"Plugin disabled"}})");
  EXPECT_FALSE(server.row("matrix")->enabled);
}

// Runs a request on a thread of its own.
std::future<Reply> in_flight(const ChannelServer& server, std::string path, std::string body) {
  // The closure owns the path and body but only borrows the server. That holds because the
  // destructor of a std::async future waits for its thread: a test declares the server first, so
  // the future is gone before the server is.
  return std::async(std::launch::async, [&server, path = std::move(path), body = std::move(body)] {
    return server.post(path, body);
  });
}

TEST(ChannelModule, TwoEnablesOfOneIdLeaveOneRunningInstance) {
  ChannelServer server;
  // An armed hold makes the scripted start stop halfway: it counts up `reached` and goes on once
  // `release` is set. This fixes the order of the two requests without sleeping.
  server.board().start_hold.armed = true;
  auto first = in_flight(server, "/api/channel/plugins/enable", kTelegramConfig);
  // Waits until the first enable is inside its start. Were the second sent earlier, either could
  // be first and the counts below would not be certain.
  ASSERT_TRUE(wait_until([&] { return server.board().start_hold.reached.load() == 1; }));
  auto second = in_flight(server, "/api/channel/plugins/enable", kTelegramConfig);
  // The second waits for the first: no second instance while the first starts.
  ASSERT_TRUE(wait_until([&] { return server.manager()->operations_on("telegram") == 2; }));
  EXPECT_EQ(server.board().count(), 1u);
  // Disarmed before the release, so that the start made by the second enable is not meant to stop
  // at the hold as the first one did.
  server.board().start_hold.armed = false;
  server.board().start_hold.release.set();
  EXPECT_EQ(server.data(first.get())["success"], true);
  EXPECT_EQ(server.data(second.get())["success"], true);
  const auto instances = server.board().instances();
  // Both enables succeed, and each makes an instance. The second stops the first one's before its
  // own takes over: started and stopped read 1 and 1, then 1 and 0.
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0]->started.load(), 1);
  EXPECT_EQ(instances[0]->stopped.load(), 1);  // replaced, and stopped
  EXPECT_EQ(instances[1]->started.load(), 1);
  EXPECT_EQ(instances[1]->stopped.load(), 0);
  EXPECT_TRUE(server.manager()->is_registered("telegram"));
}

TEST(ChannelModule, ADisableDuringAnEnableWinsAfterIt) {
  ChannelServer server;
  server.board().start_hold.armed = true;
  auto enable = in_flight(server, "/api/channel/plugins/enable", kTelegramConfig);
  ASSERT_TRUE(wait_until([&] { return server.board().start_hold.reached.load() == 1; }));
  auto disable = in_flight(server, "/api/channel/plugins/disable", R"({"plugin_id":"telegram"})");
  // The count covers the enable being held and the disable waiting behind it. Releasing earlier
  // could let the enable finish before the disable had arrived, and the overlap would go untested.
  ASSERT_TRUE(wait_until([&] { return server.manager()->operations_on("telegram") == 2; }));
  // The hold may stay armed here, as no other start follows.
  server.board().start_hold.release.set();
  EXPECT_EQ(server.data(enable.get())["success"], true);
  EXPECT_EQ(server.data(disable.get())["message"], "Plugin disabled");
  EXPECT_FALSE(server.manager()->is_registered("telegram"));
  const auto instances = server.board().instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0]->stopped.load(), 1);
  const auto row = server.row("telegram");
  EXPECT_FALSE(row->enabled);
  EXPECT_EQ(row->status, "stopped");
}

// Holds a send inside the plugin and disables the bot meanwhile. The order wanted is: out of the
// registry, wait for the send, stop. Stopping first would cut off a message already on its way.
TEST(ChannelModule, SendsInFlightEndBeforeADisableStopsThePlugin) {
  ChannelServer server;
  ASSERT_EQ(server.data(server.post("/api/channel/plugins/enable", kTelegramConfig))["success"], true);
  server.board().send_hold.armed = true;
  auto manager = server.manager();
  // The send needs a thread and runtime of its own because block_on keeps its thread busy until
  // the held send is released. The shared pointer is copied into the closure, so the manager stays
  // alive for that thread.
  auto sending = std::async(std::launch::async, [manager] {
    common::async::Runtime rt(1);
    // Named rather than called on the spot: a coroutine lambda finds its captures in the closure
    // object, not in its own frame, so the closure must live until the coroutine has ended.
    auto work = [manager]() -> boost::asio::awaitable<ch::ChannelResult<std::string>> {
      co_return co_await manager->send_message("telegram", "chat-9", ch::UnifiedOutgoingMessage{});
    };
    return rt.block_on(work());
  });
  ASSERT_TRUE(wait_until([&] { return server.board().send_hold.reached.load() == 1; }));
  auto disable = in_flight(server, "/api/channel/plugins/disable", R"({"plugin_id":"telegram"})");
  // The disable took the plugin out of the registry and waits for the send.
  ASSERT_TRUE(wait_until([&] { return !manager->is_registered("telegram"); }));
  const auto instance = server.board().instances().at(0);
  // The middle of the disable: the plugin can no longer be found, yet it has not been stopped,
  // because the held send still uses it.
  EXPECT_EQ(instance->stopped.load(), 0);
  server.board().send_hold.release.set();
  const auto sent = sending.get();
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  EXPECT_EQ(*sent, "sent-to-chat-9");
  EXPECT_EQ(server.data(disable.get())["message"], "Plugin disabled");
  EXPECT_EQ(instance->stopped.load(), 1);
  EXPECT_FALSE(instance->stopped_during_send.load());
  // Later sends find no plugin.
  common::async::Runtime rt(1);
  auto late = [manager]() -> boost::asio::awaitable<ch::ChannelResult<std::string>> {
    co_return co_await manager->send_message("telegram", "chat-9", ch::UnifiedOutgoingMessage{});
  };
  // A send after the disable gets an error naming the plugin, not a wait or a stale instance.
  const auto refused = rt.block_on(late());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Plugin not found: telegram");
}

}  // namespace

namespace {

// A chat message of `user` in chat-1, handed to the plugin's queue.
boost::asio::awaitable<bool> chat_says(ch::IncomingSender tx, std::string user, std::string text) {
  // The sender, user and text are parameters by value so that the coroutine frame owns them across
  // the suspension at the send; references to a caller's temporaries could dangle there.
  ch::UnifiedIncomingMessage message;
  message.id = "in-1";
  message.chat_id = "chat-1";
  message.user = ch::UnifiedUser{std::move(user), "Ann", std::nullopt};
  message.content.text = std::move(text);
  message.platform = ch::PluginType::Telegram;
  bool sent = false;
  // False means the queue did not take the message, which tells the test that no turn will follow.
  sent = co_await tx.send(std::move(message));
  co_return sent;
}

// The open replies the data folder holds (what the next start marks
// interrupted); -1 when the store cannot be read.
long open_replies_in(const std::filesystem::path& data) {
  // Reads the database file by its path and not through a server, so it can be asked after the
  // stop as well as while the server runs.
  return ch::testing::outbox_rows(data / "mirbex-backend.db");
}

}  // namespace

// A graceful stop that comes while a reply's final edit is on its way: the
// stop waits for that reply to end (the edit made, the reply crossed off the
// open replies), so the next start marks nothing interrupted.
TEST(ChannelModule, AStopWhileAReplyEndsLetsItFinishAndTheNextStartMarksNothing) {
  // Declared before the server and so destroyed after it: the engine may call the model service
  // for as long as the server lives.
  mirbex::engine_agent::testing::StandInLlm llm;
  ChannelServer server;
  const auto provider = server.post("/api/providers", Json{{"platform", "openai"},
                                                           {"name", "Stand-in"},
                                                           {"base_url", llm.base_url() + "/v1"},
                                                           {"api_key", "sk-stand-in-0123456789"},
                                                           {"models", {"stand-in-model"}}}
                                                          .dump());
  ASSERT_EQ(provider.status, 201) << provider.body;
  const std::string provider_id = common::json::parse(provider.body).value()["data"]["id"];
  // Agent and model are set before the first chat message, as the turn is run with them. The model
  // setting refers to the provider by the id from the reply above, so the provider has to be
  // created first.
  const auto prefs = server.send(RequestBuilder::put("/api/settings/client")
                                     .json(Json{{"assistant.telegram.agent", {{"agent_type", "mirbex"}}},
                                                {"assistant.telegram.defaultModel",
                                                 {{"id", provider_id}, {"use_model", "stand-in-model"}}}}
                                               .dump()));
  ASSERT_EQ(prefs.status, 200) << prefs.body;
  ASSERT_EQ(server.data(server.post("/api/channel/plugins/enable", kTelegramConfig))["success"], true);
  common::async::Runtime rt(1);
  // The user must be paired first; a message from an unknown one would be answered with a pairing
  // code and no engine turn would start.
  ch::PairingService pairing(server.repo(), server.services().event_bus());
  auto code = rt.block_on(pairing.request_pairing("tg-7", "telegram", std::string("Ann")));
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(server.post("/api/channel/pairings/approve", R"({"code":")" + *code + R"("})").status, 200);

  // The reply streams whole; its final edit is held on its way to the chat.
  mirbex::engine_agent::testing::ScriptedReply reply;
  reply.text = {"a whole answer"};
  llm.push(reply);
  // Armed before the message is sent, so the final edit cannot slip past. It holds the edit only:
  // the turn itself runs to its end and the text is complete.
  auto& held = server.board().final_edit_hold;
  held.armed = true;
  const auto plugin = server.board().instances().back();
  ASSERT_TRUE(rt.block_on(chat_says(plugin->incoming_sender(), "tg-7", "tell me")));
  ASSERT_TRUE(wait_until([&] { return held.reached.load() == 1; }, std::chrono::seconds(60)));
  // One open reply although the model has finished: it counts as open until its final edit has
  // reached the chat. A server killed at this point would leave it to be marked interrupted.
  EXPECT_EQ(open_replies_in(server.data_dir()), 1);

  // The stop comes; the edit is let go once the stop waits for it (or, were
  // the reply's end not waited for, once the stop has cancelled it).
  common::testing::LogCapture relay_log("mirbex_channel::stream_relay");
  // On a thread of its own because the stop waits for the reply, and the reply waits for the hold
  // that this thread releases. Stopping from here directly would leave both waiting.
  std::thread stopping([&] { server.stop(); });
  // EXPECT and not ASSERT: an early return would destroy a std::thread that has not been joined,
  // which ends the whole program. Either outcome ends the wait, so a stop that cancels the edit is
  // seen at once and not after a minute.
  EXPECT_TRUE(wait_until(
      [&] {
        return relay_log.contains("waiting for the chat replies that are ending") ||
               plugin->final_edits_cancelled.load() > 0;
      },
      std::chrono::seconds(60)));
  // Released whatever the wait found, since the join below could otherwise hang on a stop that
  // still waits for the edit.
  held.release.set();
  stopping.join();
  // Separates the two ways out of the wait: zero says the edit was carried through, and the text
  // checked next says it was the whole answer.
  EXPECT_EQ(plugin->final_edits_cancelled.load(), 0);
  ASSERT_FALSE(plugin->edit_texts().empty());
  EXPECT_EQ(plugin->edit_texts().back(), "a whole answer");
  EXPECT_TRUE(relay_log.contains("chat replies ended before the stop")) << relay_log.text();
  // Zero after one before the stop: the reply was crossed off before the server finished stopping,
  // so nothing is left for the next start to find.
  EXPECT_EQ(open_replies_in(server.data_dir()), 0);

  // The next start finds no reply left open: nothing is marked interrupted.
  held.armed = false;
  // The server has already been stopped, so restart() stops it a second time before replacing it.
  server.restart();
  // Waits for the second instance to have started, as a mark of an interrupted reply would be sent
  // through that one.
  ASSERT_TRUE(
      wait_until([&] { return server.board().count() == 2 && server.board().instances()[1]->started == 1; }));
  EXPECT_EQ(open_replies_in(server.data_dir()), 0);
  for (const auto& text : server.board().instances()[1]->edit_texts())
    EXPECT_EQ(text.find(ch::bridge::kInterruptedText), std::string::npos) << text;
}
