// The local guard's decisions and the access log's path shortening.

#include "services/local_guard.hpp"

#include <gtest/gtest.h>

#include "mirbex/common/async/runtime.hpp"
#include "mirbex/http/headers.hpp"
#include "mirbex/http/testing/client.hpp"
#include "services/access_log.hpp"

using mirbex::app::AdmitDecision;
using mirbex::app::LocalGuard;
using mirbex::app::LocalToken;

// Sends a table of requests through one guard and compares each decision. The expected values also
// fix which refusal wins when several apply: host before origin, origin before token. A wrong host
// with a wrong token gives RefusedHost, and "Origin: null" on /health gives RefusedOrigin although
// that path needs no token without an origin.
TEST(LocalGuard, AdmitsByHostOriginTokenAndExemptions) {
  const std::string token(40, 't');
  // The port is part of what the guard compares, in Host and in its own origin alike, so the cases
  // repeat 25808. The list adds further origins; "null-listed" is there so that an Origin of
  // "null" would be let in if entries matched by prefix.
  const LocalGuard guard(*LocalToken::create(token), 25808, {"app://ui", "null-listed"});
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    // A list of pairs, not a map, so that a case can carry the same header twice.
    std::vector<std::pair<std::string, std::string>> headers;
    AdmitDecision expected;
  };
  // Same length as the token, 39 equal characters and then "u" for "t", so a comparison of the
  // length or of a prefix alone would let it through.
  const std::string wrong = token.substr(0, 39) + "u";
  // The exemptions depend on the method and the path together: POST to /api/token-usage/record
  // passes without a token, GET to it does not.
  const std::vector<Case> cases = {
      {"token",
       "GET",
       "/api/x",
       {{"Host", "127.0.0.1:25808"}, {"X-Mirbex-Local-Token", token}},
       AdmitDecision::AdmittedWithToken},
      {"host lower-cased",
       "GET",
       "/api/x",
       {{"Host", "LOCALHOST:25808"}, {"x-mirbex-local-token", token}},
       AdmitDecision::AdmittedWithToken},
      {"host without port", "GET", "/health", {{"Host", "localhost"}}, AdmitDecision::RefusedHost},
      {"host of another port", "GET", "/health", {{"Host", "localhost:51234"}}, AdmitDecision::RefusedHost},
      {"two hosts",
       "GET",
       "/health",
       {{"Host", "localhost:25808"}, {"Host", "localhost:25808"}},
       AdmitDecision::RefusedHost},
      {"no host", "GET", "/health", {}, AdmitDecision::RefusedHost},
      {"wrong host and token",
       "GET",
       "/api/x",
       {{"Host", "evil:25808"}, {"x-mirbex-local-token", wrong}},
       AdmitDecision::RefusedHost},
      {"own origin",
       "GET",
       "/api/x",
       {{"Host", "127.0.0.1:25808"}, {"Origin", "http://127.0.0.1:25808"}, {"x-mirbex-local-token", token}},
       AdmitDecision::AdmittedWithToken},
      {"own origin is not case-folded",
       "GET",
       "/health",
       {{"Host", "127.0.0.1:25808"}, {"Origin", "http://LOCALHOST:25808"}},
       AdmitDecision::RefusedOrigin},
      {"origin null",
       "GET",
       "/health",
       {{"Host", "127.0.0.1:25808"}, {"Origin", "null"}},
       AdmitDecision::RefusedOrigin},
      {"interface origin needs the token even for health",
       "GET",
       "/health",
       {{"Host", "127.0.0.1:25808"}, {"Origin", "app://ui"}},
       AdmitDecision::RefusedAuth},
      {"health without origin",
       "GET",
       "/health",
       {{"Host", "127.0.0.1:25808"}},
       AdmitDecision::AdmittedWithoutToken},
      {"head of health",
       "HEAD",
       "/health",
       {{"Host", "127.0.0.1:25808"}},
       AdmitDecision::AdmittedWithoutToken},
      {"extension asset",
       "GET",
       "/api/extensions/x/assets/img/a.png",
       {{"Host", "127.0.0.1:25808"}},
       AdmitDecision::AdmittedWithoutToken},
      {"token usage record",
       "POST",
       "/api/token-usage/record",
       {{"Host", "127.0.0.1:25808"}},
       AdmitDecision::AdmittedWithoutToken},
      {"token usage by GET",
       "GET",
       "/api/token-usage/record",
       {{"Host", "127.0.0.1:25808"}},
       AdmitDecision::RefusedAuth},
      {"last character differs",
       "GET",
       "/api/x",
       {{"Host", "127.0.0.1:25808"}, {"x-mirbex-local-token", wrong}},
       AdmitDecision::RefusedAuth},
      {"token twice",
       "GET",
       "/api/x",
       {{"Host", "127.0.0.1:25808"}, {"x-mirbex-local-token", token}, {"x-mirbex-local-token", token}},
       AdmitDecision::RefusedAuth},
  };
  for (const auto& c : cases) {
    mirbex::http::Headers headers;
    // Repeated names have to reach the guard as separate headers; folded into one, "two hosts"
    // would look like a valid request for /health.
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    // No authority is passed here, so the "no host" case has nothing to fall back on and is
    // refused.
    EXPECT_EQ(guard.admit(c.method, c.path, headers, std::nullopt), c.expected) << c.name;
  }
  // Without a Host header the request target's authority stands in.
  EXPECT_EQ(guard.admit("GET", "/health", {}, std::string_view("localhost:25808")),
            AdmitDecision::AdmittedWithoutToken);
}

TEST(LocalGuard, ExtensionAssetPaths) {
  EXPECT_TRUE(mirbex::app::is_extension_asset("/api/extensions/x/assets/a.png"));
  EXPECT_TRUE(mirbex::app::is_extension_asset("/api/extensions/x/assets/img/a.png"));
  // In turn: no file name after the slash, no slash at all, an empty extension name, and a
  // directory other than assets.
  for (const auto* path : {"/api/extensions/x/assets/", "/api/extensions/x/assets",
                           "/api/extensions//assets/a.png", "/api/extensions/x/other/a.png"}) {
    EXPECT_FALSE(mirbex::app::is_extension_asset(path)) << path;
  }
}

// Identifiers under devices and workspaces keep their first 8 characters and get an ellipsis; what
// follows them in the path stays readable.
TEST(AccessLog, DeviceAndWorkspaceIdentifiersAreShortened) {
  using mirbex::app::logged_path;
  EXPECT_EQ(logged_path("/api/tunnel/devices/3f2a9c1e7b4d5a60/rename"),
            "/api/tunnel/devices/3f2a9c1e\u2026/rename");
  EXPECT_EQ(logged_path("/api/tunnel/devices/3f2a9c1e7b4d5a60/revoke-and-remove"),
            "/api/tunnel/devices/3f2a9c1e\u2026/revoke-and-remove");
  EXPECT_EQ(logged_path("/api/tunnel/devices/leftovers"), "/api/tunnel/devices/leftovers");
  // As long as "leftovers", 9 characters, yet cut: length alone does not decide that the word
  // above stays whole.
  EXPECT_EQ(logged_path("/api/tunnel/devices/leftover1"), "/api/tunnel/devices/leftover\u2026");
  // Exactly 8 characters: nothing would be cut off, so no ellipsis is added.
  EXPECT_EQ(logged_path("/api/tunnel/workspaces/abcdefgh"), "/api/tunnel/workspaces/abcdefgh");
  EXPECT_EQ(logged_path("/api/tunnel/devices/"), "/api/tunnel/devices/");
  // Longer than 8 characters but under another prefix, so it is logged unchanged.
  EXPECT_EQ(logged_path("/api/conversations/0195f2c4-aaaa-bbbb"), "/api/conversations/0195f2c4-aaaa-bbbb");
  // 11 two-byte letters: cut after 8 characters, never inside one.
  const std::string letters = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  // substr counts bytes: 8 letters of 2 bytes are 16 of the 22. A cut after 8 bytes would keep
  // only 4 letters.
  EXPECT_EQ(logged_path("/api/tunnel/devices/" + letters),
            "/api/tunnel/devices/" + letters.substr(0, 16) + "\u2026");
}
