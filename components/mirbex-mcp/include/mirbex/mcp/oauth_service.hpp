#pragma once
// OAuth login for remote MCP servers (authorization code with PKCE S256, a
// public client "zaredo" without secret or scope), and the tokens stored by
// server URL.
//
// A login discovers the endpoints (oauth_discovery.hpp), binds a listener on
// 127.0.0.1 port 0, opens the authorization page with the platform's opener
// and waits at most the callback limit (120 s) for the browser's redirect to
// http://127.0.0.1:{port}/callback. Each login owns its listener, verifier
// and state: logins at once do not disturb each other, and the listener is
// closed as soon as the wait ends, whatever ends it (the redirect, the limit,
// the caller going away). Each connection gets one read of at most 4096
// bytes within a few seconds; a request that does not carry this login's
// state is answered with an error page and the wait goes on. The redirect
// carrying the state ends the wait: with a code the browser is shown the
// success page and the code is exchanged (redirects not followed); without
// one the login fails. Tokens are stored sealed and never logged.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirbex/api_types/mcp.hpp"
#include "mirbex/db/repository/oauth_token.hpp"
#include "mirbex/mcp/error.hpp"
#include "mirbex/mcp/oauth_discovery.hpp"

namespace mirbex::http {
class HttpClient;
}

namespace mirbex::mcp {

inline constexpr std::string_view kOAuthClientId = "zaredo";
inline constexpr std::chrono::seconds kCallbackLimit{120};
inline constexpr std::size_t kCallbackReadLimit = 4096;

// The page the browser sees once the redirect carried a code (192 bytes).
inline constexpr std::string_view kCallbackSuccessReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<html><body><h1>Authorization successful!</h1><p>You can close this window and return to "
    "ZareDo.</p></body></html>";

struct OAuthServerMetadata {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct CallbackQuery {
  std::string code;
  std::string state;
};

// The code and state of a callback request's first line. OAuth texts:
// "Empty HTTP request", "Malformed HTTP request line", "No query parameters
// in callback", "Missing 'code' in callback", "Missing 'state' in callback".
McpResult<CallbackQuery> parse_callback_query(std::string_view request);
// Form decoding: "+" is a space, "%XX" a byte, anything else as it is; the
// bytes read as UTF-8 with invalid sequences replaced.
std::string url_decode(std::string_view text);
// "Failed to open browser for OAuth authorization ({kind})".
std::string open_failure_text(std::string_view kind);

class McpOAuthService {
 public:
  struct Options {
    std::chrono::milliseconds callback_limit = kCallbackLimit;
    // The program given the authorization URL as its one argument.
    std::string opener = "xdg-open";
  };

  McpOAuthService(std::shared_ptr<const db::IOAuthTokenRepository> token_repo,
                  std::shared_ptr<http::HttpClient> http_client);
  McpOAuthService(std::shared_ptr<const db::IOAuthTokenRepository> token_repo,
                  std::shared_ptr<http::HttpClient> http_client, Options options);

  // An error before the browser is opened (discovery, endpoint URLs,
  // listener); afterwards the outcome is the reply's success or error.
  boost::asio::awaitable<McpResult<api_types::mcp::OAuthLoginResponse>> login(std::string server_url) const;
  boost::asio::awaitable<McpResult<OAuthServerMetadata>> discover_endpoints(std::string server_url) const;

  // A stored token without expiry, or whose expiry is still ahead.
  boost::asio::awaitable<McpResult<bool>> has_valid_token(std::string server_url) const;
  boost::asio::awaitable<McpResult<api_types::mcp::OAuthStatusResponse>> check_oauth_status(
      std::string server_url) const;
  // Removes the stored token; a URL without one counts as logged out.
  boost::asio::awaitable<McpResult<void>> logout(std::string server_url) const;
  boost::asio::awaitable<McpResult<std::vector<std::string>>> list_authenticated_urls() const;

  // Callback listeners open right now (for tests and diagnostics).
  std::size_t open_listeners() const;

  struct State;

 private:
  boost::asio::awaitable<McpResult<api_types::mcp::OAuthLoginResponse>> login_on_strand(
      std::string server_url) const;

  std::shared_ptr<State> state_;
};

}  // namespace mirbex::mcp
