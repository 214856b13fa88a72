/*
 * Checks the server's start from its separate rules (ports, open-file limit, ready line, error
 * report) up to whole servers reached over loopback sockets. A server goes through a fixed order:
 * create() binds and announces the endpoint, serve() starts answering, and shutdown() runs while
 * its Runtime still exists. The restart tests go through that cycle twice over one data folder and
 * one JWT secret, so that what the second server knows of ended sessions can come from the folder
 * alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "commands/cmd_server.hpp"
#include "mirbex/auth/jwt.hpp"
#include "mirbex/auth/password.hpp"
#include "mirbex/common/async/runtime.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/testing/temp_dir.hpp"
#include "mirbex/db/repository/sqlite_user.hpp"
#include "mirbex/http/testing/client.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace mirbex::app;
using mirbex::common::async::Runtime;
using mirbex::common::testing::TempDir;

namespace {

// Health in normal mode, put together from the build's own version and time so that it holds for
// any build.
std::string expected_health() {
  return std::string(R"({"status":"ok","version":")") + version() + R"(","build_time":")" + build_time() +
         R"("})";
}

}  // namespace

TEST(PortVetting, FetchBadPortList) {
  for (std::uint16_t port : {1, 22, 6000, 6666, 6669, 10080, 1719, 5061})
    EXPECT_TRUE(is_fetch_forbidden_backend_port(port)) << port;
  // 0 must pass: it asks the system for a free port, and the server tests below start that way.
  for (std::uint16_t port : {0, 80, 443, 4190, 6679, 25808, 65535, 8080})
    EXPECT_FALSE(is_fetch_forbidden_backend_port(port)) << port;
}

TEST(OpenFileLimit, RaisedTowardsTheHardLimitOnlyWhenTheSoftOneIsLow) {
  // The largest 64-bit value stands for no limit, so it compares as higher than any real one.
  constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t soft;
    std::uint64_t hard;
    // First whether to raise the soft limit, then the target, which is the lower of 4096 and the
    // hard limit even when nothing is raised.
    OpenFileLimitPlan plan;
  };
  // Raising needs a soft limit below 1024 and a target above it. 256 with a hard limit of 1000
  // gives the target 1000 and is raised; 1023 is raised while 1024 is not; 600 over a hard limit
  // of 400 gives 400, which would lower it, so it is left alone.
  const Case cases[] = {
      {256, unlimited, {true, 4096}},  // the usual case
      {256, 1000, {true, 1000}},       // no higher than the hard limit
      {1023, 4096, {true, 4096}},
      {2048, unlimited, {false, 4096}},  // high enough already
      {1024, unlimited, {false, 4096}},
      {512, 512, {false, 512}},  // low, but the hard limit allows no more
      {600, 400, {false, 400}},  // above a lower hard limit: never lowered
      {unlimited, unlimited, {false, 4096}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_open_file_limit(c.soft, c.hard), c.plan) << "soft=" << c.soft << " hard=" << c.hard;
  }
}

TEST(ReadyLine, CompactJsonWithSortedKeys) {
  const tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 25808);
  // A program that starts the server reads this line to learn the port, so its exact text matters.
  // The guard key appears when the second argument is true, and sorting puts it before host.
  EXPECT_EQ(listening_line(v4, false), R"(MIRBEX_CORE_LISTENING {"host":"127.0.0.1","port":25808})");
  EXPECT_EQ(listening_line(tcp::endpoint(v4.address(), 51234), true),
            R"(MIRBEX_CORE_LISTENING {"guard":"local-token","host":"127.0.0.1","port":51234})");
  // The IPv6 host is given without brackets, unlike in a URL.
  EXPECT_EQ(listening_line(tcp::endpoint(asio::ip::make_address("::1"), 80), false),
            R"(MIRBEX_CORE_LISTENING {"host":"::1","port":80})");
}

TEST(BootstrapReport, OneSanitisedLineAndExitCodes) {
  BootstrapError plain(BootstrapErrorKind::ServerFailed, "server.serve", "server runtime failed");
  EXPECT_EQ(plain.stderr_line(), "BOOTSTRAP_SERVER_FAILED stage=server.serve: server runtime failed");
  auto fields =
      BootstrapError(BootstrapErrorKind::BindFailed, "bind.listener", "failed to bind HTTP listener")
          .with_field("address", "127.0.0.1:80")
          .with_field("v", "a b:c")
          .with_field("v", "\xC3\xA9=x")
          .with_field("empty", "");
  EXPECT_EQ(fields.stderr_line(),
            "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_80 v=a_b_c v=_=x empty=: failed to "
            "bind HTTP "
            "listener");
  struct Case {
    BootstrapErrorKind kind;
    int exit;
  };
  // 2 for a bad configuration, 3 when something else holds the port or the data folder, 1 for the
  // other failures listed.
  for (const auto& c : std::vector<Case>{{BootstrapErrorKind::ConfigInvalid, 2},
                                         {BootstrapErrorKind::BindFailed, 3},
                                         {BootstrapErrorKind::DataDirInUse, 3},
                                         {BootstrapErrorKind::DataInitFailed, 1},
                                         {BootstrapErrorKind::ShutdownFailed, 1}}) {
    EXPECT_EQ(exit_code_of(c.kind), c.exit);
  }
}

TEST(BindHttpListener, RefusesABadFixedPortAndABusyPort) {
  Runtime rt(2);
  AppConfig bad;
  // One of the forbidden ports checked above. It is refused as a configuration error with exit
  // code 2, whether or not the port is free.
  bad.port = 6000;
  auto refused = rt.block_on(bind_http_listener(bad));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().stderr_line(),
            "BOOTSTRAP_CONFIG_INVALID stage=config.port port=6000: invalid startup configuration");
  EXPECT_EQ(refused.error().exit_code(), 2);

  asio::io_context io;
  // Listens on a free port until the test ends, so the bind below must fail. The io_context need
  // not run for the port to be held.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  AppConfig busy;
  busy.port = holder.local_endpoint().port();
  auto failed = rt.block_on(bind_http_listener(busy));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().stderr_line(), "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_" +
                                              std::to_string(busy.port) + ": failed to bind HTTP listener");
  EXPECT_EQ(failed.error().exit_code(), 3);
}

TEST(AppServer, ServesHealthAndTheEventSocketOnAFreePort) {
  Runtime rt(2);
  TempDir data;
  AppConfig config;
  config.port = 0;
  config.jwt_secret = "server-test-secret";  // what main takes from JWT_SECRET
  // Neither folder exists yet; create() has to make both.
  config.data_dir = data.path / "nested" / "data";
  tcp::endpoint announced;
  auto created =
      rt.block_on(AppServer::create(config, [&](const tcp::endpoint& bound) { announced = bound; }));
  ASSERT_TRUE(created.has_value()) << created.error().stderr_line();
  auto& app = *created;
  EXPECT_TRUE(std::filesystem::is_directory(config.data_dir));
  EXPECT_NE(announced.port(), 0);
  // The server's own copy of the configuration must hold the bound port and no longer the 0 it was
  // given.
  EXPECT_EQ(app->config().port, announced.port());
  app->serve();

  const auto port = announced.port();
  auto health = mirbex::http::testing::send_request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, expected_health());
  // State-changing requests carry the CSRF pair, or the CSRF check refuses them first.
  const std::vector<std::pair<std::string, std::string>> csrf = {{"cookie", "mirbex-csrf-token=t"},
                                                                 {"x-csrf-token", "t"}};
  auto missing = mirbex::http::testing::send_request(port, "POST", "/health", {}, csrf);
  EXPECT_EQ(missing.status, 405);
  EXPECT_EQ(missing.body, R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})");

  // A body over the limit is refused only by a route that reads it: a path
  // without a route, or without the method, is told so first.
  struct Refused {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // One byte more than 10 MiB, sent to targets that do not read a body.
  const std::string over_limit(10 * 1024 * 1024 + 1, ' ');
  for (const auto& c :
       {Refused{"POST", "/nowhere", 404,
                R"({"success":false,"error":"Route not found.","code":"NOT_FOUND"})"},
        Refused{"PUT", "/health", 405,
                R"({"success":false,"error":"Method not allowed.","code":"METHOD_NOT_ALLOWED"})"}}) {
    // A copy for each case, so that the content type is not added twice to the shared pair.
    auto headers = csrf;
    headers.emplace_back("content-type", "application/json");
    auto reply = mirbex::http::testing::send_request(port, c.method, c.target, over_limit, headers);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }

  // The event socket demands a session token.
  const auto token = *mirbex::auth::JwtService("server-test-secret").sign("system_default_user", "admin");
  mirbex::http::testing::WsClient client(port, "/ws", {{"authorization", "Bearer " + token}});
  // A reply to a frame of its own shows the socket registered.
  client.send(R"({"name":"hello","data":{}})");
  // Waiting for this answer is what makes the broadcast below dependable: an event sent before the
  // socket was registered would be lost to it.
  EXPECT_NE(client.receive().value_or("").find("REALTIME_UNSUPPORTED_MESSAGE"), std::string::npos);
  app->event_bus()->broadcast(
      mirbex::api_types::WebSocketMessage::make("runtime.statusChanged", mirbex::Json{{"ready", true}}));
  EXPECT_EQ(client.receive().value_or("<none>"), R"({"name":"runtime.statusChanged","data":{"ready":true}})");
  client.close();
  rt.block_on(app->shutdown());
}

namespace app_server_restart {

// Starts the server twice over the same data folder, with JWT_SECRET set to
// "restart-test-secret", calling `body` while each one serves.
void serve_twice(const std::function<void(int run, unsigned short port, Runtime& rt, AppServer& app)>& body) {
  // Outside the loop, so that both runs share the folder, while each run gets a Runtime and a
  // server of its own.
  TempDir data;
  AppConfig config;
  config.port = 0;
  config.data_dir = data.path / "data";
  config.jwt_secret = "restart-test-secret";  // what main takes from JWT_SECRET
  for (int run = 0; run < 2; ++run) {
    Runtime rt(2);
    tcp::endpoint bound;
    auto created = rt.block_on(AppServer::create(config, [&](const tcp::endpoint& e) { bound = e; }));
    ASSERT_TRUE(created.has_value()) << created.error().stderr_line();
    (*created)->serve();
    body(run, bound.port(), rt, **created);
    // The first server must be down before the second is created over the same folder, which a
    // running server holds locked.
    rt.block_on((*created)->shutdown());
  }
}

// The status tells whether the session is accepted: 200 if so, 401 if not. A GET needs no CSRF
// pair.
int session_status(unsigned short port, const std::string& token) {
  return mirbex::http::testing::send_request(port, "GET", "/api/auth/user", {},
                                             {{"authorization", "Bearer " + token}})
      .status;
}

// A POST with the CSRF cookie and header, and the session's token if given.
mirbex::http::testing::Reply session_post(unsigned short port, const std::string& target,
                                          const std::string& body, const std::string& token) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"content-type", "application/json"}, {"cookie", "mirbex-csrf-token=t"}, {"x-csrf-token", "t"}};
  // Login passes an empty token and so sends no authorization header at all.
  if (!token.empty()) headers.emplace_back("authorization", "Bearer " + token);
  return mirbex::http::testing::send_request(port, "POST", target, body, headers);
}

// A logged-out session stays refused when the server starts again over the
// same data folder; a session that was not logged out still works.
TEST(AppServer, LoggedOutSessionStaysRefusedAfterARestart) {
  const mirbex::auth::JwtService signer("restart-test-secret");
  const auto logged_out = *signer.sign("system_default_user", "admin");
  // The trailing space makes the payload differ, so the two tokens differ even when signed at the
  // same moment.
  const auto kept = *signer.sign("system_default_user", "admin ");  // a different token of the same user
  serve_twice([&](int run, unsigned short port, Runtime&, AppServer&) {
    // The logout happens in the first run alone; the checks after it hold for both runs, and the
    // second can refuse the token only from what was stored.
    if (run == 0) {
      ASSERT_EQ(session_status(port, logged_out), 200);
      auto logout = session_post(port, "/logout", {}, logged_out);
      EXPECT_EQ(logout.status, 200) << logout.body;
    }
    EXPECT_EQ(session_status(port, logged_out), 401) << "run " << run;
    EXPECT_EQ(session_status(port, kept), 200) << "run " << run;
  });
}

// A password change ends the sessions signed before it for good: after a
// restart with the same JWT_SECRET (which wins over the rotated secret) the
// ended session stays refused, and a new login works.
TEST(AppServer, APasswordChangeEndsOlderSessionsAcrossARestart) {
  // Returns the session token, or an empty string after a failed login, which the caller's status
  // check then reports as well.
  auto login = [](unsigned short port, const std::string& password) {
    auto reply =
        session_post(port, "/login", mirbex::Json{{"username", "admin"}, {"password", password}}.dump(), "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.status == 200 ? mirbex::Json::parse(reply.body).at("token").get<std::string>()
                               : std::string();
  };
  // Lives outside the callback, so that the second run can present the token obtained in the
  // first.
  std::string ended;
  serve_twice([&](int run, unsigned short port, Runtime& rt, AppServer& app) {
    if (run == 0) {
      auto hash = mirbex::auth::password::hash_password("correct-horse");
      ASSERT_TRUE(hash);
      mirbex::db::SqliteUserRepository users(app.database());
      // Written through the repository into the running server's database, which gives the system
      // user a known password to log in with.
      ASSERT_TRUE(rt.block_on(users.set_system_user_credentials("admin", *hash)));
      ended = login(port, "correct-horse");
      ASSERT_EQ(session_status(port, ended), 200);
      auto changed =
          session_post(port, "/api/auth/change-password",
                       R"({"current_password":"correct-horse","new_password":"battery-staple"})", ended);
      ASSERT_EQ(changed.status, 200) << changed.body;
    }
    // The signature is still valid, as the secret is the same in both runs, so the refusal must
    // rest on the stored password change.
    EXPECT_EQ(session_status(port, ended), 401) << "run " << run;
    EXPECT_EQ(session_status(port, login(port, "battery-staple")), 200) << "run " << run;
  });
}

}  // namespace app_server_restart
