/*
 * Runs the authentication routes on a real server inside a test and gives the test small helpers
 * to talk to it. start opens the database once, then builds fresh services, a router and a
 * listening server; restart replaces those but keeps the database. Requests go over the network to
 * the port that start recorded, so start has to come before request and login.
 */
#include "auth_server.hpp"

#include <boost/asio/ip/address.hpp>

#include "mirbex/auth/middleware.hpp"
#include "mirbex/auth/password.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/db/startup.hpp"
#include "mirbex/http/typed_route.hpp"

namespace asio = boost::asio;

namespace auth_server {

namespace {

// GET/POST /api/protected: the caller as the authentication layer saw it.
asio::awaitable<mirbex::http::Response> whoami(mirbex::http::Request& request, mirbex::http::RouteContext&) {
  // The user is null when no session was recognised; the reply is then "-|-|client" or, for a
  // local caller, "-|-|local".
  const auto* user = mirbex::auth::current_user(request);
  const auto kind = mirbex::auth::caller_kind(request);
  co_return mirbex::http::Response::text(
      200, fmt::format("{}|{}|{}", user ? user->user_id : "-", user ? user->username : "-",
                       kind == mirbex::auth::CallerKind::Local ? "local" : "client"));
}

}  // namespace

void AuthServerTest::start(Options options) {
  // Opened on the first start only, so users and stored secrets survive a restart within one test.
  if (!db) {
    auto opened = mirbex::db::init_database_staged(dir.path / "mirbex-backend.db");
    ASSERT_TRUE(opened) << opened.error().to_string();
    db.emplace(std::move(*opened));
    users = std::make_shared<mirbex::db::SqliteUserRepository>(*db);
  }
  // Each start builds a new service over the same revoked-sessions path, so a test can check what
  // outlives a restart. The QR store has no path and begins anew.
  jwt = std::make_shared<mirbex::auth::JwtService>(secret, dir.path / "revoked-sessions");
  qr = std::make_shared<mirbex::auth::QrTokenStore>();
  auto cookies = std::make_shared<const mirbex::auth::CookieConfig>();
  auto router = std::make_shared<mirbex::http::Router>();
  mirbex::auth::AuthRouterState state{jwt,
                                      users,
                                      cookies,
                                      qr,
                                      options.local_mode,
                                      std::make_shared<const mirbex::auth::ClientAddressConfig>(
                                          mirbex::auth::ClientAddressConfig{options.trusted_proxies})};
  mirbex::auth::auth_routes_with(*router, state, {});
  router->group()
      .layer(mirbex::auth::auth_layer({jwt, users, options.local_mode}))
      .route(mirbex::http::Method::Get, "/api/protected", whoami)
      .route(mirbex::http::Method::Post, "/api/protected", whoami);
  // The CSRF layer is left out in local mode.
  if (!options.local_mode) router->layer(mirbex::auth::csrf_layer(cookies));
  router->layer(mirbex::auth::security_headers_layer());
  // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
  // chosen one is read back below. A failed ASSERT_TRUE leaves only this function, not the calling
  // test.
  auto bound = mirbex::http::Server::bind(rt.executor(), {asio::ip::make_address(options.listen), 0});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  server = std::move(*bound);
  server->start(router);
  port = server->local_endpoint().port();
}

void AuthServerTest::stop() {
  // Waits for the shutdown before the server is destroyed. Calling it without a running server
  // does nothing.
  if (server) rt.block_on(server->shutdown());
  server.reset();
}

void AuthServerTest::restart(Options options) {
  stop();
  start(options);
}

// Writes straight to the repository, so it works without a running server but needs users, which
// start creates. The login name becomes "admin".
void AuthServerTest::set_admin_password(const std::string& password) {
  auto hash = mirbex::auth::password::hash_password(password);
  ASSERT_TRUE(hash);
  auto set = rt.block_on(users->set_system_user_credentials("admin", *hash));
  ASSERT_TRUE(set) << set.error().to_string();
}

Reply AuthServerTest::request(std::string method, std::string target, std::string body, Headers headers) {
  // Only requests with a body are marked as JSON.
  if (!body.empty()) headers.emplace_back("content-type", "application/json");
  return mirbex::http::testing::send_request(port, std::move(method), std::move(target), std::move(body),
                                             std::move(headers));
}

std::optional<std::string> AuthServerTest::login(const std::string& username, const std::string& password,
                                                 Headers headers) {
  auto reply = request("POST", "/login", mirbex::Json{{"username", username}, {"password", password}}.dump(),
                       std::move(headers));
  // A refused login of whatever kind gives nullopt; tests that care about the status call request
  // themselves.
  if (reply.status != 200) return std::nullopt;
  return mirbex::Json::parse(reply.body).at("token").get<std::string>();
}

std::optional<std::string> set_cookie(const Reply& reply, std::string_view name) {
  for (const auto& [key, value] : reply.headers) {
    // Comparing with the "=" included keeps a longer name from matching: "session" does not find
    // "session_id=1". The first match is returned whole, attributes included.
    if (mirbex::http::iequals(key, "set-cookie") && value.starts_with(std::string(name) + "=")) return value;
  }
  return std::nullopt;
}

// Counts the headers whatever cookie they name, so a test can notice one that is sent twice or not
// at all.
int set_cookie_count(const Reply& reply) {
  int n = 0;
  for (const auto& [key, value] : reply.headers) n += mirbex::http::iequals(key, "set-cookie") ? 1 : 0;
  return n;
}

}  // namespace auth_server
