/*
 * Signs in to MCP servers with the OAuth authorization code flow and PKCE, and answers questions
 * about the stored tokens. A login discovers the endpoints, listens on a loopback port, sends the
 * browser to the authorization page, waits for the redirect that carries its state, exchanges the
 * code and stores the token under the server URL. The listener must be ready before the browser
 * opens, and the verifier and state made for one login must stay unchanged until its exchange
 * ends. Status, logout and listing only go through the token repository.
 */
#include "mirbex/mcp/oauth_service.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "log.hpp"
#include "mirbex/common/async/unless_stopped.hpp"
#include "mirbex/common/base64.hpp"
#include "mirbex/common/crypto.hpp"
#include "mirbex/common/json.hpp"
#include "mirbex/common/text.hpp"
#include "mirbex/common/timestamp.hpp"
#include "mirbex/common/url_log.hpp"
#include "mirbex/http/client.hpp"
#include "mirbex/runtime/spawn.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace mirbex::mcp {

namespace {

// How long one callback connection may take to send its request, and how
// long the opener may take to hand the page to the browser.
constexpr std::chrono::seconds kCallbackRequestLimit{10};
constexpr std::chrono::seconds kOpenerLimit{30};
// Both reply limits are 1048576 bytes (1 MiB) and are passed to fetch, so a server cannot make a
// login buffer a body of arbitrary size.
constexpr std::size_t kMetadataLimit = 1 << 20;
constexpr std::size_t kTokenReplyLimit = 1 << 20;

// There is no Content-Length, so the browser takes the end of the page from the closing of the
// connection, as "Connection: close" announces.
constexpr std::string_view kCallbackErrorReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<html><body><h1>Authorization failed</h1><p>This request does not belong to a pending "
    "sign-in.</p></body></html>";

McpError oauth(std::string text) { return McpError::OAuth(std::move(text)); }

// What one login must remember between opening the browser and exchanging the code. The state ties
// the redirect to this login, and the verifier is disclosed only to the token endpoint; the
// authorization URL carries just its hash.
struct PendingLogin {
  std::string csrf_state;
  std::string pkce_verifier;
  std::string auth_url;
  std::string token_url;
  std::string redirect_uri;
};

// Takes the number of random bytes, not of characters: 32 bytes become 43 base64url characters,
// the shortest verifier PKCE allows, and 16 become 22. It throws when OpenSSL has no randomness to
// give, so a login never goes on with a predictable value.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return common::base64::encode_url_unpadded(raw);
}

// Returns the 32 raw digest bytes, not hex, because the PKCE challenge is the base64url form of
// the raw digest.
std::string sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

// Keeps letters, digits and "-._~" and writes other bytes as percent and two hex digits, so a "&"
// or "=" within a value cannot split the form. For example "/" is 0x2F and becomes "%2F"; a space
// becomes "%20", not "+".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string error_kind_name(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory) return "NotFound";
  if (code == std::errc::permission_denied) return "PermissionDenied";
  return "Other";
}

// The opener hands the page to the browser and ends; its output is not read
// (a browser it starts may keep it open). A failure is only logged.
asio::awaitable<void> open_browser(std::string opener, std::string url) {
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn::Builder builder(opener);
  builder.arg(std::move(url))
      .hand_off()
      .stdout_mode(runtime::spawn::Stdio::Null)
      .stderr_mode(runtime::spawn::Stdio::Null);
  auto child = builder.spawn(executor);
  if (!child) {
    oauth_logger()->warn("{}", open_failure_text(error_kind_name(child.error())));
    co_return;
  }
  std::optional<common::ChildExit> exit;
  // An abort at the time limit is swallowed here and leaves the exit unset, which is how the code
  // below recognises a timeout. Other errors still go to the caller.
  auto wait_exit = [](common::ChildProcess& process,
                      std::optional<common::ChildExit>& out) -> asio::awaitable<void> {
    try {
      out = co_await process.wait();
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
  };
  auto exiting = wait_exit(*child, exit);
  (void)co_await common::async::within(nullptr, kOpenerLimit, std::move(exiting));
  // Cancelling the whole login also ends the wait without an exit. It has to be told apart from a
  // timeout and passed on, or the login would log a warning and go on to wait for a callback
  // nobody wants.
  const bool caller_cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (caller_cancelled) common::throw_cancelled();
  if (!exit) {
    oauth_logger()->warn("{}", open_failure_text("TimedOut"));
  } else if (exit->exit_status != 0) {
    oauth_logger()->warn("{} exit_status={}", open_failure_text("Other"), exit->exit_status.value_or(-1));
  }
}

// The parameters of a callback's request line; the five texts of
// parse_callback_query for what cannot be read.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// Reads only the first line of the request: for "GET /callback?code=a&state=b HTTP/1.1" the second
// word is the target, and its part after "?" is the query. Neither the method nor the path is
// checked. A missing code or state is not an error here; the two callers treat that differently.
McpResult<CallbackParams> callback_params(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (request.empty()) return std::unexpected(oauth("Empty HTTP request"));
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::unexpected(oauth("Malformed HTTP request line"));
  const auto question = words[1].find('?');
  if (question == std::string_view::npos) return std::unexpected(oauth("No query parameters in callback"));
  std::string_view query = words[1].substr(question + 1);
  CallbackParams params;
  // Each round takes the piece up to the next "&". A piece without "=" is skipped, "code=" gives
  // an empty but present value, and of repeated keys the last one wins. Splitting comes before
  // decoding, so an encoded "%26" stays inside its value.
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const auto key = piece.substr(0, eq);
      if (key == "code") params.code = url_decode(piece.substr(eq + 1));
      if (key == "state") params.state = url_decode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return params;
}

// Adds FD_CLOEXEC to the flags already set, so that a program started later by exec does not hold
// the descriptor open.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Counts a login's listener for as long as the object lives, so the count falls again on each way
// out of the coroutine, including exceptions and cancellation. The counter must outlive the
// object.
struct Listening {
  explicit Listening(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~Listening() { --count_; }
  std::atomic<std::size_t>& count_;
};

}  // namespace

// Held through a shared pointer, which login and discovery copy before they suspend, so the
// client, repository and counter stay alive while they run. Logins may overlap, hence the atomic
// counter.
struct McpOAuthService::State {
  std::shared_ptr<const db::IOAuthTokenRepository> token_repo;
  std::shared_ptr<http::HttpClient> http_client;
  Options options;
  std::atomic<std::size_t> listeners{0};
};

namespace {

// One connection: one read within its limit. Sets `result` when the request
// carries this login's state; other requests get the error page.
asio::awaitable<void> handle_connection(tcp::socket socket, const PendingLogin& pending,
                                        std::optional<McpResult<std::string>>& result) {
  std::array<char, kCallbackReadLimit> buffer{};
  std::size_t got = 0;
  boost::system::error_code read_error;
  auto read_once = [](tcp::socket& s, std::array<char, kCallbackReadLimit>& b, std::size_t& n,
                      boost::system::error_code& e) -> asio::awaitable<void> {
    auto [ec, size] = co_await s.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
    e = ec;
    n = size;
  };
  // The limit keeps a browser's idle or speculative connection from holding up the real redirect,
  // as connections are served one at a time. If nothing arrives, got stays 0 and the empty text is
  // handled as a request that is not ours.
  auto reading = read_once(socket, buffer, got, read_error);
  (void)co_await common::async::within(nullptr, kCallbackRequestLimit, std::move(reading));
  const std::string text = common::text::utf8_lossy(std::string_view(buffer.data(), got));
  auto params = callback_params(text);
  // The state is compared in constant time, so the duration tells a local sender nothing about how
  // much of a guess was right. Without a matching state nothing sets the result, so a stray
  // request such as one for a favicon can neither finish nor fail the login.
  const bool ours = params && params->state && common::constant_time_eq(*params->state, pending.csrf_state);
  boost::system::error_code ignored;
  if (ours && params->code) {
    co_await asio::async_write(socket,
                               asio::buffer(kCallbackSuccessReply.data(), kCallbackSuccessReply.size()),
                               asio::as_tuple(asio::use_awaitable));
    result = std::move(*params->code);
  } else {
    co_await asio::async_write(socket, asio::buffer(kCallbackErrorReply.data(), kCallbackErrorReply.size()),
                               asio::as_tuple(asio::use_awaitable));
    // A redirect with our state but no code is this login's final answer, for instance
    // "error=access_denied&state=..." after the user refuses. It ends the wait at once instead of
    // letting it run to the time limit.
    if (ours) {
      result = std::unexpected(oauth("Missing 'code' in callback"));
    } else {
      oauth_logger()->debug("OAuth callback request without this login's state answered with an error page");
    }
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Accepts connections until one of them settles the login, and handles each to its end before
// taking the next. The acceptor, the pending login and the result are references into the waiting
// coroutine's frames, so this must not outlive them.
asio::awaitable<void> serve_callbacks(tcp::acceptor& acceptor, const PendingLogin& pending,
                                      std::optional<McpResult<std::string>>& result) {
  while (!result) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // An aborted accept means the wait was cut short, not that the socket failed. The result stays
    // empty and wait_for_callback reports the timeout.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      result = std::unexpected(oauth("Failed to accept connection: " + ec.message()));
      co_return;
    }
    keep_from_children(socket.native_handle());
    co_await handle_connection(std::move(socket), pending, result);
  }
}

// The code of the redirect that carries this login's state, within `limit`.
asio::awaitable<McpResult<std::string>> wait_for_callback(tcp::acceptor& acceptor,
                                                          const PendingLogin& pending,
                                                          std::chrono::milliseconds limit) {
  // The result lives outside the raced coroutine, so whether it is set decides the outcome, not
  // which branch of the race ended first.
  std::optional<McpResult<std::string>> result;
  auto serving = serve_callbacks(acceptor, pending, result);
  (void)co_await common::async::within(nullptr, limit, std::move(serving));
  if (result) co_return std::move(*result);
  // Whole seconds, rounded down: a limit of 1500 ms is reported as "1s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  co_return std::unexpected(
      oauth("OAuth callback timed out \u2014 no redirect received within " + std::to_string(seconds) + "s"));
}

// The caller must have checked that "error" is there and a string. The description and URI are
// optional and left out when they have another type, giving for instance "Server returned error
// response: invalid_grant: code expired".
std::string token_error_text(const Json& body) {
  std::string text = "Server returned error response: " + body["error"].get<std::string>();
  if (auto it = body.find("error_description"); it != body.end() && it->is_string())
    text += ": " + it->get<std::string>();
  if (auto it = body.find("error_uri"); it != body.end() && it->is_string())
    text += " (see " + it->get<std::string>() + ")";
  return text;
}

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<double> expires_in;
};

// The token reply, or the text after "Token exchange failed: ".
asio::awaitable<std::expected<TokenResponse, std::string>> request_token(http::HttpClient& client,
                                                                         const PendingLogin& pending,
                                                                         const std::string& code) {
  // The code and verifier travel in the form body, not the URL. The redirect URI has to repeat the
  // one sent to the authorization page, port included, as the server compares them.
  http::ClientRequest request;
  request.method = "POST";
  request.url = pending.token_url;
  request.headers.add("content-type", "application/x-www-form-urlencoded");
  request.headers.add("accept", "application/json");
  request.body = "grant_type=authorization_code&code=" + form_encode(code) +
                 "&redirect_uri=" + form_encode(pending.redirect_uri) +
                 "&client_id=" + std::string(kOAuthClientId) +
                 "&code_verifier=" + form_encode(pending.pkce_verifier);
  // Following a redirect could hand the code and verifier to another address. With none followed,
  // a 3xx reply ends in the status error below.
  request.max_redirects = 0;
  auto reply = co_await client.fetch(std::move(request), kTokenReplyLimit);
  if (!reply) co_return std::unexpected("Request failed");
  auto body = common::json::parse(reply->body);
  const std::string type(reply->headers.get("content-type").value_or(""));
  const bool json_type = common::text::ascii_lower(type).find("json") != std::string::npos;
  // On a failure status the server's own OAuth error is preferred, and the bare status is used
  // when the body has none.
  if (reply->status < 200 || reply->status > 299) {
    if (body && body->is_object() && body->contains("error") && (*body)["error"].is_string())
      co_return std::unexpected(token_error_text(*body));
    co_return std::unexpected("Other error: unexpected HTTP status " + std::to_string(reply->status));
  }
  // The content type only chooses the error text: a body that parses as JSON is accepted whatever
  // type it is labelled with.
  if (!json_type && !body) co_return std::unexpected("Other error: the reply is not JSON (" + type + ")");
  if (!body || !body->is_object()) co_return std::unexpected("Failed to parse server response");
  auto access = body->find("access_token");
  auto token_type = body->find("token_type");
  // Both fields are required of a token reply, though the type is only checked for and not kept in
  // the result. The refresh token and lifetime are optional, and one of the wrong type counts as
  // absent.
  if (access == body->end() || !access->is_string() || token_type == body->end() || !token_type->is_string())
    co_return std::unexpected("Failed to parse server response");
  TokenResponse token{access->get<std::string>(), std::nullopt, std::nullopt};
  if (auto it = body->find("refresh_token"); it != body->end() && it->is_string())
    token.refresh_token = it->get<std::string>();
  if (auto it = body->find("expires_in"); it != body->end() && it->is_number())
    token.expires_in = it->get<double>();
  co_return token;
}

}  // namespace

// The strict reading of a callback, where both values must be present. A missing code is reported
// before a missing state, so a request that lacks both names the code.
McpResult<CallbackQuery> parse_callback_query(std::string_view request) {
  auto params = callback_params(request);
  if (!params) return std::unexpected(std::move(params.error()));
  if (!params->code) return std::unexpected(oauth("Missing 'code' in callback"));
  if (!params->state) return std::unexpected(oauth("Missing 'state' in callback"));
  return CallbackQuery{std::move(*params->code), std::move(*params->state)};
}

// Decodes a form-encoded value: "a+b%2Bc" gives "a b+c". Bytes are gathered first and made valid
// UTF-8 only at the end, so a character spread over several escapes, such as "%C3%A9", is put
// together before it is checked.
std::string url_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // An escape needs two hex digits after the percent sign, for instance "%41" as 4 * 16 + 1 =
      // 65, the letter A. A cut-off "%4" or a bad "%zz" is kept as it stands.
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && common::text::hex_value(text[i + 1]) >= 0 &&
               common::text::hex_value(text[i + 2]) >= 0) {
      bytes +=
          static_cast<char>(common::text::hex_value(text[i + 1]) * 16 + common::text::hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return common::text::utf8_lossy(bytes);
}

std::string open_failure_text(std::string_view kind) {
  return "Failed to open browser for OAuth authorization (" + std::string(kind) + ")";
}

McpOAuthService::McpOAuthService(std::shared_ptr<const db::IOAuthTokenRepository> token_repo,
                                 std::shared_ptr<http::HttpClient> http_client)
    : McpOAuthService(std::move(token_repo), std::move(http_client), Options{}) {}

McpOAuthService::McpOAuthService(std::shared_ptr<const db::IOAuthTokenRepository> token_repo,
                                 std::shared_ptr<http::HttpClient> http_client, Options options)
    : state_(std::make_shared<State>()) {
  state_->token_repo = std::move(token_repo);
  state_->http_client = std::move(http_client);
  state_->options = std::move(options);
}

std::size_t McpOAuthService::open_listeners() const { return state_->listeners.load(); }

// Tries the candidates one after another and returns the first document that has both endpoints
// and an acceptable issuer. A candidate that fails is skipped, not fatal. A server URL that cannot
// be used gives an empty list, and so the same "found" failure as a server without metadata.
asio::awaitable<McpResult<OAuthServerMetadata>> McpOAuthService::discover_endpoints(
    std::string server_url) const {
  auto state = state_;
  const auto candidates =
      oauth_discovery::metadata_urls(server_url).value_or(std::vector<oauth_discovery::Candidate>{});
  bool issuer_refused = false;
  std::optional<std::string> too_large;  // the first document refused for its size
  for (const auto& candidate : candidates) {
    if (!state->http_client) break;
    http::ClientRequest request;
    request.url = candidate.url;
    request.max_redirects = 5;
    auto reply = co_await state->http_client->fetch(std::move(request), kMetadataLimit);
    if (!reply && reply.error().kind == http::ClientErrorKind::TooLarge) {
      // Unlike a missing document, this one is there but cannot be read:
      // the search goes on, and the failure says why when nothing is found.
      oauth_logger()->warn(
          "OAuth metadata document is larger than the limit, skipped server_url={} metadata_url={} "
          "limit_bytes={}",
          common::url_for_log(server_url), common::url_for_log(candidate.url), kMetadataLimit);
      if (!too_large) too_large = common::url_for_log(candidate.url);
      continue;
    }
    if (!reply || reply->status < 200 || reply->status > 299) continue;
    auto body = common::json::parse(reply->body);
    if (!body || !body->is_object()) continue;
    auto auth = body->find("authorization_endpoint");
    auto token = body->find("token_endpoint");
    auto issuer = body->find("issuer");
    if (auth == body->end() || !auth->is_string() || token == body->end() || !token->is_string()) continue;
    // An issuer of null counts as absent and is let through; one of another type makes the
    // document unusable.
    if (issuer != body->end() && !issuer->is_string() && !issuer->is_null()) continue;
    OAuthServerMetadata metadata{std::nullopt, auth->get<std::string>(), token->get<std::string>()};
    if (issuer != body->end() && issuer->is_string()) metadata.issuer = issuer->get<std::string>();
    if (metadata.issuer && !oauth_discovery::issuer_matches(*metadata.issuer, candidate.expected_issuer)) {
      issuer_refused = true;
      oauth_logger()->debug(
          "OAuth metadata names another issuer than its place stands for, skipped server_url={} "
          "expected_issuer={}",
          common::url_for_log(server_url), common::url_for_log(candidate.expected_issuer));
      continue;
    }
    if (!metadata.issuer)
      oauth_logger()->debug("OAuth metadata names no issuer, taken as it is server_url={}",
                            common::url_for_log(server_url));
    oauth_logger()->debug("Discovered OAuth metadata server_url={}", common::url_for_log(server_url));
    co_return metadata;
  }
  const std::string where =
      "Failed to discover OAuth endpoints for '" + common::url_for_log(server_url) + "': ";
  // The failure names the most telling cause: a refused issuer comes before an oversized document,
  // and that before nothing found. Only the oversized case is an OAuthServer error.
  if (issuer_refused)
    co_return std::unexpected(oauth(where + "metadata was found, but none of it named the expected issuer"));
  if (too_large) {
    co_return std::unexpected(McpError::OAuthServer(fmt::format(
        "{}the metadata document at '{}' is larger than {} bytes", where, *too_large, kMetadataLimit)));
  }
  co_return std::unexpected(
      oauth(where + "no .well-known/oauth-authorization-server or .well-known/openid-configuration found"));
}

// A login races its waits against their limits (within), whose branches run
// on the executor of the coroutine that races them: on a strand of their own
// they never run at once, also when the caller's executor has many threads.
asio::awaitable<McpResult<api_types::mcp::OAuthLoginResponse>> McpOAuthService::login(
    std::string server_url) const {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, login_on_strand(std::move(server_url)), asio::use_awaitable);
}

// Failures up to the bound port come back as errors. Once the browser step has begun, a timeout, a
// refused sign-in, a failed exchange or a failed store comes back as a response with success false
// and the error's text, so callers must look at both.
asio::awaitable<McpResult<api_types::mcp::OAuthLoginResponse>> McpOAuthService::login_on_strand(
    std::string server_url) const {
  auto state = state_;
  auto metadata = co_await discover_endpoints(server_url);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  auto auth = boost::urls::parse_uri(metadata->authorization_endpoint);
  if (!auth) co_return std::unexpected(oauth("Invalid auth URL: " + auth.error().message()));
  auto token = boost::urls::parse_uri(metadata->token_endpoint);
  if (!token) co_return std::unexpected(oauth("Invalid token URL: " + token.error().message()));

  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(loopback.protocol(), ec);
  // Children started meanwhile (the opener, the browser it starts) must not
  // inherit the listener: it would outlive the login in them.
  if (!ec) keep_from_children(acceptor.native_handle());
  if (!ec) acceptor.bind(loopback, ec);
  // Listening starts before the opener runs, because open_browser may wait up to its limit for the
  // opener to end. A redirect that arrives in that time queues here until the accept loop starts.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(oauth("Failed to bind callback server: " + ec.message()));
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(oauth("Failed to get callback port: " + ec.message()));
  Listening listening(state->listeners);

  PendingLogin pending;
  pending.redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + "/callback";
  pending.pkce_verifier = random_token(32);
  pending.csrf_state = random_token(16);
  pending.auth_url = metadata->authorization_endpoint;
  pending.token_url = metadata->token_endpoint;
  // Appending keeps a query the endpoint already has, and the params view escapes the values.
  boost::urls::url authorize(*auth);
  authorize.params().append({"response_type", "code"});
  authorize.params().append({"client_id", kOAuthClientId});
  authorize.params().append({"state", pending.csrf_state});
  authorize.params().append(
      {"code_challenge", common::base64::encode_url_unpadded(sha256(pending.pkce_verifier))});
  authorize.params().append({"code_challenge_method", "S256"});
  authorize.params().append({"redirect_uri", pending.redirect_uri});
  const std::string authorize_url(authorize.buffer());

  oauth_logger()->debug("Opening browser for OAuth authorization url={}", common::url_for_log(authorize_url));
  // A browser that did not open does not end the login: the wait below still runs to its own
  // limit.
  co_await open_browser(state->options.opener, authorize_url);
  auto code = co_await wait_for_callback(acceptor, pending, state->options.callback_limit);
  acceptor.close(ec);
  if (!code) co_return api_types::mcp::OAuthLoginResponse{false, code.error().display()};

  if (!state->http_client)
    co_return api_types::mcp::OAuthLoginResponse{false,
                                                 oauth("Token exchange failed: Request failed").display()};
  auto exchanged = co_await request_token(*state->http_client, pending, *code);
  if (!exchanged)
    co_return api_types::mcp::OAuthLoginResponse{
        false, oauth("Token exchange failed: " + exchanged.error()).display()};
  db::UpsertOAuthTokenParams params;
  params.server_url = server_url;
  params.access_token = std::move(exchanged->access_token);
  params.refresh_token = std::move(exchanged->refresh_token);
  params.token_type = "bearer";
  // The lifetime in seconds becomes a point in time in milliseconds: 3600 adds 3600000 to now.
  // Without one the expiry stays unset, and has_valid_token then takes the token as valid for as
  // long as it is stored.
  if (exchanged->expires_in)
    params.expires_at = common::now_ms() + static_cast<std::int64_t>(*exchanged->expires_in * 1000.0);
  auto stored = co_await state->token_repo->upsert(std::move(params));
  if (!stored)
    co_return api_types::mcp::OAuthLoginResponse{false, McpError::Db(std::move(stored.error())).display()};
  oauth_logger()->debug("OAuth tokens stored successfully server_url={}", common::url_for_log(server_url));
  co_return api_types::mcp::OAuthLoginResponse{true, std::nullopt};
}

// Judges by the stored row alone and asks no server. No row means false, and a token whose expiry
// is exactly now already counts as expired.
asio::awaitable<McpResult<bool>> McpOAuthService::has_valid_token(std::string server_url) const {
  auto row = co_await state_->token_repo->get_by_url(std::move(server_url));
  if (!row) co_return std::unexpected(McpError::Db(std::move(row.error())));
  if (!*row) co_return false;
  if (!(*row)->expires_at) co_return true;
  co_return common::now_ms() < *(*row)->expires_at;
}

asio::awaitable<McpResult<api_types::mcp::OAuthStatusResponse>> McpOAuthService::check_oauth_status(
    std::string server_url) const {
  auto valid = co_await has_valid_token(std::move(server_url));
  if (!valid) co_return std::unexpected(std::move(valid.error()));
  co_return api_types::mcp::OAuthStatusResponse{*valid};
}

// Signing out of a server that has no token succeeds, so repeating the call is harmless; other
// repository errors are passed on.
asio::awaitable<McpResult<void>> McpOAuthService::logout(std::string server_url) const {
  auto removed = co_await state_->token_repo->remove(server_url);
  if (removed) {
    oauth_logger()->debug("OAuth token deleted server_url={}", common::url_for_log(server_url));
  } else if (removed.error().is_not_found()) {
    oauth_logger()->debug("No OAuth token to delete (idempotent) server_url={}",
                          common::url_for_log(server_url));
  } else {
    co_return std::unexpected(McpError::Db(std::move(removed.error())));
  }
  co_return McpResult<void>{};
}

asio::awaitable<McpResult<std::vector<std::string>>> McpOAuthService::list_authenticated_urls() const {
  auto urls = co_await state_->token_repo->list_authenticated_urls();
  if (!urls) co_return std::unexpected(McpError::Db(std::move(urls.error())));
  co_return std::move(*urls);
}

}  // namespace mirbex::mcp
