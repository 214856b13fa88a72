/*
 * Drives the authentication routes over HTTP against a server that each fixture test starts, and
 * checks status, body, cookies and headers. A typical test sets the admin password, logs in for a
 * token and then sends that token as a bearer header or cookie. State-changing requests outside
 * local mode also need the CSRF pair, apart from the exempt logins. Requests count against limits
 * per client, so adding one to a test can turn a later expected answer into 429. Many bodies are
 * compared as whole text, which makes key order part of what is checked.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "auth_server.hpp"
#include "mirbex/common/error.hpp"
#include "mirbex/common/json.hpp"

namespace routes_test {

using auth_server::AuthServerTest;
using auth_server::Headers;
using auth_server::set_cookie;
using mirbex::Json;

Headers bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
// A state-changing request that passes the CSRF check.
Headers csrf(Headers headers = {}) {
  // The server compares the cookie with the header and not with a list of issued tokens, so any
  // value works as long as both carry the same one.
  headers.emplace_back("cookie", "mirbex-csrf-token=abc");
  headers.emplace_back("x-csrf-token", "abc");
  return headers;
}
// Logout and password change need both parts: the CSRF pair passes the first check, and the bearer
// token passes the authentication behind it.
Headers bearer_csrf(const std::string& token) { return csrf(bearer(token)); }

// Throws when the body is not JSON or has no "error" text, which also fails the calling test.
std::string error_of(const auth_server::Reply& reply) {
  return Json::parse(reply.body).at("error").get<std::string>();
}

TEST_F(AuthServerTest, LoginSetsTheSessionCookieAndTheTokenOpensProtectedRoutes) {
  start();
  set_admin_password("correct-horse");
  auto reply = request("POST", "/login", R"({"username":"admin","password":"correct-horse"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto body = Json::parse(reply.body);
  EXPECT_EQ(body.at("success"), true);
  EXPECT_EQ(body.at("message"), "Login successful");
  EXPECT_EQ(body.at("user").at("id"), "system_default_user");
  EXPECT_EQ(body.at("user").at("username"), "admin");
  // The body and the session cookie must carry the same token. The cookie's Max-Age is in seconds,
  // 2592000 or 30 days, while expires_in of the ws-token reply below gives the same span in
  // milliseconds.
  const auto token = body.at("token").get<std::string>();
  EXPECT_EQ(set_cookie(reply, "mirbex-session"),
            "mirbex-session=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_TRUE(set_cookie(reply, "mirbex-csrf-token"));  // first visit: a CSRF cookie too

  auto me = request("GET", "/api/auth/user", {}, bearer(token));
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body, R"({"success":true,"user":{"id":"system_default_user","username":"admin"}})");
  // The cookie alone opens the route as well. The reply joins user id, username and caller kind
  // with bars.
  auto via_cookie = request("GET", "/api/protected", {}, {{"cookie", "mirbex-session=" + token}});
  EXPECT_EQ(via_cookie.body, "system_default_user|admin|client");
  auto ws = request("GET", "/api/ws-token", {}, bearer(token));
  EXPECT_EQ(ws.body, R"({"success":true,"ws_token":")" + token + R"(","expires_in":2592000000})");
  auto status = request("GET", "/api/auth/status", {}, bearer(token));
  EXPECT_EQ(status.body, R"({"success":true,"needs_setup":false,"user_count":1,"is_authenticated":true})");
}

TEST_F(AuthServerTest, FailedLoginsAnswerTheSameWords) {
  start();
  // The seeded user already counts, so user_count is 1 while needs_setup is true; setup is judged
  // by the missing password and not by an empty table.
  auto fresh = request("GET", "/api/auth/status");
  EXPECT_EQ(fresh.body, R"({"success":true,"needs_setup":true,"user_count":1,"is_authenticated":false})");
  // The seeded system user has no password: nothing logs it in.
  auto no_password = request("POST", "/login", R"({"username":"admin","password":""})");
  EXPECT_EQ(no_password.status, 401);
  set_admin_password("correct-horse");
  // A wrong password and an unknown name must give identical bodies, so that the reply does not
  // tell which usernames exist.
  for (const auto* body :
       {R"({"username":"admin","password":"wrong"})", R"({"username":"nobody","password":"x"})"}) {
    auto reply = request("POST", "/login", body);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body,
              R"({"success":false,"error":"Invalid username or password","code":"UNAUTHORIZED"})");
    EXPECT_FALSE(set_cookie(reply, "mirbex-session"));
  }
  // A name of 33 characters breaks the username rules and gets 400 with the reason, where a
  // well-formed unknown name gets 401.
  auto long_name =
      request("POST", "/login", Json{{"username", std::string(33, 'a')}, {"password", "x"}}.dump());
  EXPECT_EQ(long_name.status, 400);
  EXPECT_EQ(error_of(long_name), "Username must not exceed 32 characters");
}

TEST_F(AuthServerTest, LoginLimitIsPerClientAndRefusesTheSixthAttempt) {
  // Behind a trusted proxy on 127.0.0.1, each forwarded address is a client.
  start({.trusted_proxies = {"127.0.0.1"}});
  set_admin_password("correct-horse");
  const Headers first = {{"x-forwarded-for", "10.0.0.1"}};
  for (int i = 0; i < 5; ++i) {
    auto reply = request("POST", "/login", R"({"username":"admin","password":"wrong"})", first);
    ASSERT_EQ(reply.status, 401) << i;
  }
  // The sixth attempt has the right password. Getting 429 and not 200 shows that the limit decides
  // before the credentials do.
  auto refused = request("POST", "/login", R"({"username":"admin","password":"correct-horse"})", first);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"Rate limited","code":"RATE_LIMITED"})");
  EXPECT_FALSE(refused.header("retry-after"));
  // Another client keeps its own allowance.
  EXPECT_TRUE(login("admin", "correct-horse", {{"x-forwarded-for", "10.0.0.2"}}));
}

// The status of a JSON POST sent from the source address `source` (IPv4 or
// IPv6 text) to the server's port on the same family's loopback; 0 when no
// reply came.
int status_from(const std::string& source, unsigned short port, const std::string& target,
                const std::string& body) {
  // IPv6 text has at least two colons and IPv4 text has none, so one colon settles the family.
  const bool v6 = source.find(':') != std::string::npos;
  // sockaddr_storage is large enough for either family. Zeroing it leaves the source port at 0, so
  // the kernel picks a free port when the socket is bound.
  sockaddr_storage from{};
  sockaddr_storage to{};
  socklen_t length = 0;
  if (v6) {
    auto& f = reinterpret_cast<sockaddr_in6&>(from);
    auto& t = reinterpret_cast<sockaddr_in6&>(to);
    f.sin6_family = t.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source.c_str(), &f.sin6_addr);
    // The target stays the family's own loopback address whatever the source is; only the source
    // varies between calls.
    t.sin6_addr = in6addr_loopback;
    t.sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto& f = reinterpret_cast<sockaddr_in&>(from);
    auto& t = reinterpret_cast<sockaddr_in&>(to);
    f.sin_family = t.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &f.sin_addr);
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Limits each read to ten seconds, so a server that stays silent ends the loop below instead of
  // hanging the test.
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  // Binding before connecting is what fixes the source address the server sees. If either call
  // fails, the reply stays empty and the function returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), length) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0) {
    // "Connection: close" makes the server end the connection after its reply, and that end of
    // stream is what stops the read loop. The length is body.size(), in bytes as HTTP requires.
    const auto request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
        "application/json\r\nContent-Length: {}\r\n\r\n{}",
        target, body.size(), body);
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 " takes 9 characters and the status the next 3, hence the minimum of 12: "HTTP/1.1
  // 401 ..." gives 401.
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

// A local process can connect from any loopback address: they are all one
// client, so five wrong passwords from five of them lock out the sixth.
TEST_F(AuthServerTest, EveryLoopbackAddressIsOneClientForTheLoginLimit) {
  // Listening on "::" lets one server take both the IPv4 and the IPv6 sources, so they meet the
  // same limiter.
  start({.listen = "::"});
  set_admin_password("correct-horse");
  const std::string wrong = R"({"username":"admin","password":"wrong"})";
  // IPv4 sources reach the dual-stack listener as IPv4-mapped peers.
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.255.255.254", "::1", "127.0.0.1"}) {
    EXPECT_EQ(status_from(source, port, "/login", wrong), 401) << source;
  }
  for (const char* source : {"127.0.0.1", "127.0.0.2", "127.1.2.3", "::1"}) {
    EXPECT_EQ(status_from(source, port, "/login", R"({"username":"admin","password":"correct-horse"})"), 429)
        << source;
  }
}

TEST_F(AuthServerTest, ApiLimitRefusesTheSixtyFirstRequest) {
  start();
  // These 60 requests use up the allowance exactly. Another counted request before the loop would
  // make its last round fail.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(request("GET", "/api/auth/status").status, 200) << i;
  EXPECT_EQ(request("GET", "/api/auth/status").status, 429);
  // The QR login page is never limited.
  auto page = request("GET", "/qr-login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("QR Login - Mirbex"), std::string::npos);
}

TEST_F(AuthServerTest, AuthenticationLayerRefusals) {
  start();
  set_admin_password("correct-horse");
  auto token = login("admin", "correct-horse");
  ASSERT_TRUE(token);
  // The claims are written by hand because the token must already be expired: exp 1000 is under 17
  // minutes into 1970.
  auto expired = jwt->sign_raw(
      R"({"alg":"HS256","typ":"JWT"})",
      R"({"user_id":"system_default_user","username":"admin","iat":1,"exp":1000,"iss":"mirbex","aud":"mirbex-webui"})");
  auto tampered = *token;
  // Changes the second character of the payload, leaving the dots in place. A payload that starts
  // with {" has 'y' there, which becomes 'x': still valid base64url, but no longer the text that
  // was signed.
  tampered[tampered.find('.') + 2] ^= 1;
  struct Case {
    Headers headers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "Authentication required"},
      {bearer(expired), "Invalid or expired token"},
      {bearer(tampered), "Invalid or expired token"},
      // A bad bearer token is refused even beside a good cookie.
      {{{"authorization", "Bearer " + tampered}, {"cookie", "mirbex-session=" + *token}},
       "Invalid or expired token"},
  };
  // Expired and tampered tokens share one message, while a request with no token at all gets its
  // own.
  for (const auto& c : cases) {
    auto reply = request("GET", "/api/protected", {}, c.headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(error_of(reply), c.error);
  }
  // A valid token of a user that no longer exists.
  auto ghost = jwt->sign("user_gone", "ghost");
  auto reply = request("GET", "/api/protected", {}, bearer(*ghost));
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(error_of(reply), "Invalid authentication subject");
}

TEST_F(AuthServerTest, LoggedOutTokenStaysRefusedAfterARestart) {
  start();
  set_admin_password("correct-horse");
  auto token = login("admin", "correct-horse");
  ASSERT_TRUE(token);
  auto logout = request("POST", "/logout", {}, bearer_csrf(*token));
  ASSERT_EQ(logout.status, 200) << logout.body;
  EXPECT_EQ(logout.body, R"({"success":true,"message":"Logged out successfully"})");
  // An empty value with Max-Age=0 makes the browser drop the cookie. The path has to match the one
  // set at login, or the browser would keep the old cookie.
  EXPECT_EQ(set_cookie(logout, "mirbex-session"),
            "mirbex-session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(*token)).status, 401);
  // The token has not expired, so a revocation held only in the server's memory would be lost here
  // and the token would work again.
  restart();
  EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(*token)).status, 401);
  // Refresh reads the token from the body and no bearer header is sent, so this path has to check
  // for revocation itself; otherwise a logged-out token could be traded for a new one.
  auto refresh = request("POST", "/api/auth/refresh", Json{{"token", *token}}.dump(), csrf());
  EXPECT_EQ(refresh.status, 401);
  EXPECT_EQ(error_of(refresh), "Invalid or expired token");
}

// Logging in again right after a logout opens a new session: the new token
// is never the revoked one, even within the same second.
TEST_F(AuthServerTest, LoginRightAfterALogoutGivesAWorkingToken) {
  start();
  set_admin_password("correct-horse");
  auto token = login("admin", "correct-horse");
  ASSERT_TRUE(token);
  // Two logins in quick succession must give different tokens. If they were equal, revoking one at
  // logout would end the other device's session too.
  auto other_device = login("admin", "correct-horse");
  ASSERT_TRUE(other_device);
  EXPECT_NE(*token, *other_device);
  // Each round logs out the token of the round before, so a newly issued token has to differ from
  // several revoked ones.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(request("POST", "/logout", {}, bearer_csrf(*token)).status, 200) << round;
    token = login("admin", "correct-horse");
    ASSERT_TRUE(token) << round;
    EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(*token)).status, 200) << round;
  }
  // The other device's session outlived every logout.
  EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(*other_device)).status, 200);
}

TEST_F(AuthServerTest, PasswordChangeEndsEarlierSessions) {
  start();
  set_admin_password("correct-horse");
  auto token = login("admin", "correct-horse");
  ASSERT_TRUE(token);
  // Refreshing gives a second token, so the test can check that a password change ends more than
  // the session that asked for it.
  auto refreshed = request("POST", "/api/auth/refresh", Json{{"token", *token}}.dump(), csrf());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const auto second = Json::parse(refreshed.body).at("token").get<std::string>();

  // Both passwords are bad here, and the 400 about the new one shows that its rules are checked
  // before the current password is compared.
  auto weak = request("POST", "/api/auth/change-password",
                      R"({"current_password":"wrong","new_password":"password"})", bearer_csrf(*token));
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(error_of(weak), "Password is too common");
  auto wrong =
      request("POST", "/api/auth/change-password",
              R"({"current_password":"wrong","new_password":"battery-staple"})", bearer_csrf(*token));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_of(wrong), "Current password is incorrect");
  auto changed =
      request("POST", "/api/auth/change-password",
              R"({"current_password":"correct-horse","new_password":"battery-staple"})", bearer_csrf(*token));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, R"({"success":true,"message":"Password changed successfully"})");
  // Both tokens are refused, including the one that made the change, so the caller has to log in
  // again.
  EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(*token)).status, 401);
  EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(second)).status, 401);
  EXPECT_FALSE(login("admin", "correct-horse"));
  EXPECT_TRUE(login("admin", "battery-staple"));
  // The new secret is stored where start-up reads it.
  auto system = rt.block_on(users->get_system_user());
  // Two layers are checked: the query's own result, then the optional inside it, which is empty
  // when there is no such user.
  ASSERT_TRUE(system && system->has_value());
  EXPECT_TRUE((*system)->jwt_secret.has_value());
}

TEST_F(AuthServerTest, CsrfDoubleSubmit) {
  start();
  // With neither cookie nor header the request is refused. Two absent values must not count as
  // equal.
  auto missing = request("POST", "/api/protected", {}, {});
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.body,
            R"({"success":false,"error":"CSRF token validation failed","code":"CSRF_INVALID"})");
  EXPECT_FALSE(set_cookie(missing, "mirbex-csrf-token"));
  // The comparison is exact, so "abc" and "ABC" differ.
  auto other_case =
      request("POST", "/api/protected", {}, {{"cookie", "mirbex-csrf-token=abc"}, {"x-csrf-token", "ABC"}});
  EXPECT_EQ(other_case.status, 403);
  // Passing the check leads to the authentication layer.
  auto passed = request("POST", "/api/protected", {}, csrf());
  // A 401 in place of 403 shows that the CSRF check runs first and that authentication comes after
  // it.
  EXPECT_EQ(passed.status, 401);
  EXPECT_FALSE(set_cookie(passed, "mirbex-csrf-token"));
  // The logins are exempt, by exact path.
  EXPECT_EQ(request("POST", "/login", R"({"username":"nobody","password":"x"})").status, 401);
  // The query string is not part of the path, so this is still exempt and fails only on its token.
  // The trailing slash in the next request makes a different path, which loses the exemption.
  EXPECT_EQ(request("POST", "/api/auth/qr-login?x=1", R"({"qr_token":"nope"})").status, 401);
  EXPECT_EQ(request("POST", "/login/", R"({"username":"nobody","password":"x"})").status, 403);
  // A GET without the cookie is where a token is handed out; the refused POST above got none.
  auto get = request("GET", "/api/auth/status");
  auto cookie = set_cookie(get, "mirbex-csrf-token");
  ASSERT_TRUE(cookie);
  // The token is random, so only the length is compared: 18 for the name and '=', 64 for the token
  // and 39 for the attributes, 121 in all.
  EXPECT_EQ(cookie->size(), std::string("mirbex-csrf-token=").size() + 64 +
                                std::string("; Path=/; SameSite=Lax; Max-Age=2592000").size());
}

TEST_F(AuthServerTest, SecurityHeadersOnEveryReply) {
  start();
  struct Case {
    std::string path;
    std::optional<std::string> frame;
    std::optional<std::string> csp;
  };
  // nullopt means that the header must be absent. The office proxy rule needs the slash after its
  // prefix, so the bare path gets DENY. Extension assets carry no frame header, even with a
  // doubled leading slash, but other extension paths do.
  const std::vector<Case> cases = {
      {"/api/auth/status", "DENY", std::nullopt},
      {"/no/such/route", "DENY", std::nullopt},
      {"/api/office-watch-proxy/x", "SAMEORIGIN", "frame-ancestors 'self'"},
      {"/api/office-watch-proxy", "DENY", std::nullopt},
      {"//api/extensions/e1/assets/a.png", std::nullopt, std::nullopt},
      {"/api/extensions/e1/other/a.png", "DENY", std::nullopt},
  };
  for (const auto& c : cases) {
    auto reply = request("GET", c.path);
    EXPECT_EQ(reply.header("x-frame-options"), c.frame) << c.path;
    EXPECT_EQ(reply.header("content-security-policy"), c.csp) << c.path;
    // These three do not depend on the path and must also be present on the reply for an unknown
    // route.
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(reply.header("referrer-policy"), "strict-origin-when-cross-origin");
  }
}

TEST_F(AuthServerTest, QrLoginWorksOnce) {
  start({.local_mode = true});
  // Sent without a CSRF pair or a token: local mode accepts it as it is.
  auto issued = request("POST", "/api/webui/generate-qr-token");
  ASSERT_EQ(issued.status, 200) << issued.body;
  const auto data = Json::parse(issued.body).at("data");
  const auto qr_token = data.at("token").get<std::string>();
  EXPECT_EQ(qr_token.size(), 64U);
  auto first = request("POST", "/api/auth/qr-login", Json{{"qr_token", qr_token}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(set_cookie(first, "mirbex-session"));
  // The message says "already used", so a spent token is still told apart from an unknown one.
  auto second = request("POST", "/api/auth/qr-login", Json{{"qr_token", qr_token}}.dump());
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(error_of(second), "QR token already used");
}

TEST_F(AuthServerTest, AdministrationRoutesAnswerOnlyInLocalMode) {
  start();
  // The body is not valid JSON, yet the answer is 403: the mode is checked before the body is
  // parsed. The CSRF pair is needed because without it the 403 would be the CSRF refusal.
  auto refused = request("POST", "/api/auth/internal/users", "{not json", csrf());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})");
  restart({.local_mode = true});
  auto list = request("GET", "/api/auth/internal/users");
  ASSERT_EQ(list.status, 200) << list.body;
  auto rows = Json::parse(list.body).at("data");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0].at("id"), "system_default_user");
  // The system user without a password appears with an empty hash, not null.
  EXPECT_EQ(rows[0].at("password_hash"), "");
  EXPECT_EQ(request("GET", "/api/auth/internal/users/system").status, 200);
  // Looking up an unknown id succeeds with null data, while changing such a user's password is a
  // 404.
  EXPECT_EQ(request("GET", "/api/auth/internal/users/nobody").body, R"({"success":true,"data":null})");
  auto missing = request("POST", "/api/auth/internal/users/nobody/password", R"({"password_hash":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error_of(missing), "User 'nobody' not found");
  // The body may also be an array, read by position as username and password hash. The object form
  // below then collides with the same "bob" and gets 409.
  auto created = request("POST", "/api/auth/internal/users", R"(["bob","h"])");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(request("POST", "/api/auth/internal/users", R"({"username":"bob","password_hash":"h"})").status,
            409);

  // Surrounding spaces are trimmed before the name is stored, and the reply gives the trimmed
  // form. The username rules still apply, so "_x_" is refused.
  auto renamed = request("POST", "/api/webui/change-username", R"({"new_username":"  root-user  "})");
  EXPECT_EQ(renamed.body, R"({"success":true,"data":{"username":"root-user"}})");
  auto bad_name = request("POST", "/api/webui/change-username", R"({"new_username":"_x_"})");
  EXPECT_EQ(bad_name.status, 400);
}

// The administration routes answer users with every column of the row, in
// the table's order; the text is compared whole, so a key left out or moved
// shows.
TEST_F(AuthServerTest, AdministrationRoutesAnswerEveryColumnOfAUser) {
  start({.local_mode = true});
  auto created = request("POST", "/api/auth/internal/users", R"({"username":"bob","password_hash":"$2b$h"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The id and the timestamps differ from run to run, so they are taken from the replies and put
  // into the expected text.
  const Json user = Json::parse(created.body).at("data");
  const std::string id = user.at("id").get<std::string>();
  const auto stamp = std::to_string(user.at("created_at").get<std::int64_t>());
  ASSERT_EQ(
      request("POST", "/api/auth/internal/users/" + id + "/jwt-secret", R"({"jwt_secret":"s3"})").status,
      200);
  auto found = request("GET", "/api/auth/internal/users/by-username/bob");
  ASSERT_EQ(found.status, 200) << found.body;
  // Storing the secret may have moved updated_at past created_at, so it is read from the later
  // reply and not assumed equal.
  const auto updated =
      std::to_string(Json::parse(found.body).at("data").at("updated_at").get<std::int64_t>());
  EXPECT_EQ(found.body, R"({"success":true,"data":{"id":")" + id +
                            R"(","username":"bob","email":null,"password_hash":"$2b$h","avatar_path":null,)"
                            R"("jwt_secret":"s3","created_at":)" +
                            stamp + R"(,"updated_at":)" + updated + R"(,"last_login":null}})");
  // The same form in lists and lookups by id.
  auto rows = Json::parse(request("GET", "/api/auth/internal/users").body).at("data");
  // The list holds the seeded system user first and bob second, which is why rows[1] is compared.
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[1], Json::parse(found.body).at("data"));
  EXPECT_EQ(Json::parse(request("GET", "/api/auth/internal/users/" + id).body).at("data"), rows[1]);
}

// The administration routes stand behind the API limiter like the rest of
// the public group, also where they refuse (normal mode), and a method a path
// lacks is 405 in both modes.
TEST_F(AuthServerTest, AdministrationRoutesAreCountedAndTellAWrongMethod) {
  for (const bool local_mode : {false, true}) {
    SCOPED_TRACE(local_mode ? "local mode" : "normal mode");
    // The restart also brings a fresh allowance. The first pass ends with the limit used up, so
    // without it the second would get 429 from its first request.
    restart({.local_mode = local_mode});
    struct Case {
      const char* method;
      const char* target;
      int status;
    };
    // The wrong-method cases expect 405 in both modes, so the method is judged before the mode
    // refusal. Only the last case depends on the mode.
    const std::vector<Case> cases = {
        {"DELETE", "/api/auth/internal/users", 405},
        {"PUT", "/api/auth/internal/users/system", 405},
        {"GET", "/api/auth/internal/users/system/credentials", 405},
        {"GET", "/api/webui/reset-password", 405},
        {"GET", "/api/auth/internal/users", local_mode ? 200 : 403},
    };
    for (const auto& c : cases) {
      auto reply = request(c.method, c.target, {}, csrf());
      EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    }
    // One allowance of 60 for the whole public group: the five above, the
    // status route and the administration routes count alike.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(request("GET", "/api/auth/status").status, 200) << i;
    // 5 + 50 + 5 makes 60, so these are the last requests allowed, and they count even when the
    // answer is 403.
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(request("GET", "/api/auth/internal/users/system").status, local_mode ? 200 : 403) << i;
    EXPECT_EQ(request("GET", "/api/auth/internal/users").status, 429);
    // The same request got 405 earlier; now it gets 429, so the limiter answers before the method
    // is looked at.
    EXPECT_EQ(request("DELETE", "/api/auth/internal/users", {}, csrf()).status, 429);
    EXPECT_EQ(request("GET", "/api/auth/status").status, 429);
  }
}

TEST_F(AuthServerTest, ResetPasswordGivesAWorkingPasswordAndEndsOlderSessions) {
  start({.local_mode = true});
  set_admin_password("correct-horse");
  auto token = login("admin", "correct-horse");
  ASSERT_TRUE(token);
  // The reset asks for no current password. It returns the new one in plain text, and the test
  // needs that to log in.
  auto reset = request("POST", "/api/webui/reset-password");
  ASSERT_EQ(reset.status, 200) << reset.body;
  const auto fresh = Json::parse(reset.body).at("data").at("new_password").get<std::string>();
  EXPECT_EQ(fresh.size(), 16U);
  // A reset ends existing sessions just as a password change does.
  EXPECT_EQ(request("GET", "/api/auth/user", {}, bearer(*token)).status, 401);
  EXPECT_FALSE(login("admin", "correct-horse"));
  EXPECT_TRUE(login("admin", fresh));
}

TEST_F(AuthServerTest, LocalModeNamesTheSystemUserAndTheCallerKind) {
  start({.local_mode = true});
  // Without any token the caller is the system user, and the id also stands in the name field,
  // where a logged-in request shows "admin".
  EXPECT_EQ(request("GET", "/api/protected").body, "system_default_user|system_default_user|local");
  // The header marks the caller as a client by being present; its value here is empty.
  EXPECT_EQ(request("GET", "/api/protected", {}, {{"x-mirbex-client", ""}}).body,
            "system_default_user|system_default_user|client");
  // A forged token is ignored in local mode and not refused, unlike in normal mode, where a bad
  // bearer token gets 401.
  EXPECT_EQ(request("GET", "/api/protected", {}, bearer("forged")).status, 200);
  // The session routes still demand a token.
  EXPECT_EQ(request("GET", "/api/auth/user").status, 401);
}

}  // namespace routes_test
