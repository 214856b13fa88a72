// OAuth login against a stand-in authorization server on loopback and a
// stand-in browser that follows the redirect: discovery, the callback
// listener, the code exchange, and the token routes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <fstream>
#include <iterator>

#include "agent_tools.hpp"
#include "mcp_fixture.hpp"
#include "mirbex/common/child_process.hpp"
#include "mirbex/common/testing/log_capture.hpp"
#include "mirbex/common/testing/scoped_env.hpp"
#include "mirbex/common/testing/wait.hpp"
#include "mirbex/mcp/oauth_discovery.hpp"
#include "mirbex/mcp/oauth_service.hpp"

using namespace mcp_testing;
using namespace mirbex;
namespace asio = boost::asio;
using mcp::oauth_discovery::Candidate;

namespace {

// A missing file gives an empty list, because the stream does not open and getline fails at once.
// Every non-empty line has to be a complete JSON value, so a log that is still being written must
// be waited for first, as logged_pages() does.
std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// The pages the browser stand-in logged, once `count` lines are whole in its
// log: it writes a page's line after the server has answered it, so a login
// may return before its last page is logged.
std::vector<Json> logged_pages(const std::filesystem::path& file, std::size_t count) {
  (void)common::testing::wait_until([&] {
    // The file is opened afresh for each check, so a log that does not exist yet simply counts as
    // zero lines. Newlines are counted, not lines: text whose closing newline is still to come
    // does not satisfy the wait.
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return static_cast<std::size_t>(std::ranges::count(text, '\n')) >= count;
  });
  // The result of the wait is dropped on purpose: if it runs out, the list is shorter than asked
  // for, and the callers' size assertions report that.
  return json_lines(file);
}

bool port_open(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// The authorization server runs as a child process for one test and takes its answers from a file,
// so a test changes them with configure() while the server is up. Metadata has to be written after
// SetUp(), since the URLs in it contain the port that the server reports there.
class OAuth : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    config_file = dir.path / "auth.json";
    auth_log = dir.path / "auth.log";
    browser_log = dir.path / "browser.log";
    // The server gets a config file that exists and parses before it starts. Real answers cannot
    // be written yet, because `base` is still empty.
    configure(Json::object());
    env.set("MIRBEX_TEST_BROWSER_LOG", browser_log.string());
    env.set("MIRBEX_TEST_BROWSER_MODE", "follow");
    common::ChildCommand command;
    command.program = "python3";
    command.args = {fixture("auth_server.py"), config_file.string(), auth_log.string()};
    command.stderr_mode = common::ChildStdio::Null;
    auto started = common::ChildProcess::spawn(rt.executor(), command);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_process.emplace(std::move(*started));
    const int fd = server_process->stdout_pipe()->native_handle();
    std::string line;
    // The server prints its port as its first line. Reading one byte at a time takes nothing past
    // the newline, and each byte may take up to 60 seconds. If the child exits without printing,
    // its pipe reaches the end, read() returns 0 and the second assertion fails, so SetUp() does
    // not hang.
    for (char c = 0; c != '\n';) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the stand-in authorization server did not start";
      ASSERT_EQ(::read(fd, &c, 1), 1);
      line += c;
    }
    // The line still ends in its newline. std::stoi stops there, so "40123\n" becomes 40123 and
    // the base URL gets clean digits.
    base = "http://127.0.0.1:" + std::to_string(std::stoi(line));
    use_service(std::chrono::seconds(60));
  }
  // The child was spawned on the executor of `rt`, a member of the base class, which still exists
  // while the handle is dropped here.
  void TearDown() override {
    McpTest::TearDown();
    server_process.reset();
  }
  // `limit` is how long a login waits for the browser to come back. The routes take the service
  // that is set when serve() runs, so a new service needs a new serve(). SetUp() does this with 60
  // seconds, and a test can call it again for a shorter wait.
  void use_service(std::chrono::milliseconds limit) {
    oauth =
        std::make_shared<mcp::McpOAuthService>(tokens, std::make_shared<http::HttpClient>(),
                                               mcp::McpOAuthService::Options{limit, fixture("browser.py")});
    serve();
  }
  void configure(const Json& config) { AgentTools::write(config_file, config.dump()); }
  // Metadata for every server path at the origin's root (issuer: the origin).
  Json root_metadata(std::string issuer = {}) {
    // Only the root location is listed. A login for base + "/a" first asks the locations that
    // contain its path, finds nothing there and goes on to this document, whose issuer is the
    // origin. One configuration therefore serves every path on the server.
    return Json{{"metadata",
                 {{"/.well-known/oauth-authorization-server",
                   {{"body",
                     {{"issuer", issuer.empty() ? base : issuer},
                      {"authorization_endpoint", base + "/authorize"},
                      {"token_endpoint", base + "/token"}}}}}}}};
  }
  // A login that fails at the authorization server or in the browser step is still a 200 reply,
  // with "success" false and the error text in its data. Tests that expect another status call
  // request() themselves.
  Json login(const std::string& url) {
    const auto reply = request("POST", "/api/mcp/oauth/login", Json{{"server_url", url}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return body_of(reply)["data"];
  }
  bool authenticated(const std::string& url) {
    return body_of(request("POST", "/api/mcp/oauth/check-status", Json{{"server_url", url}}.dump()))["data"]
        .value("authenticated", false);
  }
  // The callback port of the last page the opener was given.
  unsigned short callback_port() {
    // The opener keeps its own log beside the browser's, one URL to a line. The last line belongs
    // to the latest login, which matters when a test logs in more than once.
    std::ifstream in(browser_log.string() + ".opened");
    std::string url, last;
    while (std::getline(in, url)) last = url;
    // The redirect address is a percent-encoded parameter inside the authorization URL, so the
    // whole URL is decoded before the plain text is looked for.
    const auto decoded = mcp::url_decode(last);
    const auto at = decoded.find("redirect_uri=http://127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(decoded.substr(at + 30)));
  }
  template <class T>
  T discover(const std::string& url, T (*pick)(const mcp::McpResult<mcp::OAuthServerMetadata>&)) {
    return pick(run(oauth->discover_endpoints(url)));
  }
  // In the order in which the server logged the requests, which is what the discovery tests
  // compare. The log keeps growing through a test unless the test removes it.
  std::vector<std::string> requested_paths() {
    std::vector<std::string> out;
    for (const auto& line : json_lines(auth_log)) out.push_back(line["path"]);
    return out;
  }

  std::filesystem::path config_file, auth_log, browser_log;
  std::string base;
  common::testing::ScopedEnv env;
  std::optional<common::ChildProcess> server_process;
};

TEST_F(OAuth, ALoginStoresSealedTokensThatTheRoutesReport) {
  // The issuer has a trailing slash that the server URL lacks and must still match. The
  // authorization endpoint already has a query, so the login has to append its own parameters with
  // "&" and keep "tenant=t".
  configure(Json{{"metadata",
                  {{"/.well-known/oauth-authorization-server/mcp",
                    {{"body",
                      {{"issuer", base + "/mcp/"},
                       {"authorization_endpoint", base + "/authorize?tenant=t"},
                       {"token_endpoint", base + "/token"},
                       {"scopes_supported", {"a"}}}}}}}}});
  // The query and fragment play no part in finding the metadata, which is listed under "/mcp"
  // alone. The token is kept under the URL exactly as given, and the list of authenticated servers
  // below returns it with both.
  const std::string url = base + "/mcp?x=1#frag";
  EXPECT_FALSE(authenticated(url));
  EXPECT_EQ(login(url), Json::parse(R"({"success":true})"));

  const auto pages = logged_pages(browser_log, 2);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1]["status"], 200);
  // The browser logs only the status and the body, so the headers are put back here to compare
  // with the complete reply the listener sends. A change to the headers in kCallbackSuccessReply
  // has to be made in this literal too.
  EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n" +
                pages[1]["body"].get<std::string>(),
            std::string(mcp::kCallbackSuccessReply));
  EXPECT_EQ(mcp::kCallbackSuccessReply.size(), 192u);
  const std::string opened = pages[0]["url"];
  for (const char* part : {"tenant=t&response_type=code&client_id=zaredo&state=",
                           "&code_challenge_method=S256", "&redirect_uri=http"})
    EXPECT_NE(opened.find(part), std::string::npos) << opened;
  // The metadata offers a scope, but the login does not ask for one.
  EXPECT_EQ(opened.find("scope"), std::string::npos);

  // Both tokens have to be sealed in the same single row. Reading the table directly shows what is
  // at rest, which the routes do not reveal.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM oauth_tokens WHERE access_token LIKE 'enc:v1:%' AND refresh_token LIKE "
            "'enc:v1:%' AND token_type = 'bearer' AND expires_at > 0"),
      1);
  EXPECT_TRUE(authenticated(url));
  EXPECT_EQ(body_of(request("GET", "/api/mcp/oauth/authenticated"))["data"], Json::array({url}));
  EXPECT_EQ(body_of(request("POST", "/api/mcp/oauth/logout", Json{{"server_url", url}}.dump())),
            Json::parse(R"({"success":true})"));
  EXPECT_FALSE(authenticated(url));
  // Logging out again, with no token left, is not an error.
  EXPECT_EQ(request("POST", "/api/mcp/oauth/logout", Json{{"server_url", url}}.dump()).status, 200);
  EXPECT_EQ(oauth->open_listeners(), 0u);
  // Neither the listener nor its copy in the browser (a child of the opener) is left.
  EXPECT_FALSE(port_open(callback_port()));
}

TEST_F(OAuth, TwoLoginsAtOnceBothSucceed) {
  configure(root_metadata());
  mcp::McpResult<api_types::mcp::OAuthLoginResponse> first, second;
  // The result goes out through a reference, so that both coroutines return void and can be
  // joined. The captured `this` lives in the lambda object and not in the coroutine's frame, so
  // `one` and the two results must last until run() returns, as these locals do.
  auto one = [this](std::string url,
                    mcp::McpResult<api_types::mcp::OAuthLoginResponse>& out) -> asio::awaitable<void> {
    out = co_await oauth->login(std::move(url));
  };
  auto both = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Both logins are pending together on one service, so each needs a callback listener and a
    // state of its own. The operator waits for both to finish.
    co_await (one(base + "/a", first) && one(base + "/b", second));
  };
  run(both());
  // There are two levels of failure: the outer result says whether there is a response at all, and
  // `success` inside it whether the login went through.
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_TRUE(first->success) << first->error.value_or("");
  EXPECT_TRUE(second->success) << second->error.value_or("");
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 2);
}

TEST_F(OAuth, ABrowserThatNeverComesBackEndsAtTheLimitWithThePortClosed) {
  // This replaces the 60-second service from SetUp(). The "1s" in the expected message is this
  // limit.
  use_service(std::chrono::seconds(1));
  configure(root_metadata());
  env.set("MIRBEX_TEST_BROWSER_MODE", "never");
  EXPECT_EQ(
      login(base + "/mcp"),
      Json::parse(
          R"({"success":false,"error":"OAuth error: OAuth callback timed out \u2014 no redirect received within 1s"})"));
  EXPECT_EQ(oauth->open_listeners(), 0u);
  // Port 0 would mean that no page was ever opened. A connection to it fails as well, so without
  // this check the next one could pass without having tested a listener.
  ASSERT_NE(callback_port(), 0);
  EXPECT_FALSE(port_open(callback_port()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM oauth_tokens"), 0);
}

TEST_F(OAuth, ALoginWhoseCallerGoesAwayClosesItsListener) {
  configure(root_metadata());
  env.set("MIRBEX_TEST_BROWSER_MODE", "never");
  auto abandoned = [this]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Gives up once the browser has the page (the login then waits for the
    // callback): once the opener's line is whole in its log, not when the
    // file appears (it is made empty before the line is written).
    auto until_opened = [](std::filesystem::path opened) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      auto whole_line = [&opened] {
        std::ifstream in(opened);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return !text.empty() && text.back() == '\n';
      };
      // At most 400 waits of 50 ms, about 20 seconds. If the page never opens, the loop still ends
      // and the callback_port() assertion in the test reports it.
      for (int i = 0; i < 400 && !whole_line(); ++i) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // The service and the URL are parameters taken by value, so the coroutine's own frame keeps
    // them alive until it has unwound.
    auto login_only = [](std::shared_ptr<mcp::McpOAuthService> service,
                         std::string url) -> asio::awaitable<void> {
      mcp::McpResult<api_types::mcp::OAuthLoginResponse> ignored;
      ignored = co_await service->login(std::move(url));
    };
    // Whichever side ends first cancels the other, and the operator completes only when both have
    // ended. The login has therefore been unwound when run() returns, and the listener can be
    // checked at once without another wait.
    co_await (login_only(oauth, base + "/mcp") || until_opened(browser_log.string() + ".opened"));
  };
  run(abandoned());
  EXPECT_EQ(oauth->open_listeners(), 0u);
  ASSERT_NE(callback_port(), 0);
  EXPECT_FALSE(port_open(callback_port()));
}

TEST_F(OAuth, AStrangerOnTheCallbackPortGetsAnErrorPageAndTheLoginGoesOn) {
  configure(root_metadata());
  env.set("MIRBEX_TEST_BROWSER_MODE", "stranger");
  // Success here shows that the listener kept accepting after it had answered the stranger with an
  // error.
  EXPECT_EQ(login(base + "/mcp"), Json::parse(R"({"success":true})"));
  // The stranger's request is logged first and the real callback last, so the pages at 0 and 2 are
  // the ones that tell the two apart.
  const auto pages = logged_pages(browser_log, 3);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["status"], 400);
  EXPECT_NE(pages[0]["body"].get<std::string>().find("Authorization failed"), std::string::npos);
  EXPECT_EQ(pages[2]["status"], 200);
}

TEST_F(OAuth, FailuresAfterTheBrowserStepAreReportedAndKeepAnEarlierToken) {
  const std::string url = base + "/mcp";
  configure(root_metadata());
  // This login stores the token that every failing case below must leave in place.
  ASSERT_EQ(login(url)["success"], true);
  struct Case {
    Json authorize;
    Json token;
    std::string error;
  };
  const Case cases[] = {
      {"error", nullptr, "OAuth error: Missing 'code' in callback"},
      {"code",
       {{"status", 400},
        {"body",
         {{"error", "invalid_grant"}, {"error_description", "expired"}, {"error_uri", "https://h/e"}}}},
       "OAuth error: Token exchange failed: Server returned error response: invalid_grant: expired (see "
       "https://h/e)"},
      {"code",
       {{"status", 302}, {"body", ""}, {"location", base + "/elsewhere"}},
       "OAuth error: Token exchange failed: Other error: unexpected HTTP status 302"},
      {"code",
       {{"body", "<html>hi</html>"}, {"content_type", "text/html"}},
       "OAuth error: Token exchange failed: Other error: the reply is not JSON (text/html)"},
      {"code",
       {{"body", {{"token_type", "bearer"}}}},
       "OAuth error: Token exchange failed: Failed to parse server response"},
  };
  for (const auto& c : cases) {
    Json config = root_metadata();
    config["authorize"] = c.authorize;
    // With a null token reply the key is left out altogether and is not sent to the server as
    // null.
    if (!c.token.is_null()) config["token"] = c.token;
    configure(config);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, and
    // the commas inside them would split the macro's arguments.
    EXPECT_EQ(login(url), (Json{{"success", false}, {"error", c.error}}));
    EXPECT_TRUE(authenticated(url)) << c.error;
  }
  // The log covers all the cases, so this proves that the token endpoint's 302 was reported and
  // not followed.
  for (const auto& path : requested_paths()) EXPECT_NE(path, "/elsewhere");
}

TEST_F(OAuth, DiscoveryTakesTheFirstDocumentThatNamesItsIssuer) {
  const std::string meta = "/.well-known/oauth-authorization-server";
  // The issuer is taken as Json and not as a string, so that a case can give a number or null.
  auto doc = [&](Json issuer) {
    Json body{{"authorization_endpoint", base + "/authorize"}, {"token_endpoint", base + "/token"}};
    if (!issuer.is_discarded()) body["issuer"] = issuer;
    return Json{{"body", body}};
  };
  // Two different failures: here no usable document was found anywhere, while `foreign` below
  // means that at least one was read but named another issuer.
  const std::string no_doc =
      "Failed to discover OAuth endpoints for '" + base.substr(0) +
      "': no .well-known/oauth-authorization-server or .well-known/openid-configuration found";
  const std::string foreign = "Failed to discover OAuth endpoints for '" + base +
                              "': metadata was found, but none of it named the expected issuer";
  struct Case {
    Json metadata;
    std::string url_path;
    std::string error;  // empty: accepted
    // The exact requests in order; empty means that they are not checked for this case.
    std::vector<std::string> paths;
  };
  // A URL without a path has two locations, one with a path up to four, and the search stops at
  // the first document accepted. "/mcp/" is searched like "/mcp", and its root document is held to
  // the origin as issuer, not to the path. A document sent with status 500 does not count even
  // though its issuer is right. "/MCP" does not match "/mcp". An issuer of 7 is passed over, while
  // a null issuer is accepted like one that is absent.
  const Case cases[] = {
      {Json::object(), "/", no_doc, {meta, "/.well-known/openid-configuration"}},
      {{{meta + "/mcp", {{"status", 404}, {"body", ""}}}, {"/mcp" + meta, doc(base + "/mcp")}},
       "/mcp",
       "",
       {meta + "/mcp", "/mcp" + meta}},
      {{{meta + "/mcp", doc("https://other")}, {"/mcp" + meta, doc("https://other")}, {meta, doc(base)}},
       "/mcp/",
       "",
       {meta + "/mcp", "/mcp" + meta, meta}},
      {{{meta + "/mcp", doc("https://other")},
        {"/mcp" + meta, doc("https://other")},
        {meta, doc("https://other")},
        {"/mcp/.well-known/openid-configuration", {{"status", 500}, {"body", doc(base + "/mcp")["body"]}}}},
       "/mcp",
       foreign,
       {meta + "/mcp", "/mcp" + meta, meta, "/mcp/.well-known/openid-configuration"}},
      {{{meta + "/mcp", doc(Json(base + "/MCP"))}}, "/mcp", foreign, {}},
      {{{meta + "/mcp", doc(Json(7))}, {"/mcp" + meta, doc(nullptr)}},
       "/mcp",
       "",
       {meta + "/mcp", "/mcp" + meta}},
  };
  for (const auto& c : cases) {
    configure(Json{{"metadata", c.metadata}});
    // Without this the list of paths would still hold the requests of the cases before.
    std::filesystem::remove(auth_log);
    auto found = run(oauth->discover_endpoints(base + c.url_path));
    if (c.error.empty()) {
      EXPECT_TRUE(found.has_value()) << c.url_path << " " << c.metadata;
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().text, c.error) << c.metadata;
    }
    if (!c.paths.empty()) { EXPECT_EQ(requested_paths(), c.paths) << c.metadata; }
  }
  // Text that cannot be parsed as a URL is not echoed: the message has a placeholder in its place.
  auto bad = run(oauth->discover_endpoints("not a url"));
  EXPECT_EQ(bad.error().text,
            "Failed to discover OAuth endpoints for '<unparseable url>': no "
            ".well-known/oauth-authorization-server or "
            ".well-known/openid-configuration found");
}

TEST_F(OAuth, AMetadataDocumentTooLargeToReadIsTheAuthorizationServersFaultAndLogged) {
  const std::string meta = "/.well-known/oauth-authorization-server";
  // 300 MiB, 300 times the limit of 1048576 bytes that the log line and the error name.
  const Json huge{{"size", 300 * 1024 * 1024}};
  common::testing::LogCapture log("mirbex_mcp::oauth_service", spdlog::level::warn);
  configure(Json{{"metadata", {{meta + "/mcp", huge}}}});
  const auto reply = request("POST", "/api/mcp/oauth/login", Json{{"server_url", base + "/mcp"}}.dump());
  // Unlike the failures that login() expects, this one is an HTTP error and not a 200 with
  // "success" false.
  EXPECT_EQ(reply.status, 502) << reply.body;
  EXPECT_EQ(body_of(reply)["code"], "BAD_GATEWAY") << reply.body;
  // Every other place was asked as well.
  EXPECT_EQ(requested_paths(), (std::vector<std::string>{meta + "/mcp", "/mcp" + meta, meta,
                                                         "/mcp/.well-known/openid-configuration"}));
  // One warning for the one login so far. This has to be counted before the direct call below,
  // which runs the same discovery again. Both the warning and the error name only the origin, not
  // the path of the document.
  EXPECT_EQ(log.count("OAuth metadata document is larger than the limit, skipped server_url=" + base +
                      " metadata_url=" + base + " limit_bytes=1048576"),
            1)
      << log.text();
  auto found = run(oauth->discover_endpoints(base + "/mcp"));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text, "Failed to discover OAuth endpoints for '" + base +
                                    "': the metadata document at '" + base +
                                    "' is larger than 1048576 bytes");

  // A readable document at a later place is still taken.
  configure(Json{{"metadata",
                  {{meta + "/mcp", huge},
                   {"/mcp" + meta,
                    {{"body",
                      {{"issuer", base + "/mcp"},
                       {"authorization_endpoint", base + "/authorize"},
                       {"token_endpoint", base + "/token"}}}}}}}});
  EXPECT_TRUE(run(oauth->discover_endpoints(base + "/mcp")).has_value());
}

TEST(OAuthDiscovery, CandidatesAndIssuers) {
  using mcp::oauth_discovery::issuer_matches;
  using mcp::oauth_discovery::metadata_urls;
  // The double slash at the end, the query and the fragment are dropped. The user and password
  // stay in the URL to request but not in the issuer to expect, and the port stays in both because
  // 8443 is not the default for https.
  EXPECT_EQ(*metadata_urls("https://u:p@h.example:8443/mcp//?q=1#f"),
            (std::vector<Candidate>{{"https://u:p@h.example:8443/.well-known/oauth-authorization-server/mcp",
                                     "https://h.example:8443/mcp"},
                                    {"https://u:p@h.example:8443/mcp/.well-known/oauth-authorization-server",
                                     "https://h.example:8443/mcp"},
                                    {"https://u:p@h.example:8443/.well-known/oauth-authorization-server",
                                     "https://h.example:8443"},
                                    {"https://u:p@h.example:8443/mcp/.well-known/openid-configuration",
                                     "https://h.example:8443/mcp"}}));
  // With no path, the locations with and without it are the same, so two remain of the four. The
  // default port 443 stays in the request URL but is left out of the issuer.
  EXPECT_EQ(*metadata_urls("https://h.example:443/"),
            (std::vector<Candidate>{
                {"https://h.example:443/.well-known/oauth-authorization-server", "https://h.example"},
                {"https://h.example:443/.well-known/openid-configuration", "https://h.example"}}));
  EXPECT_FALSE(metadata_urls("no url").has_value());
  // One trailing slash makes no difference. Apart from that the comparison is exact, and even the
  // case of the host counts.
  EXPECT_TRUE(issuer_matches("https://h/mcp/", "https://h/mcp"));
  EXPECT_FALSE(issuer_matches("https://H/mcp", "https://h/mcp"));
}

TEST(OAuthCallback, RequestLinesAndDecoding) {
  using mcp::parse_callback_query;
  // The order of the checks shows in the last two: a missing code is reported before a missing
  // state, and a refusal sent as "error=access_denied" is reported as a missing code.
  const std::pair<std::string, std::string> failures[] = {
      {"", "Empty HTTP request"},
      {"GET\r\n", "Malformed HTTP request line"},
      {"GET /callback HTTP/1.1\r\n", "No query parameters in callback"},
      {"GET /callback?state=s&error=access_denied HTTP/1.1\r\n", "Missing 'code' in callback"},
      {"GET /callback?code=c HTTP/1.1\r\n", "Missing 'state' in callback"},
  };
  for (const auto& [request, text] : failures)
    EXPECT_EQ(parse_callback_query(request).error().text, text) << request;
  // The path is not checked, a parameter without "=" is ignored, and the last of two codes wins.
  // Decoding comes after the split: "%2B" gives a real plus sign, while a bare "+" gives a space.
  const auto parsed =
      parse_callback_query("GET /other?code=a&x&code=b%2Bc&state=s+1 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code, "b+c");
  EXPECT_EQ(parsed->state, "s 1");
  // An escape that is incomplete or not hexadecimal is left as it stands. Decoded bytes have to
  // form UTF-8: C3 A9 is one character and is kept, while a lone FF is replaced by U+FFFD, the
  // bytes EF BF BD.
  const std::pair<std::string, std::string> decoded[] = {{"a%20b+c", "a b c"},
                                                         {"%zz", "%zz"},
                                                         {"ab%4", "ab%4"},
                                                         {"%C3%A9", "\xc3\xa9"},
                                                         {"%ff", "\xef\xbf\xbd"}};
  for (const auto& [raw, value] : decoded) EXPECT_EQ(mcp::url_decode(raw), value) << raw;
}

}  // namespace
