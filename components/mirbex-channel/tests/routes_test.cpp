// The HTTP vocabulary of the channels: channel errors to replies, the
// credentials a test builds per platform, extension configurations, the
// time limit of a plugin's start, and the login stream over a real socket
// (keep-alive comments, a client that goes away ends the flow).

#include "mirbex/channel/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "channel_fixture.hpp"
#include "mirbex/api_types/channel.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/async/task_group.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/record.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/extension/types.hpp"
#include "mirbex/http/layers.hpp"
#include "mirbex/http/reply.hpp"
#include "mirbex/http/server.hpp"
#include "mirbex/http/testing/client.hpp"

namespace mirbex::channel {
namespace {

using testing::MemoryPluginRepository;
using testing::RecordingBus;
using testing::ScriptedFactory;
namespace ach = api_types::channel;

// Checks the channel HTTP code from plain functions up to a live socket. The table tests pass
// literals through the error mapping and the config builders and compare the exact serialized
// text, so key order and null members count. One test drives a real ChannelManager on a single
// io_context with an in-memory repository, a recording bus and a scripted plugin. The last group
// serves the login stream from an http::Server on a loopback port. There one flow object is
// shared: the route starts it, and the test takes its sender and plays the events by hand.
struct ErrorCase {
  ChannelError error;
  int status;
  std::string body;
};

// The rows pin which texts reach the client. Replies with 400, 404 and 409 carry the error's own
// text, while 403, 500 and 502 carry a fixed sentence, so "down", "k" or "disk I/O error" stays on
// the server. A wrapped database error follows its own kind: conflict gives 409, not found gives
// 404, a failed query gives 500.
TEST(ChannelErrorReply, EachKindGetsItsStatusAndTheClientSeesOnlyWhatItMay) {
  const std::vector<ErrorCase> cases = {
      {ChannelError::plugin_not_found("abc"), 404, R"({"success":false,"error":"abc","code":"NOT_FOUND"})"},
      {ChannelError::invalid_plugin_type("Telegram"), 400,
       R"({"success":false,"error":"Telegram","code":"BAD_REQUEST"})"},
      {ChannelError(ChannelError::Kind::PluginAlreadyRunning, "p"), 409,
       R"({"success":false,"error":"p","code":"CONFLICT"})"},
      {ChannelError::invalid_config("bad"), 400, R"({"success":false,"error":"bad","code":"BAD_REQUEST"})"},
      {ChannelError::connection_failed("down"), 502,
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
      // A pairing code's answer says what is wrong with the code.
      {ChannelError::pairing_code_not_found("123456"), 404,
       R"({"success":false,"error":"Pairing code not found: 123456","code":"NOT_FOUND"})"},
      {ChannelError::pairing_code_expired("123456"), 400,
       R"({"success":false,"error":"Pairing code expired: 123456","code":"BAD_REQUEST"})"},
      {ChannelError::pairing_code_processed("123456"), 400,
       R"({"success":false,"error":"Pairing code already processed: 123456","code":"BAD_REQUEST"})"},
      {ChannelError(ChannelError::Kind::UserNotFound, "u"), 404,
       R"({"success":false,"error":"u","code":"NOT_FOUND"})"},
      {ChannelError(ChannelError::Kind::UserNotAuthorized, "u"), 403,
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})"},
      {ChannelError(ChannelError::Kind::SessionNotFound, "s"), 404,
       R"({"success":false,"error":"s","code":"NOT_FOUND"})"},
      {ChannelError::encryption_failed("k"), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {ChannelError::decryption_failed("k"), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {ChannelError::platform_api("429"), 502,
       R"({"success":false,"error":"Upstream service unavailable.","code":"BAD_GATEWAY"})"},
      {ChannelError::send_failed("x"), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {ChannelError::json("eof"), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
      {ChannelError(db::DbError::conflict("User already authorized")), 409,
       R"({"success":false,"error":"User already authorized","code":"CONFLICT"})"},
      {ChannelError(db::DbError::not_found("Plugin 'x' not found")), 404,
       R"({"success":false,"error":"Plugin 'x' not found","code":"NOT_FOUND"})"},
      {ChannelError(db::DbError::query("disk I/O error")), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by the full channel error, including the text that the reply itself
    // leaves out.
    SCOPED_TRACE(c.error.display());
    // Runs both conversions, channel error to API error and API error to reply, so a change in
    // either one shows as another status or body.
    const auto reply = http::error_reply(channel_error_to_api_error(c.error));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// value() throws when the text does not read as a request, so a mistyped row fails its test at
// once and no half-filled request is compared.
ach::TestPluginRequest test_request(const std::string& text) {
  return common::record::read_text<ach::TestPluginRequest>(text).value();
}

// The request has one generic token and a few generic extra fields, and each platform stores them
// under its own names. For weixin, app_id "acc" becomes account_id and the token becomes
// bot_token; for dingtalk the token is the client_id. Extra fields a platform has no use for are
// dropped, as lark's app_token and discord's app_id are. An id that matches no platform keeps the
// plain name "token".
TEST(CredentialTestConfig, EachPlatformGetsTheTokenWhereItReadsIt) {
  struct Case {
    std::string request;
    std::string config;
  };
  const std::vector<Case> cases = {
      {R"({"plugin_id":"lark","token":"t","extra_config":{"app_id":"i","app_secret":"s","app_token":"x"}})",
       R"({"credentials":{"token":"t","app_id":"i","app_secret":"s"},"config":null})"},
      {R"({"plugin_id":"dingtalk","token":"t","extra_config":{"app_secret":"s"}})",
       R"({"credentials":{"client_id":"t","client_secret":"s"},"config":null})"},
      {R"({"plugin_id":"weixin","token":"t","extra_config":{"app_id":"acc"}})",
       R"({"credentials":{"account_id":"acc","bot_token":"t"},"config":null})"},
      {R"({"plugin_id":"wecom","token":"t","extra_config":{"app_secret":"s"}})",
       R"({"credentials":{"bot_id":"t","secret":"s"},"config":null})"},
      {R"({"plugin_id":"slack","token":"t"})", R"({"credentials":{"bot_token":"t"},"config":null})"},
      {R"({"plugin_id":"slack","token":"t","extra_config":{"app_token":"a"}})",
       R"({"credentials":{"bot_token":"t","app_token":"a"},"config":null})"},
      {R"({"plugin_id":"discord","token":"t","extra_config":{"app_id":"i"}})",
       R"({"credentials":{"bot_token":"t"},"config":null})"},
      {R"({"plugin_id":"telegram","token":"t","extra_config":null})",
       R"({"credentials":{"token":"t"},"config":null})"},
      {R"({"plugin_id":"unknown","token":"t"})", R"({"credentials":{"token":"t"},"config":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // Comparing the written text also proves that nothing extra is stored, which a check of single
    // fields would miss.
    EXPECT_EQ(common::record::write_text(build_test_config(test_request(c.request))), c.config);
  }
}

// A plugin description with awkward entries on purpose: a key that is not a string, a key declared
// twice and a field with no default. The expected texts of the next test depend on each of them.
extension::ResolvedChannelPlugin matrix_plugin() {
  extension::ResolvedChannelPlugin p;
  p.extension_name = "chatx";
  p.id = "matrix";
  p.name = "Matrix";
  // The key 7 is a number and matches nothing. An entry named "7" in a configuration therefore
  // goes to config and not to the credentials.
  p.credential_fields = {common::json::parse(R"({"key":"token"})").value(),
                         common::json::parse(R"({"key":"appSecret"})").value(),
                         common::json::parse(R"({"key":7})").value()};
  // Of the two defaults for "room" the first one, "#a", is used. "quiet" has no default and
  // appears only when the configuration gives it.
  p.config_fields = {common::json::parse(R"({"key":"room","default":"#a"})").value(),
                     common::json::parse(R"({"key":"room","default":"#b"})").value(),
                     common::json::parse(R"({"key":"quiet"})").value()};
  return p;
}

// Each entry goes to the credentials if its key is a declared credential, otherwise to config,
// where it replaces a default. With token "t", room "#c" and quiet true, the token is split off,
// "#c" replaces "#a" and quiet is added.
TEST(ExtensionPluginConfig, CredentialKeysGoToTheCredentialsTheRestOverTheDefaults) {
  struct Case {
    std::string config;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({})", R"({"credentials":{},"config":{"room":"#a"}})"},
      {R"({"token":"t","room":"#c","quiet":true})",
       R"({"credentials":{"token":"t"},"config":{"quiet":true,"room":"#c"}})"},
      {R"({"appSecret":"s","7":1})", R"({"credentials":{"appSecret":"s"},"config":{"7":1,"room":"#a"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto built = build_extension_config(matrix_plugin(), common::json::parse(c.config).value());
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(common::record::write_text(*built), c.out);
  }
  // These are all valid JSON, so parse() succeeds and the refusal comes from the builder, which
  // takes an object and nothing else.
  for (const char* refused : {R"("text")", "[1]", "null", "3"}) {
    auto built = build_extension_config(matrix_plugin(), common::json::parse(refused).value());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().display(),
              "Invalid plugin configuration: Extension plugin config must be an object");
  }
  // With no declared fields and an empty object there is nothing to put in config, and it is
  // written as null rather than as an empty object.
  extension::ResolvedChannelPlugin bare;
  bare.id = "bare";
  EXPECT_EQ(common::record::write_text(*build_extension_config(bare, Json::object())),
            R"({"credentials":{},"config":null})");
  // A test names its values "token", "appId" and "appSecret"; an app token is not used.
  auto tested = build_extension_test_config(
      matrix_plugin(),
      test_request(R"({"plugin_id":"matrix","token":"t","extra_config":{"app_id":"i","app_token":"x"}})"));
  // The extra app_id becomes "appId", which matrix_plugin() does not declare as a credential, so
  // it lands in config beside the default room. The token is declared and goes to the credentials.
  ASSERT_TRUE(tested.has_value());
  EXPECT_EQ(common::record::write_text(*tested),
            R"({"credentials":{"token":"t"},"config":{"appId":"i","room":"#a"}})");
}

// Everything runs on this thread inside io.run(), which returns once no work is left. That is why
// the outcome, the script's counters and the repository can be read afterwards without locks or
// waits.
TEST(PluginStepLimit, AStartThatRunsOverFailsAsAConnectionFailureAndIsStopped) {
  boost::asio::io_context io;
  auto repo = std::make_shared<MemoryPluginRepository>();
  auto bus = std::make_shared<RecordingBus>();
  auto [mtx, mrx] = common::async::Channel<UnifiedIncomingMessage>::make(kChannelQueueCapacity);
  auto [ctx, crx] = common::async::Channel<ConfirmPair>::make(kChannelQueueCapacity);
  // The last argument is the limit for a plugin's start. It is 1 ms to keep the test short, and
  // the same number shows up in the expected error text.
  ChannelManager manager(io.get_executor(), repo, bus, common::DataKey{}, mtx, ctx,
                         std::chrono::milliseconds(1));
  ScriptedFactory scripts;
  auto script = scripts.add("A");
  script->start_hold.armed = true;  // never released: only the limit ends it
  std::optional<ChannelResult<void>> outcome;
  auto config = common::json::parse(R"({"credentials":{"token":"t"}})").value();
  boost::asio::co_spawn(io, manager.enable_plugin("telegram", std::move(config), scripts.factory()),
                        [&](std::exception_ptr e, ChannelResult<void> r) {
                          // An exception thrown by the coroutine leaves io.run() from here and
                          // fails the test with its own message, instead of only leaving the
                          // outcome empty.
                          if (e) std::rethrow_exception(e);
                          outcome = std::move(r);
                        });
  io.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().display(), "Plugin connection failed: start did not finish within 1 ms");
  // The held start never completed, so it does not count as started, yet the plugin is still
  // stopped once. A half-started plugin must not stay behind, neither running nor registered.
  EXPECT_EQ(script->started, 0);
  EXPECT_EQ(script->stopped, 1);
  EXPECT_FALSE(manager.is_registered("telegram"));
  // The failure has to show in two places, the stored row and the bus. Exactly one event is
  // expected, so a "starting" event sent before it would fail the test as well.
  EXPECT_EQ(repo->rows.at("telegram").status, "error");
  const auto events = bus->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["status"]["status"], "error");
}

// A login flow whose events the test sends; it ends when the test drops the
// sender, or finds the queue closed.
class HandLoginFlow final : public WeixinLoginFlow {
 public:
  // Runs no producer of its own, so the task group is not used. The receiver goes to the route and
  // the sender stays here for take(). The lock is needed because the route calls this on a runtime
  // thread while the test calls take() on its own. Another start would replace a sender that was
  // not taken.
  WeixinLoginReceiver start(common::async::TaskGroup&) override {
    auto [tx, rx] = common::async::Channel<WeixinLoginEvent>::make(kWeixinLoginQueueCapacity);
    std::lock_guard hold(mutex);
    sender = std::move(tx);
    ++started;
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
  // Moves the sender out, so the caller becomes its only holder and decides when the queue ends.
  // Call it once after each start.
  WeixinLoginSender take() {
    std::lock_guard hold(mutex);
    return std::move(sender);
  }

  // Guards the sender. The counter is atomic so that a test can read it without taking the lock.
  std::mutex mutex;
  WeixinLoginSender sender;
  std::atomic<int> started{0};
};

class LoginRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<http::Router>();
    // The interval of the keep-alive comments, short enough that a silent stream shows one almost
    // at once.
    weixin_login_route(router->group(WeixinLoginRouteState{flow, tasks, std::chrono::milliseconds(1)}));
    router->layer(http::error_envelope_layer());
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The port
    // chosen is read back from the server once it is bound.
    auto bound = http::Server::bind(rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, {});
    ASSERT_TRUE(bound.has_value());
    server = std::move(*bound);
    server->start(router);
    port = server->local_endpoint().port();
  }
  void TearDown() override {
    // The server goes first, so no request can add work to the task group while it shuts down. The
    // pointer is checked because GoogleTest runs TearDown even after an assertion failed in SetUp,
    // when no server exists.
    if (server) rt.block_on(server->shutdown());
    auto left = rt.block_on(tasks->shutdown(std::chrono::seconds(60)));
  }

  // Reads on until the text has been seen anywhere in what was collected so far. A read may bring
  // more than the text asked for; the surplus stays in `seen` for the next call. If the connection
  // ends first, the loop stops and the text may be missing, so callers search for it again.
  std::string read_until(mirbex::http::testing::Connection& c, std::string& seen, std::string_view text) {
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      boost::system::error_code ec;
      const auto n = c.socket().read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      seen.append(buf, n);
    }
    return seen;
  }

  // Declared first and so destroyed last, because the task group and the server run on its
  // executor.
  common::async::Runtime rt{2};
  std::shared_ptr<HandLoginFlow> flow = std::make_shared<HandLoginFlow>();
  std::shared_ptr<common::async::TaskGroup> tasks =
      std::make_shared<common::async::TaskGroup>(rt.executor(), "weixin-login");
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;
};

TEST_F(LoginRouteTest, SilenceGetsKeepAliveCommentsAndAGoneClientClosesTheFlowsQueue) {
  // Lives outside the block so that the sender outlives the client, whose connection closes at the
  // block's end.
  WeixinLoginSender tx;
  {
    mirbex::http::testing::Connection client(port);
    client.write_raw("GET /api/channel/weixin/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string seen;
    // With no event yet, keep-alive comments come.
    read_until(client, seen, ":\n\n");
    EXPECT_NE(seen.find("cache-control: no-cache\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("content-type: text/event-stream\r\n"), std::string::npos) << seen;
    // One comment as an HTTP chunk: the size 3 counts the colon and two line feeds, and the
    // chunk's own line end follows.
    EXPECT_NE(seen.find("3\r\n:\n\n\r\n"), std::string::npos) << seen;
    ASSERT_EQ(flow->started.load(), 1);
    tx = flow->take();
    // The coroutine reaches the sender through this closure, so the closure must live until the
    // coroutine ends; block_on returns only then.
    auto first = [&tx]() -> boost::asio::awaitable<bool> {
      co_return co_await tx.send(WeixinLoginEvent::failed("QR expired"));
    };
    ASSERT_TRUE(rt.block_on(first()));
    read_until(client, seen, "event: error\ndata: {\"message\":\"QR expired\"}\n\n");
    EXPECT_NE(seen.find("event: error\ndata: {\"message\":\"QR expired\"}\n\n"), std::string::npos) << seen;
  }
  // The client went away: the flow's next send finds the queue closed.
  bool sent = true;
  // The server notices the closed connection only after a while, and sends may still succeed until
  // then. They are repeated until one returns false, which is how a flow learns that nobody
  // listens any more.
  ASSERT_TRUE(common::testing::wait_until([&] {
    auto again = [&tx]() -> boost::asio::awaitable<bool> {
      co_return co_await tx.send(WeixinLoginEvent::scanned());
    };
    sent = rt.block_on(again());
    return !sent;
  }));
}

}  // namespace
}  // namespace mirbex::channel
