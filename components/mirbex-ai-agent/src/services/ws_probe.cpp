#include "mirbex/ai_agent/services/ws_probe.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string_view>

#include "mirbex/common/base64.hpp"
#include "mirbex/common/text.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace mirbex::ai_agent {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;  // path and query
};

std::optional<WsTarget> parse_ws_url(std::string_view url) {
  WsTarget out;
  if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  out.host_header = std::string(authority);
  out.target = rest.empty() ? "/" : (rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest));
  return out;
}

std::string accept_of(const std::string& key) {
  const std::string text = key + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return common::base64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto piece =
        trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (common::text::ascii_lower(piece) == token) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Nothing when the reply head accepts the upgrade for `key`.
std::optional<std::string> check_reply(std::string_view head, const std::string& key) {
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12)
    return "invalid HTTP reply to the upgrade request";
  const std::string_view code = status_line.substr(9, 3);
  if (code != "101") return "HTTP error: " + std::string(status_line.substr(9));
  bool upgrade = false;
  bool connection = false;
  bool accepted = false;
  std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    const std::string_view line = head.substr(at, next - at);
    at = next + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = common::text::ascii_lower(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    if (name == "upgrade") upgrade = common::text::ascii_lower(value) == "websocket";
    if (name == "connection") connection = has_token(value, "upgrade");
    if (name == "sec-websocket-accept") accepted = value == accept_of(key);
  }
  if (!upgrade || !connection) return "the server did not upgrade to WebSocket";
  if (!accepted) return "the server's Sec-WebSocket-Accept does not match";
  return std::nullopt;
}

template <class Stream>
asio::awaitable<std::optional<std::string>> upgrade(Stream& stream, const WsTarget& target) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return "no random bytes for the handshake key";
  const std::string key =
      common::base64::encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  const std::string request = "GET " + target.target + " HTTP/1.1\r\nHost: " + target.host_header +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
  std::string head;
  auto buffer = asio::dynamic_buffer(head, kWebSocketReplyHeadLimit);
  const std::size_t n = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", asio::use_awaitable);
  co_return check_reply(std::string_view(head).substr(0, n), key);
}

std::string describe(const boost::system::system_error& e) {
  if (e.code() == asio::error::not_found) return "the server's reply head is too large";
  if (e.code() == asio::error::eof) return "the server closed the connection";
  return e.code().message();
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> websocket_connect(std::string url) {
  const auto target = parse_ws_url(url);
  if (!target) co_return std::unexpected("invalid WebSocket URL");
  auto executor = co_await asio::this_coro::executor;
  try {
    tcp::resolver resolver(executor);
    const auto endpoints = co_await resolver.async_resolve(target->host, target->port, asio::use_awaitable);
    tcp::socket socket(executor);
    co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
    std::optional<std::string> refused;
    if (!target->tls) {
      refused = co_await upgrade(socket, *target);
    } else {
      asio::ssl::context context(asio::ssl::context::tls_client);
      context.set_default_verify_paths();
      context.set_verify_mode(asio::ssl::verify_peer);
      context.set_verify_callback(asio::ssl::host_name_verification(target->host));
      asio::ssl::stream<tcp::socket> tls(std::move(socket), context);
      // Server name indication for names, not for address literals.
      boost::system::error_code not_an_address;
      (void)asio::ip::make_address(target->host, not_an_address);
      if (not_an_address) SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str());
      co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
      refused = co_await upgrade(tls, *target);
    }
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return std::expected<void, std::string>{};
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(describe(e));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace mirbex::ai_agent
