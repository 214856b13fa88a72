// The proxy's pure steps: redirect confinement, header filters both ways,
// target URLs and the navigation guard's place in a page.

#include "mirbex/office/proxy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace office_proxy_test {

using namespace mirbex::office;

// A table row pairs a raw Location value with the whole result expected for it, so a refusal is
// told apart from a path that merely comes out short.
struct LocationCase {
  const char* value;
  std::optional<std::string> confined;  // none: refused
};

TEST(ConfinedLocation, Table) {
  const std::string base = "/api/ppt-proxy/51234";
  // Dot segments are kept as written, but may not climb above the root: /a/../b goes down one and
  // up one and passes, /a/../../b goes up once more and is refused. Encoded dots, an encoded
  // backslash and a tab between two dots count as the segments a browser would make of them. Ports
  // and bases are compared whole, so 512345 is refused and /api/ppt-proxy/5123 is treated as an
  // ordinary path.
  const LocationCase cases[] = {
      {"http://localhost:51234/a?b=1", "/api/ppt-proxy/51234/a?b=1"},
      {"http://127.0.0.1:51234", "/api/ppt-proxy/51234"},
      {"http://127.0.0.1:51234#top", "/api/ppt-proxy/51234#top"},
      {"/", "/api/ppt-proxy/51234/"},
      {"/x/y", "/api/ppt-proxy/51234/x/y"},
      {"/api/ppt-proxy/51234/z", "/api/ppt-proxy/51234/z"},
      {"/api/ppt-proxy/51234", "/api/ppt-proxy/51234"},
      {"/a/../b", "/api/ppt-proxy/51234/a/../b"},
      {"/a/./b/../c", "/api/ppt-proxy/51234/a/./b/../c"},
      {"//evil/", std::nullopt},
      {"/\\evil", std::nullopt},
      {"https://127.0.0.1:51234/", std::nullopt},
      {"next.html", std::nullopt},
      {"http://127.0.0.1:9/", std::nullopt},
      {"http://127.0.0.1:512345/", std::nullopt},
      {"http://evil.example/", std::nullopt},
      {"", std::nullopt},
      {"/a/../../b", std::nullopt},
      {"/a/%2e%2e/%2E%2E/b", std::nullopt},
      {"/a/..%5c..%5cb", std::nullopt},
      {"/..", std::nullopt},
      {"/a/.\t./..", std::nullopt},
      {"/api/ppt-proxy/5123", "/api/ppt-proxy/51234/api/ppt-proxy/5123"},
  };
  for (const auto& c : cases) EXPECT_EQ(confined_location(c.value, 51234, base), c.confined) << c.value;
  // Another port's base that merely begins with this one does not pass as
  // lying under it.
  EXPECT_EQ(confined_location("/api/ppt-proxy/51234", 5123, "/api/ppt-proxy/5123"), std::nullopt);
}

// Names come out in lower case, and of two fields whose names differ in case alone the later value
// wins: X-Twice 1 and x-twice 2 leave one x-twice with 2. A name with a space or a value with a
// control byte drops that field, not the request.
TEST(OutboundHeaders, DropsCredentialsAndSetsTheHost) {
  const HeaderPairs in = {{"Cookie", "session=1"},
                          {"Authorization", "Bearer x"},
                          {"X-CSRF-Token", "t"},
                          {"x-mirbex-local-token", "secret"},
                          {"Host", "127.0.0.1:8080"},
                          {"Connection", "keep-alive"},
                          {"Sec-WebSocket-Protocol", "p"},
                          {"Accept", "text/html"},
                          {"X-Twice", "1"},
                          {"x-twice", "2"},
                          {"Bad Name", "v"},
                          {"X-Ctl", std::string("a\x01z")}};
  const auto out = outbound_headers(51234, in);
  // Compared as a list, so the order counts and a field that slipped through fails the test.
  std::vector<std::pair<std::string, std::string>> fields(out.begin(), out.end());
  // Twelve fields go in and three come out; the caller's Host with port 8080 gives way to the
  // preview's address.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:51234"}, {"accept", "text/html"}, {"x-twice", "2"}};
  EXPECT_EQ(fields, expected);
}

TEST(ResponseHeaders, FilteredWithTheFrameOptionLast) {
  mirbex::http::Headers upstream;
  upstream.add("Set-Cookie", "a=1");
  upstream.add("Access-Control-Allow-Origin", "*");
  upstream.add("Transfer-Encoding", "chunked");
  upstream.add("X-Frame-Options", "DENY");
  upstream.add("Content-Length", "10");
  upstream.add("Content-Type", "text/html");
  upstream.add("Location", "http://localhost:51234/next");
  std::uint16_t status = 302;
  // The flag marks an HTML answer: its Content-Length is dropped, since a page that gains the
  // guard script is longer than the upstream counted. The status is passed in and may be
  // rewritten.
  const auto kept = filter_response_headers(upstream, true, 51234, "/api/ppt-proxy/51234", status);
  // The upstream's DENY stays where it was, and the proxy's own frame option is appended behind
  // it, not merged with it.
  const HeaderPairs expected = {{"x-frame-options", "DENY"},
                                {"content-type", "text/html"},
                                {"location", "/api/ppt-proxy/51234/next"},
                                {"x-frame-options", "SAMEORIGIN"}};
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(status, 302);

  // A refused redirect turns into 502 without its Location; outside 3xx the
  // status stays. Content-Length stays on answers that are not HTML.
  mirbex::http::Headers refused;
  refused.add("Location", "//evil/");
  refused.add("Content-Length", "3");
  status = 302;
  EXPECT_EQ(filter_response_headers(refused, false, 51234, "/api/ppt-proxy/51234", status),
            (HeaderPairs{{"content-length", "3"}, {"x-frame-options", "SAMEORIGIN"}}));
  EXPECT_EQ(status, 502);
  // Set anew because the call before left 502 here.
  status = 200;
  filter_response_headers(refused, false, 51234, "/api/ppt-proxy/51234", status);
  EXPECT_EQ(status, 200);
}

TEST(TargetUrl, PathAsCapturedWithoutTheQuery) {
  EXPECT_EQ(build_target_url(51234, "/"), "http://127.0.0.1:51234/");
  EXPECT_EQ(build_target_url(51234, "slides/1.png"), "http://127.0.0.1:51234/slides/1.png");
  // Decoded bytes that cannot stand in a path are encoded again.
  EXPECT_EQ(build_target_url(1, "/a b?c#d%"), "http://127.0.0.1:1/a%20b%3Fc%23d%25");
}

TEST(HtmlContentType, CaseAsWritten) {
  mirbex::http::Headers h;
  h.add("content-type", "text/html; charset=utf-8");
  EXPECT_TRUE(is_html_content_type(h));
  mirbex::http::Headers upper;
  upper.add("content-type", "TEXT/HTML");
  // The value is matched by case, so this answer is not treated as a page.
  EXPECT_FALSE(is_html_content_type(upper));
  EXPECT_FALSE(is_html_content_type(mirbex::http::Headers()));
}

TEST(NavigationGuard, AfterTheHeadTagOrFirst) {
  const std::string base = "/api/ppt-proxy/51234";
  const auto page = inject_navigation_guard("<!doctype html><HEAD lang=\"x\"><title>t</title>", base);
  const auto at = page.find("<script>");
  // The tag is found in upper case and with an attribute; the script begins right behind its
  // closing bracket, at offset 30, ahead of anything else in the head.
  EXPECT_EQ(at, std::string("<!doctype html><HEAD lang=\"x\">").size());
  // The base reaches the script as a quoted argument in place of the marker, which must not
  // remain.
  EXPECT_NE(page.find("('/api/ppt-proxy/51234')"), std::string::npos);
  EXPECT_EQ(page.find("PROXY_BASE_PLACEHOLDER"), std::string::npos);

  const auto bare = inject_navigation_guard("<p>hi</p>", base);
  EXPECT_TRUE(bare.starts_with("<script>"));
  EXPECT_TRUE(bare.ends_with("</script><p>hi</p>"));

  // Invalid UTF-8 is replaced.
  const auto replaced = inject_navigation_guard("\xff", base);
  // The single byte FF becomes the three bytes of U+FFFD, behind the script because the text has
  // no head tag.
  EXPECT_TRUE(replaced.ends_with("\xEF\xBF\xBD"));
}

// The port appears in the text of a PortNotActive error, the detail in that of an Upstream one. A
// timeout answers 504, a failed connection 502.
TEST(ProxyError, ApiErrors) {
  EXPECT_EQ(ProxyError({ProxyError::Kind::PortNotActive, 7, {}}).to_api_error().status(), 403);
  EXPECT_EQ(ProxyError({ProxyError::Kind::PortNotActive, 7, {}}).text(),
            "port 7 is not an active preview port");
  EXPECT_EQ(ProxyError({ProxyError::Kind::Timeout, 0, {}}).to_api_error().status(), 504);
  EXPECT_EQ(ProxyError({ProxyError::Kind::Connect, 0, "refused"}).to_api_error().status(), 502);
  EXPECT_EQ(ProxyError({ProxyError::Kind::Upstream, 0, "x"}).text(), "proxy request failed: x");
}

}  // namespace office_proxy_test
